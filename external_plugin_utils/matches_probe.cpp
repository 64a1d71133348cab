// Test helper: prints how many matches GetAllMatches finds for the pattern and text given as its
// two arguments, so that a test can watch a pattern that does not compile end a real process.
#include <string>

#include "external_plugin_utils/helpers.h"
#include "platform/console/console.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const size_t count = external_plugin_utils::GetAllMatches(argv[2], argv[1]).size();
  (void)census::console::WriteStdout(std::to_string(count) + "\n");
  return 0;
}
