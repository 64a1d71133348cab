// The client's diagnostic lines: "YYYY/MM/DD HH:MM:SS text\n" in local time, one whole line per
// write, on standard error unless a test has set a sink (SetDiagnosticSink in cql.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/cql/local_time.h"

namespace census::cql {

std::string FormatDiagnosticLine(const CivilTime& time, std::string_view text);

// Writes one line with the current local time. Safe from any thread; lines never interleave.
void Diagnose(std::string_view text);

}  // namespace census::cql
