// Tests of the session against a scripted peer: the opening conversation, the outcomes of the first
// connection, the control connection and its check, the heartbeat, statements and their rows, the
// replacement of a broken connection, and an exit while the client's threads run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "platform/cql/cql.h"
#include "platform/cql/test_peer.h"

namespace census::cql {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::Bytes;
using testing::ErrorFrame;
using testing::Null;
using testing::Response;
using testing::Seen;
using testing::TestPeer;

// Not std::string: the exit test's threads still use them while static objects are destroyed.
constexpr std::string_view kCheck = "SELECT broadcast_address FROM system.local";
// The statement the tests run through Query. Node answers its EXECUTE with KeyspaceRows. Matching
// this text separates the statement's PREPARE from the PREPARE of the system.local check.
constexpr std::string_view kStatement =
    "SELECT keyspace_name, strategy_class, strategy_options, durable_writes FROM system.schema_keyspaces";
// The authenticator name a node's AUTHENTICATE carries. The first-connection test expects it,
// quoted, in the failure text.
constexpr std::string_view kAuthenticator = "org.apache.cassandra.auth.PasswordAuthenticator";

// The prepared id the peer gives a statement.
std::string Id(std::string_view statement) { return "id:" + std::string(statement); }

// The opcode field in the header is one byte, so op is cast to uint8_t before the comparison.
bool Is(const Seen& s, Opcode op) { return s.header.opcode == static_cast<uint8_t>(op); }

// The statement of a PREPARE, or the prepared id of an EXECUTE.
std::string PreparedText(const Seen& s) { return s.body.size() >= 4 ? s.body.substr(4) : ""; }
// An EXECUTE body starts with a two-byte big-endian length followed by that many id bytes. For
// example, bytes 0x00 0x05 give n = 5, and the five bytes after them are returned. A body shorter
// than two bytes gives "".
std::string ExecutedId(const Seen& s) {
  if (s.body.size() < 2) return "";
  size_t n = (static_cast<uint8_t>(s.body[0]) << 8) | static_cast<uint8_t>(s.body[1]);
  return s.body.substr(2, n);
}

// Three rows for kStatement. The first is full. The second has a null class, an empty options
// value and the boolean byte 0x02. The third has nulls in name, options and durable. Scanned,
// these give {"ks1", "", "", true} and {"", "x", "", false}.
std::string KeyspaceRows(int8_t stream) {
  return Response(stream, Opcode::kResult,
                  testing::RowsBody({{"keyspace_name", kTypeVarchar},
                                     {"strategy_class", kTypeVarchar},
                                     {"strategy_options", kTypeVarchar},
                                     {"durable_writes", kTypeBoolean}},
                                    {{Bytes("system"), Bytes("org.apache.cassandra.locator.LocalStrategy"),
                                      Bytes("{}"), Bytes("\x01")},
                                     {Bytes("ks1"), Null(), Bytes(""), Bytes("\x02")},
                                     {Null(), Bytes("x"), Null(), Null()}}));
}

// A healthy node; `script` may take over any answer by returning one.
struct Node {
  // Called with the connection's number and the frame the peer received. Returning nullopt leaves
  // the answer to the healthy defaults below, so a test overrides only the frames it cares about.
  std::function<std::optional<Action>(int conn, const Seen&)> script;

