// Local time from time(2) and localtime_r, which honours TZ and the system's zone files.
#include <ctime>

#include "platform/cql/local_time.h"

namespace census::cql {

CivilTime LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace census::cql
