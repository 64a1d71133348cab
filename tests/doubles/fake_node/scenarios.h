// Ready-made scripts that imitate real node releases (their system keyspaces, STARTUP checks and
// refusals), shared by the fake_cql_node program and by tests that run the fake node in-process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/error.h"
#include "tests/doubles/fake_node/fake_node.h"

namespace census::fake_node {

inline constexpr std::string_view kKeyspacesStatement =
    "SELECT keyspace_name, strategy_class, strategy_options, durable_writes FROM "
    "system.schema_keyspaces";

using KeyspaceRow = std::vector<Value>;  // keyspace_name, strategy_class, strategy_options, durable_writes

struct ScenarioOptions {
  std::string node_version;  // empty: the scenario's default ("2.1.8"; "3.0.6" for refuse-v1)
  // In place of the release's own keyspaces.
  std::optional<std::vector<KeyspaceRow>> keyspace_rows;
};

struct ScenarioResult {
  Script script;
  MaybeError err;
};

// "keyspaces": a healthy node of the release with its system keyspaces and three user ones.
// "auth": the same, asking for authentication (PasswordAuthenticator).
// "refuse-v1": a 3.0 or later node, which refuses protocol version 1 in its release's way.
// "no-table": schema_keyspaces is missing.
// "silent": accepts connections and never answers.
// "syntax-error-local": the system.local check fails with a syntax error.
ScenarioResult MakeScenario(std::string_view name, const ScenarioOptions& options);

// The rows of system.schema_keyspaces on a node of `version` ("2.1.8") without authentication, in
// a fixed order that, like a node's token order, is not alphabetical.
std::vector<KeyspaceRow> ReleaseKeyspaceRows(std::string_view version);

// The Rows answer to kKeyspacesStatement holding `rows`.
RowSet KeyspaceRowSet(std::vector<KeyspaceRow> rows);

// Reads a file of keyspace rows: one row a line, four fields separated by tabs, in the order of
// kKeyspacesStatement's columns. A field \N is null; in other fields \\ \t \n \r and \xHH stand for
// one byte each. The fourth field "true" is the byte 01 and "false" 00; any other text is the
// value's bytes. Empty lines and lines beginning with # are skipped.
MaybeError ParseKeyspaceRows(std::string_view text, std::vector<KeyspaceRow>& rows);

}  // namespace census::fake_node
