// The keyspace plugin's answer to a session that could not be opened: an empty report when the
// node can't be reached, a fatal end for anything else.
#include "plugins/cassandra/schema-census/session_open.h"

#include <optional>
#include <string>

#include "external_plugin_utils/fatal.h"
#include "external_plugin_utils/helpers.h"
#include "platform/log/logger.h"

namespace schema_census {

void handleOpeningError(const census::Error& err) {
  if (err.message.find("no connections were made") != std::string::npos) {
    external_plugin_utils::fatalIfErr(external_plugin_utils::OutputJSON(std::nullopt));
    return;
  }
  census::log::Fatal("can't create cassandra session", err);
}

}  // namespace schema_census
