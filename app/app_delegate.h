#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/root_view.h"
#include "client/ov_client_native.h"
#include "platform/application/application.h"
#include "platform/application/fetch_completion.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/json.h"
#include "platform/notifications/user_notification_center.h"

// The application's delegate: start-up, the life-cycle state it tracks and opened URLs
// (app_delegate.cc), background work (background_work.cc) and notifications (notifications.cc).
//
// Threading: start-up, the life-cycle callbacks, opened URLs, the fetch entry, the background
// actions, the timer and the notification callbacks run on the main queue (the host posts the
// system's reports there). The pending fetch handlers are touched on the serial queue
// "background_fetch_completion_handlers" only (checked in debug builds); the background
// operations run on an operation queue and continue on the owner-service client's callback
// queue. The tracked state and the window, read from any thread, have a mutex of their own.
class AppDelegate : public platform::application::ApplicationDelegate,
                    public platform::notifications::UserNotificationCenterDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  using Json = platform::foundation::Json;
  using Text = std::optional<std::string>;
  using FetchHandler = platform::application::FetchHandler;
  using BackgroundFetchResult = platform::application::BackgroundFetchResult;

  // The application's identity.
  static constexpr const char* kAppIdentifierPrefix = "R4W7N2K9TZ";
  static constexpr const char* kBundleIdentifier = "com.orvanemotors.OrvaneApp";
  static constexpr const char* kAppGroupIdentifier = "group.com.orvanemotors.OrvaneApp";
  static constexpr const char* kModuleName = "OrvaneApp";
  static constexpr double kMinimumBackgroundFetchInterval = 900;
  static constexpr int64_t kFullVehicleDataInterval = 900;  // seconds between full refreshes

  // What start-up reaches beyond the process-wide services.
  struct Environment {
    // The native client; empty: OVClientNative::sharedInstance(), first used at step 5.
    std::function<OVClientNative&()> client;
    // Step 7: starts the phone key's Bluetooth transport.
    std::function<void()> start_phone_key;
    // Step 14: the script framework makes its root view (the host starts the bridge here, with
    // the script modules registered in app/script_modules.cc).
    std::function<void(const RootView& root_view)> create_root_view;
    // The script framework's link handling: (url, source application, annotation) -> handled.
    std::function<bool(const std::string& url, const Text& source_application,
                       const Json& annotation)>
        open_url;
  };

  static std::shared_ptr<AppDelegate> Create(Environment environment);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // ---- Start-up and life cycle (app_delegate.cc) ----
  // application:didFinishLaunchingWithOptions: (the sixteen steps); returns true.
  bool didFinishLaunchingWithOptions(const Json& launch_options);
  void applicationDidBecomeActive() override;
  void applicationWillResignActive() override;
  void applicationDidEnterBackground() override;
  void applicationWillEnterForeground() override;
  // Stops observing calendar changes.
  void applicationWillTerminate() override;
  // application:openURL:sourceApplication:annotation: through the script framework.
  bool openURL(const std::string& url, const Text& source_application, const Json& annotation);
  void setUpAppVersionKeys();
  // The launch image for the screen height, on a phone; none elsewhere or when it is missing.
  std::optional<std::filesystem::path> loadingImageForRootView() const;
  // 0 "active", 1 "inactive", 2 "background"; any other value "unknown".
  static std::string applicationStateString(int64_t state);

  Text trackedAppState() const;
  // The window and root view made at start-up (nullptr before).
  std::shared_ptr<const Window> window() const;

  // ---- Background work (background_work.cc) ----
  // application:performFetchWithCompletionHandler:
  void performFetchWithCompletionHandler(FetchHandler handler);
  void performBackgroundActionsWithVehicleID(std::optional<uint64_t> vehicle_id,
                                             const std::string& reason, bool shouldSyncCalendar,
                                             bool shouldRefreshVehicle, FetchHandler handler);
  // `cancelled` (optional) tells whether the operation running the refresh was cancelled; a
  // cancelled refresh goes no further when its answers come late.
  void refreshSelectedVehicleDataWithCompletionHandler(std::function<void()> done,
                                                       std::function<bool()> cancelled = nullptr);
  void sendCalendarUpdate(const std::string& reason, std::optional<uint64_t> vehicle_id,
                          std::function<void()> done);
  void calendarChanged();
  void startBackgroundTaskTimer();
  void backgroundTaskTimerExpired();
  void destroyBackgroundTimer();
  void executeOnBackgroundFetchHandlerThread(platform::dispatch::Task task);
  void submitPendingBackgroundFetchHandler(FetchHandler handler, BackgroundFetchResult result);

  // Whether a background timer is running (main queue).
  bool hasBackgroundTaskTimer() const { return background_task_timer_ != nullptr; }
  // The process ends (the host stops): while a fetch handler is pending or the background timer
  // runs, the background time ends now, as at the timer's expiry: the pending handlers get 2
  // (failed) and the operations are cancelled. Main queue.
  void endBackgroundTimeAtExit();

  // ---- Notifications (notifications.cc) ----
  void didRegisterUserNotificationSettings(const Json& settings);
  void didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& device_token);
  void didFailToRegisterForRemoteNotificationsWithError(const std::string& error);
  void didReceiveRemoteNotification(const Json& payload, FetchHandler handler);
  void didReceiveLocalNotification(const Json& notification);
  void userNotificationCenterWillPresentNotification(
      const platform::notifications::Notification& notification,
      platform::notifications::PresentationCompletion completion) override;
  void userNotificationCenterDidReceiveNotificationResponse(
      const platform::notifications::NotificationResponse& response,
      platform::notifications::ResponseCompletion completion) override;
  // A copy whose "vehicle_id" is text (a whole number as its integer digits).
  static Json JSPreparedNotificationPayload(const Json& payload);
  // The launch's notification: the remote one prepared, else the local one as it came.
  struct LaunchNotification {
    Json value;
    bool remote = false;
  };
  static std::optional<LaunchNotification> initialNotificationForLaunchOptions(
      const Json& launch_options);
  void processReceivedNotificationPayload(Json payload, FetchHandler handler);
  // The lower-case hex of every byte of the token.
  static std::string DeviceTokenText(const std::vector<uint8_t>& device_token);

 private:
  static constexpr const char* kBackgroundFetchHandlerQueueName =
      "background_fetch_completion_handlers";

  explicit AppDelegate(Environment environment);

  OVClientNative& client() const;
  void setTrackedAppState(const char* state);
  Json InitialProperties() const;
  void ClearImageCacheIfOutdated();
  // The "app_state" a notification arriving now is handed to the script with.
  std::string NotificationAppState(const Json& payload) const;
  // Ends the timer on the main queue once no handler is pending any more.
  void EndTimerIfNothingPending();

  // The pending handler set, after checking (debug builds) that the caller runs on the handler
  // queue, its owner.
  std::set<FetchHandler>& PendingBackgroundFetchHandlers();

  Environment environment_;

  // The tracked state and the window are set on the main queue and read through their accessors
  // from any thread: they are the mutex's alone.
  mutable std::mutex state_mutex_;
  Text tracked_app_state_;                // guarded by state_mutex_
  std::shared_ptr<const Window> window_;  // guarded by state_mutex_
  std::optional<platform::dispatch::NotificationCenter::Token> calendar_observer_;  // main

  // Background work. The handler set is the handler queue's (made with the delegate, never
  // replaced); the timer, the operation queue and the start time are the main queue's.
  const std::shared_ptr<platform::dispatch::DispatchQueue> background_fetch_handler_queue_;
  std::set<FetchHandler> pending_background_fetch_handlers_;  // handler queue only
  std::shared_ptr<platform::dispatch::Timer> background_task_timer_;
  std::shared_ptr<platform::dispatch::OperationQueue> background_task_queue_;
  std::optional<platform::dispatch::TimePoint> background_task_start_time_;
};
