// Tests of the fake database node itself: its frame building against known bytes, its answers and
// records, its connection handling, the release scenarios and the fake_cql_node program.
#include "tests/doubles/fake_node/fake_node.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <regex>
#include <thread>

#include "tests/doubles/fake_node/scenarios.h"
#include "tests/support/program.h"

namespace census::fake_node {
namespace {

using namespace std::chrono_literals;
#ifdef _WIN32
// The Windows build runs its tests under Wine, so this flag widens only the reset check in
// TreatsConnectionsByNumberAndLimit to also accept eof.
constexpr bool kOnWine = true;  // the Windows build runs its tests under Wine
#else
// Off Windows the flag is false, so every test accepts only the exact error code the socket
// reports.
constexpr bool kOnWine = false;
#endif
using asio::ip::tcp;

// "01 00 0b" -> the three bytes.
std::string Unhex(std::string_view hex) {
  std::string out;
  // Holds the high digit of the byte being built, or -1 when none is pending; a trailing lone
  // digit is never flushed and so is dropped.
  int pending = -1;
  for (char c : hex) {
    // Maps a hex digit of either case to 0-15 and any other character, such as a space, to -1.
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Other characters are skipped, not rejected, so separators may stand anywhere, even between
    // the two digits of one byte.
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      // Example: "1f" first sets pending to 1, then appends 1*16+15 = 31, the single byte 0x1F.
      out += static_cast<char>(pending * 16 + v);
      pending = -1;
    }
  }
  return out;
}

// A plain blocking client with time limits, to speak to the node byte for byte.
class RawClient {
 public:
  // Returns the error instead of throwing, so tests can expect connection_refused from a node that
  // does not listen.
  std::error_code Connect(uint16_t port) {
    std::error_code ec;
    // A blocking connect on the client's own io_context, always to the loopback address.
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec;
  }
  // asio::write blocks until every byte is sent and throws on failure, so a send to a dead
  // connection ends the test with an exception.
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Up to `n` bytes: fewer when the node ends the connection or the time runs out; `ec` tells why.
  std::string Read(size_t n, std::chrono::milliseconds timeout, std::error_code* ec = nullptr) {
    // The buffer is sized for all n bytes and trimmed at the end to what actually arrived.
    std::string out(n, '\0');
    size_t got = 0;
    // Preset to timed_out: only the handler, when it runs within the time limit, overwrites it.
    std::error_code result = asio::error::timed_out;
    // async_read completes only when all n bytes have arrived or an error such as eof occurs; m
    // then counts the bytes copied so far.
    asio::async_read(socket_, asio::buffer(out), [&](std::error_code e, size_t m) {
      result = e;
      got = m;
    });
    // The previous Read left the io_context stopped, and without restart, run_for would return at
    // once.
    io_.restart();
    // Runs until the read's handler has run and the context runs out of work and stops, or until
    // the timeout elapses.
    io_.run_for(timeout);
    // Still running means the read is pending: cancel makes its handler run with
    // operation_aborted, and run drains it so the lambda never touches this frame's locals after
    // return.
    if (!io_.stopped()) {
      socket_.cancel();
      io_.run();
      // The aborted result is replaced, so callers see timed_out, while got keeps any bytes that
      // did arrive before the cancel.
      result = asio::error::timed_out;
    }
    if (ec) *ec = result;
    // On eof or timeout the string is shorter than n, which is how callers tell a partial answer.
    out.resize(got);
    return out;
  }

  // One version 1 frame, header and body.
  std::string ReadFrame(std::chrono::milliseconds timeout = 2000ms) {
    // A short header (the connection ended or the time ran out) is returned as it is, so a
    // comparison with a whole frame fails, showing what arrived.
    std::string header = Read(8, timeout);
    if (header.size() < 8) return header;
    // Bytes 4 to 7 of a version 1 header are the body length, big-endian; for example 00 00 01 02
    // gives 256 + 2 = 258.
    uint32_t length = (uint32_t{static_cast<uint8_t>(header[4])} << 24) |
                      (uint32_t{static_cast<uint8_t>(header[5])} << 16) |
                      (uint32_t{static_cast<uint8_t>(header[6])} << 8) |
                      uint32_t{static_cast<uint8_t>(header[7])};
    // The body gets the full timeout again, so one frame may take up to twice the timeout; a short
    // body yields a shorter string.
    return header + Read(length, timeout);
  }

  // Closing sends FIN; the node then records the connection as ended by the client.
  void Close() { socket_.close(); }

