// The path of a batch file as the Windows command interpreter must read it to run that file.
#include "platform/process/interpreter_path.h"

namespace census::process {
namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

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

// The plain form of a "\\?\" drive path or UNC name; nullopt for any other path.
std::optional<std::string> PlainForm(std::string_view path) {
  if (!IsVerbatimPath(path)) return std::nullopt;
  std::string_view rest = path.substr(kVerbatimPrefix.size());
  if (rest.size() >= 3 && IsDriveLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
    return std::string(rest);
  }
  // The system reads "UNC" in any case.
  if (StartsWithNoCase(rest, "UNC\\")) return "\\\\" + std::string(rest.substr(4));
  return std::nullopt;
}

// A plain path that the system reads as it stands: its full path is the path itself.
bool ReadsAsItStands(const std::string& plain, const PathQueries& system) {
  return system.full_path(plain) == plain;
}

// The form of `path` that the interpreter can run and that names the same file, else `path`.
std::string RunnableForm(std::string_view path, const PathQueries& system) {
  std::optional<std::string> plain = PlainForm(path);
  if (!plain) return std::string(path);
  if (ReadsAsItStands(*plain, system)) return *plain;
  if (std::optional<std::string> short_path = system.short_path(std::string(path))) {
    std::optional<std::string> short_plain = PlainForm(*short_path);
    if (short_plain && ReadsAsItStands(*short_plain, system)) return *short_plain;
  }
  return std::string(path);
}

}  // namespace

std::string WindowsInterpreterPath(std::string_view path, const PathQueries& system) {
  std::string runnable = RunnableForm(path, system);
  if (runnable.find('%') == std::string::npos) return runnable;
  std::string out;
  for (char c : runnable) {
    if (c == '%') {
      out += "%%cd:~,%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsVerbatimPath(std::string_view path) {
  return path.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix;
}

}  // namespace census::process
