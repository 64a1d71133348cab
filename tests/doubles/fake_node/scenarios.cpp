// Scripts of real node releases: which CQL versions STARTUP accepts, which system keyspaces exist,
// whether system.local has broadcast_address, and how nodes of 3.0 and later refuse version 1.
#include "tests/doubles/fake_node/scenarios.h"

#include <array>
#include <cctype>
#include <string>

namespace census::fake_node {

namespace {

using Version = std::array<int, 3>;  // major, minor, patch

// Accepts two or three dot-separated parts of one to four digits each, with a missing patch read
// as 0: "2.1" gives {2,1,0}. It rejects a single part, an empty part ("2..1", "2.1."), a fourth
// part and any other character.
std::optional<Version> ParseVersion(std::string_view text) {
  Version v{0, 0, 0};
  size_t part = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++part == v.size()) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 4) {
      v[part] = v[part] * 10 + (c - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || part == 0) return std::nullopt;
  return v;
}

// std::array compares element by element, so {2,0,16} is before {2,1,0}.
bool Before(const Version& v, int major, int minor, int patch) {
  return v < Version{major, minor, patch};
}

// The release's CQL3 version (the last patch release's, for 2.x).
Version ServerCqlVersion(const Version& v) {
  // 1.x releases are told apart by patch number only, e.g. 1.2.6 gives 3.0.4; every other major is
  // told apart by minor only, and any minor above 1 gives 3.3.1.
  if (v[0] == 1) {
    if (v[2] == 0) return {3, 0, 0};
    if (v[2] <= 4) return {3, 0, 1};
    if (v[2] == 5) return {3, 0, 3};
    if (v[2] <= 7) return {3, 0, 4};
    return {3, 0, 5};
  }
  if (v[1] == 0) return {3, 1, 7};
  if (v[1] == 1) return {3, 2, 1};
  return {3, 3, 1};
}

std::string VersionText(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// Reads a STARTUP body as a string map: a two-byte big-endian pair count, then key and value each
// as a two-byte length plus bytes. Keys match case-insensitively and the first CQL_VERSION wins. A
// body cut short anywhere before the match yields nothing, the same as a missing key.
std::optional<std::string> CqlVersionOption(std::string_view body) {
  size_t pos = 0;
  auto read_string = [&](std::string& out) {
    // pos never passes body.size(), so this subtraction cannot wrap.
    if (body.size() - pos < 2) return false;
    size_t n = (static_cast<uint8_t>(body[pos]) << 8) | static_cast<uint8_t>(body[pos + 1]);
    pos += 2;
    if (body.size() - pos < n) return false;
    out.assign(body.substr(pos, n));
    pos += n;
    return true;
  };
  if (body.size() < 2) return std::nullopt;
  size_t count = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
  pos = 2;
  for (size_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!read_string(key) || !read_string(value)) return std::nullopt;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "CQL_VERSION") return value;
  }
  return std::nullopt;
}

// A node's check of the CQL version asked for in STARTUP: an ERROR, or nothing when accepted.
std::optional<Reply> CheckStartup(const Version& node, const ReceivedFrame& f) {
  std::optional<std::string> asked = CqlVersionOption(f.body());
  if (!asked) return ErrorReply(0x000A, "Missing value CQL_VERSION in STARTUP message");
  Version server = ServerCqlVersion(node);
  std::optional<Version> v = ParseVersion(*asked);
  // Only a parseable version below 3 gets this message. Unparseable text falls through with
  // accepted left false and gets the "Provided version" error below.
  if (v && (*v)[0] < 3) {
    return ErrorReply(0x000A, "CQL version " + *asked +
                                  " is not supported by the binary protocol (supported version "
                                  "are >= 3.0.0)");
  }
  bool accepted = false;
  // A 2.2 node accepts any parseable version of 3 or above, even "9.0.0".
  if (v && node[0] == 2 && node[1] == 2) {
    accepted = true;
  } else if (v && node == Version{1, 2, 0}) {
    accepted = (*v)[0] == server[0] && (*v)[1] <= server[1];
  } else if (v) {
    // Other releases accept the same major up to the server's version. For 2.1.8 (server 3.2.1),
    // "3.1.0" and "3.2.1" pass, while "3.3.0" and "4.0.0" are refused.
    accepted = (*v)[0] == server[0] && *v <= server;
  }
  if (accepted) return std::nullopt;
  return ErrorReply(0x000A, "Provided version " + *asked +
                                " is not supported by this server (supported: 2.0.0, " +
                                VersionText(server) + ")");
}

