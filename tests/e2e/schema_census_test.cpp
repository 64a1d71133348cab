// schema-census as the host agent runs it, against a fake database node on 127.0.0.1:9042: its
// standard output, the client's lines on standard error and its exit status, for every way a run
// can end, and what it sends to the node.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/doubles/fake_node/fake_node.h"
#include "tests/doubles/fake_node/scenarios.h"
#include "tests/support/program.h"

namespace census::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fn = census::fake_node;

const char kSimple[] = "org.apache.cassandra.locator.SimpleStrategy";
const char kNetwork[] = "org.apache.cassandra.locator.NetworkTopologyStrategy";
const std::string kEmptyList = "[]\n";
const std::string kFailedToConnect = "error: failed to connect to 127.0.0.1:9042 due to error: ";
// The system's text for a connection reset by the peer.
#ifdef _WIN32
const char kResetText[] = "An existing connection was forcibly closed by the remote host.";
#else
const char kResetText[] = "Connection reset by peer";
#endif
const std::string kLocalCheckFallback =
    "unable to verify whether the system.local table contains rpc_address, falling back to the "
    "connection address: ";

struct CensusRun {
  ProgramResult result;
  fn::History history;
  std::chrono::steady_clock::duration took{};
};

// Runs schema-census once; with a script, against a fake node serving it on 127.0.0.1:9042.
CensusRun RunCensus(std::optional<fn::Script> script) {
  CensusRun run;
  std::optional<fn::FakeNode> node;
  if (script) {
    node.emplace(std::move(*script), fn::NodeOptions{.address = "127.0.0.1", .port = 9042});
    if (MaybeError err = node->Start()) {
      ADD_FAILURE() << "the fake node can't listen on 127.0.0.1:9042: " << err->message;
      return run;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // The child must not hold the node's sockets open, or the node could not close or reset them.
  run.result = RunProgram(ProgramPath("schema-census"), {.only_standard_handles = true});
  run.took = std::chrono::steady_clock::now() - start;
  if (node) {
    // The program has ended, so every connection it made ends too; wait until the node saw it.
    node->WaitUntil(
        [](const fn::History& h) {
          for (const auto& c : h.connections) {
            if (!c.ended) return false;
          }
          return true;
        },
        5s);
    run.history = node->history();
  }
  return run;
}

// The connections on which the node received `statement` (PREPARE), in the order it came.
std::vector<int> ConnectionsThatCarried(const CensusRun& run, const std::string& statement) {
  std::vector<int> connections;
  for (const fn::ReceivedFrame& f : run.history.frames) {
    if (f.body() == fn::LongString(statement)) connections.push_back(f.connection);
  }
  return connections;
}

fn::Script Scenario(std::string_view name, fn::ScenarioOptions options = {}) {
  fn::ScenarioResult made = fn::MakeScenario(name, options);
  EXPECT_FALSE(made.err.has_value()) << made.err->message;
  return std::move(made.script);
}

// A healthy node (2.1.8) whose system.schema_keyspaces holds `rows`.
fn::Script NodeWithRows(std::vector<fn::KeyspaceRow> rows) {
  return Scenario("keyspaces", {.keyspace_rows = std::move(rows)});
}

// A healthy node whose answer to the keyspace statement's EXECUTE is `reply`.
fn::Script NodeAnsweringExecute(fn::Reply reply) {
  fn::Script script = NodeWithRows({});
  script.statements[std::string(fn::kKeyspacesStatement)].execute = {std::move(reply)};
  return script;
}

fn::KeyspaceRow Row(fn::Value name, fn::Value cls, fn::Value options, fn::Value durable) {
  return {std::move(name), std::move(cls), std::move(options), std::move(durable)};
}

// The texts of the client's lines on standard error, each checked for its date and time prefix
// ("YYYY/MM/DD HH:MM:SS ") and its line feed.
std::vector<std::string> DiagnosticTexts(const std::string& err) {
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\r\n]*)\n)");
  std::vector<std::string> texts;
  std::string rest = err;
  std::smatch m;
  while (!rest.empty()) {
    if (!std::regex_search(rest, m, kLine)) {
      ADD_FAILURE() << "not a diagnostic line: " << ::testing::PrintToString(rest);
      break;
    }
    texts.push_back(m[1]);
    rest = m.suffix();
  }
  return texts;
}

struct Outcome {
  std::string out;
  std::vector<std::string> diagnostics;
  uint32_t exit_code;
};

