/*
 * Provides the process-wide clock: the system clock unless another has been installed, plus a
 * manual clock for tests. The current clock is an atomic pointer; readers load it with acquire,
 * pairing with the installer's release store. Each installed clock is kept in a list that is never
 * freed, so a reader still holding an older pointer never sees it freed. ManualClock keeps
 * monotonic nanoseconds and derives wall time as an offset added to them, so both move together.
 */
#include "platform/foundation/clock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::foundation {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  int64_t WallMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

const Clock* SystemClockInstance() {
  static const auto& clock = *new SystemClock();  // never destroyed: used until exit
  return &clock;
}

std::atomic<const Clock*> g_current{nullptr};

// Clocks once installed stay alive, so a reader racing an install never sees a freed clock.
void KeepAlive(std::shared_ptr<const Clock> clock) {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  // Never destroyed: used until exit.
  static auto& kept = *new std::vector<std::shared_ptr<const Clock>>();
  std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(std::move(clock));
}

}  // namespace

const Clock& CurrentClock() {
  const Clock* clock = g_current.load(std::memory_order_acquire);
  return clock ? *clock : *SystemClockInstance();
}

void InstallClock(std::shared_ptr<const Clock> clock) {
  const Clock* raw = clock.get();
  if (clock) KeepAlive(std::move(clock));
  g_current.store(raw, std::memory_order_release);
}
ManualClock::ManualClock(int64_t wall_millis_at_start)
    : wall_offset_ns_(wall_millis_at_start * 1'000'000) {}

Clock::TimePoint ManualClock::Now() const { return TimePoint(Duration(now_ns_.load())); }

int64_t ManualClock::WallMillis() const {
  return (wall_offset_ns_.load() + now_ns_.load()) / 1'000'000;
}

void ManualClock::Advance(Duration by) {
  // Zero or negative durations are ignored, so the clock never goes back.
  if (by.count() > 0) now_ns_.fetch_add(by.count());
}

void ManualClock::AdvanceTo(TimePoint to) {
  int64_t target = to.time_since_epoch().count();
  int64_t current = now_ns_.load();
  // The clock only moves forward: the loop retries when another thread changed the value, and
  // stops once current has reached the target.
  while (target > current && !now_ns_.compare_exchange_weak(current, target)) {
  }
}

void ManualClock::SetWallMillis(int64_t wall_millis) {
  // The offset is set so that WallMillis returns wall_millis now. For example, at 5 ms in, setting
  // 1000 stores an offset of 995,000,000 ns.
  wall_offset_ns_.store(wall_millis * 1'000'000 - now_ns_.load());
}

}  // namespace platform::foundation
