// Opening a session: the pool's connections, the control connection, the system.local check and
// the heartbeat; and the replacement of connections that break.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include <asio/error.hpp>

#include "platform/cql/diagnostics.h"
#include "platform/cql/session.h"

namespace census::cql {
namespace {

constexpr const char* kNoConnections = "no connections were made when creating the session";
constexpr const char* kLocalCheck = "SELECT broadcast_address FROM system.local";
constexpr int kLocalCheckAttempts = 4;
constexpr int kControlOpenAttempts = 5;

MaybeError CheckConfig(const ClusterConfig& config) {
  if (config.hosts.empty()) return MakeError("no hosts given");
  if (config.proto_version != 1) {
    return MakeError("unsupported protocol version " + std::to_string(config.proto_version) +
                     ": this client speaks version 1");
  }
  if (config.cql_version.size() > std::numeric_limits<uint16_t>::max()) {
    return MakeError("CQL version text too long");
  }
  if (config.num_conns < 1) return MakeError("the pool needs at least one connection");
  if (config.timeout <= std::chrono::milliseconds::zero()) return MakeError("time-out must be positive");
  if (config.replace_pause < std::chrono::milliseconds::zero() ||
      config.replace_pause_max < std::chrono::milliseconds::zero()) {
    return MakeError("the pauses between replacements of a connection must not be negative");
  }
  return std::nullopt;
}

MaybeFailure OpenSync(Session& session, std::shared_ptr<Connection>* out) {
  return session.Await<MaybeFailure>([&](auto complete) {
    *out = session.NewConnection();
    (*out)->Open(session.config().cql_version, complete);
  });
}

// The check tells the client whether the node's system.local has the column it would use for the
// node's address. This client only ever uses the address it connected to, so the check's result is
// not kept; its failure is reported.
void CheckSystemLocal(Session& session) {
  std::string last_failure;
  bool last_is_syntax_error = false;
  for (int attempt = 0; attempt < kLocalCheckAttempts; ++attempt) {
    auto conn = session.Await<std::shared_ptr<Connection>>(
        [&](auto complete) { complete(session.control()); });
    for (int i = 0; !conn && i < kControlOpenAttempts; ++i) {
      bool opened = session.Await<bool>([&](auto complete) { session.OpenControl(complete); });
      if (opened) {
        conn = session.Await<std::shared_ptr<Connection>>(
            [&](auto complete) { complete(session.control()); });
      }
    }
    if (!conn) {
      last_failure = "no control connection could be opened";
      last_is_syntax_error = false;
      continue;
    }
    StatementResult result = RunStatement(session, conn, kLocalCheck, Consistency::kOne);
    if (!result.failure) return;
    last_failure = result.failure->message;
    last_is_syntax_error =
        result.failure->kind == FailureKind::kNode && result.failure->node.code == kErrorSyntax;
  }
  if (last_is_syntax_error) return;
  Diagnose("unable to verify whether the system.local table contains rpc_address, falling back to "
           "the connection address: " +
           last_failure);
}

// The process may end (exit, or a return from main) while sessions are open and their I/O threads
// busy. Exit handlers and static destructors then run beside those threads; before they do, every
// I/O thread is halted where it stands, so that none touches an object being destroyed.
struct LiveSessions {
  std::mutex mu;
  std::vector<Session*> sessions;
  // Where halted I/O threads park; outside any session, so that a session destroyed after the
  // exit handler leaves its parked thread untouched.
  std::mutex halt_mu;
  std::condition_variable halt_cv;
};

LiveSessions& Live() {
  static LiveSessions* live = new LiveSessions;  // never destroyed
  return *live;
}

void HaltAllForExit() {
  LiveSessions& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  for (Session* s : live.sessions) s->HaltForExit();
  for (Session* s : live.sessions) s->WaitHalted(std::chrono::seconds(2));
}

void RegisterSession(Session* session) {
  static const bool registered = [] {
    // The error categories the I/O thread uses are made now, so that they are destroyed only after
    // the exit handler has run (exit handlers and static destructors run in reverse order).
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)std::system_category();
    (void)std::generic_category();
    std::atexit(HaltAllForExit);
    return true;
  }();
  (void)registered;
  LiveSessions& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  live.sessions.push_back(session);
}

void UnregisterSession(Session* session) {
  LiveSessions& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  std::erase(live.sessions, session);
}

}  // namespace