  Action operator()(int conn, const Seen& s) const {
    if (script) {
      if (std::optional<Action> a = script(conn, s)) return *a;
    }
    int8_t stream = s.header.stream;
    switch (static_cast<Opcode>(s.header.opcode)) {
      case Opcode::kStartup:
        return {testing::ReadyFrame(stream)};
      case Opcode::kOptions:
        return {testing::SupportedFrame(stream)};
      case Opcode::kPrepare:
        return {testing::PreparedFrame(stream, Id(PreparedText(s)))};
      case Opcode::kExecute:
        // The check's EXECUTE is recognised by the prepared id Id(kCheck). Every other EXECUTE
        // gets the keyspace rows.
        if (ExecutedId(s) == Id(kCheck)) {
          return {Response(stream, Opcode::kResult,
                           testing::RowsBody({{"broadcast_address", 0x0010}}, {{Bytes("\x7F\x00\x00\x01")}}))};
        }
        return {KeyspaceRows(stream)};
      // Any opcode without a case here gets a protocol ERROR, so an unexpected request shows up as
      // a failure.
      default:
        return {ErrorFrame(stream, kErrorProtocol, "unexpected")};
    }
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Diagnostic lines can come from the session's I/O thread, for example a failed replacement,
    // while the test thread reads them. Both sides therefore take mu_.
    SetDiagnosticSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink keeps lines written after the test from reaching a destroyed fixture.
  void TearDown() override { SetDiagnosticSink(nullptr); }

  // The diagnostic lines so far, each checked for its date and time and given without them.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      // Each line must be a date, a time, a space, the text and exactly one final newline. The
      // date-and-time prefix is 19 characters plus a space, so substr(20, size - 21) keeps only
      // the text.
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)"))) << line;
      out.push_back(line.substr(20, line.size() - 21));
    }
    return out;
  }

  // Every test talks to one local peer. The hour-long heartbeat means no OPTIONS is sent unless a
  // test lowers it. The 500 ms time-out bounds the tests with a silent node. With the other
  // defaults, connections 0 and 1 form the pool and 2 is the control connection, as the opening
  // test's frames show.
  static ClusterConfig Config(uint16_t port) {
    ClusterConfig config = NewCluster({"127.0.0.1"});
    config.cql_version = "3.0.5";
    config.port = port;
    config.timeout = 500ms;
    config.heartbeat_interval = std::chrono::hours(1);
    return config;
  }

  // The line DiagnoseConnectFailure writes for this host and port.
  static std::string ConnectLine(uint16_t port, const std::string& why) {
    return "error: failed to connect to 127.0.0.1:" + std::to_string(port) + " due to error: " + why;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct KeyspaceRow {
  std::string name, cls, options;
  bool durable;
  bool operator==(const KeyspaceRow&) const = default;
};

// The same four targets are reused for every row. Since each Scan overwrites all of them, copying
// after each Scan captures that row. A false Scan means either the end of the rows or a failure;
// only Close tells which.
std::vector<KeyspaceRow> ScanAll(Iter& iter) {
  std::vector<KeyspaceRow> rows;
  std::string name, cls, options;
  bool durable = false;
  while (iter.Scan({&name, &cls, &options, &durable})) rows.push_back({name, cls, options, durable});
  return rows;
}

TEST_F(SessionTest, OpeningAndStatementConversation) {
  TestPeer peer(Node{});
  SessionResult opened = CreateSession(Config(peer.port()));
  ASSERT_FALSE(opened.err) << opened.err->message;
  ASSERT_TRUE(opened.session);

  Iter iter = Query(*opened.session, kStatement);
  std::vector<KeyspaceRow> rows = ScanAll(iter);
  EXPECT_FALSE(iter.Close());
  std::vector<KeyspaceRow> want = {{"system", "org.apache.cassandra.locator.LocalStrategy", "{}", true},
                                   {"ks1", "", "", true},
                                   {"", "x", "", false}};
  EXPECT_EQ(rows, want);

  // Every connection, pool or control, opens with the same STARTUP on stream 0.
  const std::string startup = EncodeFrame(0, Opcode::kStartup, StartupBody("3.0.5"));
  struct Frame {
    int conn;
    std::string bytes;
  };
  // The expected order is three STARTUPs (pool slots 0 and 1, then control), then the system.local
  // check on the control connection at ONE, then the statement on pool connection 0 at QUORUM.
  // Each request uses stream 0.
  std::vector<Frame> expected = {
      {0, startup},
      {1, startup},
      {2, startup},
      {2, EncodeFrame(0, Opcode::kPrepare, PrepareBody(kCheck))},
      {2, EncodeFrame(0, Opcode::kExecute, ExecuteBody(Id(kCheck), Consistency::kOne))},
      {0, EncodeFrame(0, Opcode::kPrepare, PrepareBody(kStatement))},
      {0, EncodeFrame(0, Opcode::kExecute, ExecuteBody(Id(kStatement), Consistency::kQuorum))},
  };
  std::vector<Seen> seen = peer.seen();
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].conn, expected[i].conn) << i;
    EXPECT_EQ(seen[i].bytes, expected[i].bytes) << i;
  }
  // Three connections and no diagnostic: a healthy opening makes no extra connection and writes no
  // line.
  EXPECT_EQ(peer.accepted(), 3);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SessionTest, FirstConnectionFailureEndsTheOpening) {
  // The raw reply for the version case. The client must refuse it and name the version it saw in
  // the failure text.
  const std::string v4_error = std::string("\x84\x00\x00\x00\x00\x00\x00\x00\x0A", 9) + testing::Int(kErrorProtocol) +
                               testing::Str("Invalid or unsupported protocol version (1)");
  struct Case {
    const char* what;
    Action answer;
    std::string why;  // the diagnostic's failure text; empty: no line
  };
  // Five answers to the first STARTUP. Each must end the opening with the same error after one
  // connection and one frame. The closed case expects no line, in line with WorthDiagnosing
  // skipping connect and read failures.
  std::vector<Case> cases = {
      {"AUTHENTICATE", {Response(0, Opcode::kAuthenticate, testing::Str(kAuthenticator))},
       "authentication required (using \"" + std::string(kAuthenticator) + "\")"},
      {"ERROR", {ErrorFrame(0, kErrorProtocol, "Provided version 3.0.5 is not supported by this server")},
       "Provided version 3.0.5 is not supported by this server"},
      {"silence", {}, "no response received within the time-out period"},
      {"closed", {"", true}, ""},
      {"another protocol version", {v4_error}, "the node answered with protocol version 4, expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no lines. No session from an earlier case exists, so nothing else
    // writes into lines_ here.
    lines_.clear();
    TestPeer peer([&](int, const Seen&) { return c.answer; });
    SessionResult opened = CreateSession(Config(peer.port()));
    ASSERT_TRUE(opened.err);
    EXPECT_EQ(opened.err->message, "no connections were made when creating the session");
    EXPECT_FALSE(opened.session);
    // The first failure returns before any other pool slot or the control connection is tried.
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.seen().size(), 1u);
    std::vector<std::string> lines = Lines();
    if (c.why.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{ConnectLine(peer.port(), c.why)});
    }
  }
}

