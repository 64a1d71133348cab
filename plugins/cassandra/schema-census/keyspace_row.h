// The keyspace plugin's row step: one scanned row of system.schema_keyspaces becomes one keyspace
// Record (or is skipped, for the node's own keyspaces).
#pragma once

#include <string>
#include <string_view>

#include "external_plugin_utils/helpers.h"

namespace schema_census {

// The scan targets, made once per run and overwritten by every scan that yields a row; the members
// stand in the order of the statement's columns.
struct KeyspaceRow {
  std::string name;             // keyspace_name
  std::string strategyClass;    // strategy_class
  std::string strategyOptions;  // strategy_options, a JSON object as text
  bool durableWrites = false;   // durable_writes
};

// True for exactly "system" and "system_traces", compared byte for byte.
bool isSystemKeyspace(std::string_view name);

// Appends the Record of `row` to `list` unless the row is a system keyspace. Returns the decoding
// error of the row's options, in which case `list` is unchanged.
census::MaybeError addKeyspaceRecord(const KeyspaceRow& row,
                                     external_plugin_utils::RecordList& list);

// The row step of the run: addKeyspaceRecord, with a decoding failure ending the run through
// fatalIfErr.
void handleKeyspaceRow(const KeyspaceRow& row, external_plugin_utils::RecordList& list);

}  // namespace schema_census
