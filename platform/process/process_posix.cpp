// POSIX process runner: PATH split at ':', a candidate is a regular file with an execute bit, the
// child started with posix_spawn holding only /dev/null and one pipe as its three descriptors.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/process_common.h"

extern char** environ;

namespace census::process {
namespace {

std::string SystemText(int code) { return std::strerror(code); }

// Why `path` cannot be run, or nothing when it is a regular file with an execute bit.
std::optional<std::string> ExecutableProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int code = errno;
    if (code == ENOENT || code == ENOTDIR) return "file does not exist";
    return "stat " + path + ": " + SystemText(code);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return "permission denied";
  return std::nullopt;
}

// Moves a new descriptor above the standard three, so that the child's dup2 onto 0, 1 or 2 never
// meets the descriptor itself (which would leave it marked close-on-exec). A failed open (-1) is
// passed through with its errno untouched.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// SIGCHLD ignored (a disposition that survives exec, so a process may inherit it) makes the system
// reap children on its own, and waitpid then fails for want of a child. The default disposition
// ignores the signal as well but keeps the exit status for waitpid; the child inherits it too.
void KeepExitStatuses() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      current.sa_handler == SIG_IGN) {
    signal(SIGCHLD, SIG_DFL);
  }
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool HasDirectoryPart(std::string_view name) { return name.find('/') != std::string_view::npos; }

LookupResult LookPath(const std::string& name) {
  if (HasDirectoryPart(name)) {
    if (auto problem = ExecutableProblem(name)) return {"", ExecError(name, *problem)};
    return {name, std::nullopt};
  }
  const char* value = std::getenv("PATH");
  std::string_view list = value ? value : "";
  while (true) {
    size_t end = list.find(':');
    std::string_view dir = list.substr(0, end);
    // An empty entry would stand for the current directory, which is never searched.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
      if (!ExecutableProblem(candidate)) return {candidate, std::nullopt};
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return {"", ExecError(name, "executable file not found in $PATH")};
}

RunResult CombinedOutput(const Command& command) {
  if (command.lookup_err) return {"", command.lookup_err};
  if (auto problem = ExecutableProblem(command.path)) {
    return {"", ExecError(command.path, *problem)};
  }
  const std::string& path = command.path;
  KeepExitStatuses();

  int null_fd = AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd < 0) return {"", MakeError("open /dev/null: " + SystemText(errno))};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(null_fd);
    return {"", MakeError("pipe: " + SystemText(code))};
  }
  int read_fd = AboveStandard(fds[0]);
  int write_fd = AboveStandard(fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    int code = errno;
    CloseIfOpen(read_fd);
    CloseIfOpen(write_fd);
    ::close(null_fd);
    return {"", MakeError("pipe: " + SystemText(code))};
  }

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child gets /dev/null and the pipe as descriptors 0, 1 and 2 and nothing else.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, write_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int spawn_err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  ::close(write_fd);
  if (spawn_err != 0) {
    ::close(read_fd);
    return {"", MakeError("fork/exec " + path + ": " + SystemText(spawn_err))};
  }

  // Read until every holder of the write side has closed it: the child, and whatever it passed
  // its output on to.
  std::string output;
  MaybeError read_err;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_err = MakeError("read |0: " + SystemText(errno));
      break;
    }
  }
  ::close(read_fd);

  int status = 0;
  MaybeError wait_err;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    wait_err = MakeError("waitpid: " + SystemText(errno));
    break;
  }

  if (wait_err) return {std::move(output), std::move(wait_err)};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return {std::move(output), MakeError("exit status " + std::to_string(WEXITSTATUS(status)))};
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return {std::move(output),
            MakeError("signal: " + (name ? std::string(name) : std::to_string(sig)))};
  }
  if (read_err) return {std::move(output), std::move(read_err)};
  return {std::move(output), std::nullopt};
}

}  // namespace census::process