 private:
  // Each client owns its io_context, so Read's restart and run affect no other client.
  asio::io_context io_;
  // Declared after io_ so that it is built from the context and destroyed before it.
  tcp::socket socket_{io_};
};

// A version 1 STARTUP on stream 0 asking for CQL_VERSION 3.0.5, written out byte for byte;
// FrameBuilding checks that BuildFrame produces the same bytes.
const std::string kStartup305 =
    Unhex("01 00 00 01 00 00 00 16 00 01 00 0B 43 51 4C 5F 56 45 52 53 49 4F 4E 00 05 33 2E 30 2E 35");
// The node's default answer to STARTUP on stream 0: READY with response version 0x81 and an empty
// body.
const std::string kReadyFrame = Unhex("81 00 00 02 00 00 00 00");

// A request frame of version 0x01 whose body is the statement text as a [long string].
std::string Prepare(int8_t stream, std::string_view text) {
  return BuildFrame(0x01, 0, stream, kPrepare, LongString(text));
}
// The EXECUTE body: the id as [short bytes], then Short(0) and Short(4); the node records it
// unchanged, as AnswersAStatementAndRecordsEveryFrame checks.
std::string Execute(int8_t stream, std::string_view id) {
  return BuildFrame(0x01, 0, stream, kExecute, ShortBytes(id) + Short(0) + Short(4));
}

// Gives each test its own node on an ephemeral port; the node is stopped by its destructor when
// the fixture goes away.
struct NodeFixture : ::testing::Test {
  void Serve(Script script) {
    node = std::make_unique<FakeNode>(std::move(script));
    // Start returns an empty MaybeError on success, so any bind or listen error fails the test
    // here.
    ASSERT_FALSE(node->Start());
  }
  // A connection that has had STARTUP answered.
  void Open(RawClient& c) {
    // An ASSERT inside a helper returns only from the helper; the calling test carries on and its
    // later checks fail as well.
    ASSERT_FALSE(c.Connect(node->port()));
    c.Send(kStartup305);
    // Consuming READY here leaves the connection past STARTUP, so the test's next read meets the
    // answer to its own request.
    ASSERT_EQ(c.ReadFrame(), kReadyFrame);
  }
  std::unique_ptr<FakeNode> node;
};

// The notation and frames against the hex examples of the protocol's reference.
TEST(FrameBuilding, MatchesKnownBytes) {
  // Each case pairs what the builders produce with the expected bytes written in hex.
  struct Case {
    const char* what;
    std::string built;
    std::string hex;
  };
  // The negative stream case shows the int8_t stream -1 going on the wire as the two's complement
  // byte FF.
  const Case cases[] = {
      {"STARTUP", BuildFrame(0x01, 0, 0, kStartup, StringMap({{"CQL_VERSION", "3.0.5"}})),
       "01 00 00 01 00 00 00 16 00 01 00 0B 43 51 4C 5F 56 45 52 53 49 4F 4E 00 05 33 2E 30 2E 35"},
      {"SUPPORTED", BuildFrame(0x81, 0, 1, kSupported, Supported().body),
       "81 00 01 06 00 00 00 2F 00 02 00 0B 43 4F 4D 50 52 45 53 53 49 4F 4E 00 01 00 06 73 6E 61 "
       "70 70 79 00 0B 43 51 4C 5F 56 45 52 53 49 4F 4E 00 01 00 05 33 2E 30 2E 35"},
      {"AUTHENTICATE",
       BuildFrame(0x81, 0, 0, kAuthenticate,
                  Authenticate("org.apache.cassandra.auth.PasswordAuthenticator").body),
       "81 00 00 03 00 00 00 31 00 2F 6F 72 67 2E 61 70 61 63 68 65 2E 63 61 73 73 61 6E 64 72 61 "
       "2E 61 75 74 68 2E 50 61 73 73 77 6F 72 64 41 75 74 68 65 6E 74 69 63 61 74 6F 72"},
      {"Rows",
       BuildFrame(0x81, 0, 2, kResult,
                  RowsBody(KeyspaceRowSet({{"system", "org.apache.cassandra.locator.LocalStrategy",
                                            "{}", std::string("\x01")}}))),
       "81 00 02 08 00 00 00 B6 00 00 00 02 00 00 00 01 00 00 00 04 00 06 73 79 73 74 65 6D 00 10 "
       "73 63 68 65 6D 61 5F 6B 65 79 73 70 61 63 65 73 00 0D 6B 65 79 73 70 61 63 65 5F 6E 61 6D "
       "65 00 0D 00 0E 73 74 72 61 74 65 67 79 5F 63 6C 61 73 73 00 0D 00 10 73 74 72 61 74 65 67 "
       "79 5F 6F 70 74 69 6F 6E 73 00 0D 00 0E 64 75 72 61 62 6C 65 5F 77 72 69 74 65 73 00 04 00 "
       "00 00 01 00 00 00 06 73 79 73 74 65 6D 00 00 00 2A 6F 72 67 2E 61 70 61 63 68 65 2E 63 61 "
       "73 73 61 6E 64 72 61 2E 6C 6F 63 61 74 6F 72 2E 4C 6F 63 61 6C 53 74 72 61 74 65 67 79 00 "
       "00 00 02 7B 7D 00 00 00 01 01"},
      {"Rows without a global table names, a null and an empty value",
       RowsBody({.keyspace = "k", .table = "t", .columns = {{"a", Type(kVarchar)},
                                                           {"b", Type(kSet) + Type(kVarchar)}},
                 .rows = {{std::nullopt, std::string()}}, .global_table_names = false}),
       "00 00 00 02 00 00 00 00 00 00 00 02 00 01 6B 00 01 74 00 01 61 00 0D 00 01 6B 00 01 74 00 "
       "01 62 00 22 00 0D 00 00 00 01 FF FF FF FF 00 00 00 00"},
      {"Prepared", BuildFrame(0x81, 0, 3, kResult, PreparedResult(Unhex("A0A1A2A3")).body),
       "81 00 03 08 00 00 00 12 00 00 00 04 00 04 A0 A1 A2 A3 00 00 00 00 00 00 00 00"},
      {"Unprepared", Unprepared(Unhex("A0A1")).body,
       "00 00 25 00 00 25" + std::string(" 50 72 65 70 61 72 65 64 20 71 75 65 72 79 20 77 69 74 "
                                         "68 20 49 44 20 61 30 61 31 20 6E 6F 74 20 66 6F 75 6E 64") +
           " 00 02 A0 A1"},
      {"Void", BuildFrame(0x81, 0, 6, kResult, VoidResult().body), "81 00 06 08 00 00 00 04 00 00 00 01"},
      {"negative stream", BuildFrame(0x81, 0, -1, kEvent, ""), "81 00 FF 0C 00 00 00 00"},
  };
  // The case name goes into the failure message to tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(c.built, Unhex(c.hex)) << c.what;
}

// Ids are checked only for length, for being equal for one text and for differing between two
// texts, not for particular bytes.
TEST(PreparedIds, AreSixteenStableBytesPerText) {
  EXPECT_EQ(PreparedId("SELECT a FROM t").size(), 16u);
  EXPECT_EQ(PreparedId("SELECT a FROM t"), PreparedId("SELECT a FROM t"));
  EXPECT_NE(PreparedId("SELECT a FROM t"), PreparedId("SELECT b FROM t"));
}

TEST_F(NodeFixture, AnswersAStatementAndRecordsEveryFrame) {
  Script script;
  const std::string text = "SELECT a FROM ks.t";
  // The second row's null is sent as a [bytes] of length -1.
  RowSet rows{.keyspace = "ks", .table = "t", .columns = {{"a", Type(kVarchar)}},
              .rows = {{std::string("x")}, {std::nullopt}}};
  // Only execute is scripted, so PREPARE falls back to RESULT Prepared carrying PreparedId(text).
  script.statements[text] = {.execute = {RowsResult(rows)}};
  Serve(script);

  RawClient c;
  Open(c);
  c.Send(Prepare(5, text));
  // The reply carries stream 5, the request's own, since Reply.stream is left absent.
  EXPECT_EQ(c.ReadFrame(), BuildFrame(0x81, 0, 5, kResult, PreparedResult(PreparedId(text)).body));
  c.Send(Execute(6, PreparedId(text)));
  EXPECT_EQ(c.ReadFrame(), BuildFrame(0x81, 0, 6, kResult, RowsBody(rows)));
  // Unknown to the node: Unprepared carrying the id.
  c.Send(Execute(7, "nope"));
  EXPECT_EQ(c.ReadFrame(), BuildFrame(0x81, 0, 7, kError, Unprepared("nope").body));

  History h = node->history();
  // Four frames: STARTUP from Open plus the three requests; the node's replies are not recorded.
  ASSERT_EQ(h.frames.size(), 4u);
  EXPECT_EQ(h.frames[0].raw, kStartup305);
  EXPECT_EQ(h.frames[1].raw, Prepare(5, text));
  EXPECT_EQ(h.frames[2].raw, Execute(6, PreparedId(text)));
  EXPECT_EQ(h.frames[1].opcode, kPrepare);
  EXPECT_EQ(h.frames[2].stream, 6);
  EXPECT_EQ(h.frames[2].body(), ShortBytes(PreparedId(text)) + Short(0) + Short(4));
  // Connection numbers start at 1.
  for (const ReceivedFrame& f : h.frames) EXPECT_EQ(f.connection, 1);
  EXPECT_LE(h.frames[0].at, h.frames[1].at);
  ASSERT_EQ(h.connections.size(), 1u);
  // ended stays empty while the client's socket is still open.
  EXPECT_FALSE(h.connections[0].ended);
}

TEST_F(NodeFixture, UsesEachListInOrderAndRepeatsTheLast) {
  Script script;
  const std::string text = "SELECT a FROM t";
  const std::string id = PreparedId(text);
  // The execute list is used in order: Unprepared first, then VoidResult for every later EXECUTE.
  script.statements[text] = {.execute = {Unprepared(id), VoidResult()}};
  // The options list is counted on its own, across all connections, separately from any
  // statement's list.
  script.options = {ErrorReply(0x0000, "busy"), Supported()};
  Serve(script);
  RawClient c;
  Open(c);
  c.Send(Prepare(1, text));
  // The Prepared answer is read and discarded, so the next read meets the first EXECUTE's reply.
  c.ReadFrame();
  for (int8_t stream : {2, 3, 4}) {
    c.Send(Execute(stream, id));
    // Stream 2 gets the first entry; streams 3 and 4 both get the repeated last one.
    EXPECT_EQ(c.ReadFrame(), stream == 2 ? BuildFrame(0x81, 0, stream, kError, Unprepared(id).body)
                                         : BuildFrame(0x81, 0, stream, kResult, VoidResult().body))
        << int{stream};
  }
  for (int8_t stream : {5, 6, 7}) {
    c.Send(BuildFrame(0x01, 0, stream, kOptions, ""));
    // substr(3, 1) is the header's opcode byte: stream 5 gets the ERROR, and streams 6 and 7 get
    // SUPPORTED.
    EXPECT_EQ(c.ReadFrame().substr(3, 1), std::string(1, stream == 5 ? kError : kSupported));
  }
}

// What a node of version 1 says to requests out of turn or out of its protocol.
TEST_F(NodeFixture, RefusesRequestsOutOfTurn) {
  Script script;
  // STARTUP is answered with AUTHENTICATE, so afterwards the node waits for CREDENTIALS and
  // refuses OPTIONS.
  script.startup = {Authenticate("Auth")};
  Serve(script);
  struct Case {
    const char* what;
    std::vector<std::string> sent;
    std::string answer;  // to the last frame sent
    bool closed;
  };
  // The version 2 case expects stream 0 in the reply rather than the request's 9, and the unknown
  // opcode 0x42 appears in the message as its decimal 66.
  const Case cases[] = {
      {"PREPARE before STARTUP", {Prepare(3, "x")},
       BuildFrame(0x81, 0, 3, kError,
                  ErrorReply(0x0A, "Unexpected message PREPARE, expecting STARTUP or OPTIONS").body),
       false},
      {"OPTIONS while credentials are awaited",
       {kStartup305, BuildFrame(0x01, 0, 4, kOptions, "")},
       BuildFrame(0x81, 0, 4, kError,
                  ErrorReply(0x0A, "Unexpected message OPTIONS, expecting CREDENTIALS").body),
       false},
      {"a version 2 frame", {BuildFrame(0x02, 0, 9, kOptions, "")},
       BuildFrame(0x81, 0, 0, kError,
                  ErrorReply(0x0A, "Invalid or unsupported protocol version: 2").body),
       true},
      {"an unknown opcode", {BuildFrame(0x01, 0, 8, 0x42, "")},
       BuildFrame(0x81, 0, 8, kError, ErrorReply(0x0A, "Unknown opcode 66").body), false},
  };
  // Each case uses a fresh connection, so the node's per-connection state starts before STARTUP.
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_FALSE(c.Connect(node->port()));
    std::string last;
    for (const std::string& frame : k.sent) {
      c.Send(frame);
      last = c.ReadFrame();
    }
    EXPECT_EQ(last, k.answer) << k.what;
    std::error_code ec;
    // A one-byte read with a short timeout tells closed (eof) from still open (timed_out); only
    // the version 2 case expects the node to close.
    c.Read(1, 300ms, &ec);
    EXPECT_EQ(ec == asio::error::eof, k.closed) << k.what << ": " << ec.message();
  }
}

