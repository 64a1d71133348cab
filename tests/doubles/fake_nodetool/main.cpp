// A stand-in for the database node's administration tool: prints stored fixture bytes for its
// first argument, exits with a stored status and logs every call, so tests can run it as nodetool.
//
//   fake_nodetool [ARG [MORE...]]
//
// The fixture folder F is the value of FAKE_NODETOOL_DIR, or the folder of the executable when that
// variable is unset. ARG is the first argument, or the empty text when there is none. In order:
//   1. Appends the arguments (the program name left out) joined by single spaces, then "\n", to
//      F/calls.log.
//   2. If F/ARG.argv exists: writes each element of the argument vector, program name first, on a
//      line of its own to standard output.
//   3. If F/ARG.stdin exists: reads standard input to its end and writes "stdin: N bytes\n" (or
//      "stdin: unreadable\n") to standard output.
//   4. If F/ARG.handles exists: for each argument after ARG, a decimal handle value (Windows) or
//      descriptor number (POSIX), writes "N inherited\n" or "N not inherited\n" to standard output.
//   5. Writes the bytes of F/ARG.out to standard output, of F/ARG.err to standard error and of
//      F/ARG.out2 to standard output, each only if the file exists, unbuffered and exactly as
//      stored.
//   6. If F/ARG.late exists: starts a copy of itself as `fake_nodetool --late ARG`, which shares
//      standard output and standard error, sleeps 500 ms, writes the bytes of F/ARG.late to
//      standard output and exits with 0 without logging a call; this run does not wait for it.
//   7. Exits with the decimal status in F/ARG.exit (0 when absent; up to 4294967295). A file that
//      holds no such number gives a message on standard error and status 125.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/doubles/fake_nodetool/fake_os.h"

namespace fake_nodetool {
namespace {

namespace fs = std::filesystem;

fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::optional<std::string> ReadFixture(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A decimal number up to 4294967295, optionally surrounded by white space.
std::optional<uint32_t> ParseNumber(const std::string& text) {
  size_t pos = text.find_first_not_of(" \t\r\n");
  if (pos == std::string::npos) return std::nullopt;
  uint64_t value = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (digits == 0 || text.find_first_not_of(" \t\r\n", pos) != std::string::npos)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

int Run(const std::vector<std::string>& argv) {
  std::optional<std::string> dir_env = Environment("FAKE_NODETOOL_DIR");
  fs::path dir = U8(dir_env ? *dir_env : ExecutableDir());
  std::string arg = argv.size() > 1 ? argv[1] : "";
  auto fixture = [&](const char* suffix) { return dir / U8(arg + suffix); };

  if (arg == "--late" && argv.size() > 2) {
    arg = argv[2];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (auto bytes = ReadFixture(fixture(".late"))) WriteStdout(*bytes);
    Exit(0);
  }

  {
    std::string line;
    for (size_t i = 1; i < argv.size(); ++i) {
      if (i > 1) line.push_back(' ');
      line += argv[i];
    }
    line.push_back('\n');
    std::ofstream log(dir / "calls.log", std::ios::binary | std::ios::app);
    log << line;
  }

  if (fs::exists(fixture(".argv"))) {
    for (const std::string& element : argv) WriteStdout(element + "\n");
  }
  if (fs::exists(fixture(".stdin"))) {
    std::optional<uint64_t> count = CountStdin();
    WriteStdout(count ? "stdin: " + std::to_string(*count) + " bytes\n" : "stdin: unreadable\n");
  }
  if (fs::exists(fixture(".handles"))) {
    for (size_t i = 2; i < argv.size(); ++i) {
      std::optional<uint32_t> value = ParseNumber(argv[i]);
      bool inherited = value && IsInherited(*value);
      WriteStdout(argv[i] + (inherited ? " inherited\n" : " not inherited\n"));
    }
  }

  if (auto bytes = ReadFixture(fixture(".out"))) WriteStdout(*bytes);
  if (auto bytes = ReadFixture(fixture(".err"))) WriteStderr(*bytes);
  if (auto bytes = ReadFixture(fixture(".out2"))) WriteStdout(*bytes);

  if (fs::exists(fixture(".late"))) StartSelf({"--late", arg});

  uint32_t status = 0;
  if (auto text = ReadFixture(fixture(".exit"))) {
    std::optional<uint32_t> parsed = ParseNumber(*text);
    if (!parsed) {
      WriteStderr("fake_nodetool: " + arg + ".exit holds no exit status\n");
      Exit(125);
    }
    status = *parsed;
  }
  Exit(status);
}

}  // namespace
}  // namespace fake_nodetool

int main(int argc, char** argv) { return fake_nodetool::Run(fake_nodetool::Arguments(argc, argv)); }
