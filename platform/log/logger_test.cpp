// The logger's line form to the byte (time stamps, bare and quoted values, item order) and the
// process-wide logger's level and destination.
#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace census::log {
namespace {

// Runs AppendValue on an empty string, so the result is exactly the value's form in a line with
// nothing written before it.
std::string Value(std::string_view text) {
  std::string out;
  AppendValue(out, text);
  return out;
}

// The cases cover offset zero written as "Z", whole hours east and west, offsets with minutes
// (+05:45, -09:30), the widest offset +14:00, and a year below 1000 padded to four digits.
TEST(LogTimestamp, Rfc3339ToTheSecondWithTheZone) {
  const struct {
    LocalTime time;
    const char* text;
  } cases[] = {
      {{2024, 1, 2, 3, 4, 5, 0}, "2024-01-02T03:04:05Z"},
      {{2024, 12, 31, 23, 59, 59, 2 * 3600}, "2024-12-31T23:59:59+02:00"},
      {{2023, 6, 15, 0, 0, 0, -5 * 3600}, "2023-06-15T00:00:00-05:00"},
      {{2023, 6, 15, 12, 30, 0, 5 * 3600 + 45 * 60}, "2023-06-15T12:30:00+05:45"},
      {{2023, 6, 15, 12, 30, 0, -(9 * 3600 + 30 * 60)}, "2023-06-15T12:30:00-09:30"},
      {{2023, 6, 15, 12, 30, 0, 14 * 3600}, "2023-06-15T12:30:00+14:00"},
      {{999, 1, 1, 0, 0, 0, -12 * 3600}, "0999-01-01T00:00:00-12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.time), c.text);
}

// The empty string comes back empty, so an empty value leaves nothing after its '='; "-" and "..."
// stay bare though they hold no letter or digit.
TEST(LogValue, BareWhenOnlyLettersDigitsDotsAndDashes) {
  for (const char* text : {"", "1.0-beta", "fatal", "ABCxyz0123456789", "-", "..."}) {
    EXPECT_EQ(Value(text), text);
  }
}

TEST(LogValue, QuotedWithEscapes) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"apostrophe and space, apostrophe unescaped", "can't continue", "\"can't continue\""},
      {"a lone space", " ", "\" \""},
      {"underscore is not bare", "a_b", "\"a_b\""},
      {"other ASCII punctuation", "a/b+c=d:e", "\"a/b+c=d:e\""},
      {"quotation marks", "exec: \"nodetool\": not found", "\"exec: \\\"nodetool\\\": not found\""},
      {"backslash", "C:\\bin", "\"C:\\\\bin\""},
      {"line feeds", "one\ntwo\n", "\"one\\ntwo\\n\""},
      {"one-letter control escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls as \\x", std::string("\0\x01\x1B\x1F", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"DEL", "\x7F", "\"\\u007f\""},
      {"letter outside ASCII copied", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"no-break space", "a\xC2\xA0" "b", "\"a\\u00a0b\""},
      {"C1 control", "\xC2\x85", "\"\\u0085\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u3000\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\""},
      {"zero-width space (format)", "\xE2\x80\x8B", "\"\\u200b\""},
      {"byte order mark", "\xEF\xBB\xBF", "\"\\ufeff\""},
      {"private use", "\xEE\x80\x80", "\"\\ue000\""},
      {"unassigned", "\xCD\xB8", "\"\\u0378\""},
      {"format character above U+FFFF", "\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"private use above U+FFFF", "\xF4\x8F\xBF\xBD", "\"\\U0010fffd\""},
      {"combining mark copied", "e\xCC\x81", "\"e\xCC\x81\""},
      {"symbol above U+FFFF copied", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"currency and math symbols copied", "\xE2\x82\xAC\xE2\x88\x9E",
       "\"\xE2\x82\xAC\xE2\x88\x9E\""},
      {"well-formed U+FFFD copied", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"invalid byte", "\xFF", "\"\\xff\""},
      {"cut-short sequence, byte by byte", "\xE2\x82" "A", "\"\\xe2\\x82A\""},
      {"encoded surrogate, byte by byte", "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"overlong form", "\xC0\xAF", "\"\\xc0\\xaf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.in), c.out) << c.name;
}

// The offset of 3600 seconds makes every stamp end in "+01:00", and the stamp is always quoted
// because it holds ':'. Keys sort by bytes, so "B" (0x42) comes before "a" and "b". Every item,
// the last included, is followed by a space, so each line ends in " \n".
TEST(LogLine, ItemsInOrderEachFollowedByASpace) {
  const LocalTime t{2024, 3, 9, 8, 7, 6, 3600};
  const struct {
    const char* name;
    Level level;
    std::string msg;
    Fields fields;
    std::string line;
  } cases[] = {
      {"fatal with message", Level::kFatal, "can't continue", {{"error", "exit status 1"}},
       "time=\"2024-03-09T08:07:06+01:00\" level=fatal msg=\"can't continue\" "
       "error=\"exit status 1\" \n"},
      {"empty message leaves out msg", Level::kFatal, "", {{"error", "boom"}},
       "time=\"2024-03-09T08:07:06+01:00\" level=fatal error=boom \n"},
      {"empty error text", Level::kFatal, "can't continue", {{"error", ""}},
       "time=\"2024-03-09T08:07:06+01:00\" level=fatal msg=\"can't continue\" error= \n"},
      {"fields in byte order of their keys", Level::kWarning, "m",
       {{"b", "2"}, {"B", "1"}, {"a", "x y"}},
       "time=\"2024-03-09T08:07:06+01:00\" level=warning msg=m B=1 a=\"x y\" b=2 \n"},
      {"no fields", Level::kInfo, "started", {},
       "time=\"2024-03-09T08:07:06+01:00\" level=info msg=started \n"},
      {"a command's error stays on one line", Level::kFatal, "can't continue",
       {{"error", "Error executing command: nodetool [info]\nError: exit status 1\nOutput: \n"}},
       "time=\"2024-03-09T08:07:06+01:00\" level=fatal msg=\"can't continue\" "
       "error=\"Error executing command: nodetool [info]\\nError: exit status 1\\n"
       "Output: \\n\" \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(t, c.level, c.msg, c.fields), c.line) << c.name;
}

TEST(LogLevel, Names) {
  const std::pair<Level, const char*> names[] = {
      {Level::kPanic, "panic"}, {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"}, {Level::kDebug, "debug"}};
  for (const auto& [level, name] : names) EXPECT_EQ(LevelName(level), name);
}

// Points the process-wide logger at a buffer for one test and back at standard error after.
class LoggerToBuffer : public ::testing::Test {
 protected:
  // Each test gets its own fixture object and so a fresh empty buffer.
  void SetUp() override { SetDestination(MemorySink(buffer_)); }
  // The logger is process-wide, so its starting settings (level info, standard error) are put
  // back; otherwise later tests would write into this buffer or be filtered by this test's level.
  void TearDown() override {
    SetLevel(Level::kInfo);
    SetDestination(StderrSink());
  }
  // Shared with the sink, so the test reads the same string the sink appends to.
  std::shared_ptr<std::string> buffer_ = std::make_shared<std::string>();
};

// The first line's stamp is checked in full, as RFC 3339 with "Z" or a signed hh:mm offset; the
// second only up to its closing quote. "1.0-beta" stays bare, while the line feed in "two\nlines"
// becomes a backslash and 'n', so each entry is exactly one line.
TEST_F(LoggerToBuffer, WritesOneStampedLinePerEntry) {
  Write(Level::kFatal, "can't continue", {{"error", "1.0-beta"}});
  Write(Level::kError, "", {{"error", "two\nlines"}});
  const std::regex expected(
      "time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" level=fatal "
      "msg=\"can't continue\" error=1\\.0-beta \n"
      "time=\"[^\"]+\" level=error error=\"two\\\\nlines\" \n");
  // regex_match must match the whole buffer, so the test also proves nothing else was written.
  EXPECT_TRUE(std::regex_match(*buffer_, expected)) << *buffer_;
}

// At level info a debug entry is too verbose and an info entry passes; at level panic (0) a fatal
// entry (1) is dropped and only panic passes.
TEST_F(LoggerToBuffer, LevelAdmitsOnlyEntriesNotMoreVerbose) {
  Write(Level::kDebug, "hidden", {});
  Write(Level::kInfo, "shown", {});
  SetLevel(Level::kPanic);
  Write(Level::kFatal, "hidden", {});
  Write(Level::kPanic, "shown", {});
  EXPECT_EQ(buffer_->find("hidden"), std::string::npos) << *buffer_;
  EXPECT_NE(buffer_->find("level=info msg=shown \n"), std::string::npos) << *buffer_;
  EXPECT_NE(buffer_->find("level=panic msg=shown \n"), std::string::npos) << *buffer_;
}

// Lines written before the swap stay in the first buffer, and the second buffer gets only the
// later ones.
TEST_F(LoggerToBuffer, ReplacedDestinationGetsEverythingAfter) {
  Write(Level::kInfo, "first", {});
  auto second = std::make_shared<std::string>();
  SetDestination(MemorySink(second));
  Write(Level::kInfo, "second", {});
  EXPECT_NE(buffer_->find("msg=first"), std::string::npos);
  EXPECT_EQ(buffer_->find("msg=second"), std::string::npos);
  EXPECT_NE(second->find("msg=second"), std::string::npos);
  EXPECT_EQ(second->find("msg=first"), std::string::npos);
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February count as part
  // of the year before.
  y -= m <= 2;
  // Floor division by 400, so that a negative year falls in the era below zero rather than in era
  // 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives (2)/5 + 0 = 0, and January 1 gives (153*10
  // + 2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 = 719468,
  // so the result is 0.
  return era * 146097 + doe - 719468;
}

// The call is bracketed by two system-clock readings in whole seconds; turning the local fields
// back into UTC by subtracting the offset must land between the two.
TEST(LogLocalTime, AgreesWithTheSystemClock) {
  using std::chrono::system_clock;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             system_clock::now().time_since_epoch()).count();
  const LocalTime t = CurrentLocalTime();
  const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                            system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(t.utc_offset_seconds), 14 * 3600);
  const int64_t utc = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                      t.minute * 60 + t.second - t.utc_offset_seconds;
  // Leaves one second of slack below `before`.
  EXPECT_GE(utc, before - 1);
  EXPECT_LE(utc, after);
}

}  // namespace
}  // namespace census::log
