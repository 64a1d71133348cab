// The CQL client against the fake node: the session's opening connection by connection, the
// system.local check, the heartbeat, statements and their rows, time limits and a node's bad frames,
// with the exact bytes the client sent and the diagnostic lines it wrote.
#include "platform/cql/cql.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "tests/doubles/fake_node/fake_node.h"
#include "tests/doubles/fake_node/scenarios.h"

namespace census::fake_node {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string kPasswordAuth = "org.apache.cassandra.auth.PasswordAuthenticator";
const std::string kNoConnections = "no connections were made when creating the session";

// A request frame must be version 1, carry no flags, use a stream id of 0 to 127, and hold
// exactly this opcode and body.
void ExpectRequest(const ReceivedFrame& f, uint8_t opcode, const std::string& body) {
  EXPECT_GE(f.stream, 0) << OpcodeName(f.opcode);
  EXPECT_EQ(f.raw, BuildFrame(0x01, 0x00, f.stream, opcode, body)) << OpcodeName(f.opcode);
}

std::string StartupBody() { return StringMap({{"CQL_VERSION", "3.0.5"}}); }
std::string PrepareBody(std::string_view text) { return LongString(text); }
std::string ExecuteBody(std::string_view text, uint16_t consistency) {
  return ShortBytes(PreparedId(text)) + Short(0) + Short(consistency);
}

// The four scan targets of a keyspace row, reused for every row as the keyspace plugin does.
struct KeyspaceScan {
  std::string name, strategy_class, strategy_options;
  bool durable_writes = false;
  bool operator==(const KeyspaceScan&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyspaceScan& k) {
  return os << "{" << ::testing::PrintToString(k.name) << ", "
            << ::testing::PrintToString(k.strategy_class) << ", "
            << ::testing::PrintToString(k.strategy_options) << ", " << k.durable_writes << "}";
}

std::vector<KeyspaceScan> ScanAll(cql::Iter& iter) {
  std::vector<KeyspaceScan> rows;
  KeyspaceScan t;
  while (iter.Scan({&t.name, &t.strategy_class, &t.strategy_options, &t.durable_writes})) {
    rows.push_back(t);
  }
  return rows;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cql::SetDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { cql::SetDiagnosticSink(nullptr); }

  // A healthy node answering the keyspace statement with `rows`, unless the test changes it.
  static Script NodeWith(std::vector<KeyspaceRow> rows) {
    Script s;
    s.statements[std::string(kKeyspacesStatement)] = {
        .execute = {RowsResult(KeyspaceRowSet(std::move(rows)))}};
    return s;
  }

  void Serve(Script script) {
    node_ = std::make_unique<FakeNode>(std::move(script));
    ASSERT_FALSE(node_->Start());
  }

  cql::ClusterConfig Config(milliseconds timeout = 300ms) {
    cql::ClusterConfig c = cql::NewCluster({"127.0.0.1"});
    c.cql_version = "3.0.5";
    c.proto_version = 1;
    c.timeout = timeout;
    c.port = node_->port();
    return c;
  }

  // The text of each diagnostic line so far, after its date and time; each line's shape is checked.
  std::vector<std::string> Texts() {
    static const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const std::string& line : lines_) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, shape)) << ::testing::PrintToString(line);
      texts.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return texts;
  }

  std::string ConnectFailure(std::string_view cause) const {
    return "error: failed to connect to 127.0.0.1:" + std::to_string(node_->port()) +
           " due to error: " + std::string(cause);
  }

  History WaitFor(const std::function<bool(const History&)>& done, milliseconds timeout = 3000ms) {
    EXPECT_TRUE(node_->WaitUntil(done, timeout)) << "the node did not see what was waited for";
    return node_->history();
  }

  // Frames of `opcode` holding `text` (a PREPARE of a statement, say).
  static std::vector<ReceivedFrame> Requests(const History& h, uint8_t opcode,
                                             const std::string& body) {
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& f : h.With(opcode)) {
      if (f.body() == body) out.push_back(f);
    }
    return out;
  }

  // Between the cases of a table: a new node and no lines. The case's session must be gone.
  void Restart() {
    node_.reset();
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::unique_ptr<FakeNode> node_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::vector<KeyspaceRow> kTwoKeyspaces = {
    {"system", "org.apache.cassandra.locator.LocalStrategy", "{}", "\x01"},
    {"shop", "org.apache.cassandra.locator.SimpleStrategy", R"({"replication_factor":"3"})",
     std::string(1, '\0')},
};

// The whole conversation of a session on a healthy node, byte for byte.
TEST_F(ClientTest, OpensASessionAndRunsAStatementWithTheExactBytes) {
  Serve(NodeWith(kTwoKeyspaces));
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_FALSE(opened.err) << opened.err->message;
  ASSERT_TRUE(opened.session);
  // The system.local check runs on the control connection, the third.
  WaitFor([](const History& h) { return h.Count(kExecute) >= 1; });

  cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
  std::vector<KeyspaceScan> rows = ScanAll(iter);
  EXPECT_FALSE(iter.Close());
  EXPECT_EQ(rows, (std::vector<KeyspaceScan>{
                      {"system", "org.apache.cassandra.locator.LocalStrategy", "{}", true},
                      {"shop", "org.apache.cassandra.locator.SimpleStrategy",
                       R"({"replication_factor":"3"})", false}}));

  History h = node_->history();
  ASSERT_EQ(h.connections.size(), 3u);
  std::map<int, std::vector<ReceivedFrame>> by_connection;
  for (const ReceivedFrame& f : h.frames) by_connection[f.connection].push_back(f);

  // Pool connection 1: STARTUP, then the statement; pool connection 2: STARTUP alone, unless the
  // statement went there.
  int statement_on = Requests(h, kPrepare, PrepareBody(kKeyspacesStatement)).at(0).connection;
  EXPECT_TRUE(statement_on == 1 || statement_on == 2) << statement_on;
  for (int n : {1, 2}) {
    const std::vector<ReceivedFrame>& frames = by_connection[n];
    ASSERT_EQ(frames.size(), n == statement_on ? 3u : 1u) << "connection " << n;
    ExpectRequest(frames[0], kStartup, StartupBody());
    if (n != statement_on) continue;
    ExpectRequest(frames[1], kPrepare, PrepareBody(kKeyspacesStatement));
    ExpectRequest(frames[2], kExecute, ExecuteBody(kKeyspacesStatement, 0x0004));  // QUORUM
  }
  const std::vector<ReceivedFrame>& control = by_connection[3];
  ASSERT_EQ(control.size(), 3u);
  ExpectRequest(control[0], kStartup, StartupBody());
  ExpectRequest(control[1], kPrepare, PrepareBody(kLocalCheck));
  ExpectRequest(control[2], kExecute, ExecuteBody(kLocalCheck, 0x0001));  // ONE

  // One after the other: the second connection begins once the first is ready, the control
  // connection after the pool.
  EXPECT_GE(h.connections[1].accepted, by_connection[1][0].at);
  EXPECT_GE(h.connections[2].accepted, by_connection[2][0].at);
  EXPECT_EQ(Texts(), std::vector<std::string>{});
  EXPECT_EQ(h.Count(kOptions), 0u);  // the heartbeat's first beat is seconds away
}

// Each way the first connection can end before READY, with the opening's error and the line.
TEST_F(ClientTest, FirstConnectionOutcomes) {
  Reply v4_error = Raw(std::string("\x84\x00\x00\x00\x00", 5) + Int(6) + Int(0x0A) + String(""),
                       Reply::After::kClose);
  Reply v2_ready = Ready();
  v2_ready.version = 0x82;
  struct Case {
    const char* what;
    Reply startup;
    std::optional<std::string> cause;  // the line's cause; "*" for any, nullopt for no line
  };
  const Case cases[] = {
      {"AUTHENTICATE", Authenticate(kPasswordAuth),
       "authentication required (using \"" + kPasswordAuth + "\")"},
      {"AUTHENTICATE quoted", Authenticate("my.Auth\"er\\"),
       R"(authentication required (using "my.Auth\"er\\"))"},
      {"AUTHENTICATE with a tab, a bad byte and a printable letter",
       Authenticate("Auth\t\xff\xc3\xa9"), "authentication required (using \"Auth\\t\\xff\xc3\xa9\")"},
      {"ERROR", ErrorReply(0x000A, "Provided version 3.0.5 is not supported by this server "
                                   "(supported: 2.0.0, 3.0.4)"),
       "Provided version 3.0.5 is not supported by this server (supported: 2.0.0, 3.0.4)"},
      // The node hanging up, in either way, shows only as a failed read on the socket.
      {"closed", CloseConnection(), std::nullopt},
      {"reset", ResetConnection(), std::nullopt},
      {"a version 4 ERROR", v4_error, "*"},
      {"a version 2 READY", v2_ready, "*"},
      {"SUPPORTED", Supported(), "*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    s.startup = {k.startup};
    Serve(s);
    cql::SessionResult opened = cql::CreateSession(Config());
    ASSERT_TRUE(opened.err);
    EXPECT_EQ(opened.err->message, kNoConnections);
    EXPECT_FALSE(opened.session);

    // The failed connection is closed by the client, with nothing after STARTUP.
    History h = WaitFor([](const History& h) { return h.connections.at(0).ended.has_value(); });
    std::this_thread::sleep_for(100ms);  // no second connection follows
    h = node_->history();
    ASSERT_EQ(h.connections.size(), 1u);
    ASSERT_EQ(h.frames.size(), 1u);
    ExpectRequest(h.frames[0], kStartup, StartupBody());
    std::vector<std::string> texts = Texts();
    if (!k.cause) {
      EXPECT_EQ(texts, std::vector<std::string>{});
    } else if (*k.cause == "*") {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_TRUE(texts[0].starts_with(ConnectFailure("")) && texts[0] != ConnectFailure(""))
          << texts[0];
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{ConnectFailure(*k.cause)});
    }
    if (h.connections[0].ended && k.startup.after == Reply::After::kStayOpen) {
      EXPECT_TRUE(h.connections[0].ended_by_client);
    }
    Restart();
  }
}

