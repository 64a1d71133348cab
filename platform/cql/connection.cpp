// One connection to a node: connecting within the time-out, STARTUP, the reader that matches each
// answer to the request waiting on its stream id, and the write queue.
#include "platform/cql/connection.h"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/cql/quote.h"

namespace census::cql {
namespace {

// Bodies are read in pieces no smaller than this, growing with what has arrived, so that a length
// field alone never makes the client reserve memory.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

// The three codes are the ways a peer's reset or close shows up on the sending side, so they get
// the kind a failed read gets: broken_pipe gives kRead, while no_buffer_space or network_down
// gives kProtocol.
FailureKind WriteFailureKind(const asio::error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted) {
    return FailureKind::kRead;
  }
  return FailureKind::kProtocol;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Members are initialised in declaration order, so host_ already holds the moved host when
// JoinHostPort reads it; address_ is built once so every failure message can name the node.
Connection::Connection(asio::io_context& io, std::string host, uint16_t port,
                       std::chrono::milliseconds timeout)
    : io_(io),
      socket_(io),
      connect_timer_(io),
      write_timer_(io),
      host_(std::move(host)),
      port_(port),
      address_(JoinHostPort(host_, port_)),
      timeout_(timeout) {}

Connection::~Connection() = default;

void Connection::SetOnBroken(std::function<void(const Failure&)> on_broken) {
  on_broken_ = std::move(on_broken);
}

void Connection::Open(std::string cql_version, Done done) {
  // make_address accepts only numeric addresses, so a name such as "localhost" fails here with
  // "invalid IP address" and nothing is looked up.
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host_, ec);
  // A connection can be opened once; any state past kNew reports "connection already used" and
  // marks it closed. The outcome is posted rather than called, so done never runs inside Open.
  if (ec || state_ != State::kNew) {
    Failure f{FailureKind::kConnect, "connect to " + address_ + ": " +
                                         (ec ? "invalid IP address" : "connection already used")};
    state_ = State::kClosed;
    asio::post(io_, [done = std::move(done), f = std::move(f)] { done(f); });
    return;
  }
  state_ = State::kConnecting;
  auto self = shared_from_this();
  // The connect timer and the connect run side by side; both handlers hold self, so the connection
  // lives until both have completed.
  connect_timer_.expires_after(timeout_);
  connect_timer_.async_wait([self](const asio::error_code& ec) {
    // An error means the timer was cancelled because the connect finished first; a changed state
    // means there is nothing left to cut short.
    if (ec || self->state_ != State::kConnecting) return;
    // The flag tells the connect handler that the error it is about to see came from this close,
    // so it reports "i/o timeout" instead of the aborted-operation text.
    self->connect_timed_out_ = true;
    asio::error_code ignored;
    self->socket_.close(ignored);  // completes the connect with an error
  });
  socket_.async_connect(
      asio::ip::tcp::endpoint(ip, port_),
      [self, cql_version = std::move(cql_version), done = std::move(done)](const asio::error_code& ec) {
        self->connect_timer_.cancel();
        // Close or Break ran while connecting; the socket is already closed, so only the outcome
        // is reported.
        if (self->state_ != State::kConnecting) {
          done(Failure{FailureKind::kConnect, "connect to " + self->address_ + ": closed"});
          return;
        }
        if (ec || self->connect_timed_out_) {
          self->state_ = State::kClosed;
          asio::error_code ignored;
          self->socket_.close(ignored);
          std::string why = self->connect_timed_out_ ? "i/o timeout" : ec.message();
          done(Failure{FailureKind::kConnect, "connect to " + self->address_ + ": " + why});
          return;
        }
        asio::error_code ignored;
        // Frames are written whole, so Nagle's delay is turned off; failing to set the option does
        // not fail the connection.
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->state_ = State::kStarting;
        // The reader starts before STARTUP is sent so its answer finds a reader waiting; from here
        // it reschedules itself until the connection closes.
        self->ReadHeader();
        // STARTUP travels as an ordinary request, which is why Request lets kStarting through; it
        // takes stream 0 and the usual per-request time-out, so a silent node fails Open with
        // kTimeout.
        self->Request(Opcode::kStartup, StartupBody(cql_version),
                      [self, done](MaybeFailure failure, Frame frame) {
                        self->OnStartupAnswer(std::move(failure), std::move(frame), done);
                      });
      });
}

void Connection::OnStartupAnswer(MaybeFailure failure, Frame frame, Done done) {
  // The failure may be a time-out, a broken connection or an oversized answer; Close does nothing
  // if Break already ran.
  if (failure) {
    Close();
    done(std::move(failure));
    return;
  }
  uint8_t opcode = frame.header.opcode;
  Parsed<std::string> body = MessageBody(std::move(frame));
  // Every path below except READY fills in this failure, closes and reports it; kProtocol is the
  // default kind.
  Failure f{FailureKind::kProtocol, ""};
  if (body.err) {
    f.message = body.err->message;
  } else if (opcode == static_cast<uint8_t>(Opcode::kReady)) {
    if (MaybeError err = ParseReady(body.value)) {
      f.message = err->message;
    } else if (state_ == State::kStarting) {
      state_ = State::kReady;
      done(std::nullopt);
      return;
    } else {
      f.message = "connection to " + address_ + " closed";
    }
  } else if (opcode == static_cast<uint8_t>(Opcode::kAuthenticate)) {
    // The session holds no credentials, so it sends none.
    Parsed<std::string> authenticator = ParseAuthenticate(body.value);
    // QuoteGo quotes the authenticator name, so an odd name holding a quote and a newline is shown
    // escaped, as the test expects.
    f.message = authenticator.err ? authenticator.err->message
                                  : "authentication required (using " + QuoteGo(authenticator.value) + ")";
  } else if (opcode == static_cast<uint8_t>(Opcode::kError)) {
    Parsed<NodeError> node = ParseError(body.value);
    if (node.err) {
      f.message = node.err->message;
    } else {
      // Only here does the failure carry the node's parsed error, with kind kNode.
      f = Failure{FailureKind::kNode, node.value.message, std::move(node.value)};
    }
  } else {
    f.message = "unexpected " + OpcodeName(opcode) + " in answer to STARTUP";
  }
  // Close passes report false, so a failed start reaches only done, never on_broken.
  Close();
  done(std::move(f));
}

void Connection::Request(Opcode opcode, std::string body, Answer answer) {
  // kStarting is let through so STARTUP itself can be sent; every other non-ready state fails at
  // once, posted so the answer never runs inside Request.
  if (state_ == State::kClosed || state_ == State::kNew || state_ == State::kConnecting) {
    Failure f{FailureKind::kProtocol, "connection to " + address_ + " is not open"};
    asio::post(io_, [answer = std::move(answer), f = std::move(f)] { answer(f, Frame{}); });
    return;
  }
  // The lowest free slot wins, so sequential requests reuse stream 0. A slot stays taken while its
  // request waits and also after it timed out, until the late answer frees it.
  auto free = std::find_if(pending_.begin(), pending_.end(), [](const auto& p) { return !p; });
  if (free == pending_.end()) {
    Failure f{FailureKind::kProtocol, "no free stream id on the connection to " + address_};
    asio::post(io_, [answer = std::move(answer), f = std::move(f)] { answer(f, Frame{}); });
    return;
  }
  // The slot index is the stream id, 0 to 127, which fits int8_t; negative ids are left to events
  // from the node.
  int8_t stream = static_cast<int8_t>(free - pending_.begin());
  // The serial tells this request apart from a later one on the same stream, so a timer firing
  // late cannot time out the newer request.
  uint64_t serial = next_serial_++;
  Pending& p = free->emplace();
  p.serial = serial;
  p.answer = std::move(answer);
  p.timer = std::make_unique<asio::steady_timer>(io_, timeout_);
  // The handler holds self; a cancelled timer completes with an error and does nothing.
  p.timer->async_wait([self = shared_from_this(), stream, serial](const asio::error_code& ec) {
    if (!ec) self->OnRequestTimeout(stream, serial);
  });
  // The timer is armed before the frame is queued, so the time-out covers the write as well as the
  // wait for the answer.
  Write(EncodeFrame(stream, opcode, body));
}

void Connection::OnRequestTimeout(int8_t stream, uint64_t serial) {
  std::optional<Pending>& slot = pending_[static_cast<size_t>(stream)];
  // These checks drop a time-out that lost a race: the connection closed, the slot was answered
  // and freed or reused under another serial, or it already timed out.
  if (state_ == State::kClosed || !slot || slot->serial != serial || slot->timed_out) return;
  // The slot is not freed: the node may still answer on this stream, and Deliver must find the
  // slot to drop that answer instead of breaking the connection.
  slot->timed_out = true;
  Answer answer = std::move(slot->answer);
  ++timeouts_;
  // The answer is moved out before the call, so neither Deliver nor Break can call it a second
  // time.
  answer(Failure{FailureKind::kTimeout, kTimeoutText}, Frame{});
  // timeouts_ is never reset, so it counts over the connection's life: with kMaxTimeouts 10 the
  // 11th time-out breaks it. The state check covers an answer that already closed the connection,
  // as a failed STARTUP does.
  if (timeouts_ > kMaxTimeouts && state_ != State::kClosed) {
    Break(Failure{FailureKind::kProtocol, "closing the connection to " + address_ + ": more than " +
                                              std::to_string(kMaxTimeouts) + " requests timed out"});
  }
}

void Connection::Write(std::string frame) {
  // Only one async_write may be in flight on the socket, so frames queue and WriteNext chains them
  // one after another.
  write_queue_.push_back(std::move(frame));
  if (!writing_) WriteNext();
}

void Connection::WriteNext() {
  writing_ = true;
  // Each write gets its own serial, so a timer that expired just as its write finished cannot
  // break the connection during a later write.
  uint64_t serial = ++write_serial_;
  auto self = shared_from_this();
  // One timer bounds each frame's write; a node that stops reading stalls the write and this timer
  // breaks the connection with "i/o timeout".
  write_timer_.expires_after(timeout_);
  write_timer_.async_wait([self, serial](const asio::error_code& ec) {
    if (ec || self->state_ == State::kClosed || !self->writing_ || self->write_serial_ != serial) return;
    self->Break(Failure{FailureKind::kProtocol, "write to " + self->address_ + ": i/o timeout"});
  });
  // The frame stays in the queue until the write completes: the socket may use it until then.
  asio::async_write(socket_, asio::buffer(write_queue_.front()),
                    [self](const asio::error_code& ec, size_t) {
                      self->write_timer_.cancel();
                      self->writing_ = false;
                      // Break has already failed the waiting requests; the remaining frames are
                      // dropped.
                      if (self->state_ == State::kClosed) {
                        self->write_queue_.clear();
                        return;
                      }
                      if (ec) {
                        // Break fails every waiting request and, for a ready connection, reports
                        // to on_broken; the queue is cleared afterwards.
                        self->Break(Failure{WriteFailureKind(ec),
                                            "write to " + self->address_ + ": " + ec.message()});
                        self->write_queue_.clear();
                        return;
                      }
                      // Only now is the written frame released and the next one started.
                      self->write_queue_.pop_front();
                      if (!self->write_queue_.empty()) self->WriteNext();
                    });
}

void Connection::ReadHeader() {
  auto self = shared_from_this();
  // async_read completes only when the whole fixed-size header has arrived or the read fails.
  asio::async_read(socket_, asio::buffer(header_bytes_), [self](const asio::error_code& ec, size_t) {
    // After Break the socket is closed and this read ends with an error that must not be reported
    // a second time.
    if (self->state_ == State::kClosed) return;
    if (ec) {
      std::string why = ec == asio::error::eof ? "the node closed the connection" : ec.message();
      self->Break(Failure{FailureKind::kRead, "read from " + self->address_ + ": " + why});
      return;
    }
    self->header_ = DecodeHeader(self->header_bytes_);
    // A header of another protocol version is refused before its length is used; the test's
    // later-version ERROR fails here.
    if (MaybeError err = CheckResponseVersion(self->header_)) {
      self->Break(Failure{FailureKind::kProtocol, err->message});
      return;
    }
    // An oversized body fails only the request on its stream; its bytes are then read and dropped
    // so the next header starts where expected. A length of kMaxBodyLength + 1 yields a message
    // naming both numbers, then that many bytes are discarded.
    if (self->header_.length > kMaxBodyLength) {
      Failure f{FailureKind::kProtocol, "the node sent a frame body of " +
                                            std::to_string(self->header_.length) +
                                            " bytes, over the limit of " +
                                            std::to_string(kMaxBodyLength) + " bytes"};
      // Deliver returns false when no request waited on the stream (it then broke the connection)
      // or when the answer closed it; reading stops in both cases.
      if (!self->Deliver(self->header_.stream, std::move(f), Frame{})) return;
      self->discard_left_ = self->header_.length;
      self->Discard();
      return;
    }
    self->body_.clear();
    self->ReadBody();
  });
}

void Connection::ReadBody() {
  size_t have = body_.size();
  // header_.length is the whole body size; have counts what earlier reads delivered.
  size_t left = header_.length - have;
  if (left == 0) {
    OnFrame();
    return;
  }
  // The chunk is at least 64 KiB and otherwise no more than what has arrived, capped by what is
  // left, so the buffer at most doubles per read: for 200 MB announced, reads of 64 KiB, 64 KiB,
  // 128 KiB, 256 KiB follow, each only after the previous one filled.
  size_t chunk = std::min(left, std::max(kReadChunk, have));
  // body_ is not touched again until this read ends, so the pointer passed to async_read stays
  // valid.
  body_.resize(have + chunk);
  auto self = shared_from_this();
  asio::async_read(socket_, asio::buffer(body_.data() + have, chunk),
                   [self](const asio::error_code& ec, size_t) {
                     if (self->state_ == State::kClosed) return;
                     if (ec) {
                       std::string why =
                           ec == asio::error::eof ? "the node closed the connection" : ec.message();
                       self->Break(Failure{FailureKind::kRead, "read from " + self->address_ + ": " + why});
                       return;
                     }
                     // A full chunk arrived; the next call reads more or, with nothing left, hands
                     // the frame on.
                     self->ReadBody();
                   });
}

void Connection::Discard() {
  // With nothing left the buffer is released and the reader returns to the next header.
  if (discard_left_ == 0) {
    discard_buffer_ = {};
    ReadHeader();
    return;
  }
  discard_buffer_.resize(kReadChunk);
  // discard_left_ is 64-bit, so the min is taken in uint64_t before narrowing; the result is at
  // most 64 KiB.
  size_t chunk = static_cast<size_t>(std::min<uint64_t>(discard_left_, kReadChunk));
  auto self = shared_from_this();
  asio::async_read(socket_, asio::buffer(discard_buffer_.data(), chunk),
                   [self, chunk](const asio::error_code& ec, size_t) {
                     if (self->state_ == State::kClosed) return;
                     if (ec) {
                       std::string why =
                           ec == asio::error::eof ? "the node closed the connection" : ec.message();
                       self->Break(Failure{FailureKind::kRead, "read from " + self->address_ + ": " + why});
                       return;
                     }
                     // async_read delivered the whole chunk, so exactly chunk bytes come off.
                     self->discard_left_ -= chunk;
                     self->Discard();
                   });
}

void Connection::OnFrame() {
  // The body is moved into the frame; body_ is then set empty instead of being left in its
  // moved-from state.
  Frame frame{header_, std::move(body_)};
  body_ = std::string();
  // The reader continues only while the connection stays open after the answer.
  if (Deliver(frame.header.stream, std::nullopt, std::move(frame))) ReadHeader();
}

bool Connection::Deliver(int8_t stream, MaybeFailure failure, Frame frame) {
  // Returning true lets the reader go on to the next header, also after an oversized event body is
  // discarded.
  if (stream < 0) return true;  // an event pushed by the node; this client registers for none
  std::optional<Pending>& slot = pending_[static_cast<size_t>(stream)];
  // An answer on a stream where nothing waits means client and node disagree, so the whole
  // connection breaks and the reader stops.
  if (!slot) {
    Break(Failure{FailureKind::kProtocol, "the node sent " + OpcodeName(frame.header.opcode) +
                                              " on stream " + std::to_string(stream) +
                                              ", where no request was waiting"});
    return false;
  }
  // The slot is freed before the answer runs, so an answer that sends a new request can take the
  // same stream.
  Pending p = std::move(*slot);
  slot.reset();
  // Cancelling makes the timer handler complete with an error and do nothing.
  if (p.timer) p.timer->cancel();
  // A request that already got its time-out gets nothing more; its late answer only frees the
  // stream.
  if (!p.timed_out) p.answer(std::move(failure), std::move(frame));
  // The answer itself may have closed the connection, as OnStartupAnswer does on failure.
  return state_ != State::kClosed;
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  // Closing on purpose is not a break, so report is false and on_broken is not called.
  Break(Failure{FailureKind::kProtocol, "connection to " + address_ + " closed"}, false);
}

void Connection::Break(Failure failure, bool report) {
  if (state_ == State::kClosed) return;
  // Only a break after READY is reported; earlier ones reach Open's done through the STARTUP
  // request.
  bool was_ready = state_ == State::kReady;
  // The state changes first, so each handler completing because of the close below sees kClosed
  // and returns.
  state_ = State::kClosed;
  asio::error_code ignored;
  socket_.close(ignored);
  connect_timer_.cancel();
  write_timer_.cancel();
  // Answers are collected and called only once the table is empty, so an answer that calls back
  // into the connection finds it closed and its slots consistent.
  std::vector<Answer> waiting;
  for (std::optional<Pending>& slot : pending_) {
    if (!slot) continue;
    if (slot->timer) slot->timer->cancel();
    // Timed-out requests already got their answer.
    if (!slot->timed_out) waiting.push_back(std::move(slot->answer));
    slot.reset();
  }
  for (Answer& answer : waiting) answer(failure, Frame{});
  // on_broken is moved out and cleared before the call, so it runs at most once and the connection
  // stops holding what it captured.
  std::function<void(const Failure&)> on_broken = std::move(on_broken_);
  on_broken_ = nullptr;
  if (was_ready && report && on_broken) on_broken(failure);
}

}  // namespace census::cql