TEST_F(NodeFixture, SendsRepliesAsScripted) {
  Script script;
  // odd overrides every header field, and its length field of 3 is smaller than the body that is
  // actually sent.
  Reply odd = ErrorReply(0x2200, "big");
  odd.version = 0x84;
  odd.flags = 0x02;
  // As int8_t, -5 goes on the wire as byte FB.
  odd.stream = -5;
  odd.length = 3;
  Reply filler = VoidResult();
  // 3 << 20 = 3,145,728 zero bytes follow the 4-byte Void body; with length absent, the header
  // says 4 + 3,145,728 = 3,145,732.
  filler.filler = 3 << 20;
  script.statements = {
      {"delayed", {.prepare = {Delayed(PreparedResult("d"), 400ms)}}},
      {"odd", {.prepare = {odd}}},
      {"raw", {.prepare = {Raw(std::string("\x81\x00", 2), Reply::After::kClose)}}},
      {"filler", {.prepare = {filler}}},
      {"silent", {.prepare = {Silence()}}},
      {"reset", {.prepare = {ResetConnection()}}},
  };
  Serve(script);
  {
    RawClient c;
    Open(c);
    auto sent = Clock::now();
    c.Send(Prepare(1, "delayed"));
    EXPECT_EQ(c.ReadFrame(), BuildFrame(0x81, 0, 1, kResult, PreparedResult("d").body));
    // The delay comes before the send, so at least 400 ms pass between the request and the reply.
    EXPECT_GE(Clock::now() - sent, 400ms);
    // The reply is taken with Read rather than ReadFrame, which would trust the length field of 3
    // and leave the rest of the body unread.
    c.Send(Prepare(2, "odd"));
    // The length field says 3, the body is all sent anyway.
    EXPECT_EQ(c.Read(8 + odd.body.size(), 2000ms),
              Unhex("84 02 FB 00 00 00 00 03") + odd.body);
    c.Send(Prepare(3, "filler"));
    // A longer timeout, since over 3 MB must arrive.
    std::string frame = c.ReadFrame(5000ms);
    // The length bytes 00 30 00 04 are 0x300004 = 3,145,732, body plus filler.
    EXPECT_EQ(frame.substr(0, 8), Unhex("81 00 03 08 00 30 00 04"));
    EXPECT_EQ(frame.size(), 8u + 4 + (3 << 20));
    // Every byte after the 8-byte header and the 4-byte Void body is zero.
    EXPECT_EQ(frame.find_first_not_of('\0', 12), std::string::npos);
    c.Send(Prepare(4, "silent"));
    std::error_code ec;
    // Silence sends nothing and keeps the connection open, so the read times out instead of seeing
    // eof.
    EXPECT_EQ(c.Read(1, 300ms, &ec), "");
    EXPECT_EQ(ec, asio::error::timed_out);
    c.Send(Prepare(5, "raw"));
    // Asking for 3 bytes shows that the raw reply is exactly the 2 given bytes, after which kClose
    // ends the stream.
    EXPECT_EQ(c.Read(3, 2000ms, &ec), std::string("\x81\x00", 2));
    EXPECT_EQ(ec, asio::error::eof);
  }
  {
    // A second connection is needed because the reset ends the one it hits.
    RawClient c;
    Open(c);
    c.Send(Prepare(1, "reset"));
    std::error_code ec;
    c.Read(1, 2000ms, &ec);
    // ResetConnection aborts with RST and sends nothing, which the client sees as connection_reset
    // rather than eof.
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  }
  // The node records an end on its own thread, possibly after the client has already seen it,
  // hence the wait.
  ASSERT_TRUE(node->WaitUntil([](const History& h) { return h.connections.size() == 2 &&
                                                            h.connections[1].ended; }, 2000ms));
  History h = node->history();
  // The raw reply's kClose ended the first connection and the reset ended the second, both from
  // the node's side.
  EXPECT_FALSE(h.connections[0].ended_by_client);
  EXPECT_FALSE(h.connections[1].ended_by_client);
}