TEST_F(SessionTest, RefusedFirstConnectionIsSilent) {
  uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  SessionResult opened = CreateSession(Config(port));
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err->message, "no connections were made when creating the session");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SessionTest, FailedSecondConnectionIsDropped) {
  // Pool slot 1's STARTUP gets an ERROR. The slot stays empty, one line names the failure, and
  // statements go to connection 0.
  TestPeer peer(Node{[](int conn, const Seen& s) -> std::optional<Action> {
    if (conn == 1) return Action{ErrorFrame(s.header.stream, kErrorServer, "busy")};
    return std::nullopt;
  }});
  SessionResult opened = CreateSession(Config(peer.port()));
  ASSERT_FALSE(opened.err);
  Iter iter = Query(*opened.session, kStatement);
  EXPECT_EQ(ScanAll(iter).size(), 3u);
  EXPECT_FALSE(iter.Close());
  EXPECT_EQ(Lines(), std::vector<std::string>{ConnectLine(peer.port(), "busy")});
  for (const Seen& s : peer.seen()) {
    if (Is(s, Opcode::kPrepare) && PreparedText(s) == kStatement) {
      EXPECT_EQ(s.conn, 0);
    }
  }
  // Connections 0, the failed 1 and the control 2. A slot that never opened is not retried,
  // because replacement starts only when an adopted connection breaks.
  EXPECT_EQ(peer.accepted(), 3);  // not tried again
}

