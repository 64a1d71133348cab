// POSIX standard streams: write(2) on descriptors 1 and 2, with SIGPIPE ignored so that a closed
// pipe comes back as EPIPE, and a descriptor in non-blocking mode waited on until it takes more.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console/console.h"
#include "platform/console/write_whole.h"

namespace census::console {
namespace {

// One write(2) of at most `count` bytes; a full non-blocking descriptor is waited for, not a failure.
WriteStep WriteOnce(int fd, const char* data, size_t count) {
  for (;;) {
    ssize_t n = ::write(fd, data, count);
    if (n >= 0) return WriteStep{static_cast<size_t>(n), ""};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteStep{0, std::strerror(errno)};
    // The reader's side decides when there is room; an error or hang-up shows in the next write.
    struct pollfd p = {fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return WriteStep{0, std::strerror(errno)};
    }
  }
}

MaybeError WriteAll(int fd, const char* name, std::string_view bytes) {
  static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  return WriteWhole(bytes.size(), name, [&](size_t offset, size_t count) {
    return WriteOnce(fd, bytes.data() + offset, count);
  });
}

}  // namespace

MaybeError WriteStdout(std::string_view bytes) { return WriteAll(1, "/dev/stdout", bytes); }
MaybeError WriteStderr(std::string_view bytes) { return WriteAll(2, "/dev/stderr", bytes); }

}  // namespace census::console
