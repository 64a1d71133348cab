// Windows side of the test process runner: CreateProcessW with separate pipes, one reading thread
// per stream, and an environment block merged from the current one.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/common/win32_text.h"
#include "tests/support/program.h"

namespace census::testing {

std::string BinDir() {
  // 32768 wide characters is the longest path the system allows; n is the count of characters
  // written.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return Narrow(buf.substr(0, buf.find_last_of(L"\\/")));
}

namespace {

// Removes the entry at the verbatim path `path`, a folder with its contents first. The C runtime
// calls under std::filesystem don't take verbatim paths, so this goes to the system directly.
void RemoveVerbatim(const std::wstring& path) {
  // A missing entry leaves nothing to do.
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A file or a reparse point is removed by itself, so a linked folder is unlinked without its
  // target's contents being deleted; a file's attributes are cleared first, since a read-only file
  // cannot be deleted.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveDirectoryW(path.c_str());
    } else {
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
    return;
  }
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // "." and ".." are listed in every folder and would recurse into the folder itself and its
      // parent.
      if (name != L"." && name != L"..") RemoveVerbatim(path + L"\\" + name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  // The folder is removed last, once emptied; failures along the way are ignored.
  RemoveDirectoryW(path.c_str());
}

}  // namespace

void RemoveTree(const std::string& path) {
  std::optional<std::string> full = SystemFullPath(path);
  if (!full) return;
  // The verbatim form of the folder's full path: "\\?\C:\..." or "\\?\UNC\server\share\...".
  std::string verbatim = *full;
  // "C:\tmp\x" becomes "\\?\C:\tmp\x", "\\server\share\x" becomes "\\?\UNC\server\share\x", and a
  // path already starting with "\\?\" is kept as it is.
  if (full->rfind("\\\\", 0) != 0) {
    verbatim = "\\\\?\\" + *full;
  } else if (full->rfind("\\\\?\\", 0) != 0) {
    verbatim = "\\\\?\\UNC\\" + full->substr(2);
  }
  RemoveVerbatim(Widen(verbatim));
}

std::optional<std::string> ShortPath(const std::string& path) { return SystemShortPath(path); }

const char* PathListSeparator() { return ";"; }
const char* PathVariable() { return "path"; }

namespace {

std::wstring Upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towupper(c); });
  return s;
}

// The documented quoting that CommandLineToArgvW and the C runtime undo.
std::wstring QuoteArg(const std::wstring& arg) {
  if (arg.empty()) return L"\"\"";
  // An argument with no space, tab or quote passes as it is, backslashes included.
  if (arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring EnvironmentBlock(const ProgramOptions& options) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated entries ending with an empty one.
  for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    // The search starts at index 1 so a name's own leading '=' is not taken as the separator.
    size_t eq = entry.find(L'=', 1);  // names such as "=C:" begin with '='
    std::wstring name = Upper(entry.substr(0, eq));
    // Names are compared in upper case, so an option "Path" replaces the inherited "PATH".
    bool overridden = std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) {
      return Upper(Widen(kv.first)) == name;
    });
    if (!overridden) entries.push_back(entry);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : options.env) {
    if (value) entries.push_back(Widen(name) + L"=" + Widen(*value));
  }
  // The block is sorted without regard to case, the order the system keeps its own environment in.
  std::sort(entries.begin(), entries.end(),
            [](const std::wstring& a, const std::wstring& b) { return Upper(a) < Upper(b); });
  std::wstring result;
  for (const auto& e : entries) {
    result += e;
    result.push_back(L'\0');
  }
  // The second NUL after the last entry ends the block.
  result.push_back(L'\0');
  return result;
}

// Reading stops when ReadFile fails, which it does with a broken pipe once every write end is
// closed, or returns no bytes.
void ReadAll(HANDLE h, std::string* sink) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const ProgramOptions& options) {
  // Handles are made inheritable so the child can receive its ends; the test's own ends are then
  // marked not inheritable, since a child holding the input pipe's write end would never see its
  // standard input end.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  HANDLE in_r = nullptr, in_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0))
    throw std::runtime_error("CreatePipe");
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  if (options.stdin_data) {
    if (!CreatePipe(&in_r, &in_w, &sa, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  } else {
    in_r = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       0, nullptr);
  }
  if (options.stdout_mode == StdoutMode::kBrokenPipe) {
    CloseHandle(out_r);
    out_r = nullptr;
  }

  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  // The larger size tells the system to read lpAttributeList, together with
  // EXTENDED_STARTUPINFO_PRESENT below.
  si.cb = options.only_standard_handles ? sizeof(six) : sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  // A null handle here starts the child without a standard output.
  si.hStdOutput = options.stdout_mode == StdoutMode::kClosed ? nullptr : out_w;
  si.hStdError = err_w;

  // When asked, the child inherits its three standard handles and nothing else.
  std::vector<char> attr_buf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  std::vector<HANDLE> inherited;
  if (options.only_standard_handles) {
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      // Null handles are skipped and a handle named twice is listed once.
      if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
        inherited.push_back(h);
      }
    }
    SIZE_T attr_size = 0;
    // This first call only reports the size the list needs; its result is ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    attr_buf.resize(attr_size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      throw std::runtime_error("cannot limit the handles the child inherits");
    }
    six.lpAttributeList = attrs;
  }

  // The quoted path is argv[0], followed by each argument quoted and joined with spaces.
  std::wstring cmdline = QuoteArg(Widen(path));
  for (const auto& a : options.args) cmdline += L" " + QuoteArg(Widen(a));
  std::wstring env = EnvironmentBlock(options);
  PROCESS_INFORMATION pi{};
  std::wstring wpath = Widen(path);
  const std::wstring cwd = options.working_dir ? Widen(*options.working_dir) : std::wstring();
  // Inheritance must be on for the standard handles to pass at all; with the attribute list, only
  // the listed handles are passed.
  const BOOL started =
      CreateProcessW(wpath.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | (attrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                     env.data(), options.working_dir ? cwd.c_str() : nullptr, &si, &pi);
  // The list is freed whether or not the process started; attr_buf still owns the memory.
  if (attrs) DeleteProcThreadAttributeList(attrs);
  if (!started) {
    throw std::runtime_error("CreateProcessW failed for " + path + ": " +
                             std::to_string(GetLastError()));
  }
  // Closing the parent's copies of the child's ends lets the readers see end of file once the
  // child exits.
  CloseHandle(pi.hThread);
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(in_r);

  ProgramResult result;
  std::thread out_reader, err_reader;
  // One thread per stream, started before standard input is fed, so a child that fills one output
  // pipe never waits on the test.
  if (out_r) out_reader = std::thread(ReadAll, out_r, &result.out);
  err_reader = std::thread(ReadAll, err_r, &result.err);
  if (in_w) {
    // A blocking write; the reader threads keep draining output while it waits.
    DWORD written = 0;
    ::WriteFile(in_w, options.stdin_data->data(), static_cast<DWORD>(options.stdin_data->size()),
              &written, nullptr);
    CloseHandle(in_w);
  }
  // The readers are joined after the process ends; they finish once every write end is closed.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (out_reader.joinable()) out_reader.join();
  err_reader.join();
  if (out_r) CloseHandle(out_r);
  CloseHandle(err_r);
  // The full 32-bit exit code from GetExitCodeProcess is kept unchanged.
  result.exit_code = code;
  return result;
}

}  // namespace census::testing
