// Background work of the application's delegate: background fetches and silent pushes refresh the
// selected vehicle's snapshot and sync the calendar, bounded by the granted background time, and
// every handler the system hands in is settled exactly once.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "app/app_delegate.h"
#include "client/async_operation.h"
#include "client/shared_vehicle_data.h"
#include "client/vehicle_id.h"
#include "platform/crashkit/crashkit.h"
#include "platform/dispatch/queue_check.h"
#include "platform/foundation/clock.h"

namespace {

using platform::application::Application;
using platform::application::BackgroundFetchResult;
using platform::application::kBackgroundFetchResultFailed;
using platform::application::kBackgroundFetchResultNewData;
using platform::application::kBackgroundFetchResultNoData;
using platform::dispatch::DispatchQueue;

constexpr const char* kAnalyticsCategory = "ios_native";
// The granted time can be "unlimited"; a timer never needs to wait longer than this.
constexpr double kLongestBackgroundTimer = 24 * 60 * 60;

// The operations named in breadcrumbs.
constexpr const char* kPerformBackgroundActions =
    "performBackgroundActionsWithVehicleID:withReason:shouldSyncCalendar:shouldRefreshVehicle:"
    "completionHandler:";
constexpr const char* kSubmitPendingHandler = "submitPendingBackgroundFetchHandler:result:";

// Milliseconds to seconds with a fraction: 1'700'000'123'456 ms gives 1700000123.456.
double NowSeconds() { return static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0; }

}  // namespace

// Without a selected vehicle, the handler gets NoData at once, with no timing, timestamp or timer.
// Otherwise the time since the last refresh is tracked (a stored 0 means none yet), now is stored,
// and the timer is started. Both the calendar sync and the vehicle refresh are then requested.
void AppDelegate::performFetchWithCompletionHandler(FetchHandler handler) {
  std::optional<uint64_t> vehicle_id = VehicleID::Selected();
  if (!vehicle_id) {
    (*handler)(kBackgroundFetchResultNoData);
    return;
  }
  const double now = NowSeconds();
  const int64_t last_refresh = OVClientNative::lastBackgroundAppRefreshTimestamp();
  if (last_refresh != 0) {
    // For example, a last refresh at 1700000000 and now 1700000123.456 track 123.456 seconds.
    client().trackGATimingSeconds("time_since_last_background_app_refresh", kAnalyticsCategory,
                                  now - static_cast<double>(last_refresh));
  }
  OVClientNative::setLastBackgroundAppRefreshTimestamp(now);
  startBackgroundTaskTimer();
  performBackgroundActionsWithVehicleID(vehicle_id, "background-fetch", true, true,
                                        std::move(handler));
}