TEST_F(NodeFixture, TreatsConnectionsByNumberAndLimit) {
  Script script;
  // Connection 1 is reset at accept, and connection 2 gets its own STARTUP answer in place of the
  // node-wide Ready.
  script.connections[1] = {.on_accept = OnAccept::kReset};
  script.connections[2] = {.startup = ErrorReply(0x000A, "no")};
  script.accept_limit = 3;
  Serve(script);

  RawClient first, second, third, fourth;
  ASSERT_FALSE(first.Connect(node->port()));
  std::error_code ec;
  // Nothing is sent; the read alone shows the reset that came at accept.
  EXPECT_EQ(first.Read(1, 2000ms, &ec), "");
  // Wine at times reports a reset that comes right at accept as an orderly end of the stream.
  EXPECT_TRUE(ec == asio::error::connection_reset || (kOnWine && ec == asio::error::eof))
      << ec.message();

  ASSERT_FALSE(second.Connect(node->port()));
  second.Send(kStartup305);
  // The per-connection answer keeps the request's stream 0.
  EXPECT_EQ(second.ReadFrame(), BuildFrame(0x81, 0, 0, kError, ErrorReply(0x0A, "no").body));
  Open(third);
  // Once three connections are accepted, the port refuses at once instead of leaving the attempt
  // pending.
  EXPECT_EQ(fourth.Connect(node->port()), asio::error::connection_refused);

  // A larger limit opens the port again.
  script.accept_limit = 4;
  // A larger limit makes the node accept again; numbering carries on, so the new connection is
  // number 4.
  node->SetScript(script);
  RawClient fifth;
  Open(fifth);
  // Four, because the refused attempt was never accepted and so never recorded.
  EXPECT_EQ(node->history().connections.size(), 4u);

  // The client ends a connection in the middle of a frame: its bytes are kept.
  third.Send(Unhex("01 00 07 05 00"));
  // Five bytes are fewer than the 8-byte header, so the node still holds them as an unfinished
  // frame when the close arrives.
  third.Close();
  // size() >= 3 guards the index; connection 3 belongs to third.
  ASSERT_TRUE(node->WaitUntil(
      [](const History& h) { return h.connections.size() >= 3 && h.connections[2].ended; }, 2000ms));
  History h = node->history();
  EXPECT_TRUE(h.connections[2].ended_by_client);
  EXPECT_EQ(h.connections[2].leftover, Unhex("01 00 07 05 00"));
  // The reset at accept was the node's doing, not the client's.
  EXPECT_FALSE(h.connections[0].ended_by_client);

  // Connection 4 belongs to fifth; the default how, kClose, sends FIN, which the read sees as eof.
  node->DropConnection(4);
  fifth.Read(1, 2000ms, &ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A reply may close other connections as the node takes up its request, before its own delay.
TEST_F(NodeFixture, ClosesOtherConnectionsAsScripted) {
  Script script;
  Reply prepared = PreparedResult("p");
  prepared.close_others = {1, 2, 7};  // itself and a connection that never was are passed over
  // The 300 ms delay on the reply separates closing the others, done at once, from answering, done
  // after the delay.
  script.statements = {{"drop", {.prepare = {Delayed(prepared, 300ms)}}}};
  Serve(script);
  RawClient first, second;
  Open(first);
  Open(second);
  second.Send(Prepare(1, "drop"));
  std::error_code ec;
  // first sees eof while second is still waiting for its delayed reply.
  EXPECT_EQ(first.Read(1, 2000ms, &ec), "");
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(second.ReadFrame(), BuildFrame(0x81, 0, 1, kResult, prepared.body));
  History h = node->history();
  ASSERT_EQ(h.connections.size(), 2u);
  ASSERT_TRUE(h.connections[0].ended);
  EXPECT_FALSE(h.connections[0].ended_by_client);
  // Connection 1 ended less than 300 ms after the PREPARE arrived, so the close did not wait for
  // the delay.
  EXPECT_LT(*h.connections[0].ended - h.frames.back().at, 300ms);
  // Connection 2's own number in close_others left it open.
  EXPECT_FALSE(h.connections[1].ended);
}

TEST_F(NodeFixture, NeverListensWithALimitOfZero) {
  Script script;
  script.accept_limit = 0;
  Serve(script);
  // Even without listening, the node reserves a port and reports it.
  EXPECT_NE(node->port(), 0);
  RawClient c;
  // Nothing listens on the reserved port, so the connect is refused at once.
  EXPECT_EQ(c.Connect(node->port()), asio::error::connection_refused);
  EXPECT_TRUE(node->history().connections.empty());
}

TEST(FakeNodeLog, WritesOneLinePerEvent) {
  // The log callback runs on the node's thread, so lines is guarded by mu both there and in the
  // checks below.
  std::vector<std::string> lines;
  std::mutex mu;
  FakeNode node({}, {.log = [&](std::string_view line) {
                       std::lock_guard lock(mu);
                       lines.emplace_back(line);
                     }});
  ASSERT_FALSE(node.Start());
  {
    RawClient c;
    ASSERT_FALSE(c.Connect(node.port()));
    c.Send(kStartup305);
    c.ReadFrame();
    // Two bytes of an unfinished frame; then the client leaves scope and its socket closes.
    c.Send(Unhex("01 00"));
  }
  // The log lines come from the node's thread, so the test first waits until the history shows the
  // end.
  ASSERT_TRUE(node.WaitUntil([](const History& h) { return h.connections[0].ended.has_value(); },
                             2000ms));
  std::lock_guard lock(mu);
  // Four events: the accept, the STARTUP frame, the leftover bytes and the close by the client;
  // the READY sent back is not logged.
  ASSERT_EQ(lines.size(), 4u);
  // Each line starts with a number, then the connection and the event; a frame is logged with its
  // opcode name, its stream and its raw bytes in lowercase hex.
  const std::regex shapes[] = {
      std::regex(R"(\d+ conn 1 accepted)"),
      std::regex(R"(\d+ conn 1 received STARTUP stream 0 0100000100000016000100)"
                 R"(0b43514c5f56455253494f4e0005332e302e35)"),
      std::regex(R"(\d+ conn 1 leftover 0100)"),
      std::regex(R"(\d+ conn 1 closed by client)"),
  };
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], shapes[i])) << lines[i];
}

