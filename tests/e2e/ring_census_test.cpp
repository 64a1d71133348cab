// ring-census run as a real process with the fake node tool installed as nodetool in a folder that
// is the whole search path: the JSON line, the fatal lines, the exit status and which runs
// happened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using census::testing::BinDir;
using census::testing::CopyFile;
using census::testing::MakeDir;
using census::testing::PathVariable;
using census::testing::ProgramPath;
using census::testing::ProgramResult;
using census::testing::ReadFile;
using census::testing::RunProgram;
using census::testing::TempDir;
using census::testing::WriteFile;

fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string FromPath(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

#ifdef _WIN32
constexpr const char* kNodetoolFile = "nodetool.exe";
#else
constexpr const char* kNodetoolFile = "nodetool";
#endif

constexpr const char* kAllRuns = "describecluster\ngetcompactionthroughput\ninfo\nstatus\n";

// Copies the files of one node tool fixture folder into the folder `dir`.
void CopyFixture(const std::string& fixture, const std::string& dir) {
  const fs::path source = U8(BinDir()) / "fixtures" / "nodetool" / U8(fixture);
  ASSERT_TRUE(fs::is_directory(source)) << FromPath(source);
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    const std::string name = FromPath(entry.path().filename());
    if (name.front() == '.') continue;
    CopyFile(FromPath(entry.path()), FromPath(U8(dir) / U8(name)));
  }
}

// Fills `dir` with the fake node tool as nodetool and the files of one fixture folder, then
// adds or replaces the files in `extra`.
void InstallNodetool(const TempDir& dir, const std::string& fixture,
                     const std::map<std::string, std::string>& extra = {}) {
  CopyFile(ProgramPath("fake_nodetool"), dir.Join(kNodetoolFile));
  CopyFixture(fixture, dir.path());
  for (const auto& [name, bytes] : extra) WriteFile(dir.Join(name), bytes);
}

// Runs ring-census with `dir` as the only folder of the search path.
ProgramResult RunRingCensus(const TempDir& dir) {
  return RunProgram(ProgramPath("ring-census"),
                    {.env = {{PathVariable(), dir.path()}, {"FAKE_NODETOOL_DIR", std::nullopt}}});
}

// The runs of the fake node tool recorded in `dir`, or nullopt when it never ran.
std::optional<std::string> Calls(const TempDir& dir) {
  if (!fs::exists(U8(dir.Join("calls.log")))) return std::nullopt;
  return ReadFile(dir.Join("calls.log"));
}

// Checks that `err` is exactly one fatal log line: the quoted local time stamp, then `rest`.
void ExpectFatalLine(const std::string& err, const std::string& rest) {
  static const std::regex time_item(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::smatch time;
  ASSERT_TRUE(std::regex_search(err, time, time_item)) << err;
  EXPECT_EQ(err.substr(static_cast<size_t>(time.length(0))), rest);
}

struct ReportCase {
  const char* fixture;
  std::string want;
};

TEST(RingCensus, ReportsOneRecordFromTheNodetoolOutput) {
  const std::vector<ReportCase> cases = {
      {"cassandra-1.2",
       R"([{"compaction_throughput_mb":"16","datacenter":"datacenter1","heap_max_mb":"1004.00",)"
       R"("id":"Test Cluster","nodes_down":0,"nodes_up":3,"rack":"rack1"}])"
       "\n"},
      {"cassandra-2.0",
       R"([{"compaction_throughput_mb":"32","datacenter":"us-east","heap_max_mb":"3970.00",)"
       R"("id":"Orders","nodes_down":0,"nodes_up":4,"rack":"1a"}])"
       "\n"},
      {"cassandra-2.1",
       R"([{"compaction_throughput_mb":"64","datacenter":"eu-west","heap_max_mb":"8032.00",)"
       R"("id":"Billing \u0026 Orders","nodes_down":0,"nodes_up":3,"rack":"rack-b"}])"
       "\n"},
      {"cassandra-2.2",
       R"([{"compaction_throughput_mb":"0","datacenter":"DC1","heap_max_mb":"1996.81",)"
       R"("id":"metrics","nodes_down":0,"nodes_up":4,"rack":"RAC1"}])"
       "\n"},
      // Throughput printed in MiB/s is not read: the key is left out.
      {"cassandra-4.1",
       R"([{"datacenter":"dc-a","heap_max_mb":"7954.00","id":"analytics-prod","nodes_down":0,)"
       R"("nodes_up":3,"rack":"rack2"}])"
       "\n"},
      // CR LF line ends: the line values keep their CR; the numbers and counts do not change.
      {"crlf",
       R"([{"compaction_throughput_mb":"16","datacenter":"datacenter1\r","heap_max_mb":"2008.00",)"
       R"("id":"WinCluster\r","nodes_down":1,"nodes_up":1,"rack":"rack1\r"}])"
       "\n"},
      // Joining, leaving and moving nodes count as up or down by their first letter.
      {"nodes-down",
       R"([{"compaction_throughput_mb":"128","datacenter":"eu-central","heap_max_mb":"12288.00",)"
       R"("id":"sessions","nodes_down":3,"nodes_up":5,"rack":"r3"}])"
       "\n"},
      // Values the tool wrote to its standard error are found as well.
      {"split-streams",
       R"([{"compaction_throughput_mb":"24","datacenter":"dc-stderr","heap_max_mb":"1004.00",)"
       R"("id":"Split Streams","nodes_down":1,"nodes_up":2,"rack":"rack-out2"}])"
       "\n"},
      // An invalid byte, markup, quotes and blanks in values; a decimal throughput and a grouped
      // heap figure; a last node line without a line feed.
      {"odd-values",
       R"([{"datacenter":"dc \"one\"  ","heap_max_mb":"1","id":"caf\ufffd \u003cmain\u003e",)"
       R"("nodes_down":0,"nodes_up":1,"rack":"r\\1\t"}])"
       "\n"},
      // Nothing printed at all: only the two counts.
      {"silent", R"([{"nodes_down":0,"nodes_up":0}])" "\n"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    InstallNodetool(dir, c.fixture);
    const ProgramResult got = RunRingCensus(dir);
    EXPECT_EQ(got.out, c.want);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_code, 0u);
    EXPECT_EQ(Calls(dir), kAllRuns);
  }
}

