// Running a command with its output captured: the fake node tool found as "nodetool" on the
// search path, its bytes, exit statuses, argument vector, handles and the failures to start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/doubles/fake_nodetool/fake_nodetool.h"
#include "tests/support/program.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/common/win32_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace census::process {
namespace {

using census::testing::InstallFakeNodetool;
using census::testing::kNodetoolNotFound;
using census::testing::PathVariable;
using census::testing::ReadFile;
using census::testing::ScopedEnv;
using census::testing::TempDir;
using census::testing::WriteFile;
namespace fs = std::filesystem;

// A path as the quoted form of a name shows it (the test folders hold no other special character).
std::string QuotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

#ifdef _WIN32

// This process's standard input replaced by a pipe that holds `data`.
class ScopedStdinWithData {
 public:
  explicit ScopedStdinWithData(const std::string& data) : old_(GetStdHandle(STD_INPUT_HANDLE)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE w = nullptr;
    CreatePipe(&read_, &w, &sa, 0);
    DWORD n = 0;
    ::WriteFile(w, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    CloseHandle(w);
    SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~ScopedStdinWithData() {
    SetStdHandle(STD_INPUT_HANDLE, old_);
    CloseHandle(read_);
  }

 private:
  HANDLE old_;
  HANDLE read_ = nullptr;
};

// An inheritable handle that the test process holds open, and its value.
class InheritableHandle {
 public:
  InheritableHandle() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    handle_ = CreateEventW(&sa, TRUE, FALSE, nullptr);
  }
  ~InheritableHandle() { CloseHandle(handle_); }
  std::string value() const { return std::to_string(reinterpret_cast<uintptr_t>(handle_)); }

 private:
  HANDLE handle_;
};

#else

class ScopedStdinWithData {
 public:
  explicit ScopedStdinWithData(const std::string& data) : old_(dup(0)) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
  }
  ~ScopedStdinWithData() {
    dup2(old_, 0);
    close(old_);
  }

 private:
  int old_;
};

class InheritableHandle {
 public:
  InheritableHandle() : fd_(open("/dev/null", O_RDONLY)) {}  // no O_CLOEXEC
  ~InheritableHandle() { close(fd_); }
  std::string value() const { return std::to_string(fd_); }

 private:
  int fd_;
};

#endif

// The fake node tool installed as "nodetool" in a fresh folder that is the whole search path; its
// fixtures lie beside it.
class CombinedOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { tool_ = InstallFakeNodetool(dir_.path()); }

  void Fixture(const std::string& name, const std::string& bytes) {
    WriteFile(dir_.Join(name), bytes);
  }
  RunResult Run(std::vector<std::string> args) {
    return CombinedOutput(MakeCommand("nodetool", std::move(args)));
  }
  std::string Calls() const {
    std::string log = dir_.Join("calls.log");
    return fs::exists(log) ? ReadFile(log) : "";
  }

  TempDir dir_;
  ScopedEnv path_{PathVariable(), dir_.path()};
  ScopedEnv pathext_{"PATHEXT", std::nullopt};
  ScopedEnv fixture_dir_{"FAKE_NODETOOL_DIR", std::nullopt};
  std::string tool_;
};

TEST_F(CombinedOutputTest, InterleavesStandardOutputAndStandardErrorInWriteOrder) {
  Fixture("info.out", "out one\n");
  Fixture("info.err", "err two\n");
  Fixture("info.out2", "out three\n");
  RunResult r = Run({"info"});
  EXPECT_EQ(r.output, "out one\nerr two\nout three\n");
  EXPECT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(Calls(), "info\n");
}

TEST_F(CombinedOutputTest, ReturnsTheBytesUnchanged) {
  std::string large;
  for (int i = 0; large.size() < (1u << 20); ++i) large += "line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* title;
    std::string bytes;  // empty: the tool writes nothing at all
  };
  const Case cases[] = {
      {"CR LF line ends", "Name: Test Cluster\r\nSnitch: simple\r\n"},
      {"no final line end", "first\nlast"},
      {"bytes that are not UTF-8", "bad \xff\xfe and cut \xc3"},
      {"NUL and control bytes", std::string("a\0b\x01\x1b[0m\x7f", 9)},
      {"nothing written", ""},
      {"more than a pipe holds", large},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string arg = "case" + std::to_string(n++);
    if (!c.bytes.empty()) Fixture(arg + ".out", c.bytes);
    RunResult r = Run({arg});
    EXPECT_TRUE(r.output == c.bytes)
        << "got " << r.output.size() << " bytes: " << r.output.substr(0, 200);
    EXPECT_FALSE(r.err) << r.err->message;
  }
}