// STARTUP and the system.local check as each release answers them.
TEST(Scenarios, FollowTheRelease) {
  struct Case {
    const char* version;
    const char* cql_version;
    std::string startup_answer;  // body of the ERROR, or "" for READY
    bool has_broadcast_address;
  };
  // startup_answer is the body of the ERROR a release sends in place of READY, and "" means READY.
  const Case cases[] = {
      {"1.2.0", "3.0.5", "", false},
      {"1.2.4", "3.0.5",
       ErrorReply(0x0A, "Provided version 3.0.5 is not supported by this server (supported: "
                        "2.0.0, 3.0.1)").body,
       false},
      {"1.2.7", "3.0.5",
       ErrorReply(0x0A, "Provided version 3.0.5 is not supported by this server (supported: "
                        "2.0.0, 3.0.4)").body,
       false},
      {"1.2.7", "3.0.0", "", false},
      {"1.2.8", "3.0.5", "", false},
      {"1.2.18", "3.1.0",
       ErrorReply(0x0A, "Provided version 3.1.0 is not supported by this server (supported: "
                        "2.0.0, 3.0.5)").body,
       false},
      {"2.0.15", "3.0.5", "", false},
      {"2.0.16", "3.0.5", "", true},
      {"2.1.5", "3.0.5", "", false},
      {"2.1.6", "3.0.5", "", true},
      {"2.2.8", "3.9.0", "", true},
      {"2.1.8", "2.0.0",
       ErrorReply(0x0A, "CQL version 2.0.0 is not supported by the binary protocol (supported "
                        "version are >= 3.0.0)").body,
       true},
  };
  // Each case builds a fresh node from the keyspaces scenario for one release and sends STARTUP
  // with the case's CQL version.
  for (const Case& k : cases) {
    ScenarioResult s = MakeScenario("keyspaces", {.node_version = k.version});
    ASSERT_FALSE(s.err) << k.version;
    FakeNode node(s.script);
    ASSERT_FALSE(node.Start());
    RawClient c;
    ASSERT_FALSE(c.Connect(node.port()));
    c.Send(BuildFrame(0x01, 0, 0, kStartup, StringMap({{"CQL_VERSION", k.cql_version}})));
    std::string answer = c.ReadFrame();
    if (k.startup_answer.empty()) {
      EXPECT_EQ(answer, kReadyFrame) << k.version << " " << k.cql_version;
      // The local check is only prepared: a release without broadcast_address refuses it already
      // at PREPARE with error 0x2200.
      c.Send(Prepare(1, kLocalCheck));
      std::string prepared = c.ReadFrame();
      if (k.has_broadcast_address) {
        // When the statement is prepared, only the opcode of the answer is checked.
        EXPECT_EQ(prepared.substr(3, 1), std::string(1, kResult)) << k.version;
      } else {
        EXPECT_EQ(prepared,
                  BuildFrame(0x81, 0, 1, kError,
                             ErrorReply(0x2200, "Undefined name broadcast_address in selection "
                                                "clause").body))
            << k.version;
      }
    } else {
      EXPECT_EQ(answer, BuildFrame(0x81, 0, 0, kError, k.startup_answer))
          << k.version << " " << k.cql_version;
    }
  }
}