TEST_F(ClientTest, FirstConnectionRefusedWritesNothing) {
  Script s;
  s.accept_limit = 0;
  Serve(s);
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err->message, kNoConnections);
  EXPECT_EQ(Texts(), std::vector<std::string>{});
}

TEST_F(ClientTest, FirstConnectionSilentTimesOutAfterTheTimeOut) {
  Script s;
  s.startup = {Silence()};
  Serve(s);
  auto start = Clock::now();
  cql::SessionResult opened = cql::CreateSession(Config(300ms));
  auto took = Clock::now() - start;
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err->message, kNoConnections);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2300ms);
  std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with(ConnectFailure("")) && texts[0] != ConnectFailure(""))
      << texts[0];
  History h = WaitFor([](const History& h) { return h.connections.at(0).ended.has_value(); });
  EXPECT_TRUE(h.connections[0].ended_by_client);
  EXPECT_EQ(h.connections.size(), 1u);
}

// The one test with the time-out the keyspace plugin uses.
TEST_F(ClientTest, FirstConnectionSilentWithTheRealTimeOut) {
  Script s;
  s.startup = {Silence()};
  Serve(s);
  auto start = Clock::now();
  cql::SessionResult opened = cql::CreateSession(Config(10000ms));
  auto took = Clock::now() - start;
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err->message, kNoConnections);
  EXPECT_GE(took, 10000ms);
  EXPECT_LT(took, 12000ms);
  EXPECT_EQ(Texts().size(), 1u);
}

