#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform::foundation {

// The one source of time for the process. Monotonic time drives queues and timers; wall time
// (milliseconds since 1970) stamps data. Tests install a manual clock so that neither moves
// unless the test moves it.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual int64_t WallMillis() const = 0;
};

// The installed clock: the system clock unless a test installed another.
const Clock& CurrentClock();

// Installs `clock` as the current clock (nullptr: the system clock). Install before starting work
// that reads it; a clock replaced while another thread still reads it stays alive until exit.
void InstallClock(std::shared_ptr<const Clock> clock);

// Shorthands.
inline Clock::TimePoint MonotonicNow() { return CurrentClock().Now(); }
inline int64_t WallMillisNow() { return CurrentClock().WallMillis(); }

// A clock that only moves when told: monotonic and wall time advance together.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t wall_millis_at_start = 1'700'000'000'000);
  TimePoint Now() const override;
  int64_t WallMillis() const override;
  void Advance(Duration by);
  void AdvanceTo(TimePoint to);
  void SetWallMillis(int64_t wall_millis);

 private:
  std::atomic<int64_t> now_ns_{0};
  std::atomic<int64_t> wall_offset_ns_;
};

}  // namespace platform::foundation
