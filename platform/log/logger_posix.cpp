// POSIX local time (localtime_r with the zone's offset from tm_gmtoff) and the immediate exit.
#include <unistd.h>

#include <ctime>

#include "platform/log/logger.h"
#include "platform/log/logger_platform.h"

namespace census::log {

LocalTime CurrentLocalTime() {
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
          local.tm_min,         local.tm_sec,     static_cast<int>(local.tm_gmtoff)};
}

void ExitImmediately(int status) { _exit(status); }

}  // namespace census::log
