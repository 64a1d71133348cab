// UTF-8 piece ends for the piecewise conversion of console output.
#include "platform/console/text_pieces.h"

#include <algorithm>

#include "platform/utf8/utf8.h"

namespace census::console {

size_t Utf8PieceEnd(std::string_view text, size_t start, size_t max_piece) {
  // Room for the 3 bytes looked back over and a byte to cut before, after the lookahead is kept.
  max_piece = std::max(max_piece, size_t{8});
  if (text.size() - start <= max_piece) return text.size();
  // The rest is over max_piece bytes, so the limit lies at least 6 bytes past start and the 4
  // candidates below all fall inside the piece.
  const size_t limit = std::min(start + max_piece, text.size() - kPieceLookahead);
  for (size_t end = limit; end + kPieceLookahead >= limit; --end) {
    if (!utf8::IsContinuation(text[end])) return end;
  }
  return limit;
}

}  // namespace census::console