ClusterConfig NewCluster(std::vector<std::string> hosts) {
  ClusterConfig config;
  config.hosts = std::move(hosts);
  return config;
}

bool WorthDiagnosing(const Failure& failure) {
  return failure.kind != FailureKind::kConnect && failure.kind != FailureKind::kRead;
}

void DiagnoseConnectFailure(const Session& session, const Failure& failure) {
  if (!WorthDiagnosing(failure)) return;
  Diagnose("error: failed to connect to " +
           JoinHostPort(session.config().hosts.front(), session.config().port) +
           " due to error: " + failure.message);
}

Session::Session(ClusterConfig config)
    : config_(std::move(config)),
      work_(asio::make_work_guard(io_)),
      heartbeat_(io_),
      pool_(static_cast<size_t>(config_.num_conns)),
      pauses_([this] {
        std::vector<SlotPause> pauses;
        pauses.reserve(pool_.size());
        for (size_t i = 0; i < pool_.size(); ++i) pauses.emplace_back(io_);
        return pauses;
      }()),
      thread_([this] { RunIo(); }) {
  RegisterSession(this);
}

void Session::RunIo() {
  // A handler that throws (only an allocation can) loses its own work, not the thread.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
    }
  }
  if (!exiting_) return;
  // The process is ending: park here until it is gone, touching nothing of the session again.
  LiveSessions& live = Live();
  std::unique_lock<std::mutex> lock(live.halt_mu);
  halted_ = true;
  live.halt_cv.notify_all();
  for (;;) live.halt_cv.wait(lock);
}

void Session::HaltForExit() {
  exiting_ = true;
  io_.stop();
}

bool Session::WaitHalted(std::chrono::milliseconds limit) {
  LiveSessions& live = Live();
  std::unique_lock<std::mutex> lock(live.halt_mu);
  return live.halt_cv.wait_for(lock, limit, [this] { return halted_; });
}

Session::~Session() {
  UnregisterSession(this);
  if (exiting_) {
    // Destroyed during the process's exit, after its I/O thread was halted: that thread stays
    // parked, outside the io_context, and cannot be joined.
    thread_.detach();
    return;
  }
  // Closes every connection on the I/O thread, then stops it there; what is still queued is dropped
  // with the io_context. Nothing waits for the node.
  asio::post(io_, [this] {
    stopping_ = true;
    heartbeat_.cancel();
    for (SlotPause& pause : pauses_) pause.timer.cancel();
    for (const std::weak_ptr<Connection>& weak : made_) {
      if (auto conn = weak.lock()) conn->Close();
    }
    io_.stop();
  });
  thread_.join();
  pool_.clear();
  control_.reset();
}