TEST(RingCensus, MissingNodetoolReportsAnEmptyListAndRunsNothing) {
  struct MissingCase {
    const char* what;
    void (*prepare)(const TempDir& dir);
  };
  const std::vector<MissingCase> cases = {
      {"empty folder", [](const TempDir&) {}},
      {"a folder named like the tool",
       [](const TempDir& dir) { MakeDir(dir.Join(kNodetoolFile)); }},
#ifdef _WIN32
      {"the tool without an extension",
       [](const TempDir& dir) { CopyFile(ProgramPath("fake_nodetool"), dir.Join("nodetool")); }},
#else
      {"the tool without execute permission",
       [](const TempDir& dir) {
         CopyFile(ProgramPath("fake_nodetool"), dir.Join("nodetool"));
         fs::permissions(U8(dir.Join("nodetool")), fs::perms::owner_read | fs::perms::owner_write);
       }},
#endif
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir);
    const ProgramResult got = RunRingCensus(dir);
    EXPECT_EQ(got.out, "[]\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_code, 0u);
    EXPECT_EQ(Calls(dir), std::nullopt);
  }
}

struct FailureCase {
  const char* what;
  const char* fixture;
  std::map<std::string, std::string> extra;
  std::string fatal_rest;  // the fatal line after its time item
  std::string calls;
};

TEST(RingCensus, FailingRunEndsWithOneFatalLine) {
  const std::vector<FailureCase> cases = {
      {"describecluster fails",
       "describecluster-fails",
       {},
       R"(level=fatal msg="can't continue" )"
       R"(error="Error executing command: nodetool [describecluster]\nError: exit status 1\n)"
       R"(Output: nodetool: Failed to connect to '127.0.0.1:7199' - )"
       R"(ConnectException: 'Connection refused'.\n\n" )"
       "\n",
       "describecluster\n"},
      {"getcompactionthroughput fails without output",
       "silent",
       {{"getcompactionthroughput.exit", "1"}},
       R"(level=fatal msg="can't continue" )"
       R"(error="Error executing command: nodetool [getcompactionthroughput]\n)"
       R"(Error: exit status 1\nOutput: \n" )"
       "\n",
       "describecluster\ngetcompactionthroughput\n"},
      {"info fails with output on both streams",
       "silent",
       {{"info.out", "ID : x\n"}, {"info.err", "error: \"JMX\" closed\r\n"}, {"info.exit", "3"}},
       R"(level=fatal msg="can't continue" )"
       R"(error="Error executing command: nodetool [info]\nError: exit status 3\n)"
       R"(Output: ID : x\nerror: \"JMX\" closed\r\n\n" )"
       "\n",
       "describecluster\ngetcompactionthroughput\ninfo\n"},
      {"status fails",
       "status-fails",
       {},
       R"(level=fatal msg="nodetool failed to get status" )"
       R"(error="Error executing command: nodetool [status]\nError: exit status 2\n)"
       R"(Output: error: No nodes present in the cluster. Has this node finished starting up?\n)"
       R"(-- StackTrace --\n)"
       R"(java.lang.RuntimeException: No nodes present in the cluster. )"
       R"(Has this node finished starting up?\n)"
       R"(\tat org.apache.cassandra.dht.Murmur3Partitioner.describeOwnership()"
       R"(Murmur3Partitioner.java:130)\n\n" )"
       "\n",
       kAllRuns},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    InstallNodetool(dir, c.fixture, c.extra);
    const ProgramResult got = RunRingCensus(dir);
    EXPECT_EQ(got.out, "");
    ExpectFatalLine(got.err, c.fatal_rest);
    EXPECT_EQ(got.exit_code, 1u);
    EXPECT_EQ(Calls(dir), c.calls);
  }
}

