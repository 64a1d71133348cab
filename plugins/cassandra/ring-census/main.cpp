// ring-census: runs the node tool's describecluster, getcompactionthroughput, info and status
// commands and prints one record about the local database node and its cluster as a JSON line.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "external_plugin_utils/fatal.h"
#include "external_plugin_utils/helpers.h"
#include "platform/console/console.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"
#include "plugins/cassandra/ring-census/nodetool_info.h"

namespace {

using external_plugin_utils::CommandOutput;
using external_plugin_utils::fatalIfErr;
using external_plugin_utils::GetAllMatches;
using external_plugin_utils::GetCommandOutput;
using external_plugin_utils::GetFirstMatch;
using external_plugin_utils::Match;
using external_plugin_utils::Record;
using external_plugin_utils::RecordList;

constexpr const char* kNodetool = "nodetool";
constexpr const char* kClusterNamePattern = R"((?m)[\s]+Name:[\s]+(.*)$)";
constexpr const char* kCompactionPattern = "Current compaction throughput: ([0-9]+) MB/s";
constexpr const char* kNodeUpPattern = R"((?m)^U[A-Z]\s)";
constexpr const char* kNodeDownPattern = R"((?m)^D[A-Z]\s)";

// Stores the first group of `pattern` in `text` under `key`, when the pattern matches.
void storeFirstGroup(Record& result, const char* key, const std::string& text,
                     const char* pattern) {
  Match match = GetFirstMatch(text, pattern);
  if (!match.empty()) result[key] = std::move(match[1]);
}

// Runs one node tool command; any failure ends the run with "can't continue".
std::string runNodetool(const char* command) {
  CommandOutput output = GetCommandOutput(kNodetool, {command});
  fatalIfErr(output.err);
  return std::move(output.text);
}

}  // namespace

int main() {
  Record result;

  // Without a node tool there is nothing to report: an empty list, and no process started.
  if (census::process::LookPath(kNodetool).err) {
    (void)census::console::WriteStdout("[]\n");
    return 0;
  }

  storeFirstGroup(result, "id", runNodetool("describecluster"), kClusterNamePattern);
  storeFirstGroup(result, "compaction_throughput_mb", runNodetool("getcompactionthroughput"),
                  kCompactionPattern);
  ring_census::addNodetoolInfoValues(runNodetool("info"), result);

  CommandOutput status = GetCommandOutput(kNodetool, {"status"});
  if (status.err) census::log::Fatal("nodetool failed to get status", *status.err);
  result["nodes_up"] = static_cast<int64_t>(GetAllMatches(status.text, kNodeUpPattern).size());
  result["nodes_down"] = static_cast<int64_t>(GetAllMatches(status.text, kNodeDownPattern).size());

  fatalIfErr(external_plugin_utils::OutputJSON(RecordList{std::vector<Record>{std::move(result)}}));
  return 0;
}
