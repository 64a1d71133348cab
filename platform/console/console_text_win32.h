// UTF-8 text written to a Windows console as UTF-16, converted and written one piece at a time, so
// that texts of any size fit the calls' counts and only one piece's UTF-16 form is held at once.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/common/error.h"
#include "platform/common/win32_text.h"
#include "platform/console/text_pieces.h"
#include "platform/console/write_whole.h"

namespace census::console {

// Bytes of UTF-8 per console piece. Each byte gives at most one UTF-16 unit, so a piece's units
// take at most 16 KiB: well inside the 64 KB heap from which WriteConsole takes its buffer, little
// to hold, and a console draws text far more slowly than pieces of this size cost to convert.
inline constexpr size_t kConsolePiece = size_t{8} << 10;

// The UTF-16 form of `bytes` (invalid bytes become U+FFFD) into `units`, whose storage is reused
// from piece to piece; the system's message when the conversion fails, else empty.
inline std::string WidenPiece(std::string_view bytes, std::wstring& units) {
  // A piece is at most kConsolePiece bytes and its kPieceLookahead stand-ins, far below the int the
  // call counts in.
  const int size = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
  if (n > 0) {
    units.resize(static_cast<size_t>(n));
    n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, units.data(), n);
  }
  if (n <= 0) return SystemMessage(GetLastError());
  units.resize(static_cast<size_t>(n));
  return "";
}

// Writes `text` in pieces of at most `max_piece` bytes cut by Utf8PieceEnd: each piece is turned
// into UTF-16 by `convert(bytes, units)` (WidenPiece) and its units are written whole through
// `write_units(data, count)`, which writes at most `count` units. A failure of either ends the
// write with "write NAME: ..." as its error.
template <typename Convert, typename WriteUnits>
MaybeError WriteConsoleText(std::string_view text, const char* name, size_t max_piece, Convert&& convert,
                            WriteUnits&& write_units) {
  std::string bytes;   // the piece, and its stand-in lookahead when more text follows
  std::wstring units;  // the piece's UTF-16 form
  return WriteWhole(text.size(), name, [&](size_t offset, size_t count) {
    const size_t end = Utf8PieceEnd(text, offset, std::min(count, max_piece));
    // A converter may turn a sequence that runs into the end of its input into one U+FFFD with every
    // byte up to that end (Wine's does: "\xF0" "ab" gives one), where in the whole text the next
    // byte ends it ("\xF0" "abc" gives U+FFFD, a, b, c). So a piece is converted as though the text
    // went on: three spaces after it end a sequence just as the text's own next byte does (a cut
    // never falls where a sequence could go on), and give three units of their own, then dropped.
    const size_t lookahead = end < text.size() ? kPieceLookahead : 0;
    bytes.assign(text.substr(offset, end - offset)).append(lookahead, ' ');
    std::string failure = convert(std::string_view(bytes), units);
    if (failure.empty()) {
      const size_t own = units.size() - lookahead;  // the stand-ins' units come last
      failure = WriteWholeFailure(own, [&](size_t at, size_t n) { return write_units(units.data() + at, n); });
    }
    return WriteStep{end - offset, failure};
  });
}

}  // namespace census::console

#endif  // _WIN32