// False for 1.x; true from 2.0.16, from 2.1.6, and for every 2.2 and later 2.x.
bool HasBroadcastAddress(const Version& v) {
  if (v[0] != 2) return false;
  if (v[1] == 0) return v[2] >= 16;
  if (v[1] == 1) return v[2] >= 6;
  return true;
}

// The strategy gets the full class prefix, and durable_writes is a single byte, 01 or 00.
KeyspaceRow Keyspace(std::string name, std::string strategy, std::string options,
                     bool durable = true) {
  return {std::move(name), "org.apache.cassandra.locator." + strategy, std::move(options),
          std::string(1, durable ? '\x01' : '\x00')};
}

// A v1 request's refusal by a node of 3.0 or later, in its release's framing.
Reply RefuseVersionOne(const Version& v, const ReceivedFrame& f) {
  // early covers 3.0.0–3.0.8 and 3.1–3.7, which answer in version 4 framing. waits_for_nine covers
  // 3.0.0–3.0.5 and 3.1–3.5, which stay silent until at least 9 bytes have come, so a bare 8-byte
  // v1 header gets no answer.
  bool early = v[0] == 3 && ((v[1] == 0 && v[2] <= 8) || (v[1] >= 1 && v[1] <= 7));
  bool waits_for_nine = v[0] == 3 && ((v[1] == 0 && v[2] <= 5) || (v[1] >= 1 && v[1] <= 5));
  if (waits_for_nine && f.raw.size() < 9) return Silence();
  // Majors above 3 and 3.10 and later list the supported versions. Every other 3.x gives the
  // lowest/greatest wording.
  bool lists = v[0] > 3 || v[1] >= 10;
  std::string message = lists ? "Invalid or unsupported protocol version (1); supported versions "
                                "are (3/v3, 4/v4, 5/v5-beta)"
                              : "Invalid or unsupported protocol version (1); the lowest "
                                "supported version is 3 and the greatest is 4";
  std::string body = Int(0x000A) + String(message);
  // 3.0.9 and later 3.0 patches, and 3.8 and later minors, answer with an ERROR on stream 0 and
  // then close.
  if (!early) {
    Reply r = ErrorReply(0x000A, message);
    r.stream = 0;
    r.after = Reply::After::kClose;
    return r;
  }
  // Version 4 framing: a 9-byte header with a two-byte stream id.
  std::string frame = std::string("\x84\x00\x00\x00\x00", 5) + Int(static_cast<int32_t>(body.size()));
  return Raw(frame + body, Reply::After::kClose);
}

}  // namespace