TEST(Scenarios, ListTheSystemKeyspacesOfEachRelease) {
  // Joins the first field of each row; for system_traces it also adds the character at index 23 of
  // the third field, which the expectations show as 1 or 2.
  auto names = [](std::string_view version) {
    std::string out;
    for (const KeyspaceRow& row : ReleaseKeyspaceRows(version)) {
      // The fields are dereferenced unchecked, so these rows must have a name and, for
      // system_traces, a third field of at least 24 characters.
      out += *row[0];
      if (*row[0] == "system_traces") {
        out += '=';
        out += (*row[2])[23];
      }
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(names("1.2.5"), "shop system_auth system_traces=1 metrics system Audit ");
  EXPECT_EQ(names("1.2.9"), "shop system_traces=1 metrics system Audit ");
  EXPECT_EQ(names("1.2.11"), "shop system_traces=2 metrics system Audit ");
  EXPECT_EQ(names("2.0.1"), "shop system_traces=1 metrics system Audit ");
  EXPECT_EQ(names("2.1.8"), "shop system_traces=2 metrics system Audit ");
  EXPECT_EQ(names("2.2.8"),
            "shop system_auth system_traces=2 metrics system system_distributed Audit ");
  // Index 2 is the third row, metrics in the 2.1.8 list above.
  KeyspaceRow metrics = ReleaseKeyspaceRows("2.1.8")[2];
  EXPECT_EQ(metrics, (KeyspaceRow{"metrics", "org.apache.cassandra.locator.NetworkTopologyStrategy",
                                  R"({"dc1":"3","dc2":"2"})", std::string(1, '\0')}));
}

// How nodes of 3.0 and later answer a version 1 STARTUP, and OPTIONS sent first.
TEST(Scenarios, RefuseVersionOneInTheReleasesFraming) {
  const std::string kBounds =
      "Invalid or unsupported protocol version (1); the lowest supported version is 3 and the "
      "greatest is 4";
  const std::string kList =
      "Invalid or unsupported protocol version (1); supported versions are (3/v3, 4/v4, 5/v5-beta)";
  // Builds a frame BuildFrame cannot make: five fixed bytes, then an Int length and the body of
  // error code and message, a 9-byte header in all, one byte more than version 1.
  auto v4 = [](const std::string& message) {
    std::string body = Int(0x0A) + String(message);
    return std::string("\x84\x00\x00\x00\x00", 5) + Int(static_cast<int32_t>(body.size())) + body;
  };
  // The same refusal framed as a version 1 ERROR on stream 0.
  auto v1 = [](const std::string& message) {
    return BuildFrame(0x81, 0, 0, kError, ErrorReply(0x0A, message).body);
  };
  struct Case {
    const char* version;
    std::string to_startup;
    std::string to_options;  // "" for no answer at all
  };
  const Case cases[] = {
      {"3.0.5", v4(kBounds), ""},       {"3.5.0", v4(kBounds), ""},
      {"3.0.6", v4(kBounds), v4(kBounds)}, {"3.7.0", v4(kBounds), v4(kBounds)},
      {"3.0.9", v1(kBounds), v1(kBounds)}, {"3.9.0", v1(kBounds), v1(kBounds)},
      {"3.11.4", v1(kList), v1(kList)},   {"4.0.1", v1(kList), v1(kList)},
  };
  for (const Case& k : cases) {
    ScenarioResult s = MakeScenario("refuse-v1", {.node_version = k.version});
    ASSERT_FALSE(s.err) << k.version;
    FakeNode node(s.script);
    ASSERT_FALSE(node.Start());
    // Each release is tried both ways, each on a fresh connection: first STARTUP, then OPTIONS.
    for (bool startup : {true, false}) {
      RawClient c;
      ASSERT_FALSE(c.Connect(node.port()));
      c.Send(startup ? kStartup305 : BuildFrame(0x01, 0, 0, kOptions, ""));
      const std::string& expected = startup ? k.to_startup : k.to_options;
      std::error_code ec;
      // Asking for one byte more than expected makes the read end on the node's close (eof) rather
      // than on a full buffer; an empty expectation reads one byte and must time out.
      EXPECT_EQ(c.Read(expected.size() + 1, 400ms, &ec), expected) << k.version << " " << startup;
      EXPECT_EQ(ec, expected.empty() ? std::error_code(asio::error::timed_out)
                                    : std::error_code(asio::error::eof))
          << k.version;
    }
  }
}

TEST(Scenarios, RejectUnknownNamesAndVersions) {
  EXPECT_EQ(MakeScenario("nodes", {}).err->message, "unknown scenario \"nodes\"");
  EXPECT_EQ(MakeScenario("keyspaces", {.node_version = "2.x"}).err->message,
            "bad node version \"2.x\"");
  EXPECT_EQ(MakeScenario("keyspaces", {.node_version = "3.0.9"}).err->message,
            "nodes of 3.0 and later refuse protocol version 1");
  EXPECT_EQ(MakeScenario("refuse-v1", {.node_version = "2.2.0"}).err->message,
            "refuse-v1 needs a node version of 3.0 or later");
  // Every named scenario accepts the default options.
  for (const char* name : {"keyspaces", "auth", "refuse-v1", "no-table", "silent",
                           "syntax-error-local"}) {
    EXPECT_FALSE(MakeScenario(name, {}).err) << name;
  }
}

TEST(Scenarios, AnswerTheKeyspacesStatementOrItsAbsence) {
  struct Case {
    const char* name;
    const char* version;
    std::string prepare_error;  // "" when prepared
  };
  const Case cases[] = {
      {"keyspaces", "2.1.8", ""},
      {"no-table", "2.1.8", ErrorReply(0x2200, "unconfigured columnfamily schema_keyspaces").body},
      {"no-table", "2.2.0", ErrorReply(0x2200, "unconfigured table schema_keyspaces").body},
  };
  for (const Case& k : cases) {
    // A row holding a null, an empty string and a one-byte value checks that nulls and empty
    // values pass through to the Rows result unchanged.
    std::vector<KeyspaceRow> rows = {{std::string("a"), std::nullopt, std::string(), std::string("\x02")}};
    ScenarioResult s = MakeScenario(k.name, {.node_version = k.version, .keyspace_rows = rows});
    FakeNode node(s.script);
    ASSERT_FALSE(node.Start());
    RawClient c;
    ASSERT_FALSE(c.Connect(node.port()));
    c.Send(kStartup305);
    ASSERT_EQ(c.ReadFrame(), kReadyFrame);
    c.Send(Prepare(1, kKeyspacesStatement));
    std::string prepared = c.ReadFrame();
    // The no-table cases end at PREPARE; the message names a columnfamily or a table depending on
    // the release.
    if (!k.prepare_error.empty()) {
      EXPECT_EQ(prepared, BuildFrame(0x81, 0, 1, kError, k.prepare_error)) << k.name;
      continue;
    }
    c.Send(Execute(2, PreparedId(kKeyspacesStatement)));
    EXPECT_EQ(c.ReadFrame(), BuildFrame(0x81, 0, 2, kResult, RowsBody(KeyspaceRowSet(rows))));
  }
}

TEST(Scenarios, AuthAndSilenceAndSyntaxError) {
  {
    FakeNode node(MakeScenario("auth", {}).script);
    ASSERT_FALSE(node.Start());
    RawClient c;
    ASSERT_FALSE(c.Connect(node.port()));
    c.Send(kStartup305);
    EXPECT_EQ(c.ReadFrame(), BuildFrame(0x81, 0, 0, kAuthenticate,
                                        String("org.apache.cassandra.auth.PasswordAuthenticator")));
  }
  {
    FakeNode node(MakeScenario("silent", {}).script);
    ASSERT_FALSE(node.Start());
    RawClient c;
    ASSERT_FALSE(c.Connect(node.port()));
    c.Send(kStartup305);
    std::error_code ec;
    // The silent scenario leaves STARTUP unanswered without closing, so the read times out.
    EXPECT_EQ(c.Read(1, 300ms, &ec), "");
    EXPECT_EQ(ec, asio::error::timed_out);
  }
  {
    FakeNode node(MakeScenario("syntax-error-local", {}).script);
    ASSERT_FALSE(node.Start());
    RawClient c;
    ASSERT_FALSE(c.Connect(node.port()));
    c.Send(kStartup305);
    ASSERT_EQ(c.ReadFrame(), kReadyFrame);
    c.Send(Prepare(1, kLocalCheck));
    // substr(8, 4) is the first body field, the error code; only 0x2000 is checked, not the
    // message.
    EXPECT_EQ(c.ReadFrame().substr(8, 4), Int(0x2000));
  }
}

TEST(KeyspaceRowsFile, ParsesFieldsAndEscapes) {
  std::vector<KeyspaceRow> rows;
  // Covers a comment, a blank CRLF line, escapes, \N for null, CRLF endings and a last line
  // without a newline; true and false become the one-byte values 1 and 0.
  ASSERT_FALSE(ParseKeyspaceRows(
      "# comment\n"
      "ks1\tSimpleStrategy\t{\"replication_factor\":\"1\"}\ttrue\n"
      "\r\n"
      "\\N\t\t\\t\\n\\r\\\\\\xff\\x00\tfalse\r\n"
      "ks3\tx\t{}\t\\x02\n"
      "ks4\tx\t{}\t\\N",
      rows));
  // An empty field stays an empty string, unlike \N, which is null.
  const std::vector<KeyspaceRow> expected = {
      {"ks1", "SimpleStrategy", R"({"replication_factor":"1"})", "\x01"},
      {std::nullopt, "", std::string("\t\n\r\\\xff\0", 6), std::string(1, '\0')},
      {"ks3", "x", "{}", "\x02"},
      {"ks4", "x", "{}", std::nullopt},
  };
  EXPECT_EQ(rows, expected);

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"a\tb\tc\n", "line 1: want 4 fields separated by tabs, got 3"},
      {"\n#\na\tb\tc\td\te\n", "line 3: want 4 fields separated by tabs, got 5"},
      {"a\\q\tb\tc\td\n", "line 1: bad escape in \"a\\q\""},
      {"a\\x4\tb\tc\td\n", "line 1: bad escape in \"a\\x4\""},
  };
  for (const Bad& b : bad) {
    MaybeError err = ParseKeyspaceRows(b.text, rows);
    ASSERT_TRUE(err) << b.text;
    EXPECT_EQ(err->message, b.error);
  }
}

