// POSIX side of the test process runner: fork/exec with separate pipes, read by poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/program.h"

extern char** environ;

namespace census::testing {

// /proc/self/exe is a link to the running executable, so its parent folder is the build's program
// folder.
std::string BinDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes any failure silent.
  std::filesystem::remove_all(path, ec);
}

const char* PathListSeparator() { return ":"; }
const char* PathVariable() { return "PATH"; }

ProgramResult RunProgram(const std::string& path, const ProgramOptions& options) {
  // A write to the child's standard input after the child has closed it then fails with EPIPE
  // instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Any inherited variable named in options.env is dropped, whether the option sets it or
    // removes it; those with a value are appended after.
    if (!options.env.count(name)) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp points into env_strings, which must stay alive and unchanged until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // CENSUS_TEST_WRAPPER (for instance "/usr/bin/valgrind --error-exitcode=99 ...") runs every
  // program under a checking tool; its words are split at spaces and its first word is a path.
  std::vector<std::string> argv_strings;
  if (const char* wrapper = std::getenv("CENSUS_TEST_WRAPPER"); wrapper && *wrapper) {
    std::string words = wrapper;
    // Splits at single spaces with no quoting; empty words from runs of spaces are skipped, so "a
    // b" gives "a" and "b".
    for (size_t start = 0; start < words.size();) {
      size_t end = words.find(' ', start);
      if (end == std::string::npos) end = words.size();
      if (end > start) argv_strings.push_back(words.substr(start, end - start));
      start = end + 1;
    }
  }
  // With a wrapper, its first word is executed and the program path follows its other words as an
  // argument; without one, argv[0] is the path itself.
  const std::string exec_path = argv_strings.empty() ? path : argv_strings.front();
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2], in[2] = {-1, -1};
  // O_CLOEXEC closes every pipe end in the child at exec; dup2 onto descriptors 0 to 2 gives
  // copies without the flag, so only those stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.stdin_data && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // With no reader left, the child's writes to standard output fail with EPIPE or raise SIGPIPE.
  if (options.stdout_mode == StdoutMode::kBrokenPipe) {
    close(out[0]);
    out[0] = -1;
  }

  if (options.nonblocking_output) {
    // O_NONBLOCK belongs to the write sides' open file descriptions, which only the child uses.
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    fcntl(err[1], F_SETFL, fcntl(err[1], F_GETFL) | O_NONBLOCK);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // An ignored SIGPIPE would survive execve, so the child gets back the default action.
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(options.stdin_data ? in[0] : null_fd, 0);
    // Closing descriptor 1 makes the child start without a standard output; the pipe's own write
    // end is closed at exec.
    if (options.stdout_mode == StdoutMode::kClosed) {
      close(1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    // The forked copy leaves by _exit, so no test code runs in it; 126 reports a failed chdir and
    // 127 a failed execve.
    if (options.working_dir && chdir(options.working_dir->c_str()) != 0) _exit(126);
    execve(exec_path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so the reads below see end of file once the child's copies are
  // closed.
  close(out[1]);
  close(err[1]);
  if (options.stdin_data) {
    close(in[0]);
    // Write what fits; the child may never read it, so a full pipe must not block the test.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    // A single non-blocking write: input larger than the pipe's free space, such as the 200000
    // bytes of one test, is cut short and the rest is dropped.
    ssize_t ignored = write(in[1], options.stdin_data->data(), options.stdin_data->size());
    (void)ignored;
    close(in[1]);
  }

  if (options.read_delay.count() > 0) {
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
    struct timespec pause = {static_cast<time_t>(options.read_delay.count() / 1000),
                             static_cast<long>(options.read_delay.count() % 1000) * 1000000L};
    // nanosleep stores the time left in pause, so a sleep interrupted by a signal resumes for the
    // remainder only.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  ProgramResult result;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // One stream to read when standard output's read end was closed for kBrokenPipe, two otherwise;
  // poll skips an entry whose fd is negative.
  int open_count = (out[0] >= 0) + 1;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns end of file once the child's side
      // is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // A child killed by a signal is reported as 128 plus its number, as shells do: SIGKILL (9)
    // gives 137.
    result.exit_code = 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  return result;
}

}  // namespace census::testing
