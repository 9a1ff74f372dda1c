#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/timer.h"

// The endpoints' signal strengths and the repeating timer that reads them: the script's request to
// monitor them, and the check that runs the timer only while requested and the application is
// active.
//
// The request flag and the strengths belong to the owner's serial queue (debug builds check it);
// the timer is started, stopped and run on the main queue only, and at most one exists.
class RssiMonitor : public std::enable_shared_from_this<RssiMonitor> {
 public:
  // The strength of an endpoint that is not connected, or not yet read.
  static constexpr int kNoRssi = -1000;
  static constexpr std::chrono::milliseconds kInterval{1000};

  // `application_active`: whether the application is active; empty: always. `read_pass`: one
  // reading pass, run on the main queue every kInterval while the timer runs.
  static std::shared_ptr<RssiMonitor> Create(
      std::shared_ptr<platform::dispatch::DispatchQueue> queue,
      std::function<bool()> application_active, std::function<void()> read_pass);
  ~RssiMonitor();
  RssiMonitor(const RssiMonitor&) = delete;
  RssiMonitor& operator=(const RssiMonitor&) = delete;

  // ---- From any queue: they run on the owner's queue ----
  // Sets the request, then checkRssiMonitoring().
  void startMonitoringRSSI();
  // Clears the request, then stopRSSITimer().
  void stopMonitoringRSSI();
  // With the request set and the application active: startRSSITimer(); otherwise
  // stopRSSITimer().
  void checkRssiMonitoring();

  // ---- On the owner's queue ----
  // The last reading of the endpoint `identifier`.
  void Record(const std::string& identifier, int rssi);
  // The last reading; kNoRssi when there is none.
  int Value(const std::string& identifier) const;
  void Clear();

  // ---- From any queue: the change happens on the main queue ----
  void startRSSITimer();
  void stopRSSITimer();

  // Main queue: whether the timer runs.
  bool TimerRunning() const { return timer_ != nullptr; }

 private:
  RssiMonitor(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
              std::function<bool()> application_active, std::function<void()> read_pass);

  void CheckOnQueue() const;

  const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
  const std::function<bool()> application_active_;
  const std::function<void()> read_pass_;

  // On queue_ only.
  bool requested_ = false;
  std::map<std::string, int> values_;

  // On the main queue only.
  std::shared_ptr<platform::dispatch::Timer> timer_;
};
