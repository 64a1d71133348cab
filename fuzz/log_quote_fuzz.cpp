// Fuzzes the log line's value quoting: the written value is always one line of well-formed UTF-8,
// stands bare exactly when it is empty or made of ASCII letters, digits, '.' and '-', reads back to
// the input through the escapes, and every printable character of a valid UTF-8 input stands in it
// unchanged (only the quotation mark and the backslash, which need a backslash, excepted).
#include <utf8proc.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "platform/log/logger.h"

namespace {

using census::fuzz::Fail;

bool IsBareByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' ||
         b == '-';
}

uint32_t CodePoint(std::string_view text, size_t i, size_t n) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  uint32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// Letters, marks, numbers, punctuation and symbols as Unicode classes them, and the ASCII space.
bool IsPrintable(uint32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoting writes lower-case digits only
}

uint32_t ReadHex(std::string_view body, size_t& j, size_t digits, std::string_view written) {
  if (j + digits > body.size()) Fail("an escape is cut short", written);
  uint32_t value = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = HexDigit(body[j++]);
    if (d < 0) Fail("an escape holds a digit that is not lower-case hexadecimal", written);
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return value;
}


// Undoes the quoting: the bytes the quoted body stands for. `literal` marks, for each byte put
// back, whether it stood unescaped in the body.
std::string Unquote(std::string_view body, std::string& literal, std::string_view written) {
  std::string out;
  for (size_t j = 0; j < body.size();) {
    if (body[j] == '"') Fail("an unescaped quotation mark inside the quotes", written);
    if (body[j] != '\\') {
      out.push_back(body[j++]);
      literal.push_back(1);
      continue;
    }
    if (++j >= body.size()) Fail("a backslash ends the quoted value", written);
    const char e = body[j++];
    const size_t before = out.size();
    // Each character has one escape: the named ones for BEL, BS, FF, LF, CR, TAB and VT, \x for the
    // other control bytes and for bytes that are not UTF-8, \u below U+10000 from DEL up, \U above.
    const auto canonical = [&](bool ok) {
      if (!ok) Fail("an escape that is not the one the quoting writes for its character", written);
    };
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        const uint32_t b = ReadHex(body, j, 2, written);
        canonical((b < 0x20 && (b < 0x07 || b > 0x0D)) || b >= 0x80);
        out.push_back(static_cast<char>(b));
        break;
      }
      case 'u': {
        const uint32_t cp = ReadHex(body, j, 4, written);
        canonical(cp >= 0x7F && (cp < 0xD800 || cp > 0xDFFF));
        census::fuzz::AppendUtf8(out, cp);
        break;
      }
      case 'U': {
        const uint32_t cp = ReadHex(body, j, 8, written);
        canonical(cp >= 0x10000 && cp <= 0x10FFFF);
        census::fuzz::AppendUtf8(out, cp);
        break;
      }
      default: Fail("an escape the quoting does not define", written);
    }
    literal.append(out.size() - before, 0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string written = "x";  // the value is appended to what a line holds so far
  census::log::AppendValue(written, input);
  if (written[0] != 'x') Fail("the text before the value changed", written);
  const std::string_view value = std::string_view(written).substr(1);

  for (unsigned char b : value) {
    if (b < 0x20 || b == 0x7F) Fail("a control byte stands raw in the value", written);
  }
  if (!census::fuzz::IsWellFormedUtf8(value)) Fail("the value is not well-formed UTF-8", written);

  bool bare = true;
  for (unsigned char b : input) bare = bare && IsBareByte(b);
  if (bare) {
    if (value != input) Fail("a bare value is not the input", written);
    return 0;
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"')
    Fail("a value that needs quotes is not quoted", written);

  std::string literal;
  const std::string back = Unquote(value.substr(1, value.size() - 2), literal, written);
  if (back != input) Fail("the quoted value does not read back to the input", written);

  if (!census::fuzz::IsWellFormedUtf8(input)) return 0;
  // Byte k of the input came back from byte k of the escapes' output; a printable character
  // other than " and \ must have stood literally, anything else must have been escaped.
  for (size_t i = 0; i < input.size();) {
    const size_t n = census::fuzz::SequenceLength(input, i);
    const uint32_t cp = CodePoint(input, i, n);
    const bool plain = IsPrintable(cp) && cp != '"' && cp != '\\';
    for (size_t k = i; k < i + n; ++k) {
      if ((literal[k] != 0) != plain)
        Fail(plain ? "a printable character was escaped" : "a character that is not printable stands raw",
             written);
    }
    i += n;
  }
  return 0;
}
