// The current local date and time to the second, as the system's time zone gives it.
#pragma once

namespace census::cql {

struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

CivilTime LocalNow();

}  // namespace census::cql
