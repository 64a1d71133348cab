// The keyspace plugin's row step: the skip of the system keyspaces, the keyspace Record with its
// replication options, and its append to the run's list.
#include "plugins/cassandra/schema-census/keyspace_row.h"

#include <map>
#include <optional>
#include <utility>

#include "external_plugin_utils/fatal.h"
#include "platform/json/json_decode.h"

namespace schema_census {

using external_plugin_utils::Record;
using external_plugin_utils::RecordList;

bool isSystemKeyspace(std::string_view name) { return name == "system" || name == "system_traces"; }

census::MaybeError addKeyspaceRecord(const KeyspaceRow& row, RecordList& list) {
  if (isSystemKeyspace(row.name)) return std::nullopt;

  // The fixed entries go in first, so an option of the same name replaces them.
  Record keyspaceData;
  keyspaceData["id"] = row.name;
  keyspaceData["durable_writes"] = row.durableWrites;
  keyspaceData["strategy_class"] = row.strategyClass;

  // A new, empty options map for every row, so no option reaches another keyspace's Record.
  std::optional<std::map<std::string, std::string>> strategyOptionsMap{std::in_place};
  if (auto err = census::json::DecodeStringMap(row.strategyOptions, strategyOptionsMap)) return err;
  if (strategyOptionsMap) {
    for (auto& [option, value] : *strategyOptionsMap) keyspaceData[option] = std::move(value);
  }

  if (!list) list.emplace();
  list->push_back(std::move(keyspaceData));
  return std::nullopt;
}

void handleKeyspaceRow(const KeyspaceRow& row, RecordList& list) {
  external_plugin_utils::fatalIfErr(addKeyspaceRecord(row, list));
}

}  // namespace schema_census
