// A test-only program that ends its run through the fatal exit, so that tests can check the
// fatal log line, the exit status and what does not happen, as a real process shows them.
//
// Usage: fatal_probe DIR [option...]. DIR holds "msg" (the message; "can't continue" through
// fatalIfErr when the file is missing) and "err" (the error text; absent error when missing).
// Options: fatal (call the fatal entry directly), failing-destination, short-destination,
// memory-destination, level-panic, close-stderr.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "external_plugin_utils/fatal.h"
#include "platform/console/console.h"
#include "platform/log/logger.h"

namespace {

std::optional<std::string> ReadIfThere(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  std::ifstream f(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void CloseStandardError() {
#ifdef _WIN32
  CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
#else
  close(2);
#endif
}

// Shows on standard output whether the process ended through the normal exit path.
struct ExitWitness {
  ~ExitWitness() { (void)census::console::WriteStdout("static destructors ran\n"); }
} witness;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  const std::set<std::string> options(argv + 2, argv + argc);
  const std::optional<std::string> msg = ReadIfThere(dir, "msg");
  census::MaybeError err;
  if (std::optional<std::string> text = ReadIfThere(dir, "err")) err = census::Error{*text};

  if (options.count("failing-destination")) {
    census::log::SetDestination([](std::string_view) {
      return census::log::WriteResult{0, census::Error{"destination refused the line"}};
    });
  }
  if (options.count("short-destination")) {
    census::log::SetDestination([](std::string_view bytes) {
      return census::log::WriteResult{bytes.size() / 2, std::nullopt};
    });
  }
  if (options.count("memory-destination")) {
    census::log::SetDestination(census::log::MemorySink(std::make_shared<std::string>()));
  }
  if (options.count("level-panic")) census::log::SetLevel(census::log::Level::kPanic);
  if (options.count("close-stderr")) CloseStandardError();

  if (options.count("fatal")) {
    census::log::Fatal(msg.value_or(""), err.value_or(census::Error{}));
  }
  external_plugin_utils::fatalIfErr(err);
  (void)census::console::WriteStdout("next step ran\n");
  return 0;
}