std::shared_ptr<Connection> Session::NewConnection() {
  std::erase_if(made_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
  auto conn = std::make_shared<Connection>(io_, config_.hosts.front(), config_.port, config_.timeout);
  made_.push_back(conn);
  return conn;
}

void Session::OpenControl(std::function<void(bool)> done) {
  ++control_opening_;
  auto conn = NewConnection();
  conn->Open(config_.cql_version, [this, conn, done = std::move(done)](MaybeFailure failure) {
    --control_opening_;
    if (stopping_) {
      conn->Close();
      done(false);
      return;
    }
    if (failure) {
      done(false);
      return;
    }
    std::shared_ptr<Connection> old = std::move(control_);
    control_ = conn;
    std::weak_ptr<Connection> weak = conn;
    conn->SetOnBroken([this, weak](const Failure&) {
      if (control_ == weak.lock()) control_.reset();
    });
    if (old) old->Close();
    done(true);
  });
}

void Session::ScheduleHeartbeat() {
  if (stopping_ || config_.heartbeat_interval <= std::chrono::milliseconds::zero()) return;
  heartbeat_.expires_after(config_.heartbeat_interval);
  heartbeat_.async_wait([this](const asio::error_code& ec) {
    if (!ec && !stopping_) Beat();
  });
}

void Session::Beat() {
  if (control_opening_ > 0) {
    // A control connection is being opened already; its outcome decides the next beat.
    ScheduleHeartbeat();
    return;
  }
  if (!control_) {
    OpenControl([this](bool) { ScheduleHeartbeat(); });
    return;
  }
  control_->Request(Opcode::kOptions, "", [this](MaybeFailure failure, Frame frame) {
    if (stopping_) return;
    bool supported = !failure && frame.header.opcode == static_cast<uint8_t>(Opcode::kSupported);
    if (supported) {
      Parsed<std::string> body = MessageBody(std::move(frame));
      supported = !body.err && !ParseSupported(body.value).err;
    }
    if (supported) {
      ScheduleHeartbeat();
    } else {
      OpenControl([this](bool) { ScheduleHeartbeat(); });
    }
  });
}

void Session::AdoptPoolConnection(size_t slot, std::shared_ptr<Connection> conn) {
  pool_[slot] = conn;
  pauses_[slot].ready_since = std::chrono::steady_clock::now();
  std::weak_ptr<Connection> weak = conn;
  conn->SetOnBroken([this, slot, weak](const Failure&) {
    if (pool_[slot] == weak.lock()) PoolConnectionBroke(slot);
  });
}

// A node that accepts connections and drops each soon after READY would otherwise be asked for a
// new one as fast as it can answer: replacements that keep breaking wait ever longer pauses.
void Session::PoolConnectionBroke(size_t slot) {
  pool_[slot].reset();
  if (stopping_) return;
  SlotPause& pause = pauses_[slot];
  if (std::chrono::steady_clock::now() - pause.ready_since >= config_.replace_pause_max) {
    pause.next = std::chrono::milliseconds::zero();  // it stayed ready: a new series
  }
  std::chrono::milliseconds wait = pause.next;
  pause.next = std::min(wait == std::chrono::milliseconds::zero() ? config_.replace_pause : 2 * wait,
                        config_.replace_pause_max);
  if (wait == std::chrono::milliseconds::zero()) {
    ReplacePoolConnection(slot);
    return;
  }
  pause.timer.expires_after(wait);
  pause.timer.async_wait([this, slot](const asio::error_code& ec) {
    if (!ec && !stopping_) ReplacePoolConnection(slot);
  });
}

void Session::ReplacePoolConnection(size_t slot) {
  auto conn = NewConnection();
  conn->Open(config_.cql_version, [this, slot, conn](MaybeFailure failure) {
    if (stopping_) {
      conn->Close();
      return;
    }
    if (failure) {
      // The slot stays empty: one attempt for each break.
      DiagnoseConnectFailure(*this, *failure);
      return;
    }
    AdoptPoolConnection(slot, conn);
  });
}

std::shared_ptr<Connection> Session::PickConnection() const {
  for (const auto& conn : pool_) {
    if (conn && conn->ready()) return conn;
  }
  return nullptr;
}

SessionResult CreateSession(const ClusterConfig& config) {
  if (MaybeError err = CheckConfig(config)) return SessionResult{nullptr, std::move(err)};
  auto session = std::make_shared<Session>(config);

  // The first connection decides whether there is a session at all.
  std::shared_ptr<Connection> first;
  if (MaybeFailure failure = OpenSync(*session, &first)) {
    DiagnoseConnectFailure(*session, *failure);
    return SessionResult{nullptr, MakeError(kNoConnections)};
  }
  session->Await<bool>([&](auto complete) {
    session->AdoptPoolConnection(0, first);
    complete(true);
  });

  // The rest of the pool, one after the other; a failure leaves its slot empty for good.
  for (size_t slot = 1; slot < static_cast<size_t>(config.num_conns); ++slot) {
    std::shared_ptr<Connection> conn;
    if (MaybeFailure failure = OpenSync(*session, &conn)) {
      DiagnoseConnectFailure(*session, *failure);
      continue;
    }
    session->Await<bool>([&](auto complete) {
      session->AdoptPoolConnection(slot, conn);
      complete(true);
    });
  }

  if (config.control_connection) {
    // The heartbeat's clock starts with the control connection's attempt; its failure is silent.
    session->Await<bool>([&](auto complete) {
      session->ScheduleHeartbeat();
      session->OpenControl(complete);
    });
    CheckSystemLocal(*session);
  }
  return SessionResult{std::move(session), std::nullopt};
}

}  // namespace census::cql
