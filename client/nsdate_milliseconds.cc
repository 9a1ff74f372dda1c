/*
 * Converts the process wall clock and system_clock time points into milliseconds since 1970, as
 * doubles.
 */
#include "client/nsdate_milliseconds.h"

#include "platform/foundation/clock.h"

double NSDateMilliseconds::millisecondsSince1970() {
  return static_cast<double>(platform::foundation::WallMillisNow());
}

double NSDateMilliseconds::timeIntervalSince1970MS(std::chrono::system_clock::time_point date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count() * 1000.0;
}
