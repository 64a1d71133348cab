// The line form of the structured logger (time stamp, value quoting, item order) and the
// process-wide logger's state: its level, its destination and the lock around each write.
#include "platform/log/logger.h"

#include <utf8proc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/console/console.h"
#include "platform/log/logger_platform.h"
#include "platform/utf8/utf8.h"

namespace census::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A value made only of these bytes is written bare. Any other byte, such as a space, '=' or a
// quotation mark, makes AppendValue quote the whole value.
bool IsBareByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' ||
         b == '-';
}

// For characters outside ASCII: letters, marks, numbers, punctuation and symbols. (Within ASCII
// the printable ones are the space to the tilde, which AppendQuoted copies itself.)
bool IsPrintable(uint32_t code_point) {
  // Relies on utf8proc's category order, in which Lu through So come before the separator,
  // control, format, surrogate and private-use categories, so a no-break space or a format
  // character is escaped.
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Writes `digits` nibbles from the most significant down, zero-padded. For example, 0x1B with two
// digits gives "1b", and 0x7F with four gives "007f".
void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (b < 0x20) {
            AppendHex(out, "\\x", b, 2);
          } else if (b == 0x7F) {
            AppendHex(out, "\\u", b, 4);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const utf8::Sequence seq = utf8::Decode(value, i);
    if (!seq.valid) {
      AppendHex(out, "\\x", b, 2);
    } else if (IsPrintable(seq.code_point)) {
      out.append(value.substr(i, seq.length));
    } else if (seq.code_point < 0x10000) {
      AppendHex(out, "\\u", seq.code_point, 4);
    } else {
      AppendHex(out, "\\U", seq.code_point, 8);
    }
    i += seq.length;
  }
  out.push_back('"');
}

// `mu` guards `sink` and makes each sink call one at a time. `level` is atomic so Write can filter
// without taking the lock.
struct Logger {
  std::mutex mu;
  std::atomic<Level> level{Level::kInfo};
  Sink sink = StderrSink();
};

// Made on first use and never destroyed, so that it outlives every thread that may still log
// while the process ends.
Logger& TheLogger() {
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace

// Any value outside the enumerators falls through to "unknown".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "unknown";
}

// Reports either every byte written or none, with the console's error.
Sink StderrSink() {
  return [](std::string_view bytes) {
    MaybeError err = console::WriteStderr(bytes);
    return WriteResult{err ? 0 : bytes.size(), std::move(err)};
  };
}

// The lambda owns a share of `buffer`, so the string lives as long as the sink. Appends are
// serialised only when they come through Write, which holds the logger's lock.
Sink MemorySink(std::shared_ptr<std::string> buffer) {
  return [buffer = std::move(buffer)](std::string_view bytes) {
    buffer->append(bytes);
    return WriteResult{bytes.size(), std::nullopt};
  };
}

// Only whole minutes of the offset are written. For example, -19800 seconds gives 330 minutes and
// "-05:30". The colons make AppendValue quote the result.
std::string FormatTimestamp(const LocalTime& t) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(text, static_cast<size_t>(n));
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
    return out;
  }
  const int minutes = std::abs(t.utc_offset_seconds) / 60;
  n = std::snprintf(text, sizeof text, "%c%02d:%02d", t.utc_offset_seconds < 0 ? '-' : '+',
                    minutes / 60, minutes % 60);
  out.append(text, static_cast<size_t>(n));
  return out;
}

void AppendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!IsBareByte(static_cast<unsigned char>(c))) {
      AppendQuoted(out, value);
      return;
    }
  }
  out.append(value);
}

// Items go in the order time, level, msg (left out when empty), then fields in the order Fields
// iterates. Each item is followed by a space, so a line ends in " \n". Keys are copied without
// quoting or escaping.
std::string FormatLine(const LocalTime& time, Level level, std::string_view msg,
                       const Fields& fields) {
  std::string line = "time=";
  AppendValue(line, FormatTimestamp(time));
  line.append(" level=");
  AppendValue(line, LevelName(level));
  line.push_back(' ');
  if (!msg.empty()) {
    line.append("msg=");
    AppendValue(line, msg);
    line.push_back(' ');
  }
  for (const auto& [key, value] : fields) {
    line.append(key);
    line.push_back('=');
    AppendValue(line, value);
    line.push_back(' ');
  }
  line.push_back('\n');
  return line;
}

void SetDestination(Sink sink) {
  Logger& logger = TheLogger();
  std::lock_guard<std::mutex> lock(logger.mu);
  logger.sink = std::move(sink);
}

void SetLevel(Level level) { TheLogger().level.store(level); }

// A level whose number exceeds the set one is dropped. The line is formatted before the lock is
// taken, so only the sink call is serialised.
void Write(Level level, std::string_view msg, const Fields& fields) {
  Logger& logger = TheLogger();
  if (static_cast<int>(level) > static_cast<int>(logger.level.load())) return;
  const std::string line = FormatLine(CurrentLocalTime(), level, msg, fields);
  std::lock_guard<std::mutex> lock(logger.mu);
  if (!logger.sink) return;  // an empty destination discards the line
  WriteResult result = logger.sink(line);
  MaybeError failure = std::move(result.err);
  // A sink that accepts fewer bytes than the line is treated as failing.
  if (!failure && result.written < line.size()) failure = MakeError("short write");
  if (failure) {
    (void)console::WriteStderr("Failed to write to log, " + failure->message + "\n");
  }
}

// The exit happens even when the level filter drops the line.
void Fatal(std::string_view msg, const Error& err) {
  Write(Level::kFatal, msg, Fields{{"error", err.message}});
  ExitImmediately(1);
}

}  // namespace census::log
