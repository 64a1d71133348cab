// One TCP connection to a node: the connection attempt and STARTUP, requests matched to their
// answers by stream id, and the time limits on connecting, writing and waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/cql/frame.h"

namespace census::cql {

enum class FailureKind {
  kConnect,   // the TCP connection attempt failed or took longer than the time-out
  kRead,      // the node closed or reset the connection, or a read from the socket failed
  kTimeout,   // no answer within the time-out
  kNode,      // the node answered ERROR
  kProtocol,  // anything else: an unexpected or malformed answer, a failed write, ...
};

struct Failure {
  FailureKind kind = FailureKind::kProtocol;
  std::string message;
  NodeError node;  // for kNode
};

using MaybeFailure = std::optional<Failure>;

inline constexpr const char* kTimeoutText = "no response received within the time-out period";
// A connection on which more requests than this have timed out is closed.
inline constexpr int kMaxTimeouts = 10;

// What a failed write means: the node having reset or closed the connection is a failed read, met
// on the write because the write came first; any other write error is the client's own failure.
FailureKind WriteFailureKind(const asio::error_code& ec);

// "host:port", with an IPv6 address in brackets.
std::string JoinHostPort(const std::string& host, uint16_t port);

// Lives on the thread that runs its io_context: every member function must be called there, and
// every completion runs there, never inside the call that was given it. Requests take the lowest
// free stream id, so a connection used one request at a time sends every frame on stream 0.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::function<void(MaybeFailure)>;
  using Answer = std::function<void(MaybeFailure, Frame)>;

  Connection(asio::io_context& io, std::string host, uint16_t port, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects within the time-out and sends STARTUP with the one option CQL_VERSION; `done` gets no
  // failure once READY has come. Any other outcome closes the socket.
  void Open(std::string cql_version, Done done);

  // Sends one request; `answer` gets the node's frame on the same stream, or the failure (a time-out,
  // the connection breaking, an oversized answer).
  void Request(Opcode opcode, std::string body, Answer answer);

  // Called once when a connection that was ready breaks; not called for Close().
  void SetOnBroken(std::function<void(const Failure&)> on_broken);

  // Closes the socket; requests still waiting fail.
  void Close();

  bool ready() const { return state_ == State::kReady; }
  const std::string& address() const { return address_; }

 private:
  enum class State { kNew, kConnecting, kStarting, kReady, kClosed };

  struct Pending {
    uint64_t serial = 0;
    Answer answer;
    std::unique_ptr<asio::steady_timer> timer;
    bool timed_out = false;  // answered with a time-out; the stream stays taken until its answer
  };

  void OnStartupAnswer(MaybeFailure failure, Frame frame, Done done);
  void ReadHeader();
  void ReadBody();
  void Discard();
  void OnFrame();
  // Hands an answer to the request on `stream`; false when the connection broke meanwhile.
  bool Deliver(int8_t stream, MaybeFailure failure, Frame frame);
  void OnRequestTimeout(int8_t stream, uint64_t serial);
  void Write(std::string frame);
  void WriteNext();
  // Fails the connection: closes the socket and fails every waiting request with `failure`; a
  // connection that was ready then reports it to its owner unless `report` is false.
  void Break(Failure failure, bool report = true);

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer connect_timer_;
  asio::steady_timer write_timer_;
  std::string host_;
  uint16_t port_;
  std::string address_;
  std::chrono::milliseconds timeout_;
  State state_ = State::kNew;
  bool connect_timed_out_ = false;

  std::array<std::optional<Pending>, 128> pending_;
  uint64_t next_serial_ = 1;
  int timeouts_ = 0;

  std::deque<std::string> write_queue_;
  bool writing_ = false;
  uint64_t write_serial_ = 0;

  uint8_t header_bytes_[kHeaderSize] = {};
  FrameHeader header_;
  std::string body_;
  uint64_t discard_left_ = 0;
  std::vector<char> discard_buffer_;

  std::function<void(const Failure&)> on_broken_;
};

}  // namespace census::cql