// Rows come in a fixed, unsorted order. 2.1.8 gives five rows (shop, system_traces with factor 2,
// metrics, system, Audit). 2.2.x adds system_auth and system_distributed for seven. An unparseable
// version gives no rows.
std::vector<KeyspaceRow> ReleaseKeyspaceRows(std::string_view version) {
  std::optional<Version> v = ParseVersion(version);
  if (!v) return {};
  std::string traces_rf = "2";
  // Tracing's replication factor is 1 before 1.2.11 and in 2.0.0 and 2.0.1.
  if ((*v)[0] == 1 && Before(*v, 1, 2, 11)) traces_rf = "1";
  if ((*v)[0] == 2 && (*v)[1] == 0 && (*v)[2] <= 1) traces_rf = "1";
  bool has_auth = ((*v)[0] == 1 && Before(*v, 1, 2, 9)) || ((*v)[0] == 2 && (*v)[1] >= 2);
  bool has_distributed = (*v)[0] == 2 && (*v)[1] >= 2;

  std::vector<KeyspaceRow> rows;
  rows.push_back(Keyspace("shop", "SimpleStrategy", R"({"replication_factor":"3"})"));
  if (has_auth) {
    rows.push_back(Keyspace("system_auth", "SimpleStrategy", R"({"replication_factor":"1"})"));
  }
  rows.push_back(Keyspace("system_traces", "SimpleStrategy",
                          R"({"replication_factor":")" + traces_rf + R"("})"));
  rows.push_back(
      Keyspace("metrics", "NetworkTopologyStrategy", R"({"dc1":"3","dc2":"2"})", false));
  rows.push_back(Keyspace("system", "LocalStrategy", "{}"));
  if (has_distributed) {
    rows.push_back(
        Keyspace("system_distributed", "SimpleStrategy", R"({"replication_factor":"3"})"));
  }
  rows.push_back(Keyspace("Audit", "NetworkTopologyStrategy", R"({"DC1":"3"})"));
  return rows;
}

// The column order must match the four fields of each row.
RowSet KeyspaceRowSet(std::vector<KeyspaceRow> rows) {
  return {.keyspace = "system",
          .table = "schema_keyspaces",
          .columns = {{"keyspace_name", Type(kVarchar)},
                      {"strategy_class", Type(kVarchar)},
                      {"strategy_options", Type(kVarchar)},
                      {"durable_writes", Type(kBoolean)}},
          .rows = std::move(rows)};
}

ScenarioResult MakeScenario(std::string_view name, const ScenarioOptions& options) {
  ScenarioResult result;
  const bool refuse = name == "refuse-v1";
  std::string version_text = options.node_version;
  // The default version depends on the scenario, so refuse-v1 gets 3.0.6 and every other scenario
  // gets 2.1.8.
  if (version_text.empty()) version_text = refuse ? "3.0.6" : "2.1.8";
  std::optional<Version> parsed = ParseVersion(version_text);
  if (!parsed) {
    result.err = MakeError("bad node version \"" + version_text + "\"");
    return result;
  }
  const Version v = *parsed;
  // Checked before the 1.2 floor, so "1.1.0" with refuse-v1 reports the 3.0 error.
  if (refuse != (v >= Version{3, 0, 0})) {
    result.err = MakeError(refuse ? "refuse-v1 needs a node version of 3.0 or later"
                                  : "nodes of 3.0 and later refuse protocol version 1");
    return result;
  }
  if (v < Version{1, 2, 0}) {
    result.err = MakeError("nodes before 1.2 have no native protocol");
    return result;
  }
  Script& s = result.script;
  if (refuse) {
    // Every frame, of any version or opcode, goes to RefuseVersionOne.
    s.answer = [v](const ReceivedFrame& f) { return std::optional<Reply>(RefuseVersionOne(v, f)); };
    return result;
  }
  // Returns before the name check at the end, as refuse-v1 does.
  if (name == "silent") {
    s.startup = {Silence()};
    s.options = {Silence()};
    return result;
  }

  // An accepted STARTUP yields nothing here, the same as frames that are not version-1 STARTUPs.
  s.answer = [v](const ReceivedFrame& f) -> std::optional<Reply> {
    if (f.opcode != kStartup || f.version != 0x01) return std::nullopt;
    return CheckStartup(v, f);
  };
  std::vector<std::string> compression = {"snappy"};
  // Only 2.x nodes offer lz4; 1.2 offers snappy alone.
  if (v[0] == 2) compression.push_back("lz4");
  s.options = {Supported()};
  s.options[0].body = StringMultimap(
      {{"COMPRESSION", compression}, {"CQL_VERSION", {VersionText(ServerCqlVersion(v))}}});

  StatementScript local;
  // The two failures happen at prepare. Only a release with broadcast_address reaches execute.
  if (name == "syntax-error-local") {
    local.prepare = {ErrorReply(0x2000, "line 1:7 no viable alternative at input 'broadcast_address'")};
  } else if (!HasBroadcastAddress(v)) {
    local.prepare = {ErrorReply(0x2200, "Undefined name broadcast_address in selection clause")};
  } else {
    local.execute = {LocalCheckRows()};
  }
  // Replaces the whole statement map; the keyspaces entry is added after it.
  s.statements = {{std::string(kLocalCheck), local}};

  StatementScript keyspaces;
  if (name == "no-table") {
    // 2.2 and later say "table" where older releases say "columnfamily".
    bool new_text = v[0] == 2 && v[1] >= 2;
    keyspaces.prepare = {ErrorReply(
        0x2200, new_text ? "unconfigured table schema_keyspaces"
                         : "unconfigured columnfamily schema_keyspaces")};
  } else {
    // A --rows list replaces the release's rows entirely. The release is chosen by version_text,
    // which already has its default applied.
    keyspaces.execute = {RowsResult(KeyspaceRowSet(
        options.keyspace_rows ? *options.keyspace_rows : ReleaseKeyspaceRows(version_text)))};
  }
  s.statements[std::string(kKeyspacesStatement)] = keyspaces;

  if (name == "auth") {
    s.startup = {Authenticate("org.apache.cassandra.auth.PasswordAuthenticator")};
  } else if (name != "keyspaces" && name != "no-table" && name != "syntax-error-local") {
    result.err = MakeError("unknown scenario \"" + std::string(name) + "\"");
  }
  return result;
}

