// POSIX standard streams: write(2) on descriptors 1 and 2, with SIGPIPE ignored so that a closed
// pipe comes back as EPIPE.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console/console.h"

namespace census::console {
namespace {

MaybeError WriteAll(int fd, const char* name, std::string_view bytes) {
  static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::string("write ") + name + ": " + std::strerror(errno));
    }
    if (n == 0) return MakeError(std::string("write ") + name + ": short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

MaybeError WriteStdout(std::string_view bytes) { return WriteAll(1, "/dev/stdout", bytes); }
MaybeError WriteStderr(std::string_view bytes) { return WriteAll(2, "/dev/stderr", bytes); }

}  // namespace census::console