void ExpectOutcome(const CensusRun& run, const Outcome& want) {
  EXPECT_EQ(run.result.out, want.out);
  EXPECT_EQ(DiagnosticTexts(run.result.err), want.diagnostics)
      << "standard error: " << ::testing::PrintToString(run.result.err);
  EXPECT_EQ(run.result.exit_code, want.exit_code);
}

struct Case {
  std::string name;
  std::optional<fn::Script> script;
  Outcome want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(RunCensus(c.script), c.want);
  }
}

TEST(SchemaCensus, ReportsTheKeyspacesOfRealReleases) {
  const std::string shop =
      R"({"durable_writes":true,"id":"shop","replication_factor":"3","strategy_class":")" +
      std::string(kSimple) + R"("})";
  const std::string metrics =
      R"({"dc1":"3","dc2":"2","durable_writes":false,"id":"metrics","strategy_class":")" +
      std::string(kNetwork) + R"("})";
  const std::string audit = R"({"DC1":"3","durable_writes":true,"id":"Audit","strategy_class":")" +
                            std::string(kNetwork) + R"("})";
  const std::string auth =
      R"({"durable_writes":true,"id":"system_auth","replication_factor":"1","strategy_class":")" +
      std::string(kSimple) + R"("})";
  const std::string distributed =
      R"({"durable_writes":true,"id":"system_distributed","replication_factor":"3","strategy_class":")" +
      std::string(kSimple) + R"("})";
  // Nodes before 2.0.16 and 2.1.6 have no broadcast_address in system.local: the client says so.
  const std::string no_broadcast =
      kLocalCheckFallback + "Undefined name broadcast_address in selection clause";
  RunCases({
      {"2.1.8",
       Scenario("keyspaces", {.node_version = "2.1.8"}),
       {"[" + shop + "," + metrics + "," + audit + "]\n", {}, 0}},
      {"2.2.5",
       Scenario("keyspaces", {.node_version = "2.2.5"}),
       {"[" + shop + "," + auth + "," + metrics + "," + distributed + "," + audit + "]\n", {}, 0}},
      {"2.0.17",
       Scenario("keyspaces", {.node_version = "2.0.17"}),
       {"[" + shop + "," + metrics + "," + audit + "]\n", {}, 0}},
      {"2.0.10",
       Scenario("keyspaces", {.node_version = "2.0.10"}),
       {"[" + shop + "," + metrics + "," + audit + "]\n", {no_broadcast}, 0}},
      {"1.2.18",
       Scenario("keyspaces", {.node_version = "1.2.18"}),
       {"[" + shop + "," + metrics + "," + audit + "]\n", {no_broadcast}, 0}},
      {"1.2.8",
       Scenario("keyspaces", {.node_version = "1.2.8"}),
       {"[" + shop + "," + auth + "," + metrics + "," + audit + "]\n", {no_broadcast}, 0}},
      // A syntax error from the system.local check is passed over without a word.
      {"syntax error from the check",
       Scenario("syntax-error-local"),
       {"[" + shop + "," + metrics + "," + audit + "]\n", {}, 0}},
  });
}

TEST(SchemaCensus, NodeWithOnlySystemKeyspacesPrintsAnEmptyList) {
  RunCases({
      {"system and system_traces",
       NodeWithRows({Row("system", "org.apache.cassandra.locator.LocalStrategy", "{}", "\x01"),
                     Row("system_traces", kSimple, R"({"replication_factor":"2"})", "\x01")}),
       {kEmptyList, {}, 0}},
      // Their options are not even decoded.
      {"system keyspaces with options that are not JSON",
       NodeWithRows({Row("system_traces", kSimple, "not json", "\x01"),
                     Row("system", std::nullopt, std::nullopt, std::nullopt)}),
       {kEmptyList, {}, 0}},
      {"no rows", NodeWithRows({}), {kEmptyList, {}, 0}},
  });
}

