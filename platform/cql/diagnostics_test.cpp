// Tests of the diagnostic lines: their form, their local time, and whole lines under concurrency.
#include "platform/cql/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cql/cql.h"

namespace census::cql {
namespace {

// Checks that every field is zero-padded, that an empty text still leaves the space after the
// stamp, and that a NUL inside the text is copied through, because the text is appended with its
// length rather than read as a C string.
TEST(Diagnostics, LineForm) {
  EXPECT_EQ(FormatDiagnosticLine(CivilTime{2024, 3, 7, 9, 5, 2}, "error: x"), "2024/03/07 09:05:02 error: x\n");
  EXPECT_EQ(FormatDiagnosticLine(CivilTime{1999, 12, 31, 23, 59, 59}, ""), "1999/12/31 23:59:59 \n");
  EXPECT_EQ(FormatDiagnosticLine(CivilTime{2024, 1, 1, 0, 0, 0}, std::string("a\0b", 3)),
            std::string("2024/01/01 00:00:00 a\0b\n", 24));
}

class DiagnosticsSink : public ::testing::Test {
 protected:
  // The sink is process-wide, so each test resets it and later tests write to standard error
  // again.
  void TearDown() override { SetDiagnosticSink(nullptr); }
};

TEST_F(DiagnosticsSink, LinesCarryTheCurrentLocalTime) {
  std::vector<std::string> lines;
  SetDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
  // Diagnose reads the clock between these two readings. If the second ticks during the call, the
  // line matches one of the two formatted forms.
  CivilTime before = LocalNow();
  Diagnose("hello");
  CivilTime after = LocalNow();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << lines[0];
  std::string stamp_before = FormatDiagnosticLine(before, "hello");
  std::string stamp_after = FormatDiagnosticLine(after, "hello");
  EXPECT_TRUE(lines[0] == stamp_before || lines[0] == stamp_after) << lines[0];
}

TEST_F(DiagnosticsSink, ConcurrentLinesArriveWholeAndOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  // The sink itself has no lock. The vector and the counter stay consistent only because Diagnose
  // calls the sink under its mutex. The yield widens the window in which an overlap would show.
  SetDiagnosticSink([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(line);
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Diagnose("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // 8 threads of 200 lines each make 1600 lines.
  ASSERT_EQ(lines.size(), 1600u);
  // A single digit for the thread is enough, since t runs from 0 to 7.
  std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+\n)");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(DiagnosticsSink, WithoutASinkLinesGoToStandardError) {
  ::testing::internal::CaptureStderr();
  Diagnose("to stderr");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to stderr\n)"))) << err;
}

#ifndef _WIN32
// The time is the local one: with the zone five hours west of UTC the hour is UTC's minus five.
TEST_F(DiagnosticsSink, TimeIsInTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // In POSIX TZ notation a positive offset lies west of UTC, so XST is UTC minus five hours. tzset
  // makes the local-time functions pick up the new value.
  setenv("TZ", "XST+05", 1);
  tzset();
  std::time_t now = std::time(nullptr);
  CivilTime local = LocalNow();
  // Local time in this zone equals UTC at now minus five hours, so gmtime of the shifted instant
  // gives the expected hour and day.
  std::time_t shifted = now - 5 * 3600;
  std::tm utc{};
  gmtime_r(&shifted, &utc);
  // The old TZ is restored, or removed if it was unset, and tzset is called again before the
  // checks, so later tests see the original zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(local.hour, utc.tm_hour);
  EXPECT_EQ(local.day, utc.tm_mday);
}
#endif

}  // namespace
}  // namespace census::cql
