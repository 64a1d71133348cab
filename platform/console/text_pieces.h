// Where to cut UTF-8 text into pieces that convert to UTF-16 one at a time exactly as the whole text
// would: never inside a sequence, valid or not, and never just before the text's end.
#pragma once

#include <cstddef>
#include <string_view>

namespace census::console {

// Bytes that a piece other than the last leaves after it. A sequence is at most 4 bytes, so a
// converter looks at most 3 bytes past the byte it starts on.
inline constexpr size_t kPieceLookahead = 3;

// The end of the piece of `text` that begins at `start` (start < text.size()): the whole rest when
// it is at most `max_piece` bytes (8 at the least); else at most that many bytes, cut before a byte
// that is not a continuation byte, looking back at most 3 bytes from the limit, or at the limit
// itself when those 3 bytes are all continuation bytes (no sequence can then span the cut). Such a
// piece leaves at least kPieceLookahead bytes after it, so a converter that looks past the cut
// never finds the text's end there.
size_t Utf8PieceEnd(std::string_view text, size_t start, size_t max_piece);

}  // namespace census::console