TEST_F(CombinedOutputTest, ReportsANonZeroExitStatusWithTheOutput) {
  struct Case {
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"1", "exit status 1"},
      {"255", "exit status 255"},
#ifdef _WIN32
      // The code of an access violation, and the largest code: never written with a minus sign.
      {"3221225477", "exit status 3221225477"},
      {"4294967295", "exit status 4294967295"},
#endif
  };
  Fixture("info.out", "partial\n");
  Fixture("info.err", "failed\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture("info.exit", c.status);
    RunResult r = Run({"info"});
    EXPECT_EQ(r.output, "partial\nfailed\n");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, c.error);
  }
}

TEST_F(CombinedOutputTest, GivesTheChildEachArgumentAsOneElement) {
  Fixture("a.argv", "");
  const std::vector<std::vector<std::string>> cases = {
      {"a", "b c", "d"},
      {"a", "", "tab\there", "quote\"inside", "\"quoted\"", "back\\slash", "two\\\\\"before quote",
       "trailing\\", "space and trailing\\\\", "\\\\host\\share", " lead", "trail ", "caf\xc3\xa9"},
  };
  std::string calls;
  for (const auto& args : cases) {
    std::string expected = "nodetool\n";
    for (size_t i = 0; i < args.size(); ++i) {
      expected += args[i] + "\n";
      calls += (i > 0 ? " " : "") + args[i];
    }
    calls += "\n";
    RunResult r = Run(args);
    EXPECT_EQ(r.output, expected);
    EXPECT_FALSE(r.err) << r.err->message;
  }
  EXPECT_EQ(Calls(), calls);
}

TEST_F(CombinedOutputTest, WaitsForAProcessThatHoldsTheOutputOpen) {
  Fixture("info.out", "child\n");
  Fixture("info.late", "grandchild\n");
  auto start = std::chrono::steady_clock::now();
  RunResult r = Run({"info"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.output, "child\ngrandchild\n");
  EXPECT_FALSE(r.err) << r.err->message;
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
}

TEST_F(CombinedOutputTest, GivesTheChildTheNullDeviceAsStandardInput) {
  Fixture("in.stdin", "");
  ScopedStdinWithData stdin_data("input meant for the test itself\n");
  RunResult r = Run({"in"});
  EXPECT_EQ(r.output, "stdin: 0 bytes\n");
  EXPECT_FALSE(r.err) << r.err->message;
}

TEST_F(CombinedOutputTest, LetsTheChildInheritNoOtherHandle) {
  Fixture("h.handles", "");
  InheritableHandle handle;
  // A child started by a runner that passes on every inheritable handle sees it...
  census::testing::ProgramResult control =
      census::testing::RunProgram(tool_, {.args = {"h", handle.value()}});
  EXPECT_EQ(control.out, handle.value() + " inherited\n");
  // ...and one started here does not.
  RunResult r = Run({"h", handle.value()});
  EXPECT_EQ(r.output, handle.value() + " not inherited\n");
  EXPECT_FALSE(r.err) << r.err->message;
}

TEST_F(CombinedOutputTest, ReportsALookupFailureWithoutStartingAnything) {
  TempDir empty;
  ScopedEnv path(PathVariable(), empty.path());
  RunResult r = Run({"status"});
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, kNodetoolNotFound);
  EXPECT_EQ(Calls(), "");
}

TEST_F(CombinedOutputTest, TestsTheFileAgainJustBeforeTheStart) {
  Command command = MakeCommand("nodetool", {"info"});
  ASSERT_FALSE(command.lookup_err) << command.lookup_err->message;
  EXPECT_EQ(command.path, tool_);
  fs::remove(tool_);
  RunResult r = CombinedOutput(command);
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "exec: " + QuotedPath(tool_) + ": file does not exist");
  EXPECT_EQ(Calls(), "");
}

