// OutputJSON as a real process writes it: this test program runs itself as a child that prints
// one list, and the whole standard output, standard error and exit status are checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "external_plugin_utils/fatal.h"
#include "external_plugin_utils/helpers.h"
#include "tests/support/program.h"

namespace external_plugin_utils {
namespace {

using census::testing::ProgramPath;
using census::testing::ProgramResult;
using census::testing::RunProgram;
using census::testing::StdoutMode;

// The environment variable that marks a child run and names the case it prints.
constexpr char kCaseVariable[] = "CENSUS_OUTPUT_JSON_CASE";

struct Case {
  std::string name;
  RecordList list;
  std::string line;  // the whole expected standard output
};

// The parent and the child both build this list and find a case by its name, so each name must be
// unique.
std::vector<Case> Cases() {
  // The keys are inserted out of order, and the expected line lists them sorted by bytes.
  Record node_status;
  // Added in an order unlike the written one.
  node_status["rack"] = std::string("rack1\r");
  node_status["nodes_up"] = int64_t{3};
  node_status["nodes_down"] = int64_t{0};
  node_status["id"] = std::string("Test Cluster\r");
  node_status["heap_max_mb"] = std::string("1024.00");
  node_status["datacenter"] = std::string("datacenter1\r");
  node_status["compaction_throughput_mb"] = std::string("16");

  Record keyspace;
  keyspace["strategy_class"] = std::string("org.apache.cassandra.locator.NetworkTopologyStrategy");
  keyspace["id"] = std::string("shop");
  keyspace["durable_writes"] = true;
  keyspace["dc1"] = std::string("3");
  keyspace["dc"] = std::string("1");
  keyspace["DC2"] = std::string("2");
  keyspace["<odd>"] = std::string("a&b");

  // A one-megabyte value checks that a long line comes out whole in a single write.
  const std::string big(1 << 20, 'x');
  return {
      {"absent", std::nullopt, "[]\n"},
      {"empty", std::vector<Record>{}, "[]\n"},
      {"one empty record", std::vector<Record>{{}}, "[{}]\n"},
      {"node status", std::vector<Record>{node_status},
       R"([{"compaction_throughput_mb":"16","datacenter":"datacenter1\r","heap_max_mb":"1024.00",)"
       R"("id":"Test Cluster\r","nodes_down":0,"nodes_up":3,"rack":"rack1\r"}])"
       "\n"},
      {"keyspace with option keys", std::vector<Record>{keyspace},
       R"([{"\u003codd\u003e":"a\u0026b","DC2":"2","dc":"1","dc1":"3","durable_writes":true,)"
       R"("id":"shop","strategy_class":"org.apache.cassandra.locator.NetworkTopologyStrategy"}])"
       "\n"},
      {"records keep their order",
       std::vector<Record>{{{"id", std::string("zeta")}}, {{"id", std::string("alpha")}}},
       R"([{"id":"zeta"},{"id":"alpha"}])"
       "\n"},
      {"text that reads null stays text", std::vector<Record>{{{"null", std::string("null")}}},
       R"([{"null":"null"}])"
       "\n"},
      {"control bytes, separators and invalid UTF-8",
       std::vector<Record>{{{"t", std::string("a\tb\nc\x1B\xE2\x80\xA8\xFF\xC3\xA9/\x7F")}}},
       "[{\"t\":\"a\\tb\\nc\\u001b\\u2028\\ufffd\xC3\xA9/\x7F\"}]\n"},
      {"a megabyte of text", std::vector<Record>{{{"big", big}}},
       "[{\"big\":\"" + big + "\"}]\n"},
  };
}

// In the child: print the case named by the environment and end as a plugin does.
const bool kRanAsChild = [] {
  // In the parent the variable is unset and the tests run. In a child, this static initializer
  // prints the case and exits before any test starts.
  const char* name = std::getenv(kCaseVariable);
  if (name == nullptr) return false;
  for (const Case& c : Cases()) {
    if (c.name == name) {
      // As in a plugin, an encoding error would end the child through fatalIfErr with status 1.
      fatalIfErr(OutputJSON(c.list));
      std::exit(0);
    }
  }
  // Status 3 marks a case name that is not in the list.
  std::exit(3);
}();

// Runs this same test program as the child, with the case name in its environment.
ProgramResult RunCase(const std::string& name, StdoutMode mode = StdoutMode::kCapture) {
  return RunProgram(ProgramPath("utils_output_json_test"),
                    {.env = {{kCaseVariable, name}}, .stdout_mode = mode});
}

// A child checks the exact bytes of its standard output, with an empty standard error and status
// 0.
TEST(OutputJSON, WritesTheWholeLineAndNothingElse) {
  for (const Case& c : Cases()) {
    ProgramResult r = RunCase(c.name);
    EXPECT_EQ(r.exit_code, 0u) << c.name;
    EXPECT_EQ(r.out, c.line) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// With standard output closed, or with a pipe whose reader is gone, the write fails. The child
// must still exit 0 and print nothing on standard error, for both a short line and a megabyte
// line.
TEST(OutputJSON, IgnoresAFailedWrite) {
  for (StdoutMode mode : {StdoutMode::kClosed, StdoutMode::kBrokenPipe}) {
    for (const char* name : {"node status", "a megabyte of text"}) {
      ProgramResult r = RunCase(name, mode);
      EXPECT_EQ(r.exit_code, 0u) << name << " mode " << static_cast<int>(mode);
      EXPECT_EQ(r.out, "") << name;
      EXPECT_EQ(r.err, "") << name;
    }
  }
}

}  // namespace
}  // namespace external_plugin_utils
