// Windows standard streams: WriteFile with the raw bytes for pipes and files (no text-mode "\r\n"),
// WriteConsoleW with the UTF-16 form, converted piece by piece, where the handle is a console.
#include <windows.h>

#include <string>

#include "platform/common/win32_text.h"
#include "platform/console/console.h"
#include "platform/console/console_text_win32.h"
#include "platform/console/write_whole.h"

namespace census::console {
namespace {

MaybeError WriteAll(DWORD which, const char* name, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return MakeError(std::string("write ") + name + ": " + SystemMessage(ERROR_INVALID_HANDLE));
  }
  // Every piece is at most kMaxWritePiece units, so its count fits the calls' DWORD.
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    return WriteConsoleText(bytes, name, kConsolePiece, WidenPiece, [&](const wchar_t* units, size_t count) {
      DWORD written = 0;
      if (!WriteConsoleW(h, units, static_cast<DWORD>(count), &written, nullptr)) {
        return WriteStep{0, SystemMessage(GetLastError())};
      }
      return WriteStep{written, ""};
    });
  }
  return WriteWhole(bytes.size(), name, [&](size_t offset, size_t count) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + offset, static_cast<DWORD>(count), &written, nullptr)) {
      return WriteStep{0, SystemMessage(GetLastError())};
    }
    return WriteStep{written, ""};
  });
}

}  // namespace

MaybeError WriteStdout(std::string_view bytes) { return WriteAll(STD_OUTPUT_HANDLE, "/dev/stdout", bytes); }
MaybeError WriteStderr(std::string_view bytes) { return WriteAll(STD_ERROR_HANDLE, "/dev/stderr", bytes); }

}  // namespace census::console
