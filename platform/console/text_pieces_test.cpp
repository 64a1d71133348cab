// Cutting console text into pieces: never inside a UTF-8 sequence, valid or not, and (on Windows)
// converting piece by piece gives exactly the UTF-16 units of converting the whole text at once.
#include "platform/console/text_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/utf8/utf8.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/common/win32_text.h"
#include "platform/console/console_text_win32.h"
#endif

namespace census::console {
namespace {

TEST(Utf8PieceEnd, CutsBeforeASequenceOrInsideARunOfStrayContinuationBytes) {
  const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
  const struct {
    const char* title;
    std::string text;
    size_t start;
    size_t max_piece;
    size_t end;
  } cases[] = {
      {"the rest fits", "abcdefgh", 0, 8, 8},
      {"ASCII cut at the limit", "abcdefghijkl", 0, 8, 8},
      {"three bytes stay after the piece", "abcdefghij", 0, 8, 7},
      {"2-byte sequence across the limit", "abcdefg\xC3\xA9hijk", 0, 8, 7},
      {"4-byte sequence across the limit, lead 3 back", "abcde" + kEmoji + "fghi", 0, 8, 5},
      {"4-byte sequence ending at the limit", "abcd" + kEmoji + "efgh", 0, 8, 8},
      {"sequence cut short by a letter stays whole", "abcdef\xE2\x82ghijk", 0, 8, 8},
      {"lead byte then letters: cut before the letter", "abcde\xF0ghijkl", 0, 8, 8},
      {"stray continuation bytes: cut at the limit", "ab" + std::string(10, '\x80') + "cd", 0, 8, 8},
      {"a piece that starts inside the text", "abcd\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 4, 8, 10},
      {"a limit below 8 counts as 8", "abcdefghijkl", 0, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Utf8PieceEnd(c.text, c.start, c.max_piece), c.end);
  }
}

// Sequences that a cut must keep whole, or whose conversion a cut could change.
const struct {
  const char* title;
  std::string bytes;
} kSequences[] = {
    {"2-byte", "\xC3\xA9"},
    {"3-byte", "\xE2\x82\xAC"},
    {"4-byte", "\xF0\x9F\x98\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF"},
    {"invalid byte", "\xFF"},
    {"overlong", "\xC0\xAF"},
    {"surrogate", "\xED\xA0\x80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"3-byte cut short", "\xE2\x82"},
    {"4-byte cut short", "\xF0\x9F\x98"},
    {"4-byte lead before letters", "\xF0xy"},
    {"lead bytes in a row", "\xF0\xF0\xE2\xE2\xC3\xC3\xF0"},
    {"stray continuation bytes", std::string(7, '\x80')},
    {"stray continuation bytes after a sequence", "\xF0\x9F\x98\x80\x80\x80\x80\x80\x80"},
};

// Texts that put `sequence` at every offset around the first cuts, in the middle of the text,
// back to back, and at its very end.
std::vector<std::string> TextsAround(const std::string& sequence, size_t max_piece) {
  std::vector<std::string> texts;
  for (size_t lead = 0; lead <= max_piece + 4; ++lead) {
    const std::string prefix(lead, 'a');
    texts.push_back(prefix + sequence + "b" + sequence + sequence + std::string(max_piece, 'c'));
    texts.push_back(prefix + sequence + sequence + sequence + sequence);
    texts.push_back(prefix + sequence);
  }
  return texts;
}

// Runs `check(text, max_piece)` for every text around every sequence, in pieces of 8 and of 13.
template <typename Check>
void ForEveryTextAroundEverySequence(Check check) {
  for (size_t max_piece : {8, 13}) {
    for (const auto& seq : kSequences) {
      for (const std::string& text : TextsAround(seq.bytes, max_piece)) {
        SCOPED_TRACE(std::string(seq.title) + ", pieces of " + std::to_string(max_piece) + ", " +
                     std::to_string(text.size()) + " bytes");
        check(text, max_piece);
      }
    }
  }
}

TEST(Utf8PieceEnd, EveryCutFallsBetweenWholeSequences) {
  ForEveryTextAroundEverySequence([](const std::string& text, size_t max_piece) {
    std::vector<bool> begins_sequence(text.size() + 1, false);
    for (size_t i = 0; i < text.size(); i += utf8::Decode(text, i).length) begins_sequence[i] = true;

    size_t start = 0;
    while (start < text.size()) {
      const size_t end = Utf8PieceEnd(text, start, max_piece);
      ASSERT_GT(end, start);
      ASSERT_LE(end - start, max_piece);
      if (end == text.size()) break;
      EXPECT_TRUE(begins_sequence[end]) << "a valid sequence split at " << end;
      // Where the byte after the cut is a continuation byte, so are the 3 before it: no
      // sequence, however ill-formed, begins close enough to reach across.
      if (utf8::IsContinuation(text[end])) {
        for (size_t back = 1; back <= 3; ++back) {
          EXPECT_TRUE(utf8::IsContinuation(text[end - back])) << "an ill-formed sequence split at " << end;
        }
      }
      EXPECT_GE(text.size() - end, kPieceLookahead) << "a cut too close to the end at " << end;
      EXPECT_GE(end - start, max_piece - 5) << "a needlessly short piece at " << start;
      start = end;
    }
  });
}

#ifdef _WIN32

// A console that takes up to `take` units of each call (all of them when 0) and keeps them.
struct RecordingConsole {
  size_t take = 0;
  std::wstring units;
  std::vector<size_t> counts;
  WriteStep operator()(const wchar_t* data, size_t count) {
    counts.push_back(count);
    const size_t n = take == 0 ? count : std::min(take, count);
    units.append(data, n);
    return WriteStep{n, ""};
  }
};

TEST(WriteConsoleText, PiecesConvertToTheUnitsOfTheWholeText) {
  ForEveryTextAroundEverySequence([](const std::string& text, size_t max_piece) {
    RecordingConsole console;
    EXPECT_EQ(WriteConsoleText(text, "/dev/stdout", max_piece, WidenPiece, console), std::nullopt);
    EXPECT_EQ(console.units, Widen(text));
    EXPECT_GE(console.counts.size(), text.size() / max_piece);
    for (size_t count : console.counts) EXPECT_LE(count, max_piece);
  });
}

TEST(WriteConsoleText, ConsolePiecesAndShortConsoleWrites) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82\n";
  RecordingConsole console;
  EXPECT_EQ(WriteConsoleText(text, "/dev/stdout", kConsolePiece, WidenPiece, console), std::nullopt);
  const std::wstring whole = Widen(text);
  ASSERT_EQ(console.units.size(), whole.size());
  // The first unit that differs, rather than both texts of 300,000 units in full.
  const size_t same = std::mismatch(whole.begin(), whole.end(), console.units.begin()).first - whole.begin();
  EXPECT_EQ(same, whole.size());
  EXPECT_GT(console.counts.size(), text.size() / kConsolePiece);
  for (size_t count : console.counts) EXPECT_LE(count, kConsolePiece);

  RecordingConsole slow{.take = 3};
  const std::string small = "ab\xF0\x9F\x98\x80" "cd\xC3\xA9" "efgh\xE2\x82\xAC" "ij";
  EXPECT_EQ(WriteConsoleText(small, "/dev/stdout", 8, WidenPiece, slow), std::nullopt);
  EXPECT_EQ(slow.units, Widen(small));

  RecordingConsole unused;
  EXPECT_EQ(WriteConsoleText("", "/dev/stdout", 8, WidenPiece, unused), std::nullopt);
  EXPECT_TRUE(unused.counts.empty());
}

TEST(WriteConsoleText, AFailedConversionOrConsoleWriteEndsTheWrite) {
  const std::string text = "abcdefgh" "ijklmnop" "qrstuvwx";  // three pieces of 8
  const std::string no_mapping = SystemMessage(ERROR_NO_UNICODE_TRANSLATION);
  const std::string invalid_handle = SystemMessage(ERROR_INVALID_HANDLE);

  int conversions = 0;
  RecordingConsole console;
  MaybeError failed = WriteConsoleText(
      text, "/dev/stdout", 8,
      [&](std::string_view bytes, std::wstring& units) {
        return ++conversions == 2 ? no_mapping : WidenPiece(bytes, units);
      },
      console);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "write /dev/stdout: " + no_mapping);
  EXPECT_EQ(console.units, L"abcdefgh");
  EXPECT_EQ(conversions, 2);

  int writes = 0;
  MaybeError refused = WriteConsoleText(text, "/dev/stderr", 8, WidenPiece, [&](const wchar_t*, size_t) {
    return ++writes == 1 ? WriteStep{8, ""} : WriteStep{0, invalid_handle};
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "write /dev/stderr: " + invalid_handle);
  EXPECT_EQ(writes, 2);

  MaybeError stalled = WriteConsoleText(text, "/dev/stdout", 8, WidenPiece,
                                        [&](const wchar_t*, size_t) { return WriteStep{0, ""}; });
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->message, "write /dev/stdout: short write");
}

#endif  // _WIN32

}  // namespace
}  // namespace census::console
