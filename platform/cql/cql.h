// A client for the CQL native protocol, version 1: a session to a database node with a small pool of
// connections, a control connection with a heartbeat, and prepared statements whose rows are read
// through an iterator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/common/error.h"

namespace census::cql {

enum class Consistency : uint16_t {
  kAny = 0x0000,
  kOne = 0x0001,
  kTwo = 0x0002,
  kThree = 0x0003,
  kQuorum = 0x0004,
  kAll = 0x0005,
  kLocalQuorum = 0x0006,
  kEachQuorum = 0x0007,
  kLocalOne = 0x000A,
};

// The session's settings. NewCluster fills in the client's defaults; a caller changes what it needs.
// Not configurable, because the client has none of them: keyspace, compression, credentials, TLS,
// TCP keep-alive, discovery of further hosts, retries.
struct ClusterConfig {
  std::vector<std::string> hosts;  // IP addresses as text; no name is looked up; the first is used
  std::string cql_version = "3.0.0";
  int proto_version = 1;  // the only version this client speaks
  // Bounds each connection attempt, each wait for an answer and each write of a request.
  std::chrono::milliseconds timeout{600};
  uint16_t port = 9042;
  int num_conns = 2;  // connections to the host in the pool
  Consistency consistency = Consistency::kQuorum;
  bool control_connection = true;
  // Between OPTIONS requests on the control connection; zero or less: no heartbeat.
  std::chrono::milliseconds heartbeat_interval{5000};
  // A pool connection that breaks after it was ready is replaced at once. When replacements keep
  // breaking, each further one waits a pause, from replace_pause up to double the last pause, at
  // most replace_pause_max; a replacement that stays ready for replace_pause_max ends the series,
  // so the next break is again replaced at once. Zero: no pause. Neither may be negative.
  std::chrono::milliseconds replace_pause{100};
  std::chrono::milliseconds replace_pause_max{2000};
};

ClusterConfig NewCluster(std::vector<std::string> hosts);

class Session;

struct SessionResult {
  std::shared_ptr<Session> session;  // null when err is present
  MaybeError err;
};

// Opens the pool's first connection (its failure fails the opening with an error whose text holds
// "no connections were made"), then the rest of the pool and the control connection.
SessionResult CreateSession(const ClusterConfig& config);

// Where a scanned column goes: text, varchar and ascii into a string (null gives ""), boolean into
// a bool (null or no bytes give false, else the first byte decides).
using ScanTarget = std::variant<std::string*, bool*>;

// The rows of one statement, read whole from the node (version 1 has no paging).
class Iter {
 public:
  Iter();
  ~Iter();
  Iter(Iter&&) noexcept;
  Iter& operator=(Iter&&) noexcept;

  // Fills every target from the next row and returns true; returns false at the end of the rows,
  // when the iterator holds a failure, or when this scan fails (kept for Close).
  bool Scan(std::initializer_list<ScanTarget> targets);
  // The first failure met, or absent when every row was read without one.
  MaybeError Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend Iter Query(Session& session, std::string_view statement);
};

// Prepares `statement` on a connection of the pool and executes it with no bound values at the
// session's consistency. A failure is held by the iterator.
Iter Query(Session& session, std::string_view statement);

// The client's diagnostic lines ("YYYY/MM/DD HH:MM:SS text\n") go to standard error; tests may
// send them elsewhere. The sink receives whole lines, one call each, never concurrently.
void SetDiagnosticSink(std::function<void(std::string_view line)> sink);

}  // namespace census::cql
