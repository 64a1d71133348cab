// Decoding of well-formed and ill-formed UTF-8 sequences, byte by byte.
#include "platform/utf8/utf8.h"

#include <gtest/gtest.h>

namespace census::utf8 {
namespace {

// One table row: the bytes given to Decode at position 0 and the three Sequence fields expected
// back.
struct Case {
  const char* name;
  std::string bytes;
  uint32_t code_point;
  size_t length;
  bool valid;
};

TEST(Utf8Decode, FirstSequenceOfEachText) {
  // Every ill-formed row expects length 1 even when more bytes follow, because Decode never
  // consumes a partial sequence. The "replacement char itself" row shows that a real U+FFFD
  // differs from a failure only in the valid flag.
  const Case cases[] = {
      {"ascii", "A", 'A', 1, true},
      {"nul", std::string(1, '\0'), 0, 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3, true},
      {"replacement char itself", "\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"lone continuation", "\x80", kReplacement, 1, false},
      {"C0 overlong", "\xC0\xAF", kReplacement, 1, false},
      {"C1 overlong", "\xC1\xBF", kReplacement, 1, false},
      {"E0 overlong", "\xE0\x80\xAF", kReplacement, 1, false},
      {"F0 overlong", "\xF0\x80\x80\xAF", kReplacement, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacement, 1, false},
      {"F5", "\xF5\x80\x80\x80", kReplacement, 1, false},
      {"FF", "\xFF", kReplacement, 1, false},
      {"cut short by a letter", "\xE2\x82" "A", kReplacement, 1, false},
      {"cut short by the end", "\xE2\x82", kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    // The nul row shows that an embedded zero byte decodes as a valid one-byte sequence.
    Sequence s = Decode(c.bytes, 0);
    EXPECT_EQ(s.code_point, c.code_point) << c.name;
    EXPECT_EQ(s.length, c.length) << c.name;
    EXPECT_EQ(s.valid, c.valid) << c.name;
  }
}

TEST(Utf8Decode, JudgesEachByteAfterABadLeadAnew) {
  // E2 82 then a letter: the lead byte and the stray continuation byte each fail on their own.
  std::string text = "\xE2\x82" "A";
  EXPECT_FALSE(Decode(text, 0).valid);
  // Position 1 holds 0x82, a continuation byte, which none of the lead ranges accepts.
  EXPECT_FALSE(Decode(text, 1).valid);
  EXPECT_TRUE(Decode(text, 2).valid);
  EXPECT_FALSE(IsValid(text));
  EXPECT_TRUE(IsValid("plain \xC3\xA9 text \xF0\x9F\x98\x80"));
  // Empty text has no byte to check, so the loop in IsValid never runs and the result is true.
  EXPECT_TRUE(IsValid(""));
}

TEST(Utf8Append, RoundTripsAndReplacesWhatHasNoForm) {
  // The values sit at the edges of each encoded length: 0x7FF and 0x800 straddle the change from
  // two to three bytes, and 0xFFFF and 0x10000 the change from three to four.
  for (uint32_t cp : {0x41u, 0xE9u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    Append(out, cp);
    Sequence s = Decode(out, 0);
    EXPECT_TRUE(s.valid) << cp;
    EXPECT_EQ(s.code_point, cp);
    EXPECT_EQ(s.length, out.size());
  }
  std::string out;
  Append(out, 0xD800);
  Append(out, 0x110000);
  // Each replaced value writes EF BF BD, the three-byte form of U+FFFD.
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace census::utf8