// The handler is put in the pending set first, on the handler queue. A calendar sync needs the
// flag, a selected vehicle, a token and sync enabled; a refresh needs the flag, a vehicle and a
// token. When neither is wanted, the handler is submitted with NoData at once. Otherwise the
// wanted operations run on the background queue, and a final operation submits NewData after they
// finish.
void AppDelegate::performBackgroundActionsWithVehicleID(std::optional<uint64_t> vehicle_id,
                                                        const std::string& reason,
                                                        bool shouldSyncCalendar,
                                                        bool shouldRefreshVehicle,
                                                        FetchHandler handler) {
  setUpAppVersionKeys();
  const bool has_token = OVClientNative::ownerAPIAuthToken().has_value();
  const bool calendar_sync_enabled = OVClientNative::calendarSyncEnabled();
  executeOnBackgroundFetchHandlerThread([this, handler] {
    platform::crashkit::Log(
        kPerformBackgroundActions, __LINE__,
        "Adding completion handler to pending handlers: " + handler->Description());
    PendingBackgroundFetchHandlers().insert(handler);
  });

  const bool calendar_wanted =
      shouldSyncCalendar && vehicle_id && has_token && calendar_sync_enabled;
  const bool refresh_wanted = shouldRefreshVehicle && vehicle_id && has_token;
  if (!calendar_wanted && !refresh_wanted) {
    // The submission is queued through the same handler queue after the insertion above, so it
    // finds the handler in the set.
    submitPendingBackgroundFetchHandler(handler, kBackgroundFetchResultNoData);
    return;
  }

  // The queue is made on demand because timer expiry resets it.
  if (!background_task_queue_) {
    background_task_queue_ =
        std::make_shared<platform::dispatch::OperationQueue>("background_task_queue");
  }
  // The operations hold the delegate weakly. If it is gone, they finish without work so the final
  // operation's dependencies still complete.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  std::shared_ptr<AsyncOperation> refresh;
  std::shared_ptr<AsyncOperation> calendar;
  if (refresh_wanted) {
    refresh = std::make_shared<AsyncOperation>();
    // The refresh block holds its own operation only weakly. The cancel check reports true once
    // that operation is gone or cancelled.
    std::weak_ptr<AsyncOperation> operation = refresh;
    refresh->setExecutionBlock([weak, operation](AsyncOperation::FinishCallback finish) {
      std::shared_ptr<AppDelegate> self = weak.lock();
      if (!self) return finish();
      self->refreshSelectedVehicleDataWithCompletionHandler(std::move(finish), [operation] {
        std::shared_ptr<AsyncOperation> running = operation.lock();
        return !running || running->IsCancelled();
      });
    });
  }
  if (calendar_wanted) {
    calendar = AsyncOperation::asyncOperationWithBlock(
        [weak, reason, vehicle_id](AsyncOperation::FinishCallback finish) {
          std::shared_ptr<AppDelegate> self = weak.lock();
          if (!self) return finish();
          self->sendCalendarUpdate(reason, vehicle_id, std::move(finish));
        });
  }
  // If either operation was cancelled, timer expiry has already failed the pending handlers, so
  // this returns without submitting. Otherwise it reports NewData whatever the operations found.
  auto final_operation = platform::dispatch::BlockOperation::Create([weak, handler, refresh,
                                                                     calendar] {
    if ((refresh && refresh->IsCancelled()) || (calendar && calendar->IsCancelled())) return;
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self) return;
    platform::crashkit::Log(kPerformBackgroundActions, __LINE__,
                            "completionHandler called in performBackgroundActionsWithVehicleID: " +
                                handler->Description());
    self->submitPendingBackgroundFetchHandler(handler, kBackgroundFetchResultNewData);
  });
  // Each dependency is added before its operation is queued. The final operation is queued last.
  if (refresh) {
    final_operation->AddDependency(refresh);
    background_task_queue_->AddOperation(refresh);
  }
  if (calendar) {
    final_operation->AddDependency(calendar);
    background_task_queue_->AddOperation(calendar);
  }
  background_task_queue_->AddOperation(final_operation);
}