#ifdef _WIN32

// A batch-file node tool, as a Windows installation ships it: it prints the fixture file of its
// subcommand from its own folder, so a run of any other file shows as another report. With
// `data_dir` given, the fixture goes there instead and the tool names that folder in full: Wine's
// interpreter expands a '%' again in the text that %~dp0 gives, so a tool in a folder whose name
// holds '%' could not find its own folder that way.
void InstallBatchNodetool(const std::string& dir, const std::string& file_name,
                          const std::string& fixture, const std::string& data_dir = "") {
  MakeDir(dir);
  if (data_dir.empty()) {
    WriteFile(dir + "\\" + file_name, "@echo off\r\ntype \"%~dp0%1.out\"\r\n");
    CopyFixture(fixture, dir);
    return;
  }
  ASSERT_EQ(data_dir.find('%'), std::string::npos) << data_dir;
  MakeDir(data_dir);
  WriteFile(dir + "\\" + file_name, "@echo off\r\ntype \"" + data_dir + "\\%1.out\"\r\n");
  CopyFixture(fixture, data_dir);
}

constexpr const char* kVerbatimPrefix = "\\\\?\\";

// A batch-file node tool found on the search path, and other files that must not run instead.
struct BatchCase {
  const char* what;
  const char* tool_dir;   // below the test folder: the nodetool.bat that must run
  const char* tool_file;
  const char* search;     // the search path, "{root}" standing for the test folder
  std::optional<std::string> pathext;
  const char* decoy_dir;       // below the test folder: a nodetool.bat with other output
  bool folder_named_like_exe;  // "{root}\\early\\nodetool.exe" is a folder
};

// Runs ring-census in {root}\work against the tool of `c` and checks that the report is the
// tool's own.
void ExpectTheBatchFileFoundRuns(const BatchCase& c) {
  const std::string want =
      R"([{"compaction_throughput_mb":"64","datacenter":"eu-west","heap_max_mb":"8032.00",)"
      R"("id":"Billing \u0026 Orders","nodes_down":0,"nodes_up":3,"rack":"rack-b"}])"
      "\n";
  TempDir root;
  // A tool in a folder named with '%' keeps its fixture in a folder of its own.
  auto data_dir = [&](const std::string& tool_dir, const std::string& name) {
    return tool_dir.find('%') == std::string::npos ? std::string() : root.Join(name);
  };
  // The two folders are made by their verbatim paths, which alone can name a folder "tools.".
  InstallBatchNodetool(kVerbatimPrefix + root.Join(c.tool_dir), c.tool_file, "cassandra-2.1",
                       data_dir(c.tool_dir, "tool-data"));
  const std::string work = root.Join("work");
  MakeDir(work);
  if (c.decoy_dir) {
    InstallBatchNodetool(kVerbatimPrefix + root.Join(c.decoy_dir), "nodetool.bat", "cassandra-1.2",
                         data_dir(c.decoy_dir, "decoy-data"));
  }
  if (c.folder_named_like_exe) MakeDir(root.Join("early\\nodetool.exe"));
  std::string search = c.search;
  for (size_t at; (at = search.find("{root}")) != std::string::npos;) {
    search.replace(at, 6, root.path());
  }
  const ProgramResult got = RunProgram(
      ProgramPath("ring-census"),
      {.env = {{PathVariable(), search}, {"PATHEXT", c.pathext}}, .working_dir = work});
  EXPECT_EQ(got.out, want);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_code, 0u);
}