TEST_F(SessionTest, WithoutAControlConnectionTheCheckTriesToOpenOneAndReports) {
  // Every connection from 2 on is a control attempt, and each gets an ERROR to STARTUP, so no
  // control connection ever opens.
  TestPeer peer(Node{[](int conn, const Seen& s) -> std::optional<Action> {
    if (conn >= 2) return Action{ErrorFrame(s.header.stream, kErrorServer, "no")};
    return std::nullopt;
  }});
  SessionResult opened = CreateSession(Config(peer.port()));
  ASSERT_FALSE(opened.err);
  // The first attempt and, for each of the check's four attempts, five more.
  EXPECT_EQ(peer.accepted(), 2 + 1 + 4 * 5);
  // The line carries CheckSystemLocal's last failure text. The failed control attempts themselves
  // write nothing, because OpenControl reports only to its callback.
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "unable to verify whether the system.local table contains rpc_address, falling "
                         "back to the connection address: no control connection could be opened"});
  // The pool still serves statements when there is no control connection.
  Iter iter = Query(*opened.session, kStatement);
  EXPECT_EQ(ScanAll(iter).size(), 3u);
  EXPECT_FALSE(iter.Close());
}

TEST_F(SessionTest, CheckFailuresSyntaxErrorIsSilentOthersReported) {
  struct Case {
    int32_t code;
    std::string message;
    bool reported;
  };
  // A syntax error from the check is silent; any other node error is reported with its message.
  for (const Case& c : std::vector<Case>{
           {kErrorSyntax, "line 1:7 no viable alternative", false},
           {0x2200, "Undefined name broadcast_address in selection clause", true},
       }) {
    SCOPED_TRACE(c.message);
    lines_.clear();
    TestPeer peer(Node{[&](int, const Seen& s) -> std::optional<Action> {
      if (Is(s, Opcode::kPrepare) && PreparedText(s) == kCheck) {
        return Action{ErrorFrame(s.header.stream, c.code, c.message)};
      }
      return std::nullopt;
    }});
    SessionResult opened = CreateSession(Config(peer.port()));
    ASSERT_FALSE(opened.err);
    int prepares = 0;
    for (const Seen& s : peer.seen()) {
      if (Is(s, Opcode::kPrepare) && PreparedText(s) == kCheck) {
        ++prepares;
        EXPECT_EQ(s.conn, 2);
      }
    }
    // There are four PREPAREs of the check, one for each attempt, all on connection 2. A node
    // ERROR does not break the control connection, so each attempt finds it still in place.
    EXPECT_EQ(prepares, 4);
    if (c.reported) {
      EXPECT_EQ(Lines(), std::vector<std::string>{"unable to verify whether the system.local table contains "
                                                  "rpc_address, falling back to the connection address: " +
                                                  c.message});
    } else {
      EXPECT_TRUE(Lines().empty());
    }
    Iter iter = Query(*opened.session, kStatement);
    EXPECT_EQ(ScanAll(iter).size(), 3u);
  }
}

