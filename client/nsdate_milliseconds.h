#pragma once

#include <chrono>

// Time as milliseconds since 1970 (a double).
struct NSDateMilliseconds {
  // The current time from the process clock (platform/foundation/clock.h).
  static double millisecondsSince1970();
  // The date's seconds since 1970 times 1000.0, fractions kept.
  static double timeIntervalSince1970MS(std::chrono::system_clock::time_point date);
};
