// Windows standard streams: WriteFile with the raw bytes for pipes and files (no text-mode "\r\n"),
// WriteConsoleW with the UTF-16 form where the handle is a console.
#include <windows.h>

#include <string>

#include "platform/common/win32_text.h"
#include "platform/console/console.h"

namespace census::console {
namespace {

MaybeError WriteAll(DWORD which, const char* name, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return MakeError(std::string("write ") + name + ": " + SystemMessage(ERROR_INVALID_HANDLE));
  }
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = Widen(bytes);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) {
        return MakeError(std::string("write ") + name + ": " + SystemMessage(GetLastError()));
      }
      if (written == 0) return MakeError(std::string("write ") + name + ": short write");
      rest.remove_prefix(written);
    }
    return std::nullopt;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return MakeError(std::string("write ") + name + ": " + SystemMessage(GetLastError()));
    }
    if (written == 0) return MakeError(std::string("write ") + name + ": short write");
    bytes.remove_prefix(written);
  }
  return std::nullopt;
}

}  // namespace

MaybeError WriteStdout(std::string_view bytes) { return WriteAll(STD_OUTPUT_HANDLE, "/dev/stdout", bytes); }
MaybeError WriteStderr(std::string_view bytes) { return WriteAll(STD_ERROR_HANDLE, "/dev/stderr", bytes); }

}  // namespace census::console