TEST(SchemaCensus, EveryOtherRowBecomesARecordByteForByte) {
  fn::Script node = NodeWithRows({
      Row("ks1", kSimple, R"({"replication_factor":"3"})", "\x01"),
      Row("system", "org.apache.cassandra.locator.LocalStrategy", "{}", "\x01"),
      // Nulls after a row with values: nothing of the earlier row stands in for them.
      Row("ks2", std::nullopt, "{}", std::nullopt),
      Row("System", "x", "null", "\x02"),
      Row(" system", "x", " {}\n", ""),
      Row("systems", "x",
          R"({"id":"renamed","durable_writes":"false","strategy_class":"","dc1":null})", "\x01"),
      Row("system_traces2", "x", "{}", "\x00\x01"s),
      Row(std::nullopt, "y", "{}", "\x01"),
      // The same name again gives a second Record.
      Row("ks1", "z", R"({"dc\u00e9":"v<>&","DC\ud83d\ude00":"\ud800","dc1":"1","dc1":"2"})",
          "\x01"),
      Row("bad\xFFname", "cls\x01", R"({"k":"a\nb\u0000"})", "\x01"),
      Row("SYSTEM_TRACES", "x", "{}", "\x01"),
      Row("system_traces", "x", "garbage", "\x01"),
  });
  const std::string want =
      "["
      R"({"durable_writes":true,"id":"ks1","replication_factor":"3","strategy_class":")" +
      std::string(kSimple) +
      R"("},)"
      R"({"durable_writes":false,"id":"ks2","strategy_class":""},)"
      R"({"durable_writes":true,"id":"System","strategy_class":"x"},)"
      R"({"durable_writes":false,"id":" system","strategy_class":"x"},)"
      R"({"dc1":"","durable_writes":"false","id":"renamed","strategy_class":""},)"
      R"({"durable_writes":false,"id":"system_traces2","strategy_class":"x"},)"
      R"({"durable_writes":true,"id":"","strategy_class":"y"},)"
      "{\"DC\xF0\x9F\x98\x80\":\"\xEF\xBF\xBD\",\"dc1\":\"2\",\"dc\xC3\xA9\":"
      "\"v\\u003c\\u003e\\u0026\","
      R"("durable_writes":true,"id":"ks1","strategy_class":"z"},)"
      R"({"durable_writes":true,"id":"bad\ufffdname","k":"a\nb\u0000","strategy_class":"cls\u0001"},)"
      R"({"durable_writes":true,"id":"SYSTEM_TRACES","strategy_class":"x"})"
      "]\n";
  ExpectOutcome(RunCensus(std::move(node)), {want, {}, 0});
}

// What the session sends: STARTUP on two pool connections and the control connection, the
// system.local check on the control connection, then the statement, prepared and executed at
// QUORUM on a pool connection; all in version 1 frames without flags.
TEST(SchemaCensus, SendsTheStatementToTheByte) {
  const std::string statement =
      "SELECT keyspace_name, strategy_class, strategy_options, durable_writes FROM "
      "system.schema_keyspaces";
  ASSERT_EQ(statement.size(), 99u);
  CensusRun run = RunCensus(NodeWithRows({Row("ks", kSimple, "{}", "\x01")}));
  ExpectOutcome(run, {R"([{"durable_writes":true,"id":"ks","strategy_class":")" +
                          std::string(kSimple) + "\"}]\n",
                      {},
                      0});

  const std::string startup = fn::StringMap({{"CQL_VERSION", "3.0.5"}});
  const std::string local(fn::kLocalCheck);
  struct Sent {
    int connection;
    std::string opcode;
    std::string body;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
  for (const fn::ReceivedFrame& f : run.history.frames) {
    EXPECT_EQ(f.version, 0x01);
    EXPECT_EQ(f.flags, 0x00);
    sent.push_back({f.connection, fn::OpcodeName(f.opcode), f.body()});
  }
  ASSERT_EQ(sent.size(), 7u) << ::testing::PrintToString(run.history.frames.size());
  const int pool = sent[5].connection;
  EXPECT_TRUE(pool == 1 || pool == 2) << pool;
  EXPECT_EQ(
      sent,
      (std::vector<Sent>{
          {1, "STARTUP", startup},
          {2, "STARTUP", startup},
          {3, "STARTUP", startup},
          {3, "PREPARE", fn::LongString(local)},
          {3, "EXECUTE", fn::ShortBytes(fn::PreparedId(local)) + fn::Short(0) + fn::Short(0x0001)},
          {pool, "PREPARE", fn::LongString(statement)},
          {pool, "EXECUTE",
           fn::ShortBytes(fn::PreparedId(statement)) + fn::Short(0) + fn::Short(0x0004)},
      }));
  EXPECT_EQ(run.history.connections.size(), 3u);
}

