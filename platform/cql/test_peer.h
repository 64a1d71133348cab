// A small scripted TCP peer on 127.0.0.1 for the client's tests: it accepts connections, reads
// version 1 frames and answers each with what the test's handler returns, and records what it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/cql/frame.h"

namespace census::cql::testing {

// What the peer does with one request frame.
struct Action {
  Action() = default;
  Action(std::string reply_bytes, bool close = false) : reply(std::move(reply_bytes)), close_after(close) {}

  std::string reply;         // bytes written back (may be several frames, or none)
  bool close_after = false;  // closes the connection once `reply` is written
  bool stop_reading = false;  // reads nothing more from the connection, and keeps it open
};

struct Seen {
  int conn = 0;       // connections are numbered from 0 in the order they were accepted
  std::string bytes;  // the whole frame, header included
  FrameHeader header;
  std::string body;
};

class TestPeer {
 public:
  using Handler = std::function<Action(int conn, const Seen& request)>;

  explicit TestPeer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestPeer() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->socket.close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // Connections that the client closed (the peer read the end of the stream).
  std::vector<int> closed_by_client() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_by_client_;
  }

  // Closes connection `conn` from the peer's side, as a node that drops it, and returns once done.
  void Drop(int conn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      for (auto& c : conns_) {
        if (c->index != conn) continue;
        asio::error_code ignored;
        c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  // Waits until `pred` holds over what the peer has seen, or the time runs out.
  bool WaitFor(std::function<bool(const std::vector<Seen>&)> pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
  }
  bool WaitForClose(int conn, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      for (int c : closed_by_client_) {
        if (c == conn) return true;
      }
      return false;
    });
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    int index = 0;
    asio::ip::tcp::socket socket;
    uint8_t header[kHeaderSize] = {};
    std::string body;
    std::string out;
  };

  void Accept() {
    auto conn = std::make_shared<Conn>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](const asio::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conn->index = accepted_++;
      }
      conns_.push_back(conn);
      ReadHeader(conn);
      Accept();
    });
  }

  void ReadHeader(std::shared_ptr<Conn> conn) {
    asio::async_read(conn->socket, asio::buffer(conn->header), [this, conn](const asio::error_code& ec, size_t) {
      if (ec) {
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
          std::lock_guard<std::mutex> lock(mu_);
          closed_by_client_.push_back(conn->index);
          changed_.notify_all();
        }
        return;
      }
      FrameHeader h = DecodeHeader(conn->header);
      conn->body.assign(h.length, '\0');
      asio::async_read(conn->socket, asio::buffer(conn->body), [this, conn, h](const asio::error_code& ec, size_t) {
        if (ec) return;
        Seen s{conn->index,
               std::string(reinterpret_cast<const char*>(conn->header), kHeaderSize) + conn->body, h,
               conn->body};
        {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(s);
          changed_.notify_all();
        }
        Action action = handler_(conn->index, s);
        conn->out = std::move(action.reply);
        asio::async_write(conn->socket, asio::buffer(conn->out),
                          [this, conn, close = action.close_after,
                           stop = action.stop_reading](const asio::error_code& ec, size_t) {
                            if (ec || stop) return;
                            if (close) {
                              asio::error_code ignored;
                              conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                              conn->socket.close(ignored);
                              return;
                            }
                            ReadHeader(conn);
                          });
      });
    });
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  int accepted_ = 0;
  std::vector<int> closed_by_client_;
};

// Answers from the node, as whole frames.
inline std::string Response(int8_t stream, Opcode opcode, std::string_view body) {
  std::string frame = EncodeFrame(stream, opcode, body);
  frame[0] = static_cast<char>(kResponseVersion);
  return frame;
}

// Body builders for the notation types.
inline std::string Short(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string Int(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>(u & 0xFF)};
}
inline std::string Str(std::string_view s) { return Short(static_cast<uint16_t>(s.size())) + std::string(s); }
inline std::string Bytes(std::string_view s) { return Int(static_cast<int32_t>(s.size())) + std::string(s); }
inline std::string Null() { return Int(-1); }

inline std::string ReadyFrame(int8_t stream) { return Response(stream, Opcode::kReady, ""); }
inline std::string ErrorFrame(int8_t stream, int32_t code, std::string_view message, std::string extra = "") {
  return Response(stream, Opcode::kError, Int(code) + Str(message) + extra);
}
inline std::string PreparedFrame(int8_t stream, std::string_view id) {
  return Response(stream, Opcode::kResult, Int(4) + Str(id) + Int(0) + Int(0));
}
inline std::string VoidFrame(int8_t stream) { return Response(stream, Opcode::kResult, Int(1)); }
inline std::string SupportedFrame(int8_t stream) {
  return Response(stream, Opcode::kSupported,
                  Short(1) + Str("CQL_VERSION") + Short(1) + Str("3.0.5"));
}

struct TestColumn {
  std::string name;
  uint16_t type;
};

// A Rows result with a global table names; each row holds one [bytes] value per column.
inline std::string RowsBody(const std::vector<TestColumn>& columns,
                            const std::vector<std::vector<std::string>>& rows) {
  std::string body = Int(2) + Int(kGlobalTablesSpec) + Int(static_cast<int32_t>(columns.size())) +
                     Str("ks") + Str("tbl");
  for (const TestColumn& c : columns) body += Str(c.name) + Short(c.type);
  body += Int(static_cast<int32_t>(rows.size()));
  for (const auto& row : rows) {
    for (const std::string& value : row) body += value;
  }
  return body;
}

}  // namespace census::cql::testing
