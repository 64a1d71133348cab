// Reference checks for the fuzzers: UTF-8 and a strict recursive-descent JSON reader, kept
// independent of the code under test so that the two can disagree.
#include "fuzz/checks.h"

#include <cstdio>
#include <cstdlib>

namespace census::fuzz {

// Cuts the detail to its first 4000 bytes before escaping, so a huge input cannot flood the
// report; abort() ends the process, which libFuzzer records as a crash together with the input.
void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n%s\n", what, Escaped(detail.substr(0, 4000)).c_str());
  std::abort();
}

std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The backslash is escaped too, so the output reads one way only: an input that already holds
    // the four characters \x41 prints as \x5cx41, and a line feed prints as \x0a.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// The lead byte picks the length and its payload bits. C0, C1, F5..FF and lone continuation bytes
// 80..BF fall to the final else and give 0. Starting two-byte leads at C2 already shuts out
// two-byte overlong forms. Needs i < text.size().
size_t SequenceLength(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t length;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text gives 0 instead of reading past it.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is refused as overlong.
  if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return 0;  // overlong
  // ED A0 80 decodes to U+D800, a surrogate, and is refused.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  // F4 90 80 80 decodes to 0x110000 and is refused.
  if (cp > 0x10FFFF) return 0;
  return length;
}

bool IsWellFormedUtf8(std::string_view text) {
  // The empty text is well-formed.
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalid(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(text, i);
    // Only one bad byte is skipped, and the next byte is tried afresh. A cut-short E2 82 therefore
    // gives two U+FFFD, not one.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {


// One pass over text_ with the cursor pos_ only moving forward. Each step returns false at the
// first grammar error, and Document then gives nullopt, so a value left half-built on failure is
// never seen.
class Reader {
 public:
  Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  std::optional<JsonValue> Document() {
    SkipSpace();
    JsonValue value;
    // Depth starts at 0, and only Array and Object add one. With max_depth 64, 64 nested brackets
    // are read and the 65th is refused.
    if (!Value(value, 0)) return std::nullopt;
    SkipSpace();
    // Anything after the value and its trailing white space is refused, so "1 2" fails.
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Needs !AtEnd().
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }

  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-short "nul" compares unequal instead of
    // overrunning.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue& out, int depth) {
    if (AtEnd()) return false;
    switch (Peek()) {
      case 'n': out.kind = JsonValue::Kind::kNull; return Literal("null");
      case 't': out.kind = JsonValue::Kind::kTrue; return Literal("true");
      case 'f': out.kind = JsonValue::Kind::kFalse; return Literal("false");
      case '"': out.kind = JsonValue::Kind::kString; return String(out.text);
      case '[': return Array(out, depth + 1);
      case '{': return Object(out, depth + 1);
      // Any other character goes to Number, which refuses anything that does not start with '-' or
      // a digit.
      default: out.kind = JsonValue::Kind::kNumber; return Number(out.text);
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Number(std::string& out) {
    const size_t start = pos_;
    if (!AtEnd() && Peek() == '-') ++pos_;
    if (AtEnd()) return false;
    // A leading zero stands alone: in "01" only "0" is taken, and the leftover '1' makes the
    // caller fail. The text is kept as written, for example "-0.5E+3".
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    } else {
      return false;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return false;
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return false;
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits after "\u".
  bool Hex4(uint32_t& value) {
    // Fewer than four bytes left means the escape is cut short, so it fails.
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quotation mark
    out.clear();
    while (true) {
      if (AtEnd()) return false;
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw bytes below 0x20 are a grammar error. DEL and bytes from 0x80 up are allowed.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return false;
        const char e = text_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t unit;
            if (!Hex4(unit)) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
              const size_t save = pos_;
              pos_ += 2;
              uint32_t low;
              if (!Hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                break;
              }
              pos_ = save;  // the next escape is read on its own
            }
            // A surrogate that is not half of a pair, whether high or low, becomes U+FFFD rather
            // than being encoded as three bytes.
            AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
            break;
          }
          default: return false;
        }
        continue;
      }
      // Bytes outside an escape are handled as in ReplaceInvalid, one bad byte at a time.
      const size_t n = SequenceLength(text_, pos_);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++pos_;
      } else {
        out.append(text_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool Array(JsonValue& out, int depth) {
    // The depth is checked before the bracket is consumed.
    if (depth > max_depth_) return false;
    out.kind = JsonValue::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      // The element is built in place. Value gets the same depth, and any container inside it adds
      // its own level.
      out.items.emplace_back();
      if (!Value(out.items.back(), depth)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      // A trailing comma, as in "[1,]", is caught in the next round: ']' reaches Number and is
      // refused.
      if (Peek() != ',') return false;
      ++pos_;
    }
  }

  bool Object(JsonValue& out, int depth) {
    if (depth > max_depth_) return false;
    out.kind = JsonValue::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return false;
      std::string name;
      if (!String(name)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return false;
      ++pos_;
      SkipSpace();
      JsonValue value;
      if (!Value(value, depth)) return false;
      // Names and items are pushed in pairs, so names[i] belongs to items[i]. Repeated names are
      // all kept, in the order written.
      out.names.push_back(std::move(name));
      out.items.push_back(std::move(value));
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return false;
      ++pos_;
    }
  }

  // text_ is a view, so the text must outlive the Reader. ParseJson keeps both within one
  // expression.
  std::string_view text_;
  int max_depth_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> ParseJson(std::string_view text, int max_depth) {
  // A fresh Reader is made for each call, so pos_ starts at 0.
  return Reader(text, max_depth).Document();
}

// There is no range check on cp; String only passes values up to 0x10FFFF. For example, U+00E9
// gives C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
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
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace census::fuzz
