// Tests of one connection against a scripted peer: STARTUP and its outcomes, stream ids, time-outs,
// oversized and stray answers, and writes that cannot finish.
#include "platform/cql/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/cql/test_peer.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace census::cql {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::ErrorFrame;
using testing::ReadyFrame;
using testing::Seen;
using testing::TestPeer;
using testing::VoidFrame;

// Tells STARTUP apart from later requests by the header's opcode.
bool IsStartup(const Seen& s) { return s.header.opcode == static_cast<uint8_t>(Opcode::kStartup); }

class ConnectionTest : public ::testing::Test {
 protected:
  // Runs the io_context on this thread until `done` holds; false when `limit` passes first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // run_one_for runs at most one handler, waiting up to 10 ms, so done() and the deadline are
    // checked between handlers.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The io_context stops when it runs out of work, and a stopped context must be restarted
      // before it runs again.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    return true;
  }

  std::shared_ptr<Connection> Make(uint16_t port, std::chrono::milliseconds timeout = 2s) {
    // Hosts must be numeric addresses; a name fails in Open.
    return std::make_shared<Connection>(io_, "127.0.0.1", port, timeout);
  }

  // Opens `conn` and returns its outcome.
  MaybeFailure Open(const std::shared_ptr<Connection>& conn) {
    // The callback captures these locals by reference, and RunUntil waits for it before they are
    // returned.
    bool finished = false;
    MaybeFailure out;
    conn->Open("3.0.5", [&](MaybeFailure f) {
      out = std::move(f);
      finished = true;
    });
    EXPECT_TRUE(RunUntil([&] { return finished; }));
    return out;
  }

  struct Outcome {
    bool finished = false;
    MaybeFailure failure;
    Frame frame;
  };

  // Sends a request; the outcome fills in while the io_context runs.
  std::shared_ptr<Outcome> Send(const std::shared_ptr<Connection>& conn, Opcode opcode, std::string body = "") {
    // The outcome is shared between the test and the answer callback, which runs after Send has
    // returned.
    auto out = std::make_shared<Outcome>();
    conn->Request(opcode, std::move(body), [out](MaybeFailure f, Frame frame) {
      out->failure = std::move(f);
      out->frame = std::move(frame);
      out->finished = true;
    });
    return out;
  }

  asio::io_context io_;
};