// The interpreter runs exactly the batch file that the lookup found: not one of the same name in
// the working directory, and not a name it would look up again by rules of its own.
TEST(RingCensus, RunsTheBatchFileFoundOnTheSearchPath) {
  const std::vector<BatchCase> cases = {
      {"a batch file of the same name in the working directory", "tools", "nodetool.bat",
       "{root}\\tools", std::nullopt, "work", false},
      {"a folder named nodetool.exe in an earlier entry", "tools", "nodetool.bat",
       "{root}\\early;{root}\\tools", std::nullopt, nullptr, true},
      {"PATHEXT .EXE;;BAT and nodetool.BAT", "tools", "nodetool.BAT", "{root}\\tools",
       ".EXE;;BAT", nullptr, false},
      {"a folder with spaces, & and parentheses", "Node Tools & more (x86)", "nodetool.bat",
       "{root}\\Node Tools & more (x86)", std::nullopt, "work", false},
      {"a .cmd file", "tools", "nodetool.cmd", "{root}\\tools", std::nullopt, "work", false},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectTheBatchFileFoundRuns(c);
  }
}

// The interpreter reads the path of the batch file found as it is: a '%' in it names no variable
// (which could lead to another file or none), and a "\\?\" path, which it can't run by, is given
// to it without the prefix.
TEST(RingCensus, RunsTheBatchFileByAPathWithPercentSignsOrTheLongPathPrefix) {
  const std::vector<BatchCase> cases = {
      {"a folder named %OS% beside one named Windows_NT", "%OS%", "nodetool.bat", "{root}\\%OS%",
       std::nullopt, "Windows_NT", false},
      {"a folder named %PATH%", "%PATH%", "nodetool.bat", "{root}\\%PATH%", std::nullopt,
       "work", false},
      {"a folder with a lone %", "100% tools", "nodetool.bat", "{root}\\100% tools",
       std::nullopt, "work", false},
      {"a folder named %%OS%% beside one named %Windows_NT%", "%%OS%%", "nodetool.bat",
       "{root}\\%%OS%%", std::nullopt, "%Windows_NT%", false},
      {"a search path entry with the \\\\?\\ prefix", "tools", "nodetool.bat",
       "\\\\?\\{root}\\tools", std::nullopt, "work", false},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectTheBatchFileFoundRuns(c);
  }
}

// A "\\?\" search path entry whose plain form the system reads as another folder: the file found
// in "tools." runs (by its short path), not the one in "tools", which the plain form names.
TEST(RingCensus, RunsTheBatchFileOfAVerbatimPathWhosePlainFormNamesAnotherFolder) {
  // Only a volume that gives such a folder a short (8.3) name has a path the interpreter can run
  // it by (Wine's always do); without one the run fails instead.
  TempDir probe;
  const std::string folder = kVerbatimPrefix + probe.Join("tools.");
  MakeDir(folder);
  const std::optional<std::string> short_path = census::testing::ShortPath(folder);
  if (!short_path || *short_path == folder) {
    GTEST_SKIP() << "this volume gives the folder \"tools.\" no short name";
  }
  ExpectTheBatchFileFoundRuns({"a folder named tools. beside one named tools", "tools.", "nodetool.bat",
                               "\\\\?\\{root}\\tools.", std::nullopt, "tools", false});
}

#else

// A host may hand the plugin pipes in non-blocking mode: a full pipe is waited on, and both the
// JSON line and the fatal line arrive whole, each far larger than a pipe holds.
TEST(RingCensus, WritesWholeLinesToNonBlockingPipes) {
  using namespace std::chrono_literals;
  const std::string big(300000, 'n');
  struct BlockingCase {
    const char* what;
    std::map<std::string, std::string> extra;
    std::string out;
    std::string fatal_rest;  // empty: no fatal line
    uint32_t exit_code;
  };
  const std::vector<BlockingCase> cases = {
      {"the JSON line",
       {{"describecluster.out", "Cluster Information:\n\tName: " + big + "\n"}},
       R"([{"id":")" + big + R"(","nodes_down":0,"nodes_up":0}])" "\n",
       "",
       0},
      {"the fatal line",
       {{"info.out", big}, {"info.exit", "1"}},
       "",
       R"(level=fatal msg="can't continue" )"
       R"(error="Error executing command: nodetool [info]\nError: exit status 1\nOutput: )" + big +
           R"(\n" )" "\n",
       1},
  };
  for (const BlockingCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    InstallNodetool(dir, "silent", c.extra);
    const ProgramResult got = RunProgram(
        ProgramPath("ring-census"),
        {.env = {{PathVariable(), dir.path()}, {"FAKE_NODETOOL_DIR", std::nullopt}},
         .nonblocking_output = true,
         .read_delay = 300ms});
    EXPECT_TRUE(got.out == c.out) << "stdout holds " << got.out.size() << " bytes";
    if (c.fatal_rest.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_EQ(got.err.size(), got.err.find('\n') + 1) << "one line";
      ExpectFatalLine(got.err, c.fatal_rest);
    }
    EXPECT_EQ(got.exit_code, c.exit_code);
  }
}

#endif

}  // namespace
