#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/keychain_access_helper.h"
#include "platform/foundation/json_fwd.h"

// The settings key set: one getter, setter or deleter per key, each bound to its key, its store
// and its write mode by the key table below. Stateless; every operation runs on the caller's
// thread (keychain work is serialized by KeychainAccessHelper). Reads report failure as no value.
// Where a settings key lives and how the native layer writes or deletes it.
enum class SettingsStore { kKeychain, kGroupDefaults, kStandardDefaults };
enum class SettingsMode {
  kNever,         // the native layer does not write (or delete) this key
  kSynchronous,   // keychain: done before returning; defaults: stored and committed at once
  kAsynchronous,  // keychain: queued, the outcome ignored
};

// One row of the key table. Per-vehicle names are formats of (account e-mail, VIN). The indexes
// are the keychain accessibility and access-control indexes of a native write.
struct SettingsKey {
  std::string_view name;
  SettingsStore store;
  SettingsMode write;
  SettingsMode remove;
  int32_t accessibility;
  int32_t accessControl;
};

class ConfigDataV3 {
 public:
  using Store = SettingsStore;
  using Mode = SettingsMode;
  using Key = SettingsKey;

  static constexpr Key kAccountEmail{
      "ACCOUNT_EMAIL", Store::kKeychain, Mode::kNever, Mode::kNever, 0, 0};
  static constexpr Key kOwnerAPIAuthToken{
      "OWNERAPI_AUTH_TOKEN", Store::kKeychain, Mode::kNever, Mode::kNever, 0, 0};
  static constexpr Key kSelectedProduct{
      "SELECTED_PRODUCT", Store::kKeychain, Mode::kNever, Mode::kNever, 0, 0};
  static constexpr Key kAppUUID{"APP_UUID", Store::kKeychain, Mode::kNever, Mode::kNever, 0, 0};
  static constexpr Key kSecuredDevice{
      "SECURED_DEVICE_KEY", Store::kKeychain, Mode::kSynchronous, Mode::kNever, 0, 0};
  static constexpr Key kNeedsFirstUnlock{
      "NEEDS_FIRST_UNLOCK", Store::kKeychain, Mode::kSynchronous, Mode::kNever, 4, 0};
  static constexpr Key kSharedSelectedProductData{"SHARED_SELECTED_PRODUCT_DATA",
                                                  Store::kKeychain,
                                                  Mode::kAsynchronous,
                                                  Mode::kAsynchronous,
                                                  4,
                                                  0};
  static constexpr Key kRemoteNotificationToken{
      "REMOTE_NOTIFICATION_TOKEN", Store::kKeychain, Mode::kAsynchronous, Mode::kSynchronous, 4, 0};
  static constexpr Key kVehiclePeripherals{
      "VEHICLE_BLE_%@_%@_PERIPHERALS", Store::kKeychain, Mode::kSynchronous, Mode::kNever, 1, 0};
  static constexpr Key kCryptoCounter{"VEHICLE_%@_%@_INITIALIZATION_VECTOR",
                                      Store::kKeychain,
                                      Mode::kSynchronous,
                                      Mode::kNever,
                                      1,
                                      0};

  static constexpr Key kAppPreviouslyLaunched{
      "APP_PREVIOUSLY_LAUNCHED", Store::kGroupDefaults, Mode::kNever, Mode::kNever, 0, 0};
  static constexpr Key kLastBackgroundAppRefreshTimestamp{"LAST_BACKGROUND_APP_REFRESH_TIMESTAMP",
                                                          Store::kGroupDefaults,
                                                          Mode::kSynchronous,
                                                          Mode::kNever,
                                                          0,
                                                          0};
  static constexpr Key kLastBackgroundVehicleDataRefreshTimestamp{
      "LAST_BACKGROUND_VEHICLE_DATA_REFRESH_TIMESTAMP",
      Store::kGroupDefaults,
      Mode::kSynchronous,
      Mode::kNever,
      0,
      0};
  static constexpr Key kCalendarSyncEnabled{
      "CALENDAR_SYNC_ENABLED", Store::kGroupDefaults, Mode::kNever, Mode::kNever, 0, 0};
  static constexpr Key kColorizedImageDirectoryHash{
      "COLORIZED_IMAGE_DIR_HASH", Store::kGroupDefaults, Mode::kSynchronous, Mode::kNever, 0, 0};
  static constexpr Key kReferFriendsVersion{
      "REFER_FRIENDS_VERSION", Store::kGroupDefaults, Mode::kNever, Mode::kSynchronous, 0, 0};
  static constexpr Key kReferFriendsHasSeenSplash{"REFER_FRIENDS_HAS_SEEN_SPLASH",
                                                  Store::kGroupDefaults,
                                                  Mode::kNever,
                                                  Mode::kSynchronous,
                                                  0,
                                                  0};

