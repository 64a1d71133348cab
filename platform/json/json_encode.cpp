// JSON encoding of object lists into one reserved string, copying runs of plain bytes in bulk.
#include "platform/json/json_encode.h"

#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8/utf8.h"

namespace census::json {
namespace {

// What the string writer does with each byte: copy it, escape it, or look at the UTF-8
// sequence it begins.
enum : unsigned char { kPlain, kEscape, kMultiByte };

constexpr std::array<unsigned char, 256> MakeByteClasses() {
  std::array<unsigned char, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      classes[b] = kEscape;
    } else if (b >= 0x80) {
      classes[b] = kMultiByte;
    } else {
      classes[b] = kPlain;
    }
  }
  return classes;
}

constexpr std::array<unsigned char, 256> kByteClass = MakeByteClasses();

// The offset of the first byte at or after `i` that is not kPlain, or `size`. Sixteen bytes at a
// time where SSE2 is there (every x86-64 target): a signed compare below 0x20 also catches the
// bytes from 0x80 up.
size_t SkipPlain(const char* data, size_t i, size_t size) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hit = _mm_cmplt_epi8(v, below);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, ampersand));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < size && kByteClass[static_cast<unsigned char>(data[i])] == kPlain) ++i;
  return i;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed two- or three-byte sequence at data[i] when its lead byte allows
// no overlong form or surrogate and it is not U+2028 or U+2029; 0 leaves it to utf8::Decode.
size_t CommonSequenceLength(const char* data, size_t i, size_t size) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  const unsigned char b0 = byte(i);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return i + 1 < size && IsContinuation(byte(i + 1)) ? 2 : 0;
  }
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    if (i + 2 >= size || !IsContinuation(byte(i + 1)) || !IsContinuation(byte(i + 2))) return 0;
    const bool separator = b0 == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) & 0xFE) == 0xA8;
    return separator ? 0 : 3;
  }
  return 0;
}

void AppendEscapedByte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0x0F]};
      out.append(escape, sizeof escape);
    }
  }
}

void AppendInteger(std::string& out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendScalar(std::string& out, const Scalar& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    AppendString(out, *text);
  } else if (const auto* number = std::get_if<int64_t>(&value)) {
    AppendInteger(out, *number);
  } else {
    out.append(std::get<bool>(value) ? "true" : "false");
  }
}

// The text's length when no text needs an escape (integers counted at their widest), plus one
// byte for a line feed that a caller adds, so that the output is reserved once in the common case.
size_t EstimateSize(const std::vector<Object>& list) {
  size_t size = 3 + list.size() * 3;
  for (const Object& object : list) {
    for (const auto& [key, value] : object) {
      size += key.size() + 4;
      if (const auto* text = std::get_if<std::string>(&value)) {
        size += text->size() + 2;
      } else {
        size += 20;
      }
    }
  }
  return size;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* data = text.data();
  const size_t size = text.size();
  size_t run_start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < size) {
    i = SkipPlain(data, i, size);
    if (i >= size) break;
    const unsigned char b = static_cast<unsigned char>(data[i]);
    const unsigned char byte_class = kByteClass[b];
    if (byte_class == kMultiByte) {
      // Text outside ASCII tends to come in runs of such sequences.
      size_t common;
      while (i < size && (common = CommonSequenceLength(data, i, size)) != 0) i += common;
      if (i >= size || static_cast<unsigned char>(data[i]) < 0x80) continue;
      const utf8::Sequence seq = utf8::Decode(text, i);
      if (seq.valid && seq.code_point != 0x2028 && seq.code_point != 0x2029) {
        i += seq.length;
        continue;
      }
      out.append(data + run_start, i - run_start);
      if (seq.valid) {
        out.append(seq.code_point == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append("\\ufffd");
      }
      i += seq.length;
      run_start = i;
      continue;
    }
    out.append(data + run_start, i - run_start);
    AppendEscapedByte(out, b);
    ++i;
    run_start = i;
  }
  out.append(data + run_start, size - run_start);
  out.push_back('"');
}

Encoded Encode(const ObjectList& list) {
  Encoded result;
  if (!list) {
    result.text = "null";
    return result;
  }
  std::string& out = result.text;
  out.reserve(EstimateSize(*list));
  out.push_back('[');
  bool first_object = true;
  for (const Object& object : *list) {
    if (!first_object) out.push_back(',');
    first_object = false;
    out.push_back('{');
    bool first_entry = true;
    for (const auto& [key, value] : object) {
      if (!first_entry) out.push_back(',');
      first_entry = false;
      AppendString(out, key);
      out.push_back(':');
      AppendScalar(out, value);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return result;
}

}  // namespace census::json