TEST_F(SessionTest, HeartbeatSendsOptionsAndReplacesAFailingControlConnection) {
  std::mutex mu;
  int options = 0;
  TestPeer peer(Node{[&](int, const Seen& s) -> std::optional<Action> {
    if (!Is(s, Opcode::kOptions)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu);
    if (++options == 3) return Action{ErrorFrame(s.header.stream, kErrorServer, "overloaded")};
    return std::nullopt;
  }});
  ClusterConfig config = Config(peer.port());
  // A 150 ms heartbeat. The third OPTIONS gets an ERROR from the script above.
  config.heartbeat_interval = 150ms;
  auto start = std::chrono::steady_clock::now();
  SessionResult opened = CreateSession(config);
  ASSERT_FALSE(opened.err);

  auto count = [](const std::vector<Seen>& seen, int conn) {
    int n = 0;
    for (const Seen& s : seen) n += s.conn == conn && Is(s, Opcode::kOptions);
    return n;
  };
  ASSERT_TRUE(peer.WaitFor([&](const std::vector<Seen>& seen) { return count(seen, 2) >= 1; }));
  // ScheduleHeartbeat is started together with the control connection's opening. The first OPTIONS
  // therefore comes no sooner than one interval after CreateSession began.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The third OPTIONS gets an ERROR: a new control connection, and the old one closed.
  ASSERT_TRUE(peer.WaitFor([&](const std::vector<Seen>& seen) { return count(seen, 3) >= 2; }));
  // The old control connection is closed only after the new one has opened and taken its place.
  EXPECT_TRUE(peer.WaitForClose(2));
  std::vector<Seen> seen = peer.seen();
  // Exactly three OPTIONS go to connection 2, and none follow the ERROR there. The pool
  // connections never receive OPTIONS.
  EXPECT_EQ(count(seen, 2), 3);
  EXPECT_EQ(count(seen, 0), 0);
  EXPECT_EQ(count(seen, 1), 0);
  for (const Seen& s : seen) {
    if (Is(s, Opcode::kOptions)) {
      // Each OPTIONS uses stream 0 and has an empty body.
      EXPECT_EQ(s.bytes, EncodeFrame(0, Opcode::kOptions, ""));
    }
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SessionTest, UnpreparedIsPreparedAgainOnce) {
  // With one Unprepared answer, the second PREPARE and EXECUTE succeed. With two, the second
  // Unprepared ends the statement, because it is prepared again only once. Both runs see two
  // PREPAREs.
  for (int unprepared_answers : {1, 2}) {
    SCOPED_TRACE(unprepared_answers);
    std::mutex mu;
    int executes = 0;
    TestPeer peer(Node{[&](int, const Seen& s) -> std::optional<Action> {
      if (!Is(s, Opcode::kExecute) || ExecutedId(s) != Id(kStatement)) return std::nullopt;
      std::lock_guard<std::mutex> lock(mu);
      if (++executes > unprepared_answers) return std::nullopt;
      return Action{ErrorFrame(s.header.stream, kErrorUnprepared, "Prepared query with ID 1 not found",
                               testing::Str(Id(kStatement)))};
    }});
    SessionResult opened = CreateSession(Config(peer.port()));
    ASSERT_FALSE(opened.err);
    Iter iter = Query(*opened.session, kStatement);
    std::vector<KeyspaceRow> rows = ScanAll(iter);
    MaybeError err = iter.Close();
    int prepares = 0;
    for (const Seen& s : peer.seen()) prepares += Is(s, Opcode::kPrepare) && PreparedText(s) == kStatement;
    EXPECT_EQ(prepares, 2);
    if (unprepared_answers == 1) {
      EXPECT_FALSE(err);
      EXPECT_EQ(rows.size(), 3u);
    } else {
      ASSERT_TRUE(err);
      // The node's message from the last Unprepared becomes the iteration's error.
      EXPECT_EQ(err->message, "Prepared query with ID 1 not found");
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST_F(SessionTest, BadAnswersToTheStatementFailTheIteration) {
  struct Case {
    const char* what;
    Opcode request;
    std::function<std::string(int8_t)> answer;
    std::string error;  // empty: no error and no rows
  };
  // Each case overrides the answer to one request on pool connection 0 and gives the message Close
  // must return. The void case expects neither rows nor an error.
  std::vector<Case> cases = {
      {"node error", Opcode::kPrepare,
       [](int8_t s) { return ErrorFrame(s, 0x2200, "unconfigured columnfamily schema_keyspaces"); },
       "unconfigured columnfamily schema_keyspaces"},
      {"void for PREPARE", Opcode::kPrepare, [](int8_t s) { return testing::VoidFrame(s); },
       "unexpected RESULT of kind 1 in answer to PREPARE"},
      {"unknown opcode", Opcode::kExecute, [](int8_t s) { return Response(s, static_cast<Opcode>(0x42), ""); },
       "unexpected opcode 0x42 in answer to EXECUTE"},
      {"READY", Opcode::kExecute, [](int8_t s) { return testing::ReadyFrame(s); },
       "unexpected READY in answer to EXECUTE"},
      {"unknown result kind", Opcode::kExecute,
       [](int8_t s) { return Response(s, Opcode::kResult, testing::Int(9)); },
       "malformed RESULT body: unknown result kind 0x0009"},
      {"rows cut short", Opcode::kExecute,
       [](int8_t s) {
         std::string f = KeyspaceRows(s);
         // Drops the last three bytes and lowers the low byte of the header's body length by
         // three. The frame stays well formed, and only the RESULT body runs short.
         f = f.substr(0, f.size() - 3);
         f[7] = static_cast<char>(static_cast<uint8_t>(f[7]) - 3);
         return f;
       },
       "malformed RESULT body: truncated [int] at byte 198 (4 bytes needed, 1 left)"},
      {"prepared for EXECUTE", Opcode::kExecute, [](int8_t s) { return testing::PreparedFrame(s, "x"); },
       "unexpected RESULT of kind 4 in answer to EXECUTE"},
      {"compressed", Opcode::kExecute,
       [](int8_t s) {
         std::string f = KeyspaceRows(s);
         // Byte 1 of the header is the flags byte. Setting compression there, without it having
         // been agreed, must fail the frame.
         f[1] = kFlagCompression;
         return f;
       },
       "the node sent a compressed RESULT frame, but no compression was agreed"},
      {"void", Opcode::kExecute, [](int8_t s) { return testing::VoidFrame(s); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPeer peer(Node{[&](int conn, const Seen& s) -> std::optional<Action> {
      if (conn != 0 || !Is(s, c.request)) return std::nullopt;
      return Action{c.answer(s.header.stream)};
    }});
    SessionResult opened = CreateSession(Config(peer.port()));
    ASSERT_FALSE(opened.err);
    Iter iter = Query(*opened.session, kStatement);
    std::string a, b, cc;
    bool d = true;
    // Scan fails at once. d starting as true checks that no target was written.
    EXPECT_FALSE(iter.Scan({&a, &b, &cc, &d}));
    MaybeError err = iter.Close();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->message;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, c.error);
    }
    EXPECT_TRUE(d);  // no target was touched
  }
}

TEST_F(SessionTest, FailedScanEndsTheRowsAndCloseReportsIt) {
  TestPeer peer(Node{});
  SessionResult opened = CreateSession(Config(peer.port()));
  ASSERT_FALSE(opened.err);
  Iter iter = Query(*opened.session, kStatement);
  std::string name, cls, options;
  bool durable = false;
  ASSERT_TRUE(iter.Scan({&name, &cls, &options, &durable}));
  EXPECT_EQ(name, "system");
  // Three targets for four columns fails the count. The failure ends the rows, even though two
  // rows remain.
  EXPECT_FALSE(iter.Scan({&name, &cls, &options}));
  EXPECT_FALSE(iter.Scan({&name, &cls, &options, &durable}));  // the failure stays
  ASSERT_TRUE(iter.Close());
  // Close can be called again and gives the same error.
  EXPECT_EQ(iter.Close()->message, "can't scan a row of 4 columns into 3 targets");
  // The refused scan left name holding the first row's value.
  EXPECT_EQ(name, "system");

  Iter wrong_type = Query(*opened.session, kStatement);
  bool flag = false;
  // The third column is varchar, so a bool target there is refused before any row is stored.
  EXPECT_FALSE(wrong_type.Scan({&name, &cls, &flag, &durable}));
  ASSERT_TRUE(wrong_type.Close());
  EXPECT_EQ(wrong_type.Close()->message, "can't scan column strategy_options of type varchar into a bool target");
}

TEST_F(SessionTest, StatementTimesOutWhenTheNodeIsSilent) {
  TestPeer peer(Node{[](int conn, const Seen& s) -> std::optional<Action> {
    // An empty Action sends nothing, so the statement's EXECUTE on connection 0 is never answered.
    if (conn == 0 && Is(s, Opcode::kExecute)) return Action{};
    return std::nullopt;
  }});
  SessionResult opened = CreateSession(Config(peer.port()));
  ASSERT_FALSE(opened.err);
  auto start = std::chrono::steady_clock::now();
  Iter iter = Query(*opened.session, kStatement);
  // Query blocks for the whole 500 ms time-out before it returns.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_TRUE(iter.Close());
  EXPECT_EQ(iter.Close()->message, "no response received within the time-out period");
  EXPECT_TRUE(Lines().empty());
}

// Connection 0 is closed when the first PREPARE of the statement arrives, which breaks that pool
// slot once.
TEST_F(SessionTest, BrokenPoolConnectionIsReplaced) {
  std::mutex mu;
  bool dropped = false;
  TestPeer peer(Node{[&](int conn, const Seen& s) -> std::optional<Action> {
    std::lock_guard<std::mutex> lock(mu);
    if (conn == 0 && Is(s, Opcode::kPrepare) && PreparedText(s) == kStatement && !dropped) {
      dropped = true;
      return Action{"", true};
    }
    return std::nullopt;
  }});
  SessionResult opened = CreateSession(Config(peer.port()));
  ASSERT_FALSE(opened.err);
  Iter broken = Query(*opened.session, kStatement);
  ASSERT_TRUE(broken.Close());
  EXPECT_EQ(broken.Close()->message,
            "read from 127.0.0.1:" + std::to_string(peer.port()) + ": the node closed the connection");
  // Connection 3 is the replacement of slot 0. Its pause starts at zero, so the first break is
  // replaced at once.
  ASSERT_TRUE(peer.WaitFor([](const std::vector<Seen>& seen) {
    for (const Seen& s : seen) {
      if (s.conn == 3 && Is(s, Opcode::kStartup)) return true;
    }
    return false;
  }));
  Iter again = Query(*opened.session, kStatement);
  EXPECT_EQ(ScanAll(again).size(), 3u);
  // PickConnection takes the first ready slot, so the statement runs on the adopted replacement or
  // on connection 1.
  EXPECT_FALSE(again.Close());
  EXPECT_TRUE(Lines().empty());
}

// A node that drops every replacement right after READY: each replacement after the first waits a
// pause that doubles up to the cap; one that stays ready for the cap starts a new series; a pause
// still running when the session ends opens nothing.
TEST_F(SessionTest, ReplacementsThatKeepBreakingArePaused) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable changed;
  bool flapping = true;
  std::map<int, Clock::time_point> startup_at;  // by connection
  TestPeer peer(Node{[&](int conn, const Seen& s) -> std::optional<Action> {
    if (!Is(s, Opcode::kStartup)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu);
    startup_at[conn] = Clock::now();
    changed.notify_all();
    // While flapping is set, each connection from 2 on gets READY and is then closed.
    if (conn >= 2 && flapping) return Action{testing::ReadyFrame(s.header.stream), true};
    return std::nullopt;
  }});
  // Without a control connection, connection 1 is the pool's second; the peer drops it, and every
  // later connection replaces it in turn.
  ClusterConfig config = Config(peer.port());
  // Without control there are only connections 0 and 1, so connections 2 and later are all
  // replacements of slot 1.
  config.control_connection = false;
  config.replace_pause = 100ms;
  config.replace_pause_max = 400ms;
  SessionResult opened = CreateSession(config);
  ASSERT_FALSE(opened.err);

  // When connection `conn` sent STARTUP.
  auto startup = [&](int conn) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return startup_at.count(conn) > 0; }))
        << "no STARTUP on connection " << conn;
    return startup_at[conn];
  };
  // The time between the STARTUPs of two consecutive connections.
  auto gap = [&](int conn) { return startup(conn) - startup(conn - 1); };

  // Connection 2 replaces connection 1 at once, then 100, 200 and 400 ms pass before each next
  // one, and 400 ms stays the pause.
  startup(1);
  auto dropped = Clock::now();
  peer.Drop(1);
  EXPECT_LT(startup(2) - dropped, 100ms);
  EXPECT_GE(gap(3), 100ms);
  EXPECT_GE(gap(4), 200ms);
  EXPECT_GE(gap(5), 400ms);
  // Trace: each break sets the next pause to double the last, capped at 400 (0, then 100, 200,
  // 400, 400). The gap stays below 800 ms because the cap holds.
  auto capped = gap(6);
  EXPECT_GE(capped, 400ms);
  EXPECT_LT(capped, 800ms);

  // Connection 7 stays ready for longer than the cap: its break is replaced at once, and the
  // pause after that is the first one again.
  {
    std::lock_guard<std::mutex> lock(mu);
    flapping = false;
  }
  startup(7);
  // 550 ms is more than the 400 ms cap. When connection 7 breaks, its pause therefore resets to
  // zero and starts a new series.
  std::this_thread::sleep_for(550ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    flapping = true;
  }
  dropped = Clock::now();
  peer.Drop(7);
  EXPECT_LT(startup(8) - dropped, 100ms);
  auto restarted = gap(9);
  EXPECT_GE(restarted, 100ms);
  // Connection 8 breaks after a zero wait with the next pause at 100 ms, so gap 9 is 100 ms, not
  // the earlier 400.
  EXPECT_LT(restarted, 400ms);

  // The session ends while connection 9 breaks and its replacement waits 200 ms: nothing more opens.
  opened.session.reset();
  // Connection 9's break set a 200 ms pause. The session's end cancels that timer, and 400 ms is
  // long enough for a replacement to have appeared, so 10 accepted connections (0 to 9) means none
  // opened.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(peer.accepted(), 10);
  EXPECT_TRUE(Lines().empty());
}

