// The fatal exit as a real process shows it: one fatal log line on standard error, to the byte
// but for the time stamp, nothing on standard output, exit status 1, and no exit handlers run.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "tests/support/program.h"

namespace census::testing {
namespace {

// One run of fatal_probe: msg and err become files in a fresh folder only when set, options follow
// that folder on the command line and env goes to RunProgram.
struct Probe {
  std::optional<std::string> msg;  // missing: fatalIfErr's own message
  std::optional<std::string> err;  // missing: an absent error
  std::vector<std::string> options;
  std::map<std::string, std::optional<std::string>> env;
};

ProgramResult RunProbe(const Probe& probe) {
  TempDir dir;
  if (probe.msg) WriteFile(dir.Join("msg"), *probe.msg);
  if (probe.err) WriteFile(dir.Join("err"), *probe.err);
  std::vector<std::string> args{dir.path()};
  args.insert(args.end(), probe.options.begin(), probe.options.end());
  return RunProgram(ProgramPath("fatal_probe"), {.args = args, .env = probe.env});
}

// Days from 1970-01-01 to a proleptic Gregorian date, counting years from March so the leap day
// falls last; the era division rounds negative years down. For 1970-01-01: y 1969, era 4, yoe 369,
// doy 306, doe 135080, and 4*146097+135080-719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct FatalLine {
  std::string zone;  // "Z", "+hh:mm" or "-hh:mm"
  // The time stamp as seconds since 1970-01-01 UTC, with the zone offset taken off.
  int64_t utc_seconds = 0;
  std::string rest;  // everything after the time item
};

// Splits a line of the form time="<RFC 3339>" <rest>; nullopt when it does not begin so.
std::optional<FatalLine> ParseLine(const std::string& line) {
  // match_continuous ties the match to the start of the text; group 7 is the whole zone, 8 its
  // sign, 9 and 10 its hours and minutes, and the item ends with one space.
  static const std::regex time_item(
      "time=\"(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)(Z|([+-])(\\d\\d):(\\d\\d))\" ");
  std::smatch m;
  if (!std::regex_search(line, m, time_item, std::regex_constants::match_continuous)) {
    return std::nullopt;
  }
  const auto num = [&](int i) { return std::stoll(m[i].str()); };
  int64_t offset = 0;
  // Local time is UTC plus the offset, so the offset is taken off: 12:00:00+05:45 gives 20700
  // seconds and 06:15:00 UTC.
  if (m[7] != "Z") offset = (m[8] == "-" ? -1 : 1) * (num(9) * 3600 + num(10) * 60);
  FatalLine parsed;
  parsed.zone = m[7].str();
  parsed.utc_seconds = DaysFromCivil(num(1), num(2), num(3)) * 86400 + num(4) * 3600 +
                       num(5) * 60 + num(6) - offset;
  parsed.rest = m.suffix().str();
  return parsed;
}

TEST(FatalExit, AbsentErrorWritesNothingAndTheRunGoesOn) {
  // With no error fatalIfErr returns, so the run reaches its next step and its static destructors.
  ProgramResult r = RunProbe({});
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "next step ran\nstatic destructors ran\n");
}

