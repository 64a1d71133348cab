// The client's diagnostic lines: dated, one whole line per write, on standard error by default.
#include "platform/cql/cql.h"

namespace census::cql {

void SetDiagnosticSink(std::function<void(std::string_view line)>) {}

}  // namespace census::cql