TEST_F(ConnectionTest, StartupOutcomes) {
  // STARTUP is the first request, so it is expected on stream 0, byte for byte.
  const std::string kStartup = EncodeFrame(0, Opcode::kStartup, StartupBody("3.0.5"));
  const std::string kAuth = "org.apache.cassandra.auth.PasswordAuthenticator";
  // A node of a later version answers in its own framing: 9-byte header, 2-byte stream.
  const std::string kV4Error = std::string("\x84\x00\x00\x00\x00\x00\x00\x00\x0A", 9) +
                               testing::Int(kErrorProtocol) + testing::Str("Invalid or unsupported protocol version (1)");
  struct Case {
    const char* what;
    Action answer;
    std::optional<FailureKind> kind;  // absent: READY
    std::string message;
  };
  // Each case gives the bytes the peer answers STARTUP with, the expected failure kind, and the
  // exact message unless it is empty.
  std::vector<Case> cases = {
      {"READY", {ReadyFrame(0)}, std::nullopt, ""},
      {"AUTHENTICATE", {testing::Response(0, Opcode::kAuthenticate, testing::Str(kAuth))}, FailureKind::kProtocol,
       "authentication required (using \"org.apache.cassandra.auth.PasswordAuthenticator\")"},
      {"AUTHENTICATE with an odd name", {testing::Response(0, Opcode::kAuthenticate, testing::Str("a\"b\n"))},
       FailureKind::kProtocol, "authentication required (using \"a\\\"b\\n\")"},
      {"ERROR", {ErrorFrame(0, kErrorProtocol, "Provided version 3.0.5 is not supported by this server")},
       FailureKind::kNode, "Provided version 3.0.5 is not supported by this server"},
      {"closed", {"", true}, FailureKind::kRead, ""},
      {"another protocol version", {kV4Error}, FailureKind::kProtocol,
       "the node answered with protocol version 4, expected 1"},
      {"SUPPORTED", {testing::SupportedFrame(0)}, FailureKind::kProtocol, "unexpected SUPPORTED in answer to STARTUP"},
      {"READY with a body", {testing::Response(0, Opcode::kReady, "x")}, FailureKind::kProtocol,
       "malformed READY body: 1 unexpected bytes after byte 0"},
      {"answer on another stream", {ReadyFrame(5)}, FailureKind::kProtocol,
       "the node sent READY on stream 5, where no request was waiting"},
      {"event, then READY", {testing::Response(-1, Opcode::kEvent, "junk") + ReadyFrame(0)}, std::nullopt, ""},
      {"a request frame", {EncodeFrame(0, Opcode::kReady, "")}, FailureKind::kProtocol,
       "frame from the node is not a response (version byte 0x01)"},
  };
  // Each case gets its own peer and connection, so no state carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPeer peer([&](int, const Seen&) { return c.answer; });
    auto conn = Make(peer.port());
    MaybeFailure failure = Open(conn);
    std::vector<Seen> seen = peer.seen();
    // The client sends STARTUP and nothing else before its outcome.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, kStartup);
    if (!c.kind) {
      EXPECT_FALSE(failure) << failure->message;
      EXPECT_TRUE(conn->ready());
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, *c.kind);
    // An empty message leaves the text unchecked, as for the read failure, whose text comes from
    // the system.
    if (!c.message.empty()) {
      EXPECT_EQ(failure->message, c.message);
    }
    EXPECT_FALSE(conn->ready());
    if (*c.kind == FailureKind::kNode) {
      EXPECT_EQ(failure->node.code, kErrorProtocol);
    }
    // In the read case the peer closed first, so there is no client close to wait for.
    if (*c.kind != FailureKind::kRead) {
      // The client closes the socket and sends nothing else (no credentials after AUTHENTICATE).
      EXPECT_TRUE(peer.WaitForClose(0));
      EXPECT_EQ(peer.seen().size(), 1u);
    }
  }
}

TEST_F(ConnectionTest, SilentNodeTimesOutStartup) {
  // The peer accepts but never answers, so the TCP connect succeeds and the STARTUP request's own
  // timer fires: the failure is kTimeout, not kConnect.
  TestPeer peer([](int, const Seen&) { return Action{}; });
  auto conn = Make(peer.port(), 200ms);
  auto start = std::chrono::steady_clock::now();
  MaybeFailure failure = Open(conn);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, FailureKind::kTimeout);
  EXPECT_EQ(failure->message, kTimeoutText);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(peer.WaitForClose(0));
}

TEST_F(ConnectionTest, FailedAttemptsAreConnectFailures) {
  uint16_t port;
  {
    // Binding port 0 lets the system pick a free port; closing the acceptor leaves nothing
    // listening, so the connect is refused.
    asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }  // nothing listens on the port any more
  MaybeFailure refused = Open(Make(port));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, FailureKind::kConnect);
  // rfind at position 0 tests for a prefix; the rest of the message is the system's text.
  EXPECT_EQ(refused->message.rfind("connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused->message;

  // Hosts are addresses; no name is looked up.
  auto named = std::make_shared<Connection>(io_, "localhost", port, 1s);
  MaybeFailure invalid = Open(named);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->kind, FailureKind::kConnect);
  // The address check fails before any socket work, and the message uses host and port as given.
  EXPECT_EQ(invalid->message, "connect to localhost:" + std::to_string(port) + ": invalid IP address");
}

TEST_F(ConnectionTest, ConnectionAttemptIsBoundedByTheTimeOut) {
  // A listener whose one-place queue of unaccepted connections is full drops further attempts.
  asio::ip::tcp::acceptor full(io_);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  full.open(endpoint.protocol());
  full.bind(endpoint);
  // listen(0) asks for the smallest queue, and the filler connection takes its one place.
  full.listen(0);
  uint16_t port = full.local_endpoint().port();
  asio::ip::tcp::socket filler(io_);
  filler.connect(full.local_endpoint());

  auto start = std::chrono::steady_clock::now();
  // The attempt stays pending until the connect timer closes the socket, which the connection
  // reports as "i/o timeout".
  MaybeFailure failure = Open(Make(port, 300ms));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, FailureKind::kConnect);
  EXPECT_EQ(failure->message, "connect to 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
}