// Nothing listens, or the first connection fails: "[]" and status 0, with a line on standard
// error only when the failure is more than a refused attempt or a failed read.
TEST(SchemaCensus, NoConnectionPrintsAnEmptyList) {
  fn::Script closing = NodeWithRows({Row("ks", kSimple, "{}", "\x01")});
  closing.connections[1].on_accept = fn::OnAccept::kClose;
  fn::Script resetting_at_startup = NodeWithRows({});
  resetting_at_startup.startup = {fn::ResetConnection()};
  fn::Script closing_at_startup = NodeWithRows({});
  closing_at_startup.startup = {fn::CloseConnection()};
  fn::Script other_answer = NodeWithRows({});
  other_answer.startup = {fn::Supported()};
  fn::Script reserved_port;
  reserved_port.accept_limit = 0;  // the port is taken, nothing accepts on it
  RunCases({
      {"nothing listens", std::nullopt, {kEmptyList, {}, 0}},
      {"the port is bound but not listening", reserved_port, {kEmptyList, {}, 0}},
      {"closed at once", closing, {kEmptyList, {}, 0}},
      {"reset in answer to STARTUP", resetting_at_startup, {kEmptyList, {}, 0}},
      {"closed in answer to STARTUP", closing_at_startup, {kEmptyList, {}, 0}},
      {"authentication asked for",
       Scenario("auth"),
       {kEmptyList,
        {kFailedToConnect +
         "authentication required (using \"org.apache.cassandra.auth.PasswordAuthenticator\")"},
        0}},
      {"CQL version 3.0.5 refused by 1.2.5",
       Scenario("keyspaces", {.node_version = "1.2.5"}),
       {kEmptyList,
        {kFailedToConnect +
         "Provided version 3.0.5 is not supported by this server (supported: 2.0.0, 3.0.3)"},
        0}},
      {"version 1 refused by 3.0.9, in a version 1 ERROR",
       Scenario("refuse-v1", {.node_version = "3.0.9"}),
       {kEmptyList,
        {kFailedToConnect +
         "Invalid or unsupported protocol version (1); the lowest supported version is 3 and the "
         "greatest is 4"},
        0}},
      {"version 1 refused by 3.11.4, in a version 1 ERROR",
       Scenario("refuse-v1", {.node_version = "3.11.4"}),
       {kEmptyList,
        {kFailedToConnect +
         "Invalid or unsupported protocol version (1); supported versions are (3/v3, 4/v4, "
         "5/v5-beta)"},
        0}},
      {"version 1 refused by 3.0.6, in a version 4 frame",
       Scenario("refuse-v1", {.node_version = "3.0.6"}),
       {kEmptyList,
        {kFailedToConnect + "the node answered with protocol version 4, expected 1"},
        0}},
      {"another message in answer to STARTUP",
       other_answer,
       {kEmptyList, {kFailedToConnect + "unexpected SUPPORTED in answer to STARTUP"}, 0}},
  });
}

// After a failed first connection the client tries nothing else: a listener that closes every
// connection at once sees exactly one.
TEST(SchemaCensus, FailedFirstConnectionIsTheOnlyAttempt) {
  for (fn::OnAccept how : {fn::OnAccept::kClose, fn::OnAccept::kReset}) {
    SCOPED_TRACE(how == fn::OnAccept::kClose ? "closed" : "reset");
    fn::Script s;
    for (int n = 1; n <= 20; ++n) s.connections[n].on_accept = how;
    CensusRun run = RunCensus(std::move(s));
    EXPECT_EQ(run.result.out, kEmptyList);
    EXPECT_EQ(run.result.exit_code, 0u);
    const std::vector<std::string> lines = DiagnosticTexts(run.result.err);
    if (how == fn::OnAccept::kClose) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else if (!lines.empty()) {
      // A reset that comes before the client has written STARTUP fails that write rather than
      // the read of the answer, and a failed write is named.
      EXPECT_EQ(lines, std::vector<std::string>{kFailedToConnect + "write to 127.0.0.1:9042: " +
                                                std::string(kResetText)});
    }
    EXPECT_EQ(run.history.connections.size(), 1u);
    EXPECT_TRUE(run.history.frames.empty());
  }
  // The same for a node that asks for authentication: STARTUP goes out, nothing after it.
  CensusRun run = RunCensus(Scenario("auth"));
  ASSERT_EQ(run.history.connections.size(), 1u);
  ASSERT_EQ(run.history.frames.size(), 1u);
  EXPECT_EQ(run.history.frames[0].opcode, fn::kStartup);
  EXPECT_EQ(run.history.Count(fn::kCredentials), 0u);
  EXPECT_TRUE(run.history.connections[0].ended_by_client);
}

