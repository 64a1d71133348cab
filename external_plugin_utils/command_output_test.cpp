// GetCommandOutput with the fake node tool as "nodetool": the combined output on success and the
// whole error text of each failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "external_plugin_utils/helpers.h"
#include "tests/doubles/fake_nodetool/fake_nodetool.h"
#include "tests/support/program.h"

namespace external_plugin_utils {
namespace {

using census::testing::InstallFakeNodetool;
using census::testing::kNotFound;
using census::testing::PathVariable;
using census::testing::ReadFile;
using census::testing::ScopedEnv;
using census::testing::TempDir;
using census::testing::WriteFile;

// The tool in one folder on the search path, its fixtures in another named by FAKE_NODETOOL_DIR.
class GetCommandOutputTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the search path and the fixture folder already
  // point at the two temporary folders when the fake tool is installed.
  void SetUp() override { InstallFakeNodetool(bin_.path()); }
  // Writes one fixture file for the fake tool. The cases below name these files after the first
  // argument plus a suffix such as .out, .err, .out2, .exit or .argv.
  void Fixture(const std::string& name, const std::string& bytes) {
    WriteFile(fixtures_.Join(name), bytes);
  }
  // Each run of the fake tool adds its arguments as one line to calls.log. An absent log reads as
  // "", which means the tool never ran.
  std::string Calls() const {
    std::string log = fixtures_.Join("calls.log");
    return std::filesystem::exists(log) ? ReadFile(log) : "";
  }

  // Declared before the ScopedEnv members on purpose, because those read the folder paths in their
  // initializers and members are built in declaration order.
  TempDir bin_, fixtures_;
  ScopedEnv path_{PathVariable(), bin_.path()};
  // PATHEXT is given no value for the life of the test, so only the PATH setting decides how
  // "nodetool" is found.
  ScopedEnv pathext_{"PATHEXT", std::nullopt};
  ScopedEnv fixture_dir_{"FAKE_NODETOOL_DIR", fixtures_.path()};
};

// The expected text is the three fixtures in the order .out, .err, .out2, byte for byte, with the
// CR LF ends kept, so output from both streams is merged as it arrives.
TEST_F(GetCommandOutputTest, ReturnsTheCombinedOutput) {
  Fixture("describecluster.out", "Cluster Information:\r\n");
  Fixture("describecluster.err", "warning\n");
  Fixture("describecluster.out2", "\tName: Test Cluster\r\n");
  CommandOutput r = GetCommandOutput("nodetool", {"describecluster"});
  EXPECT_EQ(r.text, "Cluster Information:\r\nwarning\n\tName: Test Cluster\r\n");
  // The streamed message is evaluated only when the check fails, that is, only when err holds a
  // value.
  EXPECT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(Calls(), "describecluster\n");
}

// With no fixtures the tool writes nothing and exits 0. The result is empty text and no error, but
// the call is still logged.
TEST_F(GetCommandOutputTest, NothingWrittenIsAnEmptyText) {
  CommandOutput r = GetCommandOutput("nodetool", {"status"});
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(Calls(), "status\n");
}

TEST_F(GetCommandOutputTest, WrapsAFailedRunWithTheCommandAndAllItsOutput) {
  struct Case {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> fixtures;
    std::string error;
  };
  // Each error ends with "Output: " plus the combined output plus "\n". In the first case the
  // output already ends in "\r\n", so the message ends "\r\n\n". The empty argument list prints as
  // "[]" and uses fixtures with no name before the suffix, such as ".exit".
  const Case cases[] = {
      {"exit status 1",
       {"info"},
       {{"info.out", "ID: 1\r\nHeap Memory (MB) : 1.0 / 2.0\r\n"}, {"info.exit", "1"}},
       "Error executing command: nodetool [info]\nError: exit status 1\n"
       "Output: ID: 1\r\nHeap Memory (MB) : 1.0 / 2.0\r\n\n"},
      {"standard error within the output, no final line end",
       {"status"},
       {{"status.out", "Datacenter: dc1"}, {"status.err", "\nerror: down"}, {"status.exit", "2"}},
       "Error executing command: nodetool [status]\nError: exit status 2\n"
       "Output: Datacenter: dc1\nerror: down\n"},
      {"an empty argument list",
       {},
       {{".exit", "3"}},
       "Error executing command: nodetool []\nError: exit status 3\nOutput: \n"},
      // The list is written without quotes; the child still gets three arguments.
      {"three arguments, a space in the second",
       {"a", "b c", "d"},
       {{"a.argv", ""}, {"a.exit", "1"}},
       "Error executing command: nodetool [a b c d]\nError: exit status 1\n"
       "Output: nodetool\na\nb c\nd\n\n"},
  };
  // All cases share one fixture folder. Their first arguments differ, so no case picks up another
  // case's files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const auto& [name, bytes] : c.fixtures) Fixture(name, bytes);
    CommandOutput r = GetCommandOutput("nodetool", c.args);
    EXPECT_EQ(r.text, "");
    // ASSERT ends the test at the first case that has no error, because the next line reads err's
    // message.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, c.error);
  }
}

// A tool that cannot be found gives the exec error with an empty output part, and calls.log stays
// absent.
TEST_F(GetCommandOutputTest, ReportsAMissingToolWithoutOutput) {
  TempDir empty;
  // This test's own ScopedEnv replaces the PATH value set by the fixture with a folder that holds
  // no tool.
  ScopedEnv path(PathVariable(), empty.path());
  CommandOutput r = GetCommandOutput("nodetool", {"status"});
  EXPECT_EQ(r.text, "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, std::string("Error executing command: nodetool [status]\n"
                                        "Error: exec: \"nodetool\": ") +
                                kNotFound + "\nOutput: \n");
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace external_plugin_utils
