// Files and folders for tests, on std::filesystem (paths are UTF-8 texts on both targets).
#include "tests/support/program.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace census::testing {
namespace fs = std::filesystem;

namespace {
// Converts through std::u8string so the bytes are read as UTF-8 rather than in the native narrow
// encoding; FromPath does the reverse, so a name survives the round trip unchanged.
fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string FromPath(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
}  // namespace

std::string ProgramPath(const std::string& name) {
#ifdef _WIN32
  return FromPath(U8(BinDir()) / U8(name + ".exe"));
#else
  return FromPath(U8(BinDir()) / U8(name));
#endif
}

TempDir::TempDir() {
  // Shared by every TempDir in the process and atomic, so objects built at the same moment, even
  // on different threads, still get different names.
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = base / ("census-test-" + std::to_string(stamp) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(attempt));
    std::error_code ec;
    // create_directory returns false when the name is taken or on error, and the loop then tries
    // the next attempt number; attempts 0 to 101 are tried, and the failure of attempt 101 throws.
    if (fs::create_directory(candidate, ec)) {
      path_ = FromPath(candidate);
      return;
    }
    if (attempt > 100) throw std::runtime_error("cannot make a temporary folder");
  }
}

// RemoveTree raises no errors here, so a folder that cannot be fully removed is left behind rather
// than throwing from the destructor.
TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Join(const std::string& name) const { return FromPath(U8(path_) / U8(name)); }

void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode with truncation writes bytes such as "\r\n" and "\0" unchanged and replaces any
  // earlier contents.
  std::ofstream f(U8(path), std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(U8(path), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// create_directories also makes missing parents and is no error when the folder already exists.
void MakeDir(const std::string& path) { fs::create_directories(U8(path)); }

void CopyFile(const std::string& from, const std::string& to) {
  // copy_file copies the file's attributes along with its bytes, which keeps the executable
  // permission; an existing target is replaced.
  fs::copy_file(U8(from), U8(to), fs::copy_options::overwrite_existing);
}

}  // namespace census::testing