// The program's options, its line on standard output and its own end.
TEST(FakeCqlNodeProgram, ListensAndEndsWithItsInput) {
  testing::ProgramResult r =
      testing::RunProgram(testing::ProgramPath("fake_cql_node"), {.args = {"--port", "0"}});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  // The pattern requires a nonzero port, so the line reports the port actually bound, not the 0
  // asked for.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("listening on 127\\.0\\.0\\.1:[1-9][0-9]*\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(FakeCqlNodeProgram, RejectsBadOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  // Each bad option must make the program exit with 2, print nothing on standard output and begin
  // its error output with the given line.
  const Case cases[] = {
      {{"--port", "70000"}, "fake_cql_node: bad port \"70000\"\n"},
      {{"--scenario", "nope"}, "fake_cql_node: unknown scenario \"nope\"\n"},
      {{"--frobnicate", "1"}, "fake_cql_node: unknown option --frobnicate\n"},
      {{"--log"}, "fake_cql_node: option --log needs a value\n"},
      {{"--rows", "/nonexistent/rows"}, "fake_cql_node: can't read /nonexistent/rows\n"},
  };
  for (const Case& k : cases) {
    testing::ProgramResult r = testing::RunProgram(testing::ProgramPath("fake_cql_node"),
                                                   {.args = k.args});
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    // Only the first line of standard error is compared; anything after it may vary.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), k.first_line);
  }
}