// The one run that waits out the real 10-second time-out: a node that never answers STARTUP.
TEST(SchemaCensus, SilentNodeTimesOutAfterTenSeconds) {
  CensusRun run = RunCensus(Scenario("silent"));
  ExpectOutcome(
      run, {kEmptyList, {kFailedToConnect + "no response received within the time-out period"}, 0});
  EXPECT_GE(run.took, 9500ms);
  EXPECT_LT(run.took, 20s);
  EXPECT_EQ(run.history.connections.size(), 1u);
}

TEST(SchemaCensus, FailuresBesideTheFirstConnectionStillReport) {
  const std::string one_keyspace =
      R"([{"durable_writes":true,"id":"ks","strategy_class":")" + std::string(kSimple) + "\"}]\n";
  const auto node = [] { return NodeWithRows({Row("ks", kSimple, "{}", "\x01")}); };

  fn::Script second_closed = node();
  second_closed.connections[2].on_accept = fn::OnAccept::kClose;
  fn::Script second_refused_startup = node();
  second_refused_startup.connections[2].startup =
      fn::ErrorReply(0x000A, "Provided version 3.0.5 is not supported");
  fn::Script no_control = node();
  // Every connection after the pool's two closes at once.
  no_control.answer = [](const fn::ReceivedFrame& f) -> std::optional<fn::Reply> {
    if (f.opcode == fn::kStartup && f.connection >= 3) return fn::CloseConnection();
    return std::nullopt;
  };
  fn::Script check_fails = node();
  check_fails.statements[std::string(fn::kLocalCheck)].execute = {
      fn::ErrorReply(0x0000, "java.lang.RuntimeException: oops")};
  fn::Script unprepared = node();
  const std::string statement(fn::kKeyspacesStatement);
  unprepared.statements[statement].execute = {
      fn::Unprepared(fn::PreparedId(statement)),
      fn::RowsResult(fn::KeyspaceRowSet({Row("ks", kSimple, "{}", "\x01")}))};

  RunCases({
      {"second connection refused",
       second_refused_startup,
       {one_keyspace, {kFailedToConnect + "Provided version 3.0.5 is not supported"}, 0}},
      {"no control connection",
       no_control,
       {one_keyspace, {kLocalCheckFallback + "no control connection could be opened"}, 0}},
      {"the check fails",
       check_fails,
       {one_keyspace, {kLocalCheckFallback + "java.lang.RuntimeException: oops"}, 0}},
      {"Unprepared, then the rows", unprepared, {one_keyspace, {}, 0}},
  });

  // With the second connection closed, the statement runs on the first, silently.
  CensusRun run = RunCensus(second_closed);
  ExpectOutcome(run, {one_keyspace, {}, 0});
  EXPECT_EQ(ConnectionsThatCarried(run, statement), std::vector<int>{1});
}

// A node in trouble: the pool's second connection breaks while the statement's answer (3 s late)
// is pending on the first, and the node drops every later connection right after READY. The
// client replaces the broken connection at once, then after pauses of 100, 200, 400, 800 ms and
// so on, not as fast as the node answers; the run's outcome is that of a healthy node.
TEST(SchemaCensus, ABrokenConnectionIsReplacedWithGrowingPauses) {
  const std::string statement(fn::kKeyspacesStatement);
  fn::Script node = NodeWithRows({});
  fn::Reply prepared = fn::PreparedResult(fn::PreparedId(statement));
  prepared.close_others = {2};
  node.statements[statement] = {
      .prepare = {prepared},
      .execute = {fn::Delayed(
          fn::RowsResult(fn::KeyspaceRowSet({Row("ks", kSimple, R"({"replication_factor":"1"})",
                                                 "\x01")})),
          3s)}};
  // Connection 3 is the control connection; every one after it is a replacement.
  node.answer = [release = node.answer](const fn::ReceivedFrame& f) -> std::optional<fn::Reply> {
    if (std::optional<fn::Reply> refused = release(f)) return refused;
    if (f.opcode != fn::kStartup || f.connection < 4) return std::nullopt;
    fn::Reply ready = fn::Ready();
    ready.after = fn::Reply::After::kClose;
    return ready;
  };
  CensusRun run = RunCensus(std::move(node));
  ExpectOutcome(run, {R"([{"durable_writes":true,"id":"ks","replication_factor":"1","strategy_class":")" +
                          std::string(kSimple) + "\"}]\n",
                      {},
                      0});

  const std::vector<fn::ConnectionInfo>& conns = run.history.connections;
  // In the statement's 3 s: the replacements at 0, 0.1, 0.3, 0.7 and 1.5 s, the next at 3.1 s.
  EXPECT_GE(conns.size(), 3u + 4) << "the broken connection was not replaced";
  EXPECT_LE(conns.size(), 20u);
  // Each replacement waits at least twice as long as the one before it, from 100 ms.
  auto pause = 100ms;
  for (size_t i = 3; i + 1 < conns.size() && i < 7; ++i) {
    EXPECT_GE(conns[i + 1].accepted - conns[i].accepted, pause) << "before connection " << i + 2;
    pause *= 2;
  }
  EXPECT_EQ(ConnectionsThatCarried(run, statement), std::vector<int>{1});
}

