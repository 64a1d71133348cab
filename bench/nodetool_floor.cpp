// The least a node status run must do: start "nodetool" from the search path with each of its four
// subcommands in turn, read its combined output to the end and wait for it. Its wall time is the
// floor against which the whole ring-census process is measured.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern char** environ;

namespace {

bool RunTool(const char* subcommand, std::string& output) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  char name[] = "nodetool";
  std::string arg = subcommand;
  char* argv[] = {name, arg.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  std::string output;
  for (const char* subcommand : {"describecluster", "getcompactionthroughput", "info", "status"}) {
    if (!RunTool(subcommand, output)) {
      std::fprintf(stderr, "nodetool_floor: nodetool %s failed\n", subcommand);
      return 1;
    }
  }
  return output.empty() ? 1 : 0;
}