  static constexpr Key kAppVersion{
      "APP_VERSION", Store::kStandardDefaults, Mode::kSynchronous, Mode::kNever, 0, 0};
  static constexpr Key kAppBuildNumber{
      "APP_BUILD_NUMBER", Store::kStandardDefaults, Mode::kSynchronous, Mode::kNever, 0, 0};
  static constexpr Key kAppGitHash{
      "APP_GIT_HASH", Store::kStandardDefaults, Mode::kSynchronous, Mode::kNever, 0, 0};
  // Read through UserDefaultsAccessHelper::standardValueForIdentifier as the legacy-data test.
  static constexpr Key kLegacyUUID{
      "UUIDKey", Store::kStandardDefaults, Mode::kNever, Mode::kNever, 0, 0};

  // The fixed text of the unlocked-device probe, and the first-unlock probe's value.
  static constexpr std::string_view kSecuredDeviceProbe = "SECURED";
  static constexpr std::string_view kFirstUnlockValue = "YES";

  // Keychain keys.
  static std::optional<std::string> accountEmail();
  static std::optional<std::string> ownerAPIAuthToken();
  static std::optional<std::string> selectedProduct();
  static std::optional<std::string> appUUID();
  static std::optional<std::string> securedDeviceIndicator();
  static void setSecuredDeviceIndicator();
  // Fills `error` (when given) with the keychain error of the read.
  static std::optional<std::string> firstUnlockIndicator(KeychainAccessHelper::Error* error);
  static void setFirstUnlockIndicator();
  static std::optional<std::string> sharedSelectedVehicleData();
  static void setSharedSelectedVehicleData(const std::string& json_text);
  // The same, written before it returns; whether it was.
  static bool storeSharedSelectedVehicleDataSynchronous(const std::string& json_text);
  static void deleteSharedSelectedVehicleData();
  static std::optional<std::string> remoteNotificationToken();
  static void setRemoteNotificationToken(const std::string& token);
  static void deleteRemoteNotificationToken();

  // The stored endpoint list of an account's vehicle: a JSON object, or nullopt when there is no
  // item or it holds no JSON object.
  static std::optional<platform::foundation::Json> peripheralsForVIN(std::string_view vin,
                                                                     std::string_view accountEmail);
  static void setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                                   const platform::foundation::Json& peripherals);
  // The message counter: 4 bytes, little-endian. `*counter` is left as it is when there is no
  // item (true) or the item cannot be read or is not 4 bytes long (false): only an absent item
  // means that no counter is stored.
  static bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                    std::string_view accountEmail);
  // True when the counter was stored: the counter is the session's nonce, so a lost write must
  // be seen by the caller.
  static bool setCryptoCounter(uint32_t counter, std::string_view vin,
                               std::string_view accountEmail);

  // Application-group defaults keys.
  static std::optional<std::string> appVersionPreviouslyLaunched();
  static std::optional<std::string> lastBackgroundAppRefreshTimestamp();
  static void setLastBackgroundAppRefreshTimestamp(const std::string& seconds_text);
  static std::optional<std::string> lastBackgroundVehicleDataRefreshTimestamp();
  static void setLastBackgroundVehicleDataRefreshTimestamp(const std::string& seconds_text);
  static std::optional<std::string> calendarSyncEnabled();
  static std::optional<std::string> colorizedImageDirectoryHash();
  static void setColorizedImageDirectoryHash(const std::string& hash);
  static void deleteReferFriendsVersion();
  static void deleteReferFriendsHasSeenSplash();

  // Standard defaults keys.
  static std::optional<std::string> appVersion();
  static void setAppVersion(const std::string& version);
  static std::optional<std::string> appBuildNumber();
  static void setAppBuildNumber(const std::string& build_number);
  static std::optional<std::string> appGitHash();
  static void setAppGitHash(const std::string& git_hash);

  // The item name of a per-vehicle key: its two "%@" become the account e-mail and the VIN.
  static std::string ItemName(const Key& key, std::string_view accountEmail, std::string_view vin);

 private:
  // The one mechanism behind every operation above.
  static std::optional<std::string> Read(const Key& key, const std::string& name,
                                         KeychainAccessHelper::Error* error = nullptr);
  static std::optional<std::string> Read(const Key& key) {
    return Read(key, std::string(key.name));
  }
  static void Write(const Key& key, const std::string& value);
  static void Remove(const Key& key);
  // Per-vehicle items hold bytes and are read and written synchronously.
  static std::optional<KeychainAccessHelper::Bytes> ReadBytes(const std::string& name);
  static bool WriteBytes(const Key& key, const std::string& name,
                         const KeychainAccessHelper::Bytes& bytes);
};
