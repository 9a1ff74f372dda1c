#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shared_vehicle_data.h"
#include "platform/application/bundle.h"
#include "platform/dispatch/completion.h"
#include "platform/foundation/json.h"
#include "platform/foundation/result.h"
#include "platform/group_channel/group_channel.h"

class WebServicesHelper;
struct OwnerAPIAnswer;

// The native client: the one object the rest of the system asks for configuration, stored values
// and a few shared services.
//
// Configuration is read once, at creation, from the bundle resources env.json and
// ownerapi_endpoints.json and never reloaded; missing or unreadable files (or keys, or values
// that are not text) leave the values absent. The values are not logged anywhere: the client
// secret is only handed to the script.
//
// Class operations (static) wrap the settings store with the conversions of each value. Instance
// operations cover the widget channel, the colorized-image directory and analytics forwarding.
// The owner-service requests (declared last) are in ov_client_native_owner_api.cc.
class OVClientNative {
 public:
  using Json = platform::foundation::Json;
  using Text = std::optional<std::string>;

  // The widget channel's message identifier is "%@-%@" of this and the app-group identifier.
  static constexpr std::string_view kTodayUpdateIdentifier = "FORCE_TODAY_UPDATE";
  // The keys of env.json.
  static constexpr std::string_view kGoogleAnalyticsIDKey = "GOOGLE_ANALYTICS_ID";
  static constexpr std::string_view kOwnerAPIBaseURLKey = "OWNERAPI_BASE_URL";
  static constexpr std::string_view kOwnerAPIClientIDKey = "OWNERAPI_CLIENT_ID";
  static constexpr std::string_view kOwnerAPIClientSecretKey = "OWNERAPI_CLIENT_SECRET";
  static constexpr std::string_view kStreamingServerBaseURLKey = "STREAMING_SERVER_BASE_URL";
  static constexpr std::string_view kDeviceTypeKey = "DEVICE_TYPE_IOS";
  static constexpr std::string_view kColorizedImageDirHashKey = "COLORIZED_IMAGE_DIR_HASH";

  // The process's client, made on first use from the main bundle (thread-safe).
  static OVClientNative& sharedInstance();

  // A client configured from `bundle`. The application uses sharedInstance(); tests make their
  // own from a fixture app directory.
  explicit OVClientNative(std::shared_ptr<const platform::application::Bundle> bundle);
  OVClientNative(const OVClientNative&) = delete;
  OVClientNative& operator=(const OVClientNative&) = delete;

  // ---- Configuration ----
  // "GOOGLE_ANALYTICS_ID"; absent when missing or empty.
  const Text& googleAnalyticsTrackingID() const { return google_analytics_tracking_id_; }
  const Text& ownerAPIBaseURL() const { return owner_api_base_url_; }
  // True when a non-empty base URL is configured; without one no owner-service request can be
  // made.
  bool hasOwnerAPIBaseURL() const;
  const Text& ownerAPIClientID() const { return owner_api_client_id_; }
  const Text& ownerAPIClientSecret() const { return owner_api_client_secret_; }
  const Text& streamingServerBaseURL() const { return streaming_server_base_url_; }
  const Text& remoteNotificationDeviceType() const { return remote_notification_device_type_; }
  // The image-cache generation this build expects.
  const Text& colorizedImageDirectoryHash() const { return colorized_image_directory_hash_; }
  // The whole of ownerapi_endpoints.json (an object), or null.
  const Json& ownerAPICommands() const { return owner_api_commands_; }
  const platform::application::Bundle& bundle() const { return *bundle_; }

  // Written by setAppGitHash and by owner-service requests on several threads; guarded.
  Text gitHash() const;
  void setGitHash(Text git_hash);

  bool shouldCaptureGAEvents() const { return should_capture_ga_events_.load(); }
  void setShouldCaptureGAEvents(bool capture) { should_capture_ga_events_.store(capture); }

