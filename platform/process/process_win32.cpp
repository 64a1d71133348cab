// Windows process runner: lookup through `path` and PATHEXT, a child started with CreateProcessW
// that inherits only the null device and one pipe, and a thread copying that pipe while it runs.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common/win32_text.h"
#include "platform/process/interpreter_path.h"
#include "platform/process/process.h"
#include "platform/process/process_common.h"

namespace census::process {
namespace {

// The value of an environment variable (names match without regard to case); empty when unset.
std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  while (true) {
    DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

std::wstring Lower(std::wstring s) {
  if (s.empty()) return s;
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(),
                        static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return s;
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()),
                out.data(), n, nullptr, nullptr, 0);
  return out;
}

// PATHEXT lower-cased and split at ";", empty items dropped, each with a leading "."; the
// built-in list when the variable is unset or empty.
std::vector<std::string> ExtensionList() {
  std::wstring value = EnvironmentValue(L"PATHEXT");
  if (value.empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::string text = Narrow(Lower(value));
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    if (!item.empty()) list.push_back(item[0] == '.' ? item : "." + item);
    start = end + 1;
  }
  return list;
}

bool IsSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

// A "." after every colon, backslash and slash.
bool HasExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  for (size_t i = dot + 1; i < path.size(); ++i) {
    if (IsSeparator(path[i])) return false;
  }
  return true;
}

enum class EntryKind { kFile, kDirectory, kMissing };

EntryKind Probe(const std::string& path, DWORD* code) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    *code = GetLastError();
    return EntryKind::kMissing;
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kDirectory
                                                            : EntryKind::kFile;
}

bool IsFile(const std::string& path) {
  DWORD code = 0;
  return Probe(path, &code) == EntryKind::kFile;
}

struct Candidate {
  std::string path;    // the file found
  std::string reason;  // why none was, when `path` is empty
};

// Tries `path` (when it has an extension) and then `path` with each extension of the list.
Candidate TestCandidate(const std::string& path, const std::vector<std::string>& extensions) {
  if (extensions.empty()) {
    DWORD code = 0;
    switch (Probe(path, &code)) {
      case EntryKind::kFile:
        return {path, ""};
      case EntryKind::kDirectory:
        return {"", "permission denied"};
      case EntryKind::kMissing:
        return {"", "GetFileAttributesEx " + path + ": " + SystemMessage(code)};
    }
  }
  if (HasExtension(path) && IsFile(path)) return {path, ""};
  for (const std::string& ext : extensions) {
    if (IsFile(path + ext)) return {path + ext, ""};
  }
  return {"", "file does not exist"};
}

// Rule for a name with a directory part: the candidate test of the name itself.
LookupResult TestPath(const std::string& name) {
  Candidate found = TestCandidate(name, ExtensionList());
  if (found.path.empty()) return {"", ExecError(name, found.reason)};
  return {found.path, std::nullopt};
}

// The search path split at ";" outside double quotes, quotes removed, empty entries skipped.
std::vector<std::string> SearchPathEntries() {
  std::string value = Narrow(EnvironmentValue(L"path"));
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  auto finish = [&] {
    if (!current.empty()) entries.push_back(current);
    current.clear();
  };
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      finish();
    } else {
      current.push_back(c);
    }
  }
  finish();
  return entries;
}

