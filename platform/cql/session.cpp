// Opening a session: the pool's connections, the control connection, the system.local check and
// the heartbeat.
#include "platform/cql/cql.h"

namespace census::cql {

class Session {};

ClusterConfig NewCluster(std::vector<std::string> hosts) {
  ClusterConfig config;
  config.hosts = std::move(hosts);
  return config;
}

SessionResult CreateSession(const ClusterConfig&) {
  return SessionResult{nullptr, MakeError("cql: not implemented")};
}

}  // namespace census::cql
