// Go-style quoting: printable characters are those of the Unicode categories L, M, N, P and S, and
// the ASCII space.
#include "platform/cql/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "platform/utf8/utf8.h"

namespace census::cql {
namespace {

// Space is the only separator that counts as printable; other spaces such as U+00A0 are escaped.
bool IsPrint(uint32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// 16 bytes are enough for the longest form, \U plus 8 digits and the terminator.
void AppendEscape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    utf8::Sequence seq = utf8::Decode(text, pos);
    // Bytes that are not valid UTF-8 are escaped one at a time, so a sequence cut short yields one
    // \x escape per byte.
    if (!seq.valid) {
      AppendEscape(out, "\\x%02x", static_cast<uint8_t>(text[pos]));
      pos += 1;
      continue;
    }
    uint32_t cp = seq.code_point;
    // The quotation mark and backslash are tested first, because IsPrint would otherwise copy them
    // unescaped.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrint(cp)) {
      // Copies the original UTF-8 bytes instead of re-encoding the code point.
      out.append(text.substr(pos, seq.length));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            AppendEscape(out, "\\x%02x", cp);
          } else if (cp < 0x10000) {
            AppendEscape(out, "\\u%04x", cp);
          } else {
            AppendEscape(out, "\\U%08x", cp);
          }
      }
    }
    pos += seq.length;
  }
  out += '"';
  return out;
}

}  // namespace census::cql