MaybeError ParseKeyspaceRows(std::string_view text, std::vector<KeyspaceRow>& rows) {
  // On error, rows keeps the rows already parsed from earlier lines.
  rows.clear();
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The count includes blank and comment lines, so errors name the line in the file.
    ++line_number;
    // Accepts CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(line_number) + ": ";

    KeyspaceRow row;
    while (true) {
      size_t tab = line.find('\t');
      std::string_view field = line.substr(0, tab);
      // Only a field that is exactly \N is null. A \N inside longer text is a bad escape.
      if (field == "\\N") {
        row.push_back(std::nullopt);
      } else {
        std::string value;
        for (size_t i = 0; i < field.size(); ++i) {
          if (field[i] != '\\') {
            value += field[i];
            continue;
          }
          // A trailing lone backslash sees '\0' and fails as a bad escape.
          char next = i + 1 < field.size() ? field[i + 1] : '\0';
          if (next == '\\' || next == 't' || next == 'n' || next == 'r') {
            value += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            ++i;
          } else if (next == 'x' && i + 3 < field.size() &&
                     std::isxdigit(static_cast<unsigned char>(field[i + 2])) &&
                     std::isxdigit(static_cast<unsigned char>(field[i + 3]))) {
            value += static_cast<char>(std::stoi(std::string(field.substr(i + 2, 2)), nullptr, 16));
            i += 3;
          } else {
            return MakeError(where + "bad escape in \"" + std::string(field) + "\"");
          }
        }
        // Matches the raw field text of the fourth field only, so an escaped "tru\x65" stays as
        // its bytes.
        if (row.size() == 3 && field == "true") value = "\x01";
        if (row.size() == 3 && field == "false") value = std::string(1, '\0');
        row.push_back(std::move(value));
      }
      // A trailing tab ends the line with one more empty field: "a\tb\tc\t" has four fields.
      if (tab == std::string_view::npos) break;
      line = line.substr(tab + 1);
    }
    // A line with too few or too many fields fails, e.g. five fields gives "got 5".
    if (row.size() != 4) {
      return MakeError(where + "want 4 fields separated by tabs, got " + std::to_string(row.size()));
    }
    rows.push_back(std::move(row));
  }
  return std::nullopt;
}

}  // namespace census::fake_node
