// The process-wide structured logger: plain "key=value " lines at six levels, written whole to
// one byte sink (standard error unless replaced), and the fatal entry that ends the process.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace census::log {

// From the least to the most verbose; an entry is written when its level is not above the
// logger's level.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug };

// "panic", "fatal", "error", "warning", "info", "debug".
std::string_view LevelName(Level level);

// What a sink reports of one write: the bytes it took and its failure, if any. Fewer bytes than
// given without an error is a short write.
struct WriteResult {
  size_t written = 0;
  MaybeError err;
};

// Where the lines go; each call receives one whole line.
using Sink = std::function<WriteResult(std::string_view bytes)>;

// The process's standard error, through the console writer.
Sink StderrSink();
// Appends every line to `buffer`, which the caller may keep to read; its writes never fail.
Sink MemorySink(std::shared_ptr<std::string> buffer);

// Field keys to their text values, written in byte order of the keys.
using Fields = std::map<std::string, std::string>;

// A moment as the local wall clock shows it, with the zone's offset east of UTC.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;
  int second = 0;
  int utc_offset_seconds = 0;
};

// The machine's local time now, to the second.
LocalTime CurrentLocalTime();

// RFC 3339 to the second: 2006-01-02T15:04:05 then "Z" at offset zero, else +hh:mm or -hh:mm.
std::string FormatTimestamp(const LocalTime& time);

// Appends `value` as it stands in a line: bare when it is empty or made only of ASCII letters,
// digits, '.' and '-'; otherwise between double quotation marks with backslash escapes.
void AppendValue(std::string& out, std::string_view value);

// One whole line: time=, level=, msg= (left out when `msg` is empty), then the fields, each item
// followed by one space, and a line feed.
std::string FormatLine(const LocalTime& time, Level level, std::string_view msg,
                       const Fields& fields);

// The process-wide logger's settings. It starts at level info with standard error as its
// destination; every line written after SetDestination goes to `sink` only (an empty Sink
// discards them).
void SetDestination(Sink sink);
void SetLevel(Level level);

// Writes one entry when `level` admits it, stamped with the current local time, in a single
// write under the logger's lock. A failed or short write is reported on standard error as
// "Failed to write to log, " and the write's error text.
void Write(Level level, std::string_view msg, const Fields& fields);

// Writes `msg` at fatal level with the one field "error" holding `err`'s text, then ends the
// process with status 1 at once: no static destructor, exit handler or open connection is
// closed first, whether or not the line was written.
[[noreturn]] void Fatal(std::string_view msg, const Error& err);

}  // namespace census::log