// Without a selected vehicle, the refresh timestamp is reset to 0. Otherwise a summary is fetched
// first. A full snapshot is fetched only when the vehicle is online, still wanted and not
// refreshed within kFullVehicleDataInterval. done is called on every path, so the operation always
// finishes.
void AppDelegate::refreshSelectedVehicleDataWithCompletionHandler(std::function<void()> done,
                                                                  std::function<bool()> cancelled) {
  std::optional<uint64_t> vehicle_id = VehicleID::Selected();
  if (!vehicle_id) {
    OVClientNative::setLastBackgroundVehicleDataRefreshTimestamp(0);
    done();
    return;
  }
  // With no cancel function, the work is always wanted.
  auto still_wanted = [cancelled] { return !cancelled || !cancelled(); };
  // The client is captured by raw pointer, so it must still exist when the callbacks run.
  OVClientNative* native = &client();
  native->retrieveVehicleData(
      std::vector<std::string>{"vehicle_summary"}, *vehicle_id, 0,
      [native, vehicle_id, done, still_wanted](const SharedVehicleData& summary) {
        if (!still_wanted() || summary.connectionState() != std::optional<std::string>("online")) {
          return done();
        }
        const int64_t last_refresh = OVClientNative::lastBackgroundVehicleDataRefreshTimestamp();
        const double since_last = NowSeconds() - static_cast<double>(last_refresh);
        // The cast truncates toward zero: 59.9 seconds gives 59. Timings under one second are not
        // tracked.
        const auto elapsed = static_cast<int64_t>(since_last);
        if (last_refresh != 0 && elapsed >= 1) {
          native->trackGATimingSeconds("time_since_last_background_vehicle_data_refresh",
                                       kAnalyticsCategory, static_cast<double>(elapsed));
        }
        // A refresh stored later than now was made while the clock ran ahead: it is stale, not
        // fresh until the clock catches up.
        if (since_last >= 0 && elapsed <= kFullVehicleDataInterval) return done();
        // For example, a stored refresh half a second ahead gives since_last -0.5, which truncates
        // to elapsed 0. That alone would pass the interval test, so it is the since_last check
        // that brings the fetch here.
        native->retrieveVehicleData(
            std::nullopt, *vehicle_id, 0,
            [native, done, still_wanted](const SharedVehicleData& snapshot) {
              // Results that arrive after cancellation are dropped, but done is still called.
              if (still_wanted()) {
                OVClientNative::setLastBackgroundVehicleDataRefreshTimestamp(NowSeconds());
                OVClientNative::setSharedSelectedVehicleData(&snapshot);
                native->forceUpdateTodayExtensionWithVehicleData(&snapshot);
              }
              done();
            },
            [native, done, still_wanted](const std::string& error) {
              std::optional<SharedVehicleData> stored = OVClientNative::sharedSelectedVehicleData();
              std::optional<uint64_t> selected = VehicleID::Selected();
              // Only the selected vehicle's snapshot records the selected vehicle's failure.
              if (still_wanted() && stored && selected &&
                  stored->vehicleID() == std::to_string(*selected)) {
                stored->setLastUpdateAttemptMS(
                    static_cast<double>(platform::foundation::WallMillisNow()));
                stored->setDataError(error);
                // A refusal of mobile access also strips the snapshot's sensitive data and marks
                // access disabled.
                if (error == "MOBILE_ACCESS_DISABLED") {
                  stored->removeSensitiveData();
                  stored->setIsMobileAccessEnabled(false);
                }
                OVClientNative::setSharedSelectedVehicleData(&*stored);
                native->forceUpdateTodayExtensionWithVehicleData(&*stored);
              }
              done();
            });
      },
      [done](const std::string& /*error*/) { done(); });
}

// done may be null, as from calendarChanged, so each call checks it. Success and failure are
// treated alike.
void AppDelegate::sendCalendarUpdate(const std::string& reason, std::optional<uint64_t> vehicle_id,
                                     std::function<void()> done) {
  if (!vehicle_id) {
    if (done) done();
    return;
  }
  client().sendCalendarSyncRequest(
      reason, *vehicle_id, 0,
      [done](int64_t /*repeats*/) {
        if (done) done();
      },
      [done](const std::string& /*error*/) {
        if (done) done();
      });
}

void AppDelegate::calendarChanged() {
  std::optional<uint64_t> vehicle_id = VehicleID::Selected();
  // Without a token the owner service would refuse the request anyway.
  if (!vehicle_id || !OVClientNative::ownerAPIAuthToken()) return;
  sendCalendarUpdate("calendar-changed", vehicle_id, nullptr);
}

// The timer runs only while the application is in the background. The granted time is clamped to 0
// through 24 hours: 29.5 seconds stays 29.5, and a negative value becomes 0.
void AppDelegate::startBackgroundTaskTimer() {
  std::shared_ptr<Application> application = Application::Shared();
  if (application->applicationState() != platform::application::kApplicationStateBackground) {
    return;
  }
  // One timer bounds every pending handler: a new one replaces the old one.
  if (background_task_timer_) background_task_timer_->Invalidate();
  const double seconds =
      std::clamp(application->BackgroundTimeRemaining(), 0.0, kLongestBackgroundTimer);
  background_task_timer_ = platform::dispatch::Timer::Schedule(
      std::chrono::duration_cast<platform::dispatch::Duration>(
          std::chrono::duration<double>(seconds)),
      false,
      [weak = weak_from_this()](platform::dispatch::Timer&) {
        // Held weakly so a pending timer does not keep the delegate alive. It fires on the main
        // queue.
        if (std::shared_ptr<AppDelegate> self = weak.lock()) self->backgroundTaskTimerExpired();
      },
      DispatchQueue::Main());
  // The start time feeds the full_background_task_execution_time timing when the timer is
  // destroyed.
  background_task_start_time_ = platform::foundation::MonotonicNow();
}

