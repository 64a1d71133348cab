// The keyspace plugin's answer to a session that could not be opened.
#pragma once

#include "platform/common/error.h"

namespace schema_census {

// When `err` tells that no connection to the node could be made (its text holds "no connections
// were made", case and all), prints the empty list "[]" and returns: the run then ends with status
// 0. Any other failure ends the process with the fatal entry "can't create cassandra session".
void handleOpeningError(const census::Error& err);

}  // namespace schema_census
