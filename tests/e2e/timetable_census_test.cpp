// timetable-census as the host agent starts it: "[]" and a line feed, nothing on standard error,
// status 0, whatever it is given and whether or not its output can be written.
#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace census::testing {
namespace {

const std::string kEmptyList("\x5B\x5D\x0A", 3);

std::string Program() { return ProgramPath("timetable-census"); }

TEST(TimetableCensus, PrintsAnEmptyListWhateverItIsGiven) {
  const struct {
    const char* name;
    ProgramOptions options;
  } cases[] = {
      {"nothing", {}},
      {"arguments", {.args = {"--help", "-v", "list all jobs", ""}}},
      {"data on standard input", {.stdin_data = std::string("* * * * * /bin/true\n", 20)}},
      {"both", {.args = {"crontab"}, .stdin_data = std::string(200000, 'x')}},
  };
  for (const auto& c : cases) {
    ProgramResult r = RunProgram(Program(), c.options);
    EXPECT_EQ(r.out, kEmptyList) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exit_code, 0u) << c.name;
  }
}

TEST(TimetableCensus, EndsWellWhenStandardOutputCannotBeWritten) {
  for (StdoutMode mode : {StdoutMode::kClosed, StdoutMode::kBrokenPipe}) {
    ProgramResult r = RunProgram(Program(), {.stdout_mode = mode});
    EXPECT_EQ(r.exit_code, 0u) << static_cast<int>(mode);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << static_cast<int>(mode);
  }
}

TEST(TimetableCensus, RunsAreByteIdentical) {
  ProgramResult first = RunProgram(Program());
  ProgramResult second = RunProgram(Program());
  EXPECT_EQ(first.out, kEmptyList);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(second.exit_code, first.exit_code);
}

}  // namespace
}  // namespace census::testing