// After READY the peer answers nothing; requests time out, keep their stream ids until a late
// answer, and the 11th time-out closes the connection.
TEST_F(ConnectionTest, TimeOutsReserveStreamsAndTooManyCloseTheConnection) {
  // The peer answers STARTUP with READY and nothing after that.
  TestPeer peer([](int, const Seen& s) { return IsStartup(s) ? Action{ReadyFrame(0)} : Action{}; });
  auto conn = Make(peer.port(), 150ms);
  ASSERT_FALSE(Open(conn));
  std::optional<Failure> broken;
  conn->SetOnBroken([&](const Failure& f) { broken = f; });

  std::vector<std::shared_ptr<Outcome>> outcomes;
  auto start = std::chrono::steady_clock::now();
  // Ten requests take streams 0 to 9; each times out but keeps its stream, and ten time-outs are
  // not yet more than kMaxTimeouts.
  for (int i = 0; i < kMaxTimeouts; ++i) outcomes.push_back(Send(conn, Opcode::kOptions));
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : outcomes) {
      if (!o->finished) return false;
    }
    return true;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  for (auto& o : outcomes) {
    ASSERT_TRUE(o->failure);
    EXPECT_EQ(o->failure->kind, FailureKind::kTimeout);
    EXPECT_EQ(o->failure->message, kTimeoutText);
  }
  EXPECT_TRUE(conn->ready());
  EXPECT_FALSE(broken);

  // The 11th request takes stream 10; its time-out makes the count 11, which breaks the connection
  // and reports through on_broken.
  auto last = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return last->finished && broken.has_value(); }));
  EXPECT_EQ(last->failure->kind, FailureKind::kTimeout);
  EXPECT_EQ(broken->message, "closing the connection to 127.0.0.1:" + std::to_string(peer.port()) +
                                 ": more than 10 requests timed out");
  EXPECT_FALSE(conn->ready());

  std::vector<Seen> seen = peer.seen();
  // STARTUP plus eleven requests, the requests on streams 0 to 10 in order.
  ASSERT_EQ(seen.size(), 12u);
  for (int i = 1; i <= 11; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].header.stream, i - 1);
  EXPECT_TRUE(peer.WaitForClose(0));

  // A request on the closed connection still gets an answer: a failure.
  auto after = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return after->finished; }));
  ASSERT_TRUE(after->failure);
}

TEST_F(ConnectionTest, LateAnswerIsDroppedAndFreesItsStream) {
  // The first request gets no answer in time; its answer comes with the second one's.
  int requests = 0;
  // The peer withholds the first answer, then sends it together with the answer to the second
  // request.
  TestPeer peer([&](int, const Seen& s) {
    if (IsStartup(s)) return Action{ReadyFrame(0)};
    ++requests;
    if (requests == 1) return Action{};
    if (requests == 2) {
      // The late ERROR on stream 0 arrives first; Deliver frees stream 0 and drops it, and the
      // SUPPORTED then answers the request on the second stream.
      return Action{testing::ErrorFrame(0, kErrorServer, "late") + testing::SupportedFrame(s.header.stream)};
    }
    return Action{VoidFrame(s.header.stream)};
  });
  auto conn = Make(peer.port(), 150ms);
  ASSERT_FALSE(Open(conn));
  auto first = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return first->finished; }));
  ASSERT_TRUE(first->failure);
  EXPECT_EQ(first->failure->kind, FailureKind::kTimeout);

  // Stream 0 is still held by the timed-out request, so this one goes on stream 1.
  auto second = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return second->finished; }));
  ASSERT_FALSE(second->failure) << second->failure->message;
  EXPECT_EQ(second->frame.header.opcode, static_cast<uint8_t>(Opcode::kSupported));
  EXPECT_EQ(second->frame.header.stream, 1);

  // The late answer freed stream 0, so the lowest free id is 0 again.
  auto third = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return third->finished; }));
  ASSERT_FALSE(third->failure) << third->failure->message;
  EXPECT_EQ(third->frame.header.stream, 0);
  EXPECT_TRUE(conn->ready());
}