// Normalises a path by its text alone: slashes become backslashes, repeated separators collapse,
// "." elements go and ".." elements take the element before them with them.
std::string CleanPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  size_t volume_len = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    volume_len = 2;
  } else if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    // A UNC name: \\host\share stays as it is.
    size_t host_end = path.find('\\', 2);
    if (host_end != std::string::npos && host_end + 1 < path.size() && path[host_end + 1] != '\\') {
      size_t share_end = path.find('\\', host_end + 1);
      volume_len = share_end == std::string::npos ? path.size() : share_end;
    }
  }
  std::string out = path.substr(0, volume_len);
  std::string_view rest = std::string_view(path).substr(volume_len);
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    size_t end = rest.find('\\');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out.push_back('\\');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out.append(parts[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// One element of the child's command line, quoted so that the documented splitting of a Windows
// command line gives the element back unchanged.
void AppendQuoted(std::string& line, const std::string& arg) {
  if (arg.empty()) {
    line += "\"\"";
    return;
  }
  bool has_blank = arg.find_first_of(" \t") != std::string::npos;
  if (!has_blank && arg.find('"') == std::string::npos) {
    line += arg;
    return;
  }
  if (has_blank) line.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(has_blank ? backslashes * 2 : backslashes, '\\');
  if (has_blank) line.push_back('"');
}

// A file that the system hands to the command interpreter: ".bat" or ".cmd", in any case.
bool IsBatchFile(std::string_view path) {
  if (!HasExtension(path)) return false;
  std::string ext(path.substr(path.rfind('.')));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".bat" || ext == ".cmd";
}

// The absolute form of `path`, or `path` itself when the system can't give one. A "\\?\" path is
// absolute already and names the file as it stands; it is left alone, since a normalised form of
// it (as Wine's GetFullPathNameW gives) may name another file.
std::string FullPath(const std::string& path) {
  if (IsVerbatimPath(path)) return path;
  return SystemFullPath(path).value_or(path);
}

// The child's command line: every element of the argument vector quoted by the splitting rule.
// The command interpreter that runs a batch file reads the first element as the file to run and
// would look a bare name up again by its own rules (working directory first), so for a batch
// file the first element is the absolute path of the file to start, always between double quotes
// (which also keeps "&", "(" and the like in it literal; a Windows path holds no double quote),
// written so that the interpreter reads it as that very file (WindowsInterpreterPath).
std::string CommandLine(const std::vector<std::string>& argv, const std::string& start_path) {
  static const PathQueries system{SystemFullPath, SystemShortPath};
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    if (i == 0 && IsBatchFile(start_path)) {
      line.push_back('"');
      line.append(WindowsInterpreterPath(FullPath(start_path), system));
      line.push_back('"');
    } else {
      AppendQuoted(line, argv[i]);
    }
  }
  return line;
}

Error SystemError(const std::string& what) {
  return Error{what + ": " + SystemMessage(GetLastError())};
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Starts `path` with `null_in` as standard input and `out` as standard output and standard error,
// letting it inherit those two handles and no other.
std::optional<Error> Start(const std::string& path, const std::string& command_line, HANDLE null_in,
                           HANDLE out, PROCESS_INFORMATION* pi) {
  auto fail = [&] { return Error{"fork/exec " + path + ": " + SystemMessage(GetLastError())}; };
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail();
  HANDLE inherited[2] = {null_in, out};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    std::optional<Error> err = fail();
    DeleteProcThreadAttributeList(attributes);
    return err;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attributes;
  std::wstring app = Widen(path);
  std::wstring line = Widen(command_line);
  // EXTENDED_STARTUPINFO_PRESENT only says that `si` carries the handle list.
  BOOL started =
      CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &si.StartupInfo, pi);
  std::optional<Error> err;
  if (!started) err = fail();
  DeleteProcThreadAttributeList(attributes);
  return err;
}

}  // namespace

bool HasDirectoryPart(std::string_view name) {
  return name.find_first_of(":\\/") != std::string_view::npos;
}

LookupResult LookPath(const std::string& name) {
  if (HasDirectoryPart(name)) return TestPath(name);
  std::vector<std::string> extensions = ExtensionList();
  for (const std::string& entry : SearchPathEntries()) {
    Candidate found = TestCandidate(CleanPath(entry + "\\" + name), extensions);
    if (!found.path.empty()) return {found.path, std::nullopt};
  }
  return {"", ExecError(name, "executable file not found in %PATH%")};
}

RunResult CombinedOutput(const Command& command) {
  if (command.lookup_err) return {"", command.lookup_err};
  // The file is tested once more just before the start; a name may gain its extension here.
  LookupResult target = TestPath(command.path);
  if (target.err) return {"", target.err};

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_in.get()) return {"", SystemError("open NUL")};
  Handle read_side, write_side;
  if (!CreatePipe(read_side.out(), write_side.out(), nullptr, 0)) return {"", SystemError("pipe")};
  if (!SetHandleInformation(write_side.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return {"", SystemError("pipe")};
  }

  PROCESS_INFORMATION pi{};
  if (std::optional<Error> err =
          Start(target.path, CommandLine(command.argv, target.path), null_in.get(), write_side.get(), &pi)) {
    return {"", std::move(*err)};
  }
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  null_in.Close();
  write_side.Close();

  // The copy ends when no process holds the write side any more.
  std::string output;
  MaybeError read_err;
  std::thread copier([&] {
    char buf[65536];
    while (true) {
      DWORD n = 0;
      if (!ReadFile(read_side.get(), buf, sizeof buf, &n, nullptr)) {
        DWORD code = GetLastError();
        if (code != ERROR_BROKEN_PIPE) read_err = Error{"read |0: " + SystemMessage(code)};
        break;
      }
      output.append(buf, n);
    }
    // Closing here too keeps a writer from blocking on a pipe that nobody reads after a failure.
    read_side.Close();
  });

  MaybeError wait_err;
  DWORD code = 0;
  DWORD waited = WaitForSingleObject(process.get(), INFINITE);
  if (waited == WAIT_FAILED) {
    wait_err = SystemError("WaitForSingleObject");
  } else if (waited != WAIT_OBJECT_0) {
    wait_err = Error{"os: unexpected result from WaitForSingleObject"};
  } else if (!GetExitCodeProcess(process.get(), &code)) {
    wait_err = SystemError("GetExitCodeProcess");
  }
  copier.join();

  if (wait_err) return {std::move(output), std::move(wait_err)};
  if (code != 0) return {std::move(output), Error{"exit status " + std::to_string(code)}};
  if (read_err) return {std::move(output), std::move(read_err)};
  return {std::move(output), std::nullopt};
}

}  // namespace census::process
