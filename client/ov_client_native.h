#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/shared_vehicle_data.h"
#include "platform/application/bundle.h"
#include "platform/foundation/json.h"
#include "platform/group_channel/group_channel.h"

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
// The owner-service requests are in ov_client_native_owner_api.cc.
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
  // Leaves `*counter` as it is when nothing is stored.
  static void retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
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

 private:
  bool ShouldForwardAnalytics() const;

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

  mutable std::mutex mutex_;
  Text git_hash_;                                                    // guarded by mutex_
  Text data_update_identifier_;                                      // guarded by mutex_
  std::shared_ptr<platform::group_channel::GroupChannel> wormhole_;  // guarded by mutex_
};