// Every failure after the opening ends the run with status 1, nothing on standard output and no
// line of the plugin's own on standard error; no Record gathered before it is printed.
TEST(SchemaCensus, FailuresAfterTheOpeningEndTheRun) {
  const Outcome fatal{"", {}, 1};
  const std::string statement(fn::kKeyspacesStatement);
  const auto rows = [](std::vector<fn::Column> columns,
                       std::vector<std::vector<fn::Value>> values) {
    fn::RowSet set = fn::KeyspaceRowSet({});
    set.columns = std::move(columns);
    set.rows = std::move(values);
    return fn::RowsResult(set);
  };
  const fn::Column name{"keyspace_name", fn::Type(fn::kVarchar)};
  const fn::Column cls{"strategy_class", fn::Type(fn::kVarchar)};
  const fn::Column options{"strategy_options", fn::Type(fn::kVarchar)};
  const fn::Column durable{"durable_writes", fn::Type(fn::kBoolean)};

  fn::Script prepare_breaks = NodeWithRows({});
  prepare_breaks.statements[statement].prepare = {fn::CloseConnection()};
  fn::Script execute_resets = NodeWithRows({});
  execute_resets.statements[statement].execute = {fn::ResetConnection()};

  RunCases({
      {"no table system.schema_keyspaces (2.1)", Scenario("no-table"), fatal},
      {"no table system.schema_keyspaces (2.2)", Scenario("no-table", {.node_version = "2.2.5"}),
       fatal},
      {"EXECUTE answered with ERROR",
       NodeAnsweringExecute(fn::ErrorReply(0x0000, "java.lang.RuntimeException")), fatal},
      {"the connection closes at PREPARE", prepare_breaks, fatal},
      {"the connection resets at EXECUTE", execute_resets, fatal},
      // Rows that can't be scanned into the four targets.
      {"durable_writes as text",
       NodeAnsweringExecute(rows({name, cls, options, {"durable_writes", fn::Type(fn::kVarchar)}},
                                 {{"ks", kSimple, "{}", "true"}})),
       fatal},
      {"strategy_class as int",
       NodeAnsweringExecute(rows({name, {"strategy_class", fn::Type(fn::kInt)}, options, durable},
                                 {{"ks", "\0\0\0\1"s, "{}", "\x01"}})),
       fatal},
      {"keyspace_name as boolean",
       NodeAnsweringExecute(rows({{"keyspace_name", fn::Type(fn::kBoolean)}, cls, options, durable},
                                 {{"\x01", kSimple, "{}", "\x01"}})),
       fatal},
      {"three columns", NodeAnsweringExecute(rows({name, cls, options}, {{"ks", kSimple, "{}"}})),
       fatal},
      {"five columns",
       NodeAnsweringExecute(rows({name, cls, options, durable, {"extra", fn::Type(fn::kVarchar)}},
                                 {{"ks", kSimple, "{}", "\x01", "x"}})),
       fatal},
      // Options that do not decode, also after a keyspace that did.
      {"a number as an option's value", NodeWithRows({Row("ks", kSimple, R"({"dc1":3})", "\x01")}),
       fatal},
      {"a bad keyspace after a good one",
       NodeWithRows({Row("ks", kSimple, R"({"dc1":"3"})", "\x01"),
                     Row("ks2", kSimple, R"({"dc1":true})", "\x01")}),
       fatal},
      {"null options", NodeWithRows({Row("ks", kSimple, std::nullopt, "\x01")}), fatal},
      {"empty options", NodeWithRows({Row("ks", kSimple, "", "\x01")}), fatal},
      {"an array", NodeWithRows({Row("ks", kSimple, "[]", "\x01")}), fatal},
      {"an object then garbage", NodeWithRows({Row("ks", kSimple, "{} x", "\x01")}), fatal},
  });
}

}  // namespace
}  // namespace census::testing
