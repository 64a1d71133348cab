// Runs a built program as a real child process for end-to-end tests: separate standard output and
// standard error, chosen arguments, environment changes and standard input, and the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace census::testing {

// The failure text of a search-path lookup that finds nothing, as each platform words it, and the
// whole text for the node tool.
#ifdef _WIN32
inline constexpr const char* kNotFound = "executable file not found in %PATH%";
#else
inline constexpr const char* kNotFound = "executable file not found in $PATH";
#endif
inline const std::string kNodetoolNotFound = std::string(R"(exec: "nodetool": )") + kNotFound;

enum class StdoutMode {
  kCapture,     // a pipe that the test reads
  kClosed,      // the child starts without a standard output
  kBrokenPipe,  // a pipe whose reading end is already closed
};

struct ProgramOptions {
  std::vector<std::string> args;
  // Variables to set (a value) or remove (nullopt) on top of the inherited environment. On
  // Windows names are matched without regard to case.
  std::map<std::string, std::optional<std::string>> env;
  // Fed to standard input, which is then closed; nullopt gives the null device.
  std::optional<std::string> stdin_data;
  StdoutMode stdout_mode = StdoutMode::kCapture;
  // On Windows, the child inherits its three standard handles only, rather than every inheritable
  // handle of the test process (such as the sockets of a fake server running in the test, which
  // the child would otherwise keep open). POSIX children get only their standard streams anyway.
  bool only_standard_handles = false;
  // The child's working directory; nullopt: the test's own.
  std::optional<std::string> working_dir;
  // POSIX: the child's standard output and standard error are pipes in non-blocking mode, which the
  // test starts to read only after `read_delay`, so the child meets full pipes.
  bool nonblocking_output = false;
  std::chrono::milliseconds read_delay{0};
};

struct ProgramResult {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// Starts `path` with argv[0] = path, waits for it and for both output streams to end. On POSIX the
// environment variable CENSUS_TEST_WRAPPER, when set, names a tool that runs the program (valgrind).
ProgramResult RunProgram(const std::string& path, const ProgramOptions& options = {});

// The folder that holds the running test program and every other program of the build.
std::string BinDir();
// BinDir() joined with `name`, plus ".exe" on Windows.
std::string ProgramPath(const std::string& name);

// The separator of the search path: ";" on Windows, ":" elsewhere.
const char* PathListSeparator();
// The name of the search path variable: "path" on Windows (any case matches), "PATH" elsewhere.
const char* PathVariable();

// A fresh empty folder, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative name by the platform's separator.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Removes the folder `path` and everything in it, as far as it can. On Windows it goes by verbatim
// paths, so that each entry is removed by its own name (a folder "tools." as well).
void RemoveTree(const std::string& path);

#ifdef _WIN32
// The system's short (8.3) form of the path of an existing entry; nullopt where it gives none.
std::optional<std::string> ShortPath(const std::string& path);
#endif

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
void MakeDir(const std::string& path);
// Copies a file, keeping it executable.
void CopyFile(const std::string& from, const std::string& to);

}  // namespace census::testing
