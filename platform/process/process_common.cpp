// The platform-independent parts of the process runner: making a command, the quoted form of a
// name and the list form of an argument list.
#include "platform/process/process_common.h"

#include <utf8proc.h>

#include <cstdint>
#include <utility>

#include "platform/process/process.h"
#include "platform/utf8/utf8.h"

namespace census::process {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of `value`, most significant first, in lowercase; higher bits
// are dropped. With value 0x1B and 2 digits the shifts are 4 then 0, giving "1b".
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Letters, marks, numbers, punctuation and symbols (utf8proc numbers these categories from LU to
// SO in one run), and the ASCII space.
bool IsPrintable(uint32_t cp) {
  // The ASCII space is accepted on its own because its category (Zs) lies outside LU..SO; other
  // spaces, such as U+00A0, are escaped.
  if (cp == ' ') return true;
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

std::string QuotedName(std::string_view name) {
  std::string out = "\"";
  // An invalid sequence costs one byte, written as \x and two hex digits, and decoding resumes at
  // the next byte.
  for (size_t pos = 0; pos < name.size();) {
    utf8::Sequence seq = utf8::Decode(name, pos);
    if (!seq.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(name[pos]), 2);
      pos += 1;
      continue;
    }
    uint32_t cp = seq.code_point;
    // Both are printable punctuation, so they must be tested before the printable check.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      // Printable characters keep the bytes they came in.
      out.append(name.substr(pos, seq.length));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    pos += seq.length;
  }
  out.push_back('"');
  return out;
}

Error ExecError(std::string_view name, std::string_view reason) {
  std::string text = "exec: ";
  text += QuotedName(name);
  text += ": ";
  text += reason;
  return Error{std::move(text)};
}

// `name` is read for argv[0], the directory test and the lookup before it is moved into
// `command.name` last. A failed lookup is stored, not returned: `path` holds LookPath's result and
// `lookup_err` its error.
Command MakeCommand(std::string name, std::vector<std::string> args) {
  Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(name);
  for (std::string& arg : args) command.argv.push_back(std::move(arg));
  if (HasDirectoryPart(name)) {
    command.path = name;
  } else {
    LookupResult found = LookPath(name);
    command.path = std::move(found.path);
    command.lookup_err = std::move(found.err);
  }
  command.name = std::move(name);
  return command;
}

// Nothing is quoted, so an element that holds a space can't be told from two elements; an empty
// list gives "[]".
std::string ListForm(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace census::process
