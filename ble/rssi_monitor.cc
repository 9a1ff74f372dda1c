/*
 * Keeps per-endpoint signal readings and runs a repeating read-pass timer. The request flag and
 * the readings live on queue_ and are reached through Sync. The timer lives on the main queue and
 * is changed only by blocks posted there holding a weak pointer, so a block that runs after the
 * monitor is gone does nothing.
 */
#include "ble/rssi_monitor.h"

#include <utility>

#include "platform/dispatch/queue_check.h"

using platform::dispatch::DispatchQueue;
using platform::dispatch::Timer;

std::shared_ptr<RssiMonitor> RssiMonitor::Create(std::shared_ptr<DispatchQueue> queue,
                                                 std::function<bool()> application_active,
                                                 std::function<void()> read_pass) {
  // Shared ownership is required because the timer blocks use weak_from_this(), which is why the
  // constructor is private.
  return std::shared_ptr<RssiMonitor>(
      new RssiMonitor(std::move(queue), std::move(application_active), std::move(read_pass)));
}

RssiMonitor::RssiMonitor(std::shared_ptr<DispatchQueue> queue,
                         std::function<bool()> application_active, std::function<void()> read_pass)
    : queue_(std::move(queue)),
      application_active_(std::move(application_active)),
      read_pass_(std::move(read_pass)) {}

RssiMonitor::~RssiMonitor() {
  if (timer_) timer_->Invalidate();
}

void RssiMonitor::CheckOnQueue() const { platform::dispatch::CheckOnQueue(*queue_, "RssiMonitor"); }

void RssiMonitor::startMonitoringRSSI() {
  queue_->Sync([this] {
    requested_ = true;
    checkRssiMonitoring();
  });
}

void RssiMonitor::stopMonitoringRSSI() {
  queue_->Sync([this] {
    requested_ = false;
    stopRSSITimer();
  });
}

void RssiMonitor::checkRssiMonitoring() {
  queue_->Sync([this] {
    // An empty application_active counts as active.
    const bool active = !application_active_ || application_active_();
    if (requested_ && active) {
      startRSSITimer();
    } else {
      stopRSSITimer();
    }
  });
}

void RssiMonitor::Record(const std::string& identifier, int rssi) {
  CheckOnQueue();
  values_[identifier] = rssi;
}

int RssiMonitor::Value(const std::string& identifier) const {
  CheckOnQueue();
  auto it = values_.find(identifier);
  return it == values_.end() ? kNoRssi : it->second;
}

void RssiMonitor::Clear() {
  CheckOnQueue();
  values_.clear();
}

void RssiMonitor::startRSSITimer() {
  // A timer that is already running makes this a no-op, so repeated starts never create a second
  // timer.
  DispatchQueue::Main()->Async([weak = weak_from_this()] {
    std::shared_ptr<RssiMonitor> self = weak.lock();
    if (!self || self->timer_) return;
    self->timer_ = Timer::Schedule(
        kInterval, true,
        [weak](Timer&) {
          if (std::shared_ptr<RssiMonitor> monitor = weak.lock()) monitor->read_pass_();
        },
        DispatchQueue::Main());
  });
}

void RssiMonitor::stopRSSITimer() {
  DispatchQueue::Main()->Async([weak = weak_from_this()] {
    std::shared_ptr<RssiMonitor> self = weak.lock();
    // Stopping when there is no timer does nothing.
    if (!self || !self->timer_) return;
    self->timer_->Invalidate();
    self->timer_.reset();
  });
}