TEST_F(ConnectionTest, OversizedAnswerIsReadDiscardedAndFailsOnlyItsRequest) {
  // One byte over the limit, so the whole body has to be read and dropped.
  const uint32_t length = kMaxBodyLength + 1;
  int requests = 0;
  TestPeer peer([&](int, const Seen& s) {
    if (IsStartup(s)) return Action{ReadyFrame(0)};
    if (++requests == 1) {
      std::string frame = testing::Response(s.header.stream, Opcode::kResult, "");
      // The empty response's four length bytes are overwritten with length, most significant
      // first, and that many zero bytes follow.
      frame[4] = static_cast<char>(length >> 24);
      frame[5] = static_cast<char>((length >> 16) & 0xFF);
      frame[6] = static_cast<char>((length >> 8) & 0xFF);
      frame[7] = static_cast<char>(length & 0xFF);
      frame.append(length, '\0');
      return Action{std::move(frame)};
    }
    return Action{VoidFrame(s.header.stream)};
  });
  // The long time-out leaves room to move 256 MiB through the discard loop.
  auto conn = Make(peer.port(), 60s);
  ASSERT_FALSE(Open(conn));
  auto big = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return big->finished; }, 60s));
  ASSERT_TRUE(big->failure);
  EXPECT_EQ(big->failure->message,
            "the node sent a frame body of 268435457 bytes, over the limit of 268435456 bytes");
  // A normal answer to the next request shows the reader resumed at the following frame header.
  auto next = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return next->finished; }, 60s));
  ASSERT_FALSE(next->failure) << next->failure->message;
  EXPECT_EQ(next->frame.header.opcode, static_cast<uint8_t>(Opcode::kResult));
  EXPECT_TRUE(conn->ready());
}

#ifdef __linux__
size_t ResidentBytes() {
  // The second number in statm is the resident size in pages; unreadable input gives 0.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A length field alone (200 MB announced, a few bytes sent) makes the client take no more memory
// than what has arrived.
TEST_F(ConnectionTest, AnnouncedLengthReservesNoMemory) {
  // Only 100 of the announced bytes follow, so the client's first 64 KiB read never completes and
  // the request times out.
  TestPeer peer([](int, const Seen& s) {
    if (IsStartup(s)) return Action{ReadyFrame(0)};
    std::string frame = testing::Response(s.header.stream, Opcode::kResult, "");
    frame[4] = 0x0C;  // 0x0C800000 = 209715200 bytes
    frame[5] = static_cast<char>(0x80);
    frame.append(100, 'x');
    return Action{frame};
  });
  auto conn = Make(peer.port(), 300ms);
  ASSERT_FALSE(Open(conn));
  size_t before = ResidentBytes();
  auto answer = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return answer->finished; }));
  ASSERT_TRUE(answer->failure);
  EXPECT_EQ(answer->failure->kind, FailureKind::kTimeout);
  // Resident memory may grow by less than 32 MiB, far below the 200 MB announced.
  EXPECT_LT(ResidentBytes(), before + (32u << 20));
}
#endif

