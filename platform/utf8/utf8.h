// UTF-8 as RFC 3629 defines it: decoding one sequence at a byte position, and encoding a code point.
// Shared by the JSON encoder and decoder, the log value quoting and the pattern matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace census::utf8 {

inline constexpr uint32_t kReplacement = 0xFFFD;

struct Sequence {
  uint32_t code_point;  // kReplacement when !valid
  size_t length;        // bytes taken: the whole sequence, or 1 for a byte that begins none
  bool valid;
};

// Decodes the sequence that begins at text[pos] (pos < text.size()). A byte that does not begin a
// well-formed sequence (a stray continuation byte, C0, C1, F5..FF, or a lead byte whose sequence is
// cut short, overlong, a surrogate or above U+10FFFF) gives {kReplacement, 1, false}.
Sequence Decode(std::string_view text, size_t pos);

// True for the bytes 0x80..0xBF, which only ever continue a sequence and never begin one.
inline bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// True when every byte of `text` belongs to a well-formed sequence.
bool IsValid(std::string_view text);

// Appends the UTF-8 form of a code point (surrogates and values above U+10FFFF are the caller's
// concern: they are written as U+FFFD).
void Append(std::string& out, uint32_t code_point);

}  // namespace census::utf8
