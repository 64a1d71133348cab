// Windows side of the fake node tool: WriteFile and ReadFile on the standard handles, the command
// line split by CommandLineToArgvW, and CreateProcessW for the lingering copy.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "platform/common/win32_text.h"
#include "tests/doubles/fake_nodetool/fake_os.h"

namespace fake_nodetool {
namespace {

// A failed call or a write of zero bytes ends the loop and drops whatever is left.
void WriteAll(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0)
      return;
    bytes.remove_prefix(n);
  }
}

// Quotes one element for a command line (enough for paths and fixture names).
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring SelfPath() {
  // 32768 wide characters is the longest path Windows allows; the string is then cut to the count
  // of characters copied.
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

}  // namespace

// argc and argv are ignored for the wide command line, so arguments reach the caller as UTF-8;
// CommandLineToArgvW's array is released with LocalFree.
std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(census::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::string ExecutableDir() {
  std::wstring self = SelfPath();
  return census::Narrow(self.substr(0, self.find_last_of(L"\\/")));
}

std::optional<std::string> Environment(const char* name) {
  std::wstring wname = census::Widen(name);
  // Without a buffer the call returns the size needed, terminator included. A result of 0 with
  // ERROR_ENVVAR_NOT_FOUND means unset, and any other 0 means set but empty. For "abc" the calls
  // give 4, then 3.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), n));
  return census::Narrow(value);
}

void WriteStdout(std::string_view bytes) { WriteAll(STD_OUTPUT_HANDLE, bytes); }
void WriteStderr(std::string_view bytes) { WriteAll(STD_ERROR_HANDLE, bytes); }

std::optional<uint64_t> CountStdin() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  uint64_t total = 0;
  char buf[4096];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // A pipe whose writer has closed reports ERROR_BROKEN_PIPE, which counts as the end; a file
      // reports a read of zero bytes instead.
      if (GetLastError() == ERROR_BROKEN_PIPE) return total;
      return std::nullopt;
    }
    if (n == 0) return total;
    total += n;
  }
}

bool IsInherited(uint64_t value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (GetStdHandle(which) == h) return false;
  }
  // Handles of the process's own start-up are not inheritable; an inherited one keeps its flag.
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

void StartSelf(const std::vector<std::string>& args) {
  std::wstring self = SelfPath();
  std::wstring line = Quote(self);
  for (const std::string& arg : args) line += L" " + Quote(census::Widen(arg));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW needs a writable command line, hence line.data(); inheriting handles lets the
  // standard handles in si reach the child, and closing pi's handles does not stop it.
  if (CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

void Exit(uint32_t status) { ExitProcess(status); }

}  // namespace fake_nodetool
