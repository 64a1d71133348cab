// JSON encoding of object lists. The text is written through a raw pointer into a small staging
// buffer that is appended to the output whenever it fills, so that texts full of escapes cost a
// table look-up per escape rather than a string append, and the output is written only once.
#include "platform/json/json_encode.h"

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8/utf8.h"

namespace census::json {
namespace {

// What each byte below 0x80 is written as: itself or its escape, padded to eight bytes so that
// one fixed-size copy writes either.
struct AsciiOutput {
  char text[8];
  size_t length;
};

constexpr std::array<AsciiOutput, 128> MakeAsciiOutputs() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<AsciiOutput, 128> outputs{};
  for (int b = 0; b < 128; ++b) {
    AsciiOutput& o = outputs[b];
    const auto two = [&](char c) {
      o.text[0] = '\\';
      o.text[1] = c;
      o.length = 2;
    };
    switch (b) {
      case '"': two('"'); break;
      case '\\': two('\\'); break;
      case '\n': two('n'); break;
      case '\r': two('r'); break;
      case '\t': two('t'); break;
      default:
        if (b < 0x20 || b == '<' || b == '>' || b == '&') {
          const char text[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0x0F]};
          for (size_t k = 0; k < sizeof text; ++k) o.text[k] = text[k];
          o.length = 6;
        } else {
          o.text[0] = static_cast<char>(b);
          o.length = 1;
        }
    }
  }
  return outputs;
}

constexpr std::array<AsciiOutput, 128> kAscii = MakeAsciiOutputs();

#if defined(__SSE2__)
// One bit for each of the sixteen bytes that is not plain: a signed compare below 0x20 also catches
// the bytes from 0x80 up.
unsigned SpecialMask(__m128i v) {
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Appends to a string through a staging buffer on the stack. The write position is a pointer the
// caller keeps in a local and passes along, since every byte stored through a member pointer could
// alias the member itself and force a reload after each byte.
class Writer {
 public:
  // The most a caller may ask Room for.
  static constexpr size_t kMaxStep = 6 * 16 + 8;

  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  char* Start() { return buffer_; }

  // How much has been written, up to `dst`.
  size_t Length(const char* dst) const {
    return out_.size() + static_cast<size_t>(dst - buffer_);
  }

  // `dst`, or the start of the emptied buffer, with room for `n` bytes.
  char* Room(char* dst, size_t n) {
    if (static_cast<size_t>(buffer_ + sizeof buffer_ - dst) >= n) return dst;
    Finish(dst);
    return buffer_;
  }

  // Appends what is staged, up to `dst`.
  void Finish(const char* dst) { out_.append(buffer_, static_cast<size_t>(dst - buffer_)); }

  char* String(char* dst, std::string_view text);

 private:
  std::string& out_;
  char buffer_[4096];
};

char* Writer::String(char* dst, std::string_view text) {
  const char* data = text.data();
  const size_t size = text.size();
  dst = Room(dst, 1);
  *dst++ = '"';
  size_t i = 0;
  while (i < size) {
    // Sixteen bytes with nothing to escape are copied in one go; any other stretch of up to
    // sixteen goes a byte at a time through the table, without a branch for ASCII. Either way
    // this step writes at most 6 * 16 bytes, and each store at most 8 past them.
    dst = Room(dst, kMaxStep);
    size_t stop = size;
#if defined(__SSE2__)
    if (size - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      if (SpecialMask(v) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        dst += 16;
        i += 16;
        continue;
      }
      stop = i + 16;
    }
#else
    if (size - i > 16) stop = i + 16;
#endif
    while (i < stop) {
      const unsigned char b = static_cast<unsigned char>(data[i]);
      if (b < 0x80) {
        std::memcpy(dst, kAscii[b].text, sizeof kAscii[b].text);
        dst += kAscii[b].length;
        ++i;
      } else if (const utf8::Sequence seq = utf8::Decode(text, i); !seq.valid) {
        std::memcpy(dst, "\\ufffd", 6);
        dst += 6;
        ++i;
      } else if (seq.code_point == 0x2028 || seq.code_point == 0x2029) {
        std::memcpy(dst, seq.code_point == 0x2028 ? "\\u2028" : "\\u2029", 6);
        dst += 6;
        i += 3;
      } else {
        // May end past `stop`, by at most three bytes.
        std::memcpy(dst, data + i, seq.length);
        dst += seq.length;
        i += seq.length;
      }
    }
  }
  dst = Room(dst, 1);
  *dst++ = '"';
  return dst;
}

// After this many objects the output is given room for the whole list at their average length.
constexpr size_t kSampleObjects = 16;

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  Writer writer(out);
  writer.Finish(writer.String(writer.Start(), text));
}

Encoded Encode(const ObjectList& list) {
  Encoded result;
  if (!list) {
    result.text = "null";
    return result;
  }
  const std::vector<Object>& objects = *list;
  Writer out(result.text);
  char* dst = out.Start();
  *dst++ = '[';
  bool first_object = true;
  for (size_t k = 0; k < objects.size(); ++k) {
    if (k == kSampleObjects) {
      // Records of one list are alike, so the first ones tell how long the text will be: room
      // for all of them at the average length so far, with a quarter to spare, means a long
      // list is written without moving. The room is only a guess: a list whose later objects
      // are longer, or a guess too large to be had, leaves the output to grow as it goes.
      const size_t so_far = out.Length(dst);
      try {
        result.text.reserve(so_far / k * objects.size() / 4 * 5);
      } catch (const std::length_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    const Object& object = objects[k];
    dst = out.Room(dst, 2);
    if (!first_object) *dst++ = ',';
    first_object = false;
    *dst++ = '{';
    bool first_entry = true;
    for (const auto& [key, value] : object) {
      dst = out.Room(dst, 1);
      if (!first_entry) *dst++ = ',';
      first_entry = false;
      dst = out.String(dst, key);
      // Room for the colon and the longest integer or literal.
      dst = out.Room(dst, 24);
      *dst++ = ':';
      if (const auto* text = std::get_if<std::string>(&value)) {
        dst = out.String(dst, *text);
      } else if (const auto* number = std::get_if<int64_t>(&value)) {
        dst = std::to_chars(dst, dst + 20, *number).ptr;
      } else {
        const bool flag = std::get<bool>(value);
        std::memcpy(dst, flag ? "true" : "false", flag ? 4 : 5);
        dst += flag ? 4 : 5;
      }
    }
    dst = out.Room(dst, 1);
    *dst++ = '}';
  }
  dst = out.Room(dst, 1);
  *dst++ = ']';
  out.Finish(dst);
  return result;
}

}  // namespace census::json
