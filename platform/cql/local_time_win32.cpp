// Local time from GetLocalTime, in the system's time zone.
#include <windows.h>

#include "platform/cql/local_time.h"

namespace census::cql {

CivilTime LocalNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return CivilTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

}  // namespace census::cql