  // ---- Stored values ----
  static Text currentCountryCode();
  // True when the unlocked-device probe cannot be read back after writing it.
  static bool deviceIsCurrentlyLocked();
  // True when the first-unlock probe cannot be read, or cannot be written and read back.
  static bool deviceNeedsFirstUnlock();
  // True when the standard default "UUIDKey" of the previous application generation holds a
  // value.
  static bool hasV2LegacyData();
  static bool appHasPreviouslyLaunched();
  // True when the bundle's "CFBundleShortVersionString" differs from APP_PREVIOUSLY_LAUNCHED, or
  // either is missing.
  static bool appVersionHasChanged();
  // The boolean value of CALENDAR_SYNC_ENABLED's text; false when absent.
  static bool calendarSyncEnabled();
  static Text accountEmail();
  static Text ownerAPIAuthToken();
  // SELECTED_PRODUCT parsed: a JSON object, or absent when missing or not a JSON object.
  static std::optional<Json> selectedProductIdentity();
  // Whole seconds since 1970 of the stored text (86.75 reads as 86); 0 when absent.
  static int64_t lastBackgroundAppRefreshTimestamp();
  // Stores the number's text: whole numbers without a fraction ("1700000000"), others with the
  // shortest fraction that reads back the same ("86.75").
  static void setLastBackgroundAppRefreshTimestamp(double seconds);
  static int64_t lastBackgroundVehicleDataRefreshTimestamp();
  static void setLastBackgroundVehicleDataRefreshTimestamp(double seconds);
  // Absent when missing or unreadable.
  static std::optional<SharedVehicleData> sharedSelectedVehicleData();
  // Stores the snapshot's JSON text; no snapshot deletes the item.
  static void setSharedSelectedVehicleData(const SharedVehicleData* snapshot);
  // Reads the stored snapshot and, unless `keep_stored` says of it that it stays, stores
  // `snapshot` in its place, as one step on the keychain layer's queue: no other store of the
  // snapshot, in this process, comes between the read and the store. Then calls `completion`
  // once, on the keychain layer's handler thread, with the snapshot read (absent when missing or
  // unreadable) and whether `snapshot` was written (nothing when the stored one stayed).
  static void storeSharedSelectedVehicleDataUnless(
      SharedVehicleData snapshot, std::function<bool(const SharedVehicleData& stored)> keep_stored,
      std::function<void(std::optional<SharedVehicleData> stored, std::optional<bool> written)>
          completion);
  static Text appUUID();
  // The version keys: each setter writes only a value that differs from the stored one (a
  // missing stored value counts as different); no value removes a stored one.
  static Text appVersion();
  static void setAppVersion(const Text& version);
  static Text appBuildNumber();
  static void setAppBuildNumber(const Text& build_number);
  static Text appGitHash();
  // Also always sets the shared client's gitHash.
  static void setAppGitHash(const Text& git_hash);
  static Text remoteNotificationToken();
  // No token deletes the item.
  static void setRemoteNotificationToken(const Text& token);
  static Text storedColorizedImageDirectoryHash();
  // No generation removes the stored one.
  static void setStoredColorizedImageDirectoryHash(const Text& hash);
  // The endpoint list of an account's vehicle: endpoint letter to peripheral identifier.
  static std::optional<Json> peripheralsForVIN(std::string_view vin, std::string_view accountEmail);
  static void setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                                   const Json& peripherals);
  // Leaves `*counter` as it is when nothing is stored. False when the stored counter could not be
  // read: a read error is not "nothing stored".
  static bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                    std::string_view accountEmail);
  // True when stored.
  static bool setCryptoCounter(uint32_t counter, std::string_view vin,
                               std::string_view accountEmail);
  static void openPermissionSettings();

  // ---- Widget channel ----
  // The first call names the message identifier and opens the channel on the group; every call
  // clears the channel's messages, so the widget shows no snapshot until one is passed again.
  void setUpWormholeWithGroupID(const std::string& group_id);
  // Passes the snapshot's keyed archive to the widget; no snapshot clears the message, so the
  // widget never shows a vehicle that is no longer current. Nothing before set-up.
  void forceUpdateTodayExtensionWithVehicleData(const SharedVehicleData* snapshot);
  Text dataUpdateIdentifier() const;
  std::shared_ptr<platform::group_channel::GroupChannel> todayExtensionWormhole() const;

  // ---- Colorized-image directory ----
  // <caches>/<bundle identifier>/colorized_images; empty when the bundle has no usable
  // identifier.
  std::filesystem::path colorizedImageDirectoryPath() const;
  // Removes the directory with its contents when a real directory is there. A symbolic link (at
  // the directory or at the bundle identifier's folder) or a plain file is left alone; errors are
  // ignored.
  void clearColorizedImageDirectory() const;
  // Deletes REFER_FRIENDS_VERSION and REFER_FRIENDS_HAS_SEEN_SPLASH.
  static void forceUnreadReferralProgram();

  // ---- Analytics forwarding: each does nothing unless shouldCaptureGAEvents is set and a
  // tracking id is configured. ----
  // "<CFBundleShortVersionString>-<CFBundleVersion>" as the tracker's application version.
  void setGAAppVersion() const;
  // An event with the event name as its action.
  void trackGAEvent(const Text& event, const Text& category, const Text& label,
                    std::optional<double> value) const;
  // A timing of `seconds` times 1000 milliseconds, named `timing`, without a label.
  void trackGATimingSeconds(const Text& timing, const Text& category, double seconds) const;

  // ---- Owner-service requests ----
  // Each request is built from the endpoint table: the base URL followed by the endpoint's "URI"
  // with "{vehicle_id}" replaced by the identifier in unsigned decimal, the endpoint's "TYPE" as
  // the method, "X-Orvane-User-Agent" always and "Authorization" "Bearer <token>" only for an
  // endpoint whose "AUTH" is true and when a token is stored. The token goes only to https, or
  // to plain http on a loopback host; a request that would carry it anywhere else is not sent.
  // Neither the token nor any body is logged.
  //
  // Every operation returns at once. Exactly one of its callbacks (when set) runs later, on the
  // sender's callback queue; failures are OwnerAPIErrorCode texts. A request that cannot be built
  // (no base URL, an endpoint missing from the table, a token that must not go to the base URL)
  // fails with "REQUEST_FAILED_ERROR" and one log line. The client must outlive its requests
  // (the shared client lives for the process).
  using OwnerAPISuccessHandler = std::function<void(const Json& answer)>;
  using OwnerAPIFailureHandler = std::function<void(const std::string& error_code)>;
  using VehicleDataHandler = std::function<void(const SharedVehicleData& snapshot)>;
  using CalendarSyncHandler = std::function<void(int64_t repeats)>;
  using CalendarSyncDataHandler = std::function<void(Json body)>;
  using CommandSuccessHandler = std::function<void()>;
  // The answer's "reason" text (absent when it has none), or an OwnerAPIErrorCode text.
  using CommandFailureHandler = std::function<void(const Text& reason)>;

  // The vehicle-data sections in the order of the default list.
  static const std::vector<std::string>& DefaultVehicleDataSections();

  // Sends one request to `endpoint` and judges its answer (JudgeOwnerAPIAnswer). A "GET" sends
  // an object `dataObject` as query items, a "POST" sends it (an empty object when null) as a
  // gzip-compressed JSON body.
  void sendOwnerAPIRequest(const Json& dataObject, uint64_t vehicleID, const std::string& endpoint,
                           OwnerAPISuccessHandler completionHandler,
                           OwnerAPIFailureHandler failureHandler);
  // The vehicle's data as a snapshot. No sections means all of them; ["vehicle_summary"] alone
  // asks VEHICLE_SUMMARY without query items, anything else VEHICLE_DATA with one empty query
  // item per section. Runs under back-off (1000/2000 ms) at most allowableRetries + 1 times (-1:
  // no limit): a final code stops at once, transport failures are repeated at most twice in all,
  // other failures while repeats remain. An answer (or "response") that is not a JSON object is
  // "BAD_RESPONSE".
  void retrieveVehicleData(const std::optional<std::vector<std::string>>& sections,
                           uint64_t vehicleID, int64_t allowableRetries,
                           VehicleDataHandler completionHandler,
                           OwnerAPIFailureHandler failureHandler);
  // Uploads the calendar-sync body (retrieveCalendarSyncData) to CALENDAR_SYNC under back-off
  // (500/2000 ms): a final code stops at once, other failures are repeated while repeats remain.
  // Success reports the number of repeats used.
  void sendCalendarSyncRequest(const Text& reason, uint64_t vehicleID, int64_t allowableRetries,
                               CalendarSyncHandler completionHandler,
                               OwnerAPIFailureHandler failureHandler);
  // Builds the calendar-sync body on the global queue and hands it to `completionHandler` there:
  //   {"calendar_data": {"access_disabled", "phone_name", "notification_disabled",
  //                      "background_disabled", ["reason"], ["uuid"], [calendar data]},
  //    ["device_type"], ["device_token"]}
  // The full form (calendar data, device type when configured, push token when stored) only
  // when calendar sync is enabled and calendar access is authorized.
  void retrieveCalendarSyncData(const Text& reason, CalendarSyncDataHandler completionHandler);
  // Sends a vehicle command once: success when the answer's "result" is true (or a non-zero
  // number), else failure with the answer's "reason" text.
  void sendCommandToEndpoint(const std::string& endpoint, uint64_t vehicleID,
                             const Json& dataObject, CommandSuccessHandler completionHandler,
                             CommandFailureHandler failureHandler);
  void sendHonkHornCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                           CommandFailureHandler failureHandler);
  void sendFlashLightsCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                              CommandFailureHandler failureHandler);
  void sendUnlockCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                         CommandFailureHandler failureHandler);
  void sendLockCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                       CommandFailureHandler failureHandler);
  void sendClimateOnCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                            CommandFailureHandler failureHandler);
  void sendClimateOffCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                             CommandFailureHandler failureHandler);
  // Cancels the first pending request to the endpoint's URL for the vehicle, whatever its query;
  // it then fails with "REQUEST_FAILED_ERROR" (and is repeated under back-off like any transport
  // failure).
  void cancelOwnerAPIRequestWithVehicleID(uint64_t vehicleID, const std::string& endpoint);

  // The sender of the owner-service requests: WebServicesHelper::sharedInstance() unless another
  // is set (tests set their own, on their own URL session).
  WebServicesHelper& webServicesHelper() const;
  void setWebServicesHelper(WebServicesHelper* helper) { web_services_helper_.store(helper); }

 private:
  // One owner-service request whose judged answer (or failure) goes to `done`, exactly once.
  void SendOwnerAPIRequest(const Json& data_object, uint64_t vehicle_id,
                           const std::string& endpoint,
                           platform::dispatch::Completion<void(OwnerAPIAnswer)> done);
  bool ShouldForwardAnalytics() const;
  // The endpoint's absolute URL for the vehicle, without a query; an error when there is no base
  // URL or the endpoint has no URI.
  platform::foundation::Result<std::string> EndpointURL(const std::string& endpoint,
                                                        uint64_t vehicle_id) const;
  // "OrvaneApp/<version>-<build>/<git hash>/ios/<system version>".
  std::string OwnerAPIUserAgent();

  const std::shared_ptr<const platform::application::Bundle> bundle_;
  Text google_analytics_tracking_id_;
  Text owner_api_base_url_;
  Text owner_api_client_id_;
  Text owner_api_client_secret_;
  Text streaming_server_base_url_;
  Text remote_notification_device_type_;
  Text colorized_image_directory_hash_;
  Json owner_api_commands_;
  std::atomic<bool> should_capture_ga_events_{false};
  std::atomic<WebServicesHelper*> web_services_helper_{nullptr};

  mutable std::mutex mutex_;
  Text git_hash_;                                                    // guarded by mutex_
  Text data_update_identifier_;                                      // guarded by mutex_
  std::shared_ptr<platform::group_channel::GroupChannel> wormhole_;  // guarded by mutex_
};