// A node that resets the connection fails it as a failed read does, whether the client's read or
// its next write meets the reset first, so that the same node behaviour never writes a diagnostic
// only sometimes.
TEST_F(ConnectionTest, ResetMetByAWriteIsTheNodeHangingUp) {
  // The peer runs on its own thread and io_context, so it accepts and answers while the test
  // thread drives the client.
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> reset_now, reset_done;
  std::thread peer([&] {
    asio::ip::tcp::socket s(peer_io);
    acceptor.accept(s);
    std::string startup(kHeaderSize + StartupBody("3.0.5").size(), '\0');
    asio::read(s, asio::buffer(startup));
    asio::write(s, asio::buffer(ReadyFrame(0)));
    reset_now.get_future().wait();
    // A linger time-out of zero makes close send a reset instead of an orderly end.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
    reset_done.set_value();
  });
  auto conn = Make(acceptor.local_endpoint().port());
  ASSERT_FALSE(Open(conn));
  std::optional<Failure> broken;
  conn->SetOnBroken([&](const Failure& f) { broken = f; });
  // The reset arrives while the client's reader waits its turn; the request's write meets it.
  reset_now.set_value();
  reset_done.get_future().wait();
  // The pause gives the reset time to reach the client before the request is written.
  std::this_thread::sleep_for(100ms);
  auto answer = Send(conn, Opcode::kOptions);
  ASSERT_TRUE(RunUntil([&] { return answer->finished && broken.has_value(); }));
  peer.join();
  ASSERT_TRUE(answer->failure);
  // Whichever of the write or the read meets the reset first, the request and the break both
  // report kRead.
  EXPECT_EQ(answer->failure->kind, FailureKind::kRead) << answer->failure->message;
  EXPECT_EQ(broken->kind, FailureKind::kRead) << broken->message;
}

TEST(WriteFailures, TheNodeHangingUpIsAFailedReadAnythingElseIsNot) {
  // The three reset-or-close codes map to kRead; other errors map to kProtocol.
  EXPECT_EQ(WriteFailureKind(asio::error::connection_reset), FailureKind::kRead);
  EXPECT_EQ(WriteFailureKind(asio::error::broken_pipe), FailureKind::kRead);
  EXPECT_EQ(WriteFailureKind(asio::error::connection_aborted), FailureKind::kRead);
  EXPECT_EQ(WriteFailureKind(asio::error::no_buffer_space), FailureKind::kProtocol);
  EXPECT_EQ(WriteFailureKind(asio::error::network_down), FailureKind::kProtocol);
}

TEST_F(ConnectionTest, WriteThatCannotFinishBreaksTheConnection) {
  // The peer stops reading after STARTUP, so frames it is sent pile up in the socket buffers.
  TestPeer peer([](int, const Seen& s) {
    Action a;
    if (IsStartup(s)) a = Action{ReadyFrame(0)};
    a.stop_reading = true;
    return a;
  });
  auto conn = Make(peer.port(), 300ms);
  ASSERT_FALSE(Open(conn));
  std::optional<Failure> broken;
  conn->SetOnBroken([&](const Failure& f) { broken = f; });
  auto start = std::chrono::steady_clock::now();
  // A 64 MiB body cannot drain while the peer does not read, so the write timer breaks the
  // connection after 300 ms.
  auto big = Send(conn, Opcode::kQuery, std::string(64 << 20, 'x'));
  ASSERT_TRUE(RunUntil([&] { return big->finished && broken.has_value(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(broken->message, "write to 127.0.0.1:" + std::to_string(peer.port()) + ": i/o timeout");
  EXPECT_FALSE(conn->ready());
}

// Writing to a peer that has gone fails the write; it never raises a signal that ends the process.
TEST_F(ConnectionTest, WriteToAClosedPeerFailsQuietly) {
  TestPeer peer([](int, const Seen& s) {
    // After READY the peer goes away, so the writes that follow meet a socket closed at the other
    // end.
    return IsStartup(s) ? Action{ReadyFrame(0), true} : Action{};
  });
  auto conn = Make(peer.port(), 2s);
  ASSERT_FALSE(Open(conn));
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // Twenty requests queue 20 MiB of frames; whichever write or read meets the gone peer first,
  // Break fails every request still waiting.
  for (int i = 0; i < 20; ++i) outcomes.push_back(Send(conn, Opcode::kQuery, std::string(1 << 20, 'x')));
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : outcomes) {
      if (!o->finished) return false;
    }
    return true;
  }));
  for (auto& o : outcomes) EXPECT_TRUE(o->failure);
  // The break leaves the connection not ready.
  EXPECT_FALSE(conn->ready());
}

}  // namespace
}  // namespace census::cql
