// Checks the test process runner against this very test program, run again as a child.
#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace census::testing {
namespace {

// The child is this same test binary, found by name in the build's program folder.
std::string Self() { return ProgramPath("census_test_support_test"); }

TEST(RunProgram, PassesArgumentsAndCapturesStandardOutput) {
  // --gtest_list_tests prints each suite as "Name." with its tests below, indented by two spaces.
  ProgramResult r = RunProgram(Self(), {.args = {"--gtest_list_tests"}});
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_NE(r.out.find("RunProgram."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  PassesArgumentsAndCapturesStandardOutput"), std::string::npos);
}

TEST(RunProgram, SetsEnvironmentVariablesForTheChild) {
  ProgramResult r = RunProgram(
      Self(), {.args = {"--gtest_list_tests"}, .env = {{"GTEST_FILTER", "TempDir.*"}}});
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out.find("RunProgram."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TempDir."), std::string::npos) << r.out;
}

TEST(RunProgram, ReportsTheExitStatus) {
  // Only TempDir.Fails runs, and the variable makes it fail; googletest then exits with status 1.
  ProgramResult r = RunProgram(Self(), {.args = {"--gtest_filter=TempDir.Fails"},
                                        .env = {{"CENSUS_SUPPORT_FAIL", "1"}}});
  EXPECT_EQ(r.exit_code, 1u);
}

TEST(TempDir, HoldsFilesAndIsRemoved) {
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    WriteFile(dir.Join("a.txt"), std::string("x\r\ny\0z", 6));
    EXPECT_EQ(ReadFile(dir.Join("a.txt")), std::string("x\r\ny\0z", 6));
  }
  // Leaving the block removed the folder, so the file can no longer be opened.
  EXPECT_THROW(ReadFile(kept + "/a.txt"), std::runtime_error);
}

TEST(TempDir, Fails) {
  // Passes unless the variable is set, which only the child started by ReportsTheExitStatus has.
  if (std::getenv("CENSUS_SUPPORT_FAIL")) FAIL() << "asked to fail";
}

}  // namespace
}  // namespace census::testing
