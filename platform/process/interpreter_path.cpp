// The path of a batch file as the Windows command interpreter must read it to run that file.
#include "platform/process/interpreter_path.h"

namespace census::process {
namespace {

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path without its "\\?\" prefix when what follows is a drive path or a UNC name.
std::string WithoutPrefix(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::string(path);
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.size() >= 3 && IsDriveLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
    return std::string(rest);
  }
  // The system reads "UNC" in any case.
  if (StartsWithNoCase(rest, "UNC\\")) return "\\\\" + std::string(rest.substr(4));
  return std::string(path);
}

}  // namespace

std::string WindowsInterpreterPath(std::string_view path) {
  std::string plain = WithoutPrefix(path);
  if (plain.find('%') == std::string::npos) return plain;
  std::string out;
  for (char c : plain) {
    if (c == '%') {
      out += "%%cd:~,%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace census::process