// The plugin never closes its session and may end the process while the client's threads are busy.
void ExitWhileBusy(std::chrono::milliseconds after) {
  // Allocated and never deleted, so the peer outlives the static destructors that run during exit
  // while the client may still be talking to it.
  static TestPeer* peer = new TestPeer(Node{});
  ClusterConfig config = NewCluster({"127.0.0.1"});
  config.port = peer->port();
  config.timeout = 500ms;
  // A 1 ms heartbeat keeps the I/O thread busy with OPTIONS when the exit comes.
  config.heartbeat_interval = 1ms;
  SessionResult opened = CreateSession(config);
  // _Exit skips exit handlers. A failed opening thus ends with code 3, which the test reports as a
  // failure.
  if (opened.err) std::_Exit(3);
  // The detached thread holds the session through its shared_ptr, so the session is never
  // destroyed. The exit falls in the middle of a query.
  std::thread([session = opened.session] {
    for (;;) {
      Iter iter = Query(*session, kStatement);
      (void)iter.Close();
    }
  }).detach();
  std::this_thread::sleep_for(after);
  // std::exit runs HaltAllForExit and then the static destructors. A crash or a hang would not
  // give exit code 0.
  std::exit(0);
}

TEST(SessionExit, ExitWhileTheClientRunsNeitherCrashesNorHangs) {
  // The threadsafe style runs the child by re-running the test binary, rather than forking a
  // process that holds other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The different delays make the exit land at different points of the heartbeat and query
  // traffic.
  for (auto after : {0ms, 3ms, 20ms, 60ms}) {
    EXPECT_EXIT(ExitWhileBusy(after), ::testing::ExitedWithCode(0), "") << after.count();
  }
}

}  // namespace
}  // namespace census::cql
