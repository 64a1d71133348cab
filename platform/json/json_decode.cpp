// A single-pass decoder for a JSON object of string (or null) members; every other value in a
// member position is refused on sight, so nesting never needs a stack.
#include "platform/json/json_decode.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/utf8/utf8.h"

namespace census::json {
namespace {

using StringMap = std::map<std::string, std::string>;

// Turns a JSON text into an optional map of string members in one forward pass. Run checks the
// top-level value, Object reads members, and String and Escape unescape names and values; all of
// them move the shared cursor `pos_` through `text_`. An error returns at once and leaves `pos_`
// where reading stopped, which Fail reports as the offset, so a Decoder serves a single Run. The
// caller's `out` is assigned only after the whole text, trailing space included, has been read.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  MaybeError Run(std::optional<StringMap>& out) {
    SkipSpace();
    if (AtEnd()) return EndError("a value");
    // Results are built here and copied to `out` only on success, so an error leaves the caller's
    // value as it was; a top-level null keeps this empty, giving nullopt.
    std::optional<StringMap> result;
    const char c = text_[pos_];
    if (c == 'n') {
      if (auto err = Literal("null")) return err;
    } else if (c == '{') {
      result.emplace();
      if (auto err = Object(*result)) return err;
    } else if (c == '"' || c == '[' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
      // Bytes that start some other kind of JSON value get this specific message, while bytes that
      // start no value at all fall through to Unexpected.
      return Fail("a top-level value that is not an object or null");
    } else {
      return Unexpected("a value");
    }
    SkipSpace();
    // Text after the value fails here: for "{} {}", pos_ is 3 after the object and the space, so
    // the error names offset 3.
    if (!AtEnd()) return Unexpected("the end of the text after the value");
    out = std::move(result);
    return std::nullopt;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void SkipSpace() {
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  MaybeError Fail(const std::string& what) const {
    return MakeError("json: " + what + " at offset " + std::to_string(pos_));
  }
  MaybeError EndError(const char* expected) const {
    return MakeError(std::string("json: unexpected end of input, expected ") + expected);
  }
  // A printable ASCII byte is shown quoted, and any other byte as two hex digits. At the end of
  // input this falls back to EndError, which gives no offset.
  MaybeError Unexpected(const char* expected) const {
    if (AtEnd()) return EndError(expected);
    char shown[16];
    const unsigned char b = Peek();
    if (b >= 0x20 && b < 0x7F) {
      std::snprintf(shown, sizeof shown, "'%c'", static_cast<char>(b));
    } else {
      std::snprintf(shown, sizeof shown, "0x%02x", b);
    }
    return Fail(std::string("unexpected ") + shown + ", expected " + expected);
  }

  // The bytes of `word` must stand at the current position.
  MaybeError Literal(std::string_view word) {
    for (const char w : word) {
      if (AtEnd() || text_[pos_] != w) return Unexpected("a literal");
      ++pos_;
    }
    return std::nullopt;
  }

  // At '{': members until the matching '}'.
  MaybeError Object(StringMap& map) {
    // The empty object is handled before the loop, so "{}" is accepted, while "{,}" and a trailing
    // comma fail the member-name check, because after ',' the loop requires '"'.
    ++pos_;
    SkipSpace();
    if (!AtEnd() && text_[pos_] == '}') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd() || text_[pos_] != '"') return Unexpected("a member name");
      std::string name;
      if (auto err = String(name)) return err;
      SkipSpace();
      if (AtEnd() || text_[pos_] != ':') return Unexpected("':' after a member name");
      ++pos_;
      SkipSpace();
      if (AtEnd()) return EndError("a member value");
      // A null member leaves this empty, so it is stored as the empty text.
      std::string value;
      const char c = text_[pos_];
      if (c == '"') {
        if (auto err = String(value)) return err;
      } else if (c == 'n') {
        if (auto err = Literal("null")) return err;
      } else if (c == '{' || c == '[' || c == 't' || c == 'f' || c == '-' ||
                 (c >= '0' && c <= '9')) {
        return Fail("a member value that is not a string or null");
      } else {
        return Unexpected("a member value");
      }
      // A later duplicate replaces the earlier one: {"a":"1","a":"2"} maps a to "2".
      map.insert_or_assign(std::move(name), std::move(value));
      SkipSpace();
      if (AtEnd()) return EndError("',' or '}'");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return std::nullopt;
      }
      return Unexpected("',' or '}'");
    }
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits of a \u escape whose backslash stands at `at`; -1 when there are none.
  int32_t EscapeUnit(size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    int32_t unit = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int d = HexDigit(text_[k]);
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    return unit;
  }

  // At '"': the unescaped string up to its closing quotation mark.
  MaybeError String(std::string& out) {
    ++pos_;
    for (;;) {
      // Copy the run of bytes that need no attention in one go.
      const size_t start = pos_;
      while (!AtEnd()) {
        const unsigned char b = Peek();
        // Only printable ASCII other than quote and backslash is copied in bulk; every other byte
        // is examined on its own below.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(start, pos_ - start));
      if (AtEnd()) return EndError("'\"' closing a string");
      const unsigned char b = Peek();
      if (b == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (b < 0x20) return Unexpected("a character of a string (control bytes must be escaped)");
      if (b >= 0x80) {
        // A well-formed sequence is copied byte for byte and a malformed one becomes U+FFFD; in
        // both cases pos_ moves on by the length Decode reports.
        const utf8::Sequence seq = utf8::Decode(text_, pos_);
        if (seq.valid) {
          out.append(text_.substr(pos_, seq.length));
        } else {
          utf8::Append(out, utf8::kReplacement);
        }
        pos_ += seq.length;
        continue;
      }
      if (auto err = Escape(out)) return err;
    }
  }

  // At '\\' inside a string.
  MaybeError Escape(std::string& out) {
    if (pos_ + 1 >= text_.size()) {
      // A backslash that is the last byte is stepped over before the end-of-input error is
      // returned.
      ++pos_;
      return EndError("an escape");
    }
    const char c = text_[pos_ + 1];
    char simple = 0;
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        // Moving onto the escaped character lets the message show it, so "\x" reports 'x'.
        ++pos_;
        return Unexpected("an escape that JSON defines");
    }
    if (simple != 0) {
      out.push_back(simple);
      pos_ += 2;
      return std::nullopt;
    }
    const int32_t unit = EscapeUnit(pos_);
    if (unit < 0) {
      pos_ += 2;
      return Fail("a \\u escape without four hexadecimal digits");
    }
    pos_ += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The following escape is only looked at here. If it is not a low surrogate, pos_ stays in
      // front of it so that the next round of String reads it normally.
      const int32_t low = EscapeUnit(pos_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        utf8::Append(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<uint32_t>(low) - 0xDC00));
        return std::nullopt;
      }
    }
    // A surrogate that is not the high half of a pair stands for U+FFFD; whatever escape follows
    // it is read on its own.
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    utf8::Append(out, surrogate ? utf8::kReplacement : static_cast<uint32_t>(unit));
    return std::nullopt;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

MaybeError DecodeStringMap(std::string_view text, std::optional<StringMap>& out) {
  return Decoder(text).Run(out);
}

}  // namespace census::json
