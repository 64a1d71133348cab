// The client's diagnostic lines: dated, one whole line per write, on standard error by default.
#include "platform/cql/diagnostics.h"

#include <cstdio>
#include <functional>
#include <mutex>

#include "platform/console/console.h"
#include "platform/cql/cql.h"

namespace census::cql {
namespace {

struct SinkState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // empty: standard error
};

// Never destroyed: the client's threads may still write while the process runs its exit handlers.
SinkState& State() {
  static SinkState* state = new SinkState;
  return *state;
}

}  // namespace

std::string FormatDiagnosticLine(const CivilTime& t, std::string_view text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  return line;
}

void Diagnose(std::string_view text) {
  SinkState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  // The time is taken under the lock so that lines stand in the order of their times.
  std::string line = FormatDiagnosticLine(LocalNow(), text);
  if (state.sink) {
    state.sink(line);
  } else {
    (void)console::WriteStderr(line);  // nowhere left to report a failed diagnostic
  }
}

void SetDiagnosticSink(std::function<void(std::string_view line)> sink) {
  SinkState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  state.sink = std::move(sink);
}

}  // namespace census::cql