TEST(FatalExit, OneFatalLineThenStatusOne) {
  const struct {
    const char* name;
    Probe probe;
    std::string rest;  // the line after its time item
  } cases[] = {
      {"bare version text", {.err = "1.0-beta"},
       "level=fatal msg=\"can't continue\" error=1.0-beta \n"},
      {"empty error text", {.err = ""}, "level=fatal msg=\"can't continue\" error= \n"},
      {"line feeds of a command error",
       {.err = "Error executing command: nodetool [info]\nError: exit status 1\nOutput: \n"},
       "level=fatal msg=\"can't continue\" error=\"Error executing command: nodetool [info]"
       "\\nError: exit status 1\\nOutput: \\n\" \n"},
      {"quotation marks",
       {.err = "exec: \"nodetool\": executable file not found in $PATH"},
       "level=fatal msg=\"can't continue\" "
       "error=\"exec: \\\"nodetool\\\": executable file not found in $PATH\" \n"},
      {"letter outside ASCII", {.err = "caf\xC3\xA9"},
       "level=fatal msg=\"can't continue\" error=\"caf\xC3\xA9\" \n"},
      {"invalid byte", {.err = "bad \xFF byte"},
       "level=fatal msg=\"can't continue\" error=\"bad \\xff byte\" \n"},
      {"DEL and no-break space", {.err = "\x7F\xC2\xA0"},
       "level=fatal msg=\"can't continue\" error=\"\\u007f\\u00a0\" \n"},
      {"backslashes and a carriage return", {.err = "C:\\tools\\nodetool.bat\r"},
       "level=fatal msg=\"can't continue\" error=\"C:\\\\tools\\\\nodetool.bat\\r\" \n"},
      {"fatal entry with a message of its own",
       {.msg = "nodetool failed to get status", .err = "exit status 1", .options = {"fatal"}},
       "level=fatal msg=\"nodetool failed to get status\" error=\"exit status 1\" \n"},
      {"fatal entry with an empty message", {.msg = "", .err = "boom", .options = {"fatal"}},
       "level=fatal error=boom \n"},
  };
  for (const auto& c : cases) {
    const int64_t before = NowSeconds();
    ProgramResult r = RunProbe(c.probe);
    const int64_t after = NowSeconds();
    EXPECT_EQ(r.exit_code, 1u) << c.name;
    EXPECT_EQ(r.out, "") << c.name;  // neither the next step nor the static destructors ran
    // All of standard error is parsed and its rest compared with text ending in the line feed, so
    // any second line fails the case.
    std::optional<FatalLine> line = ParseLine(r.err);
    ASSERT_TRUE(line.has_value()) << c.name << ": " << r.err;
    EXPECT_EQ(line->rest, c.rest) << c.name;
    // The stamp must fall between the clock readings taken around the run, with one second of
    // slack below.
    EXPECT_GE(line->utc_seconds, before - 1) << c.name << ": " << r.err;
    EXPECT_LE(line->utc_seconds, after) << c.name << ": " << r.err;
  }
}

// Write failures and a level that leaves fatal lines out never change status 1; standard error
// holds the write-failure notice, or nothing when it is closed or the line goes to memory.
TEST(FatalExit, StatusOneWhenTheLineCannotBeWritten) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {"destination refuses the write", {"failing-destination"},
       "Failed to write to log, destination refused the line\n"},
      {"destination takes part of the line", {"short-destination"},
       "Failed to write to log, short write\n"},
      {"standard error closed", {"close-stderr"}, ""},
      {"standard error closed and the destination refuses",
       {"failing-destination", "close-stderr"}, ""},
      {"in-memory destination", {"memory-destination"}, ""},
      {"a level that leaves fatal lines out", {"level-panic"}, ""},
  };
  for (const auto& c : cases) {
    // Each case runs once through fatalIfErr and once through the fatal entry called directly.
    for (bool direct : {false, true}) {
      Probe probe{.err = "disk gone"};
      probe.options = c.options;
      if (direct) probe.options.push_back("fatal");
      ProgramResult r = RunProbe(probe);
      EXPECT_EQ(r.exit_code, 1u) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST(FatalExit, TimeStampInTheLocalZone) {
#ifdef _WIN32
  GTEST_SKIP() << "the zone of a Windows process is not set from its environment";
#else
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {
      {"UTC0", "Z"},
      {"XST-2", "+02:00"},
      {"YST+9:30", "-09:30"},
      {"NPT-5:45", "+05:45"},
  };
  // POSIX TZ offsets count hours west of UTC, so XST-2 lies two hours east and shows as +02:00;
  // the half-hour and 45-minute zones check the minutes.
  for (const auto& c : cases) {
    const int64_t before = NowSeconds();
    ProgramResult r = RunProbe({.err = "x", .env = {{"TZ", c.tz}}});
    const int64_t after = NowSeconds();
    std::optional<FatalLine> line = ParseLine(r.err);
    ASSERT_TRUE(line.has_value()) << c.tz << ": " << r.err;
    EXPECT_EQ(line->zone, c.zone) << c.tz;
    EXPECT_GE(line->utc_seconds, before - 1) << c.tz;
    EXPECT_LE(line->utc_seconds, after) << c.tz;
    EXPECT_EQ(line->rest, "level=fatal msg=\"can't continue\" error=x \n");
  }
#endif
}

}  // namespace
}  // namespace census::testing