// A free port, for the program, which can only say its port once it has ended.
uint16_t FreePort() {
  asio::io_context io;
  // Binding port 0 makes the system pick a free port; the acceptor closes on return, leaving that
  // port free for the program to bind.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(FakeCqlNodeProgram, ServesARowsFileAndLogsWhatItReceived) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("rows.tsv"), "ks1\tSimpleStrategy\t{}\ttrue\n");
  const uint16_t port = FreePort();
  testing::ProgramResult r;
  // RunProgram returns only once the program has ended, so it runs on its own thread while this
  // one plays the client.
  std::thread program([&] {
    r = testing::RunProgram(
        testing::ProgramPath("fake_cql_node"),
        {.args = {"--port", std::to_string(port), "--rows", dir.Join("rows.tsv"), "--log",
                  dir.Join("log.txt"), "--exit-after", "3", "--ignore-stdin"}});
  });
  // A new socket for each attempt: one made before the program started could be inherited by it.
  auto client = std::make_unique<RawClient>();
  // The loop ends on the first successful connect or at the deadline; after the deadline the last,
  // unconnected client is used and the first send fails the test.
  for (auto deadline = Clock::now() + 3s; client->Connect(port) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    client = std::make_unique<RawClient>();
  }
  RawClient& c = *client;
  c.Send(kStartup305);
  EXPECT_EQ(c.ReadFrame(), kReadyFrame);
  c.Send(Prepare(1, kKeyspacesStatement));
  c.ReadFrame();
  c.Send(Execute(2, PreparedId(kKeyspacesStatement)));
  EXPECT_EQ(c.ReadFrame(),
            BuildFrame(0x81, 0, 2, kResult,
                       RowsBody(KeyspaceRowSet({{"ks1", "SimpleStrategy", "{}", "\x01"}}))));
  // Closing ends the only connection, which the log records as closed by the client.
  c.Close();
  program.join();
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "listening on 127.0.0.1:" + std::to_string(port) + "\n");
  std::string log = testing::ReadFile(dir.Join("log.txt"));
  // PREPARE's length 0x67 = 103 is 4 bytes of [long string] length plus the text; EXECUTE's 0x16 =
  // 22 is 2 + a 16-byte id + 2 + 2.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\\d+ conn 1 accepted\n"
                      "\\d+ conn 1 received STARTUP stream 0 01000001[0-9a-f]+\n"
                      "\\d+ conn 1 received PREPARE stream 1 0100010900000067[0-9a-f]+\n"
                      "\\d+ conn 1 received EXECUTE stream 2 0100020a00000016[0-9a-f]+\n"
                      "\\d+ conn 1 closed by client\n")))
      << log;
}

}  // namespace
}  // namespace census::fake_node
