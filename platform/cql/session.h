// The session's inner parts, shared by the opening (session.cpp) and the statements (query.cpp):
// the I/O thread, the pool, the control connection and the heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/cql/connection.h"
#include "platform/cql/cql.h"
#include "platform/cql/frame.h"

namespace census::cql {

// Every member below the thread is touched only on the I/O thread; the caller's thread reaches them
// through Await.
class Session {
 public:
  explicit Session(ClusterConfig config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs start(complete) on the I/O thread and waits until it calls complete(value) there.
  template <typename T, typename Start>
  T Await(Start start) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    asio::post(io_, [&promise, &start] { start([&promise](T value) { promise.set_value(std::move(value)); }); });
    return result.get();
  }

  const ClusterConfig& config() const { return config_; }
  asio::io_context& io() { return io_; }

  // I/O thread: a new connection to the session's host, not yet opened.
  std::shared_ptr<Connection> NewConnection();
  // I/O thread: opens a control connection; on success it replaces the old one, which is closed.
  // A failure is reported to nobody but `done`.
  void OpenControl(std::function<void(bool)> done);
  // I/O thread: OPTIONS every heartbeat_interval on the control connection.
  void ScheduleHeartbeat();
  // I/O thread: keeps a ready pool connection in `slot`, replacing it once when it breaks, at once
  // or after the slot's pause (see ClusterConfig::replace_pause).
  void AdoptPoolConnection(size_t slot, std::shared_ptr<Connection> conn);
  // I/O thread: the first ready connection of the pool, or null.
  std::shared_ptr<Connection> PickConnection() const;

  std::shared_ptr<Connection> control() const { return control_; }

  // Any thread, at process exit: stops the I/O thread where it stands, without closing anything,
  // and waits (briefly) until it has parked; it then never runs again.
  void HaltForExit();
  bool WaitHalted(std::chrono::milliseconds limit);

 private:
  void RunIo();
  void Beat();
  void PoolConnectionBroke(size_t slot);
  void ReplacePoolConnection(size_t slot);

  // The replacements of one pool slot: how long its connection has been ready, and the pause
  // before the next replacement of a series that keeps breaking.
  struct SlotPause {
    explicit SlotPause(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point ready_since;
    std::chrono::milliseconds next{0};
  };

  ClusterConfig config_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer heartbeat_;
  std::vector<std::shared_ptr<Connection>> pool_;
  std::vector<SlotPause> pauses_;  // one for each slot of pool_
  std::shared_ptr<Connection> control_;
  // Every connection this session made that may still be alive, opening ones included: the
  // session's end closes them all, which also breaks the hold an unanswered STARTUP keeps on its
  // connection.
  std::vector<std::weak_ptr<Connection>> made_;
  int control_opening_ = 0;
  bool stopping_ = false;

  std::atomic<bool> exiting_{false};
  bool halted_ = false;  // guarded by the exit handler's lock (session.cpp)

  std::thread thread_;  // last: starts once everything it uses exists
};

// A failure worth a diagnostic line when it ends a pool connection: a failed connection attempt and
// a failed read are not.
bool WorthDiagnosing(const Failure& failure);

// Diagnostic line for a pool connection that could not be opened.
void DiagnoseConnectFailure(const Session& session, const Failure& failure);

struct StatementResult {
  MaybeFailure failure;
  Result result;
};

// Caller's thread: PREPARE, then EXECUTE with no values at `consistency`, on `conn`; prepared once
// more when EXECUTE meets Unprepared.
StatementResult RunStatement(Session& session, const std::shared_ptr<Connection>& conn,
                             std::string_view statement, Consistency consistency);

}  // namespace census::cql