TEST_F(CombinedOutputTest, ReportsAFileThatIsNoProgram) {
#ifdef _WIN32
  std::string bad = dir_.Join("bad.exe");
  std::string reason = SystemMessage(ERROR_BAD_EXE_FORMAT);
#else
  std::string bad = dir_.Join("bad");
  std::string reason = std::strerror(ENOEXEC);
#endif
  WriteFile(bad, "this is no program\n");
  fs::permissions(bad, fs::perms::owner_all, fs::perm_options::add);
  RunResult r = CombinedOutput(MakeCommand(bad, {"info"}));
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "fork/exec " + bad + ": " + reason);
}

#ifdef _WIN32

// A name with a directory part gains its extension just before the start, and the child's first
// element stays the name as given.
TEST_F(CombinedOutputTest, StartsAPathNameWithTheExtensionItLacks) {
  Fixture("x.argv", "");
  std::string name = dir_.Join("nodetool");
  RunResult r = CombinedOutput(MakeCommand(name, {"x"}));
  EXPECT_EQ(r.output, name + "\nx\n");
  EXPECT_FALSE(r.err) << r.err->message;
}

// The node tool of a Windows installation is a batch file.
TEST_F(CombinedOutputTest, RunsABatchFileFoundOnThePath) {
  fs::remove(tool_);
  WriteFile(dir_.Join("nodetool.bat"), "@echo off\r\necho ran %1 %2\r\nexit /b 3\r\n");
  RunResult r = Run({"info", "two words"});
  EXPECT_EQ(r.output, "ran info \"two words\"\r\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "exit status 3");
}

// The interpreter is handed the file found as its absolute path between double quotes, so that it
// runs that file and no other, a folder name with blanks, "&" or parentheses reaches it whole, and
// the arguments follow intact.
TEST_F(CombinedOutputTest, GivesTheInterpreterTheBatchFileFoundByItsQuotedPath) {
  fs::remove(tool_);
  const std::string dir = dir_.Join("Node Tools & more (x86)");
  census::testing::MakeDir(dir);
  WriteFile(dir + "\\nodetool.bat", "@echo off\r\necho %0 %1\r\n");
  ScopedEnv path(PathVariable(), dir);
  RunResult r = Run({"describecluster"});
  EXPECT_EQ(r.output, "\"" + dir + "\\nodetool.bat\" describecluster\r\n");
  EXPECT_FALSE(r.err) << r.err->message;
}

#else

TEST_F(CombinedOutputTest, ReportsAChildEndedByASignal) {
  std::string script = dir_.Join("killed");
  WriteFile(script, "#!/bin/sh\nprintf before\nkill -KILL $$\n");
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  RunResult r = CombinedOutput(MakeCommand(script, {}));
  EXPECT_EQ(r.output, "before");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "signal: Killed");
}

// A process may inherit SIGCHLD ignored from whatever started it; its children must still be
// waited for and their exit status read.
TEST_F(CombinedOutputTest, WaitsForTheChildWhenSigchldIsIgnored) {
  Fixture("info.out", "Heap Memory (MB) : 1 / 2\n");
  Fixture("status.exit", "3");
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  RunResult ok = Run({"info"});
  RunResult failed = Run({"status"});
  ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
  EXPECT_EQ(ok.output, "Heap Memory (MB) : 1 / 2\n");
  EXPECT_FALSE(ok.err) << ok.err->message;
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message, "exit status 3");
  EXPECT_EQ(Calls(), "info\nstatus\n");
}

// With the descriptor limit reached before the null device or the pipe can be opened, the
// failure names the call and the real cause, and nothing is started.
TEST_F(CombinedOutputTest, ReportsTheCauseWhenNoDescriptorIsLeft) {
  const struct {
    const char* title;
    rlim_t free_descriptors;  // below the limit, from the lowest free descriptor on
    std::string error;
  } cases[] = {
      {"none for the null device", 0, "open /dev/null: " + std::string(std::strerror(EMFILE))},
      {"none for the pipe", 1, "pipe: " + std::string(std::strerror(EMFILE))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Command command = MakeCommand("nodetool", {"info"});
    ASSERT_FALSE(command.lookup_err) << command.lookup_err->message;
    const int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest) + c.free_descriptors;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    RunResult r = CombinedOutput(command);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(r.output, "");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, c.error);
    EXPECT_EQ(Calls(), "");
  }
}

#endif

}  // namespace
}  // namespace census::process
