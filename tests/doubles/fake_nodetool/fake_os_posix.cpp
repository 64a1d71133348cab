// POSIX side of the fake node tool: write(2), read(2), fcntl and posix_spawn.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "tests/doubles/fake_nodetool/fake_os.h"

// Declared here so that StartSelf can hand the spawned copy this process's current environment.
extern char** environ;

namespace fake_nodetool {
namespace {

// Loops because write(2) may take only part of the bytes; an interrupted call is retried, while an
// error or a zero-byte write drops the rest without notice.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string ExecutableDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void WriteStdout(std::string_view bytes) { WriteAll(1, bytes); }
void WriteStderr(std::string_view bytes) { WriteAll(2, bytes); }

std::optional<uint64_t> CountStdin() {
  uint64_t total = 0;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
    } else if (n == 0) {
      return total;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

bool IsInherited(uint64_t value) {
  // The bound keeps the cast to int in range; F_GETFD fails for any number that is not an open
  // descriptor, and descriptors 0 to 2 report inherited too.
  return value <= 1u << 20 && fcntl(static_cast<int>(value), F_GETFD) != -1;
}

void StartSelf(const std::vector<std::string>& args) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> strings{self};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  // With no file actions the child inherits every open descriptor, standard output and error
  // included; strings outlives the call, so the argv pointers stay valid.
  posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
}

// std::_Exit ends the process without running exit handlers or static destructors.
void Exit(uint32_t status) { std::_Exit(static_cast<int>(status)); }

}  // namespace fake_nodetool
