// RFC 3629 decoding and encoding of single sequences.
#include "platform/utf8/utf8.h"

namespace census::utf8 {

// Decodes by taking the sequence length and payload bits from the lead byte, then shifting in six
// bits per continuation byte. Only the second byte has a narrowed range. Example: C3 A9 gives cp =
// 0x03, then (0x03 << 6) | 0x29 = 0xE9, length 2.
Sequence Decode(std::string_view text, size_t pos) {
  // The cast keeps every comparison on the range 0..255 rather than on a possibly signed char.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are not accepted as leads because they could only encode values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  // The last byte needed sits at pos + need, so that index must be below text.size(); a sequence
  // cut short by the end also reports length 1.
  if (pos + need >= text.size()) return {kReplacement, 1, false};  // cut short by the end
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(pos + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // A failure reports length 1, not the bytes read so far, so the caller judges each following
    // byte on its own.
    if (b < min || b > max) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool IsValid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Sequence s = Decode(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

void Append(std::string& out, uint32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they become U+FFFD before the
  // length is chosen.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // cp is at most 0x10FFFF here, so cp >> 18 is at most 4 and the lead stays within F0..F4.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace census::utf8
