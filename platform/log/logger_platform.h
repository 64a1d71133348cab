// The logger's platform-specific pieces, defined in logger_posix.cpp and logger_win32.cpp.
#pragma once

namespace census::log {

// Ends the process with `status` at once: no exit handler, static destructor or stream flush
// runs, so that threads still at work (a database client's readers) cannot hold the exit up.
[[noreturn]] void ExitImmediately(int status);

}  // namespace census::log