// Operations are cancelled first so the final operation will not submit NewData. Every pending
// handler is then failed on the handler queue and the set is cleared. The timing is recorded, and
// the queue is dropped so the next work gets a new one.
void AppDelegate::backgroundTaskTimerExpired() {
  if (background_task_queue_) background_task_queue_->CancelAllOperations();
  executeOnBackgroundFetchHandlerThread([this] {
    std::set<FetchHandler>& pending = PendingBackgroundFetchHandlers();
    for (const FetchHandler& handler : pending) {
      platform::crashkit::Log("backgroundTaskTimerExpired", __LINE__,
                              "Background timer expired. Marking completionHandler as failed: " +
                                  handler->Description());
      (*handler)(kBackgroundFetchResultFailed);
    }
    pending.clear();
  });
  destroyBackgroundTimer();
  background_task_queue_.reset();
}

void AppDelegate::endBackgroundTimeAtExit() {
  bool pending = false;
  // Sync reads the set on its own queue before deciding.
  background_fetch_handler_queue_->Sync(
      [&] { pending = !PendingBackgroundFetchHandlers().empty(); });
  // Pending handlers or a live timer are ended as on expiry, so any pending handler gets Failed.
  if (pending || background_task_timer_) backgroundTaskTimerExpired();
}

void AppDelegate::destroyBackgroundTimer() {
  if (background_task_timer_) {
    background_task_timer_->Invalidate();
    background_task_timer_.reset();
  }
  // The start time is reset after tracking, so each timer's duration is tracked once.
  if (background_task_start_time_) {
    const double seconds = std::chrono::duration<double>(platform::foundation::MonotonicNow() -
                                                         *background_task_start_time_)
                               .count();
    client().trackGATimingSeconds("full_background_task_execution_time", kAnalyticsCategory,
                                  seconds);
    background_task_start_time_.reset();
  }
}

// shared_from_this requires the delegate to be owned by a shared pointer, as AppDelegate::Create
// returns it.
void AppDelegate::executeOnBackgroundFetchHandlerThread(platform::dispatch::Task task) {
  // The block keeps the delegate alive until it has run.
  background_fetch_handler_queue_->Async(
      [self = shared_from_this(), task = std::move(task)] { task(); });
}

std::set<AppDelegate::FetchHandler>& AppDelegate::PendingBackgroundFetchHandlers() {
  // The set may only be touched on the handler queue; this checks that it is.
  platform::dispatch::CheckOnQueue(*background_fetch_handler_queue_,
                                   "AppDelegate.pending_background_fetch_handlers_");
  return pending_background_fetch_handlers_;
}

// The lookup makes a second submission of the same handler a logged no-op. The final operation and
// timer expiry can both try to settle one handler, but only the first reaches it.
void AppDelegate::submitPendingBackgroundFetchHandler(FetchHandler handler,
                                                      BackgroundFetchResult result) {
  executeOnBackgroundFetchHandlerThread([this, handler, result] {
    std::set<FetchHandler>& pending_handlers = PendingBackgroundFetchHandlers();
    auto pending = pending_handlers.find(handler);
    if (pending == pending_handlers.end()) {
      platform::crashkit::Log(kSubmitPendingHandler, __LINE__,
                              "Prevented submission of completionHandler " +
                                  handler->Description() +
                                  " which had already been removed from the pending handlers");
      return;
    }
    platform::crashkit::Log(kSubmitPendingHandler, __LINE__,
                            "Submitting pending completionHandler: " + handler->Description());
    (*handler)(result);
    platform::crashkit::Log(
        kSubmitPendingHandler, __LINE__,
        "Removed completion handler from pending handlers: " + handler->Description());
    pending_handlers.erase(pending);
    // Once the set is empty, the timer is ended from the main queue, which checks again for
    // handlers added in the meantime.
    if (pending_handlers.empty()) {
      DispatchQueue::Main()->Async(
          [self = shared_from_this()] { self->EndTimerIfNothingPending(); });
    }
  });
}

void AppDelegate::EndTimerIfNothingPending() {
  // Every handler is added from the main queue, so a handler added since the set emptied is
  // already queued before this look and is seen.
  bool nothing_pending = false;
  background_fetch_handler_queue_->Sync(
      [&] { nothing_pending = PendingBackgroundFetchHandlers().empty(); });
  if (nothing_pending) destroyBackgroundTimer();
}
