// schema-census: reports every keyspace of the local database node but the node's own, read from
// system.schema_keyspaces over CQL, as one JSON line; "[]" when no connection can be opened.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "external_plugin_utils/fatal.h"
#include "external_plugin_utils/helpers.h"
#include "platform/cql/cql.h"
#include "platform/log/logger.h"
#include "plugins/cassandra/schema-census/keyspace_row.h"
#include "plugins/cassandra/schema-census/session_open.h"

namespace {

constexpr std::string_view kStatement =
    "SELECT keyspace_name, strategy_class, strategy_options, durable_writes FROM "
    "system.schema_keyspaces";

}  // namespace

int main() {
  using external_plugin_utils::fatalIfErr;
  using external_plugin_utils::OutputJSON;

  // The plugin's own log lines go into a buffer that nobody reads; exit status 1 is their trace.
  auto logBuf = std::make_shared<std::string>();
  census::log::SetDestination(census::log::MemorySink(logBuf));

  census::cql::ClusterConfig cluster = census::cql::NewCluster({"127.0.0.1"});
  cluster.cql_version = "3.0.5";
  cluster.proto_version = 1;
  cluster.timeout = std::chrono::seconds(10);

  census::cql::SessionResult opened = census::cql::CreateSession(cluster);
  if (opened.err) {
    schema_census::handleOpeningError(*opened.err);
    return 0;
  }
  // The session is never closed: it is held here past the end of main, so that neither its
  // connections nor its background tasks are shut down or waited for before the process ends.
  static const auto* const session = new std::shared_ptr<census::cql::Session>(opened.session);

  schema_census::KeyspaceRow row;
  external_plugin_utils::RecordList keyspaces;
  census::cql::Iter iter = census::cql::Query(**session, kStatement);
  while (iter.Scan({&row.name, &row.strategyClass, &row.strategyOptions, &row.durableWrites})) {
    schema_census::handleKeyspaceRow(row, keyspaces);
  }
  fatalIfErr(iter.Close());

  fatalIfErr(OutputJSON(keyspaces));
  return 0;
}