// The second pool connection's failure is dropped; the statement runs on the first.
TEST_F(ClientTest, SecondConnectionFailureIsDropped) {
  struct Case {
    const char* what;
    ConnectionScript second;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {"reset at once", ConnectionScript{OnAccept::kReset, std::nullopt}, std::nullopt},
      {"reset after STARTUP", ConnectionScript{OnAccept::kServe, ResetConnection()}, std::nullopt},
      {"ERROR", ConnectionScript{OnAccept::kServe, ErrorReply(0x0000, "node is starting")},
       "node is starting"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s = NodeWith(kTwoKeyspaces);
    s.connections[2] = k.second;
    Serve(s);
    cql::SessionResult opened = cql::CreateSession(Config());
    ASSERT_FALSE(opened.err);
    cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
    EXPECT_EQ(ScanAll(iter).size(), 2u);
    EXPECT_FALSE(iter.Close());
    History h = WaitFor([](const History& h) { return h.Count(kExecute) >= 2; });
    EXPECT_EQ(Requests(h, kPrepare, PrepareBody(kKeyspacesStatement)).at(0).connection, 1);
    std::this_thread::sleep_for(300ms);  // the missing connection is not tried again
    EXPECT_EQ(node_->history().connections.size(), 3u);
    if (k.cause) {
      EXPECT_EQ(Texts(), std::vector<std::string>{ConnectFailure(*k.cause)});
    } else {
      EXPECT_EQ(Texts(), std::vector<std::string>{});
    }
    opened.session.reset();
    Restart();
  }
}

// Without a control connection the statement still runs; the check writes its one line.
TEST_F(ClientTest, ControlConnectionRefused) {
  Script s = NodeWith(kTwoKeyspaces);
  s.accept_limit = 2;
  Serve(s);
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_FALSE(opened.err);
  cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
  EXPECT_EQ(ScanAll(iter).size(), 2u);
  EXPECT_FALSE(iter.Close());
  // The check gives up after its attempts, each of which found no control connection.
  for (auto deadline = Clock::now() + 3s; Texts().empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_FALSE(texts[0].starts_with("error: failed to connect")) << texts[0];
  EXPECT_EQ(Requests(node_->history(), kPrepare, PrepareBody(kLocalCheck)).size(), 0u);
}

// Each of the check's four attempts first tries five times to open the missing control
// connection: with the first control connection, 21 attempts the node sees and resets.
TEST_F(ClientTest, SystemLocalCheckTriesToOpenTheControlConnection) {
  Script s = NodeWith(kTwoKeyspaces);
  for (int n = 3; n <= 40; ++n) s.connections[n] = {.on_accept = OnAccept::kReset};
  Serve(s);
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_FALSE(opened.err);
  for (auto deadline = Clock::now() + 5s; Texts().empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);  // no attempt after the check has given up
  EXPECT_EQ(node_->history().connections.size(), 2u + 1 + 4 * 5);
  EXPECT_EQ(Texts().size(), 1u);
  cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
  EXPECT_EQ(ScanAll(iter).size(), 2u);
  EXPECT_FALSE(iter.Close());
}

// The system.local check: up to four attempts; a last syntax error is silent, anything else
// writes one line ending in the failure's text.
TEST_F(ClientTest, SystemLocalCheckOutcomes) {
  struct Case {
    const char* what;
    std::vector<Reply> prepare;
    size_t prepares;
    std::optional<std::string> line_ending;
  };
  const Case cases[] = {
      {"syntax error",
       {ErrorReply(0x2000, "line 1:7 no viable alternative at input 'broadcast_address'")},
       4,
       std::nullopt},
      {"unknown column",
       {ErrorReply(0x2200, "Undefined name broadcast_address in selection clause")},
       4,
       ": Undefined name broadcast_address in selection clause"},
      {"syntax error, then the last attempt fails otherwise",
       {ErrorReply(0x2000, "x"), ErrorReply(0x2000, "x"), ErrorReply(0x2000, "x"),
        ErrorReply(0x1001, "Overloaded")},
       4,
       ": Overloaded"},
      {"success at the fourth attempt",
       {ErrorReply(0x1001, "busy"), ErrorReply(0x1001, "busy"), ErrorReply(0x1001, "busy"),
        PreparedResult(PreparedId(kLocalCheck))},
       4,
       std::nullopt},
      {"success at once", {PreparedResult(PreparedId(kLocalCheck))}, 1, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    s.statements[std::string(kLocalCheck)].prepare = k.prepare;
    Serve(s);
    cql::SessionResult opened = cql::CreateSession(Config());
    ASSERT_FALSE(opened.err);
    size_t executes = k.prepare.back().opcode == kResult ? 1 : 0;
    History h = WaitFor([&](const History& h) {
      return Requests(h, kPrepare, PrepareBody(kLocalCheck)).size() == k.prepares &&
             Requests(h, kExecute, ExecuteBody(kLocalCheck, 1)).size() == executes;
    });
    if (k.line_ending) {
      for (auto deadline = Clock::now() + 2s; Texts().empty() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
      }
    } else {
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(100ms);  // no further attempt
    h = node_->history();
    EXPECT_EQ(Requests(h, kPrepare, PrepareBody(kLocalCheck)).size(), k.prepares);
    for (const ReceivedFrame& f : Requests(h, kPrepare, PrepareBody(kLocalCheck))) {
      EXPECT_EQ(f.connection, 3);
    }
    std::vector<std::string> texts = Texts();
    if (k.line_ending) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_TRUE(texts[0].ends_with(*k.line_ending)) << texts[0];
      EXPECT_FALSE(texts[0].starts_with("error: failed to connect")) << texts[0];
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{});
    }
    opened.session.reset();
    Restart();
  }
}

// OPTIONS on the control connection at each interval, SUPPORTED expected.
TEST_F(ClientTest, HeartbeatSendsOptionsAtItsInterval) {
  Serve(Script{});
  cql::ClusterConfig config = Config();
  config.heartbeat_interval = 200ms;
  cql::SessionResult opened = cql::CreateSession(config);
  ASSERT_FALSE(opened.err);
  History h = WaitFor([](const History& h) { return h.Count(kOptions) >= 4; });
  std::vector<ReceivedFrame> options = h.With(kOptions);
  Clock::time_point previous = h.connections.at(2).accepted;
  for (const ReceivedFrame& f : options) {
    EXPECT_EQ(f.connection, 3);
    ExpectRequest(f, kOptions, "");
    EXPECT_GE(f.at - previous, 180ms);
    EXPECT_LT(f.at - previous, 1000ms);
    previous = f.at;
  }
  EXPECT_EQ(h.connections.size(), 3u);
  EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// A failed beat opens a new control connection and closes the old one once the new one is ready.
TEST_F(ClientTest, HeartbeatReplacesAFailedControlConnection) {
  struct Case {
    const char* what;
    Reply second_beat;  // "drop": the node closes the control connection after the first beat
    bool drop;
  };
  const Case cases[] = {
      {"ERROR", ErrorReply(0x0000, "overloaded"), false},
      {"no answer", Silence(), false},
      {"the node closing the connection", Supported(), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    s.options = {Supported(), k.second_beat, Supported()};
    Serve(s);
    cql::ClusterConfig config = Config();
    config.heartbeat_interval = 200ms;
    cql::SessionResult opened = cql::CreateSession(config);
    ASSERT_FALSE(opened.err);
    WaitFor([](const History& h) { return h.Count(kOptions) >= 1; });
    if (k.drop) node_->DropConnection(3);

    History h = WaitFor([](const History& h) {
      for (const ReceivedFrame& f : h.With(kOptions)) {
        if (f.connection == 4) return true;
      }
      return false;
    });
    ASSERT_GE(h.connections.size(), 4u);
    std::vector<ReceivedFrame> on_new;
    for (const ReceivedFrame& f : h.frames) {
      if (f.connection == 4) on_new.push_back(f);
    }
    ASSERT_GE(on_new.size(), 1u);
    ExpectRequest(on_new[0], kStartup, StartupBody());
    // The old control connection: closed, by the client unless the node dropped it, and not
    // before the new one had its STARTUP answered.
    ASSERT_TRUE(h.connections[2].ended);
    EXPECT_EQ(h.connections[2].ended_by_client, !k.drop);
    if (!k.drop) {
      EXPECT_GE(*h.connections[2].ended, on_new[0].at);
    }
    for (const ReceivedFrame& f : h.With(kOptions)) {
      EXPECT_TRUE(f.connection == 3 || f.connection == 4) << f.connection;
    }
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    opened.session.reset();
    Restart();
  }
}

// Null, empty and odd values, every text type, and the boolean's first byte.
TEST_F(ClientTest, ScansNullsEmptyValuesAndOddBytes) {
  RowSet rows = KeyspaceRowSet({
      {"ks1", std::nullopt, "", "\x02"},
      {std::nullopt, "c", "{}", std::nullopt},
      {"", std::string("\xff\x00 \r\n", 5), "\t", ""},
      {"ks4", "x", "y", std::string("\x00\x01", 2)},
      {"ks5", "x", "y", std::string("\x01\x00", 2)},
  });
  rows.columns[1].type = Type(kText);
  rows.columns[2].type = Type(kAscii);
  Script s;
  s.statements[std::string(kKeyspacesStatement)] = {.execute = {RowsResult(rows)}};
  Serve(s);
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_FALSE(opened.err);
  cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
  EXPECT_EQ(ScanAll(iter), (std::vector<KeyspaceScan>{
                               {"ks1", "", "", true},
                               {"", "c", "{}", false},
                               {"", std::string("\xff\x00 \r\n", 5), "\t", false},
                               {"ks4", "x", "y", false},
                               {"ks5", "x", "y", true},
                           }));
  EXPECT_FALSE(iter.Close());
}

TEST_F(ClientTest, ScanFailuresAreKeptForClose) {
  const std::string text = "SELECT a, b FROM t";
  Script s;
  s.statements[text] = {.execute = {RowsResult(
                            {.table = "t",
                             .columns = {{"a", Type(kVarchar)}, {"b", Type(kBoolean)}},
                             .rows = {{std::string("x"), std::string("\x01")},
                                      {std::string("y"), std::string("\x00", 1)}}})}};
  Serve(s);
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_FALSE(opened.err);

  std::string a, b;
  bool c = false, d = false;
  struct Case {
    const char* what;
    std::function<bool(cql::Iter&)> scan;
  };
  const Case cases[] = {
      {"too few targets", [&](cql::Iter& it) { return it.Scan({&a}); }},
      {"too many targets", [&](cql::Iter& it) { return it.Scan({&a, &c, &d}); }},
      {"a boolean into text", [&](cql::Iter& it) { return it.Scan({&a, &b}); }},
      {"text into a boolean", [&](cql::Iter& it) { return it.Scan({&c, &d}); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cql::Iter iter = cql::Query(*opened.session, text);
    EXPECT_FALSE(k.scan(iter));
    // The failure stays: a good scan afterwards yields nothing.
    EXPECT_FALSE(iter.Scan({&a, &c}));
    EXPECT_TRUE(iter.Close());
  }
  cql::Iter good = cql::Query(*opened.session, text);
  EXPECT_TRUE(good.Scan({&a, &c}));
  EXPECT_EQ(a, "x");
  EXPECT_TRUE(c);
  EXPECT_TRUE(good.Scan({&a, &c}));
  EXPECT_EQ(a, "y");
  EXPECT_FALSE(c);
  EXPECT_FALSE(good.Scan({&a, &c}));
  EXPECT_FALSE(good.Close());
}

// A statement's ERROR fails the iterator with the node's message and is not retried.
TEST_F(ClientTest, StatementErrorsAreNotRetried) {
  struct Case {
    const char* what;
    StatementScript script;
    size_t prepares, executes;
    std::string message;
  };
  const Case cases[] = {
      {"PREPARE",
       {.prepare = {ErrorReply(0x2200, "unconfigured columnfamily schema_keyspaces")}},
       1, 0, "unconfigured columnfamily schema_keyspaces"},
      {"EXECUTE",
       {.execute = {ErrorReply(0x1200, "Operation timed out - received only 0 responses.",
                               Short(4) + Int(0) + Int(1) + std::string(1, '\0'))}},
       1, 1, "Operation timed out - received only 0 responses."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    s.statements[std::string(kKeyspacesStatement)] = k.script;
    Serve(s);
    cql::SessionResult opened = cql::CreateSession(Config());
    ASSERT_FALSE(opened.err);
    cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
    EXPECT_EQ(ScanAll(iter).size(), 0u);
    MaybeError err = iter.Close();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find(k.message), std::string::npos) << err->message;
    std::this_thread::sleep_for(100ms);
    History h = node_->history();
    EXPECT_EQ(Requests(h, kPrepare, PrepareBody(kKeyspacesStatement)).size(), k.prepares);
    EXPECT_EQ(Requests(h, kExecute, ExecuteBody(kKeyspacesStatement, 4)).size(), k.executes);
    opened.session.reset();
    Restart();
  }
}

// Unprepared on EXECUTE: prepared and executed once more, and only once.
TEST_F(ClientTest, UnpreparedIsPreparedAgainOnce) {
  const std::string id = PreparedId(kKeyspacesStatement);
  const Reply rows = RowsResult(KeyspaceRowSet(kTwoKeyspaces));
  struct Case {
    const char* what;
    std::vector<Reply> execute;
    bool succeeds;
  };
  const Case cases[] = {
      {"then success", {Unprepared(id), rows}, true},
      {"twice", {Unprepared(id), Unprepared(id), rows}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    s.statements[std::string(kKeyspacesStatement)] = {.execute = k.execute};
    Serve(s);
    cql::SessionResult opened = cql::CreateSession(Config());
    ASSERT_FALSE(opened.err);
    cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
    EXPECT_EQ(ScanAll(iter).size(), k.succeeds ? 2u : 0u);
    EXPECT_EQ(iter.Close().has_value(), !k.succeeds);
    std::this_thread::sleep_for(100ms);
    // PREPARE, EXECUTE, PREPARE, EXECUTE on one connection, and nothing more.
    History h = node_->history();
    std::vector<ReceivedFrame> statement;
    for (const ReceivedFrame& f : h.frames) {
      if (f.body() == PrepareBody(kKeyspacesStatement) ||
          f.body() == ExecuteBody(kKeyspacesStatement, 4)) {
        statement.push_back(f);
      }
    }
    ASSERT_EQ(statement.size(), 4u);
    for (size_t i = 0; i < statement.size(); ++i) {
      ExpectRequest(statement[i], i % 2 == 0 ? kPrepare : kExecute,
                    i % 2 == 0 ? PrepareBody(kKeyspacesStatement)
                               : ExecuteBody(kKeyspacesStatement, 4));
      EXPECT_EQ(statement[i].connection, statement[0].connection);
    }
    opened.session.reset();
    Restart();
  }
}

// A request whose answer does not come fails after the time-out; more than ten such requests
// close the connection.
TEST_F(ClientTest, RequestTimeOuts) {
  Script s;
  s.statements[std::string(kKeyspacesStatement)] = {.prepare = {Silence()}};
  s.statements["SELECT late FROM t"] = {.prepare = {Delayed(PreparedResult("late"), 600ms)}};
  Serve(s);
  cql::ClusterConfig config = Config(150ms);
  config.num_conns = 1;
  cql::SessionResult opened = cql::CreateSession(config);
  ASSERT_FALSE(opened.err);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    auto start = Clock::now();
    // The first answer comes late, in the middle of a later request's wait, and must not be
    // taken for that request's answer.
    cql::Iter iter =
        cql::Query(*opened.session, i == 1 ? "SELECT late FROM t" : kKeyspacesStatement);
    EXPECT_TRUE(iter.Close());
    auto took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(node_->history().connections.at(0).ended) << "closed after " << i;
  }
  // The eleventh timed-out request on the connection closes it.
  {
    cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
    EXPECT_TRUE(iter.Close());
  }
  History h = WaitFor([](const History& h) { return h.connections.at(0).ended.has_value(); });
  EXPECT_TRUE(h.connections[0].ended_by_client);
  EXPECT_EQ(Requests(h, kPrepare, PrepareBody(kKeyspacesStatement)).size(), 10u);
  for (const ReceivedFrame& f : h.With(kExecute)) EXPECT_NE(f.connection, 1) << f.body();
}

// An answer whose body is over 256 MiB is read, discarded and fails its request alone.
TEST_F(ClientTest, OversizedAnswerFailsItsRequestOnly) {
  const std::string big = "SELECT big FROM t";
  Reply oversized = PreparedResult(PreparedId(big));
  oversized.filler = 268435457 - oversized.body.size();
  Script s = NodeWith(kTwoKeyspaces);
  s.statements[big] = {.prepare = {oversized}};
  Serve(s);
  cql::ClusterConfig config = Config(20000ms);
  config.num_conns = 1;
  cql::SessionResult opened = cql::CreateSession(config);
  ASSERT_FALSE(opened.err);
  {
    cql::Iter iter = cql::Query(*opened.session, big);
    EXPECT_TRUE(iter.Close());
  }
  // The same connection goes on with the next statement.
  cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
  EXPECT_EQ(ScanAll(iter).size(), 2u);
  EXPECT_FALSE(iter.Close());
  History h = node_->history();
  EXPECT_EQ(Requests(h, kPrepare, PrepareBody(kKeyspacesStatement)).at(0).connection, 1);
  EXPECT_FALSE(h.connections[0].ended);
  EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// Bad frames from the node fail the request they touch, promptly or at the time-out, and never
// crash or hang the client.
TEST_F(ClientTest, MalformedAnswersFailTheirRequest) {
  const std::string id = PreparedId(kKeyspacesStatement);
  auto with = [](Reply r, auto change) {
    change(r);
    return r;
  };
  const Reply prepared = PreparedResult(id);
  const std::string rows_head = Int(2) + Int(1) + Int(1) + String("k") + String("t");
  struct Case {
    const char* what;
    std::optional<Reply> prepare;  // absent: the statement is prepared as usual
    std::optional<Reply> execute;
  };
  const Case cases[] = {
      {"truncated, then silence", Raw(BuildFrame(0x81, 0, 0, kResult, prepared.body).substr(0, 12)),
       std::nullopt},
      {"truncated, then closed", Raw(BuildFrame(0x81, 0, 0, kResult, prepared.body).substr(0, 12),
                                     Reply::After::kClose),
       std::nullopt},
      {"header cut short, then closed", Raw(std::string("\x81\x00", 2), Reply::After::kClose), std::nullopt},
      {"another stream id", with(prepared, [](Reply& r) { r.stream = 99; }), std::nullopt},
      {"a negative stream id", with(prepared, [](Reply& r) { r.stream = -1; }), std::nullopt},
      {"length short of the body", with(prepared, [](Reply& r) { r.length = 6; }), std::nullopt},
      {"length past the body", with(prepared, [](Reply& r) { r.length = 200; }), std::nullopt},
      {"a request frame's version", with(prepared, [](Reply& r) { r.version = 0x01; }),
       std::nullopt},
      {"version 2", with(prepared, [](Reply& r) { r.version = 0x82; }), std::nullopt},
      {"an unknown opcode", with(prepared, [](Reply& r) { r.opcode = 0x42; }), std::nullopt},
      {"READY in place of a RESULT", Ready(), std::nullopt},
      {"an unknown result kind", with(prepared, [](Reply& r) { r.body.replace(0, 4, Int(0x99)); }),
       std::nullopt},
      {"an empty RESULT", with(prepared, [](Reply& r) { r.body.clear(); }), std::nullopt},
      {"a Prepared id cut short", with(prepared, [](Reply& r) { r.body = Int(4) + Short(16) + "ab"; }),
       std::nullopt},
      {"an ERROR without its message", with(prepared, [](Reply& r) {
         r.opcode = kError;
         r.body = Int(0x2200) + Short(40);
       }),
       std::nullopt},
      {"Rows with more columns than specs", std::nullopt,
       with(prepared, [](Reply& r) { r.body = Int(2) + Int(1) + Int(5) + String("k") + String("t") +
                                             String("a") + Type(kVarchar); })},
      {"Rows with a huge column count", std::nullopt,
       with(prepared, [](Reply& r) { r.body = Int(2) + Int(1) + Int(0x7FFFFFFF) + String("k"); })},
      {"Rows with a negative column count", std::nullopt,
       with(prepared, [](Reply& r) { r.body = Int(2) + Int(0) + Int(-3) + Int(0); })},
      {"Rows with more rows than values", std::nullopt,
       with(prepared, [&](Reply& r) {
         r.body = rows_head + String("a") + Type(kVarchar) + Int(3) + Bytes(std::string("x"));
       })},
      {"Rows with a huge row count", std::nullopt,
       with(prepared, [&](Reply& r) {
         r.body = rows_head + String("a") + Type(kVarchar) + Int(0x7FFFFFFF) + Bytes(std::string("x"));
       })},
      {"a value longer than the body", std::nullopt,
       with(prepared, [&](Reply& r) {
         r.body = rows_head + String("a") + Type(kVarchar) + Int(1) + Int(0x7FFFFFF0) + "xy";
       })},
      {"an unknown type id", std::nullopt,
       with(prepared, [&](Reply& r) {
         r.body = rows_head + String("a") + Type(0x0777) + Int(1) + Bytes(std::string("x"));
       })},
      {"a column name cut short", std::nullopt,
       with(prepared, [&](Reply& r) { r.body = rows_head + Short(50) + "ab"; })},
  };
  const milliseconds timeout = 300ms;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s = NodeWith(kTwoKeyspaces);
    if (k.prepare) s.statements[std::string(kKeyspacesStatement)].prepare = {*k.prepare};
    if (k.execute) s.statements[std::string(kKeyspacesStatement)].execute = {*k.execute};
    Serve(s);
    cql::SessionResult opened = cql::CreateSession(Config(timeout));
    ASSERT_FALSE(opened.err);
    auto start = Clock::now();
    cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
    EXPECT_EQ(ScanAll(iter).size(), 0u);
    EXPECT_TRUE(iter.Close());
    EXPECT_LT(Clock::now() - start, timeout + 1500ms);
    opened.session.reset();
    Restart();
  }
}

// A pool connection that breaks is replaced, and statements go on.
TEST_F(ClientTest, BrokenPoolConnectionIsReplaced) {
  Serve(NodeWith(kTwoKeyspaces));
  cql::SessionResult opened = cql::CreateSession(Config());
  ASSERT_FALSE(opened.err);
  WaitFor([](const History& h) { return h.connections.size() == 3; });
  // Each pool connection in turn, so that one is always left; then only replacements are.
  for (int broken : {1, 2}) {
    SCOPED_TRACE(broken);
    node_->DropConnection(broken, broken == 1 ? Reply::After::kReset : Reply::After::kClose);
    size_t replacements = broken;
    WaitFor([&](const History& h) {
      size_t startups = 0;
      for (const ReceivedFrame& f : h.With(kStartup)) startups += f.connection > 3;
      return startups == replacements;
    });
    std::this_thread::sleep_for(200ms);  // for READY to reach the client
  }
  cql::Iter iter = cql::Query(*opened.session, kKeyspacesStatement);
  EXPECT_EQ(ScanAll(iter).size(), 2u);
  EXPECT_FALSE(iter.Close());
  History h = node_->history();
  EXPECT_EQ(h.connections.size(), 5u);
  EXPECT_GT(Requests(h, kPrepare, PrepareBody(kKeyspacesStatement)).at(0).connection, 3);
  for (const ReceivedFrame& f : h.With(kStartup)) ExpectRequest(f, kStartup, StartupBody());
  EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// With no control connection at a beat, the heartbeat opens one.
TEST_F(ClientTest, HeartbeatOpensAMissingControlConnection) {
  Script s;
  s.accept_limit = 2;
  Serve(s);
  cql::ClusterConfig config = Config();
  config.heartbeat_interval = 200ms;
  cql::SessionResult opened = cql::CreateSession(config);
  ASSERT_FALSE(opened.err);
  for (auto deadline = Clock::now() + 3s; Texts().empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Texts().size(), 1u);  // the check, which found no control connection
  s.accept_limit.reset();
  node_->SetScript(s);
  History h = WaitFor([](const History& h) {
    for (const ReceivedFrame& f : h.With(kOptions)) {
      if (f.connection == 3) return true;
    }
    return false;
  });
  ExpectRequest(h.frames.at(0), kStartup, StartupBody());
  for (const ReceivedFrame& f : h.frames) {
    if (f.connection == 3 && f.opcode == kStartup) ExpectRequest(f, kStartup, StartupBody());
  }
  EXPECT_EQ(Texts().size(), 1u);
}

// When the session goes, so does every connection it opened or was opening.
TEST_F(ClientTest, DestroyingTheSessionClosesEveryConnection) {
  struct Case {
    const char* what;
    bool failing_beat;
    int drop;  // the pool connection the node drops, or 0
  };
  const Case cases[] = {
      {"a steady session", false, 0},
      {"while a broken pool connection's replacement opens", false, 1},
      {"while a new control connection opens", true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    // A fourth connection, if any, never has its STARTUP answered.
    s.connections[4] = {.startup = Silence()};
    if (k.failing_beat) s.options = {ErrorReply(0x0000, "overloaded")};
    Serve(s);
    cql::ClusterConfig config = Config(2000ms);
    config.heartbeat_interval = 200ms;
    cql::SessionResult opened = cql::CreateSession(config);
    ASSERT_FALSE(opened.err);
    WaitFor([](const History& h) { return h.Count(kExecute) >= 1; });  // the check is done
    if (k.drop) node_->DropConnection(k.drop);
    if (k.drop || k.failing_beat) {
      WaitFor([](const History& h) { return h.connections.size() == 4 && h.Count(kStartup) == 4; });
    }
    opened.session.reset();
    History h = WaitFor(
        [](const History& h) {
          for (const ConnectionInfo& c : h.connections) {
            if (!c.ended) return false;
          }
          return true;
        },
        1000ms);
    for (const ConnectionInfo& c : h.connections) {
      EXPECT_TRUE(c.ended) << "connection " << c.number << " left open";
    }
    Restart();
  }
}

}  // namespace
}  // namespace census::fake_node
