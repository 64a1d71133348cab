// Windows local time (the active time zone's view of the system clock, the offset taken as the
// difference of the two) and the immediate exit.
#include <windows.h>

#include <cstdint>

#include "platform/log/logger.h"
#include "platform/log/logger_platform.h"

namespace census::log {
namespace {

int64_t Seconds(const SYSTEMTIME& t) {
  FILETIME ft{};
  SystemTimeToFileTime(&t, &ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10'000'000);  // 100 ns ticks
}

}  // namespace

LocalTime CurrentLocalTime() {
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  utc.wMilliseconds = 0;
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return {local.wYear,   local.wMonth,  local.wDay,
          local.wHour,   local.wMinute, local.wSecond,
          static_cast<int>(Seconds(local) - Seconds(utc))};
}

void ExitImmediately(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace census::log
