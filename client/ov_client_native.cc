/*
 * Implements the native client. The constructor reads env.json and ownerapi_endpoints.json from
 * the bundle once, into fields that are never written again. Static operations convert values read
 * from and written to ConfigDataV3 and the defaults helper: local parsers turn stored text into
 * numbers and booleans, numbers are written as fixed-notation text, and the version setters skip
 * unchanged values. The git hash, the widget channel and its message identifier share one mutex;
 * each method copies the channel pointer under the lock and calls the channel outside it.
 * Analytics calls go through only when capture is on and a tracking id was configured.
 */
#include "client/ov_client_native.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "analytics/jsb_google_analytics_bridge_native.h"
#include "client/config_data_v3.h"
#include "client/keychain_item.h"
#include "client/keyed_archive.h"
#include "client/user_defaults_access_helper.h"
#include "platform/application/application.h"
#include "platform/application/folders.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"

namespace {

using platform::foundation::Json;
using Text = OVClientNative::Text;

// The resource "<name>.json" parsed; null when missing or not JSON.
Json ReadJsonResource(const platform::application::Bundle& bundle, std::string_view name) {
  std::optional<std::string> text = bundle.ReadResource(name, "json");
  if (!text) return Json();
  // A parse failure also becomes null, so callers cannot tell a missing file from bad JSON and
  // test is_object instead.
  return platform::foundation::ParseJson(*text).value_or(Json());
}

// A key's string value, absent for a non-object, a missing key or a value that is not a string.
Text TextValue(const Json& object, std::string_view key) {
  // Null from a missing resource, an array or a number has no keys, so every key reads as absent.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // A number or boolean is not converted: {"DEVICE_TYPE_IOS": 1} leaves the value absent.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole-number value of a text: leading spaces, an optional sign and the digits up to the
// first other character; 0 when there are none; clamped at the ends of the range.
int64_t WholeNumberValue(const Text& text) {
  if (!text) return 0;
  std::string_view rest(*text);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
    rest.remove_prefix(1);
  }
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : rest) {
    // Parsing stops at the first non-digit, so "86.75" gives 86, "12abc" gives 12, and a lone sign
    // or "abc" gives 0.
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    // Overflow is caught before multiplying. With digit 7, (max - 7) / 10 is 922337203685477580,
    // so "9223372036854775807" is accepted. With digit 8 the bound is ...579, so
    // "9223372036854775808" clamps to max, or to min when negative.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  // Negating cannot overflow because value never exceeds the int64 maximum.
  return negative ? -value : value;
}

// The boolean value of a text: true when, after leading spaces, an optional sign and leading
// zeros, it begins with 'Y', 'y', 'T', 't' or a digit 1 to 9.
bool BoolValue(const Text& text) {
  // An absent text counts as false.
  if (!text) return false;
  size_t i = 0;
  const std::string& s = *text;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Text that is only spaces, a sign or zeros ends here as false.
  if (i == s.size()) return false;
  char c = s[i];
  // Only the first remaining character counts: "yes", "true" and "9x" are true; "no", "false" and
  // "" are false.
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The number's text: fixed notation, shortest form that reads back the same.
std::string NumberText(double value) {
  // Fixed notation writes every digit: about 309 integer digits for the largest doubles and over
  // 320 characters for the smallest fractions, hence 400 bytes.
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // If the text does not fit, the stored value falls back to "0".
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

// Removes a defaults key of the settings table: storing no value removes it, committed at once.
void RemoveDefaultsKey(const ConfigDataV3::Key& key) {
  // Only the two defaults stores are handled; a key of any other store is left untouched.
  if (key.store == ConfigDataV3::Store::kStandardDefaults) {
    UserDefaultsAccessHelper::storeStandardValue(std::nullopt, key.name, true);
  } else if (key.store == ConfigDataV3::Store::kGroupDefaults) {
    UserDefaultsAccessHelper::sharedInstance().storeSharedValue(std::nullopt, key.name, true);
  }
}

// The version-key rule: write only a value that differs from the stored one.
void StoreIfChanged(const ConfigDataV3::Key& key, const Text& stored, const Text& value,
                    void (*write)(const std::string&)) {
  // Comparing the optionals means clearing an already missing key writes nothing, while a missing
  // stored value differs from any given text.
  if (value == stored) return;
  if (value) {
    write(*value);
  } else {
    // Clearing goes through the defaults removal because the setter only takes text.
    RemoveDefaultsKey(key);
  }
}

// True when `path` is a directory and not a symbolic link.
bool IsRealDirectory(const std::filesystem::path& path) {
  // The error-code overload keeps a missing or unreadable path from throwing; such a path reports
  // a type other than directory, so the result is false.
  std::error_code error;
  // symlink_status does not follow links, so a link to a directory reports symlink and fails the
  // test.
  return std::filesystem::symlink_status(path, error).type() ==
         std::filesystem::file_type::directory;
}

}  // namespace

OVClientNative& OVClientNative::sharedInstance() {
  // Allocated and never deleted, so the client stays usable during static destruction while other
  // threads may still reach it. The function-local static constructs it once.
  static OVClientNative* const instance =
      new OVClientNative(platform::application::Bundle::Main());  // lives for the process
  return *instance;
}

// A null bundle is replaced by one built on an empty path, so bundle_ can be dereferenced
// everywhere without a check.
OVClientNative::OVClientNative(std::shared_ptr<const platform::application::Bundle> bundle)
    : bundle_(
          bundle ? std::move(bundle)
                 : std::make_shared<const platform::application::Bundle>(std::filesystem::path())) {
  Json env = ReadJsonResource(*bundle_, "env");
  google_analytics_tracking_id_ = TextValue(env, kGoogleAnalyticsIDKey);
  // An empty tracking id counts as unconfigured, which keeps ShouldForwardAnalytics false. The
  // other values keep an empty string as given.
  if (google_analytics_tracking_id_ && google_analytics_tracking_id_->empty()) {
    google_analytics_tracking_id_.reset();
  }
  owner_api_base_url_ = TextValue(env, kOwnerAPIBaseURLKey);
  owner_api_client_id_ = TextValue(env, kOwnerAPIClientIDKey);
  owner_api_client_secret_ = TextValue(env, kOwnerAPIClientSecretKey);
  streaming_server_base_url_ = TextValue(env, kStreamingServerBaseURLKey);
  remote_notification_device_type_ = TextValue(env, kDeviceTypeKey);
  colorized_image_directory_hash_ = TextValue(env, kColorizedImageDirHashKey);

  Json commands = ReadJsonResource(*bundle_, "ownerapi_endpoints");
  // An array, a number or a missing file leaves the endpoint table null.
  if (commands.is_object()) owner_api_commands_ = std::move(commands);
}

bool OVClientNative::hasOwnerAPIBaseURL() const {
  return owner_api_base_url_ && !owner_api_base_url_->empty();
}

Text OVClientNative::gitHash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return git_hash_;
}

void OVClientNative::setGitHash(Text git_hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  git_hash_ = std::move(git_hash);
}

// ---- Stored values ----

Text OVClientNative::currentCountryCode() {
  return platform::application::Application::Shared()->CurrentCountryCode();
}

bool OVClientNative::deviceIsCurrentlyLocked() {
  // The indicator is written only when a read finds nothing, and the second read decides. A store
  // that refuses or hides the item makes the device count as locked.
  if (!ConfigDataV3::securedDeviceIndicator()) ConfigDataV3::setSecuredDeviceIndicator();
  return !ConfigDataV3::securedDeviceIndicator().has_value();
}

bool OVClientNative::deviceNeedsFirstUnlock() {
  KeychainAccessHelper::Error error;
  Text value = ConfigDataV3::firstUnlockIndicator(&error);
  if (!value && !error) {
    // Nothing stored yet: write the probe and read it back. A write that leaves nothing readable
    // means the same as a failed read (the keychain may answer "not found" rather than an error
    // for an item it could not store).
    ConfigDataV3::setFirstUnlockIndicator();
    value = ConfigDataV3::firstUnlockIndicator(&error);
    if (!value) return true;
  }
  // Also reached directly when the first read returned an error and no value, which gives true. A
  // value read without error gives false.
  return error.has_value();
}

bool OVClientNative::hasV2LegacyData() {
  return UserDefaultsAccessHelper::standardValueForIdentifier(ConfigDataV3::kLegacyUUID.name)
      .has_value();
}

bool OVClientNative::appHasPreviouslyLaunched() {
  return ConfigDataV3::appVersionPreviouslyLaunched().has_value();
}

bool OVClientNative::appVersionHasChanged() {
  Text bundle_version = platform::application::Bundle::Main()->ShortVersion();
  Text previous = ConfigDataV3::appVersionPreviouslyLaunched();
  // The result is false only when both texts exist and match. A first launch, with no previous
  // version, or a bundle without a short version counts as changed.
  return !(bundle_version && previous && *bundle_version == *previous);
}

bool OVClientNative::calendarSyncEnabled() {
  // Stored "1" or "YES" enables sync; "0", "NO" or nothing disables it.
  return BoolValue(ConfigDataV3::calendarSyncEnabled());
}

Text OVClientNative::accountEmail() { return ConfigDataV3::accountEmail(); }

Text OVClientNative::ownerAPIAuthToken() { return ConfigDataV3::ownerAPIAuthToken(); }

std::optional<Json> OVClientNative::selectedProductIdentity() {
  Text text = ConfigDataV3::selectedProduct();
  if (!text) return std::nullopt;
  std::optional<Json> product = platform::foundation::ParseJson(*text);
  // Valid JSON that is not an object, such as "[]" or "42", is rejected like unparsable text.
  if (!product || !product->is_object()) return std::nullopt;
  return product;
}

int64_t OVClientNative::lastBackgroundAppRefreshTimestamp() {
  // The whole-number parse drops fractions, and text like "abc" reads as 0.
  return WholeNumberValue(ConfigDataV3::lastBackgroundAppRefreshTimestamp());
}

void OVClientNative::setLastBackgroundAppRefreshTimestamp(double seconds) {
  ConfigDataV3::setLastBackgroundAppRefreshTimestamp(NumberText(seconds));
}

int64_t OVClientNative::lastBackgroundVehicleDataRefreshTimestamp() {
  return WholeNumberValue(ConfigDataV3::lastBackgroundVehicleDataRefreshTimestamp());
}

void OVClientNative::setLastBackgroundVehicleDataRefreshTimestamp(double seconds) {
  ConfigDataV3::setLastBackgroundVehicleDataRefreshTimestamp(NumberText(seconds));
}

std::optional<SharedVehicleData> OVClientNative::sharedSelectedVehicleData() {
  Text text = ConfigDataV3::sharedSelectedVehicleData();
  if (!text) return std::nullopt;
  return SharedVehicleData::initWithDataString(*text);
}

void OVClientNative::setSharedSelectedVehicleData(const SharedVehicleData* snapshot) {
  if (snapshot) {
    ConfigDataV3::setSharedSelectedVehicleData(snapshot->ToJsonText());
  } else {
    ConfigDataV3::deleteSharedSelectedVehicleData();
  }
}

void OVClientNative::storeSharedSelectedVehicleDataUnless(
    SharedVehicleData snapshot, std::function<bool(const SharedVehicleData& stored)> keep_stored,
    std::function<void(std::optional<SharedVehicleData> stored, std::optional<bool> written)>
        completion) {
  // The keychain calls made on the keychain queue run there at once, inside this one block.
  KeychainItem::keychainQueue()->Async([snapshot = std::move(snapshot),
                                        keep_stored = std::move(keep_stored),
                                        completion = std::move(completion)]() mutable {
    // The read and the conditional store run in one block on the keychain queue, so no other block
    // queued there can store a snapshot between them.
    std::optional<SharedVehicleData> stored = sharedSelectedVehicleData();
    std::optional<bool> written;
    // keep_stored is asked only when a snapshot was read; with none stored, the new one is always
    // written.
    if (!stored || !keep_stored(*stored)) {
      // written holds the synchronous store's result. It stays empty when the stored snapshot is
      // kept, so completion can tell a kept snapshot from a failed write.
      written = ConfigDataV3::storeSharedSelectedVehicleDataSynchronous(snapshot.ToJsonText());
    }
    // The handler is dispatched off the keychain queue, after the store has finished, with the
    // moved snapshot and the result.
    platform::dispatch::DispatchQueue::Global()->Async(
        [completion = std::move(completion), stored = std::move(stored), written]() mutable {
          completion(std::move(stored), written);
        });
  });
}

Text OVClientNative::appUUID() { return ConfigDataV3::appUUID(); }

Text OVClientNative::appVersion() { return ConfigDataV3::appVersion(); }

void OVClientNative::setAppVersion(const Text& version) {
  // With "2.1" stored, setting "2.1" writes nothing, setting "2.2" writes it, and setting nothing
  // removes the key.
  StoreIfChanged(ConfigDataV3::kAppVersion, ConfigDataV3::appVersion(), version,
                 &ConfigDataV3::setAppVersion);
}

Text OVClientNative::appBuildNumber() { return ConfigDataV3::appBuildNumber(); }

void OVClientNative::setAppBuildNumber(const Text& build_number) {
  StoreIfChanged(ConfigDataV3::kAppBuildNumber, ConfigDataV3::appBuildNumber(), build_number,
                 &ConfigDataV3::setAppBuildNumber);
}

Text OVClientNative::appGitHash() { return ConfigDataV3::appGitHash(); }

void OVClientNative::setAppGitHash(const Text& git_hash) {
  StoreIfChanged(ConfigDataV3::kAppGitHash, ConfigDataV3::appGitHash(), git_hash,
                 &ConfigDataV3::setAppGitHash);
  // The shared client is used whichever client called, since this setter is static.
  sharedInstance().setGitHash(git_hash);
}

Text OVClientNative::remoteNotificationToken() { return ConfigDataV3::remoteNotificationToken(); }

void OVClientNative::setRemoteNotificationToken(const Text& token) {
  if (token) {
    ConfigDataV3::setRemoteNotificationToken(*token);
  } else {
    ConfigDataV3::deleteRemoteNotificationToken();
  }
}

Text OVClientNative::storedColorizedImageDirectoryHash() {
  return ConfigDataV3::colorizedImageDirectoryHash();
}

void OVClientNative::setStoredColorizedImageDirectoryHash(const Text& hash) {
  if (hash) {
    ConfigDataV3::setColorizedImageDirectoryHash(*hash);
  } else {
    // Clearing goes through RemoveDefaultsKey, which does nothing if kColorizedImageDirectoryHash
    // is in neither defaults store.
    RemoveDefaultsKey(ConfigDataV3::kColorizedImageDirectoryHash);
  }
}

std::optional<Json> OVClientNative::peripheralsForVIN(std::string_view vin,
                                                      std::string_view accountEmail) {
  return ConfigDataV3::peripheralsForVIN(vin, accountEmail);
}

void OVClientNative::setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                                          const Json& peripherals) {
  ConfigDataV3::setPeripheralsForVIN(vin, accountEmail, peripherals);
}

bool OVClientNative::retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                           std::string_view accountEmail) {
  return ConfigDataV3::retrieveCryptoCounter(counter, vin, accountEmail);
}

bool OVClientNative::setCryptoCounter(uint32_t counter, std::string_view vin,
                                      std::string_view accountEmail) {
  return ConfigDataV3::setCryptoCounter(counter, vin, accountEmail);
}

void OVClientNative::openPermissionSettings() {
  platform::application::Application::Shared()->OpenSettings();
}

// ---- Widget channel ----

void OVClientNative::setUpWormholeWithGroupID(const std::string& group_id) {
  std::shared_ptr<platform::group_channel::GroupChannel> wormhole;
  {
    // The lock covers only the check-and-create and the pointer copy. ClearAllMessages runs after
    // the lock is released, so channel work never holds mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call names the identifier. A later call with another group id keeps the first
    // group's channel and identifier.
    if (!wormhole_) {
      // For group id "g" the identifier is "FORCE_TODAY_UPDATE-g".
      data_update_identifier_ = std::string(kTodayUpdateIdentifier) + "-" + group_id;
      wormhole_ = std::make_shared<platform::group_channel::GroupChannel>(group_id);
    }
    wormhole = wormhole_;
  }
  // Runs on every call, including one that finds the channel already open.
  wormhole->ClearAllMessages();
}

void OVClientNative::forceUpdateTodayExtensionWithVehicleData(const SharedVehicleData* snapshot) {
  std::shared_ptr<platform::group_channel::GroupChannel> wormhole;
  std::string identifier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wormhole_ || !data_update_identifier_) return;
    wormhole = wormhole_;
    identifier = *data_update_identifier_;
  }
  // A snapshot the archiver cannot encode is handled like no snapshot: the message is cleared so
  // the widget does not keep the older vehicle.
  std::optional<Json> archive = snapshot ? KeyedArchiver::Archive(*snapshot) : std::nullopt;
  if (archive) {
    wormhole->PassMessage(*archive, identifier);
  } else {
    wormhole->ClearMessage(identifier);
  }
}

Text OVClientNative::dataUpdateIdentifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_update_identifier_;
}

std::shared_ptr<platform::group_channel::GroupChannel> OVClientNative::todayExtensionWormhole()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wormhole_;
}

// ---- Colorized-image directory ----

std::filesystem::path OVClientNative::colorizedImageDirectoryPath() const {
  Text identifier = bundle_->Identifier();
  // An identifier that fails IsPlainFileName gives an empty path instead of one built from it.
  if (!identifier || !platform::application::IsPlainFileName(*identifier)) return {};
  return platform::application::CachesDirectory() / *identifier / "colorized_images";
}

void OVClientNative::clearColorizedImageDirectory() const {
  std::filesystem::path path = colorizedImageDirectoryPath();
  // An empty path, or a symlink or plain file at either level, stops here. remove_all is only
  // pointed at a real directory inside a real directory.
  if (path.empty() || !IsRealDirectory(path.parent_path()) || !IsRealDirectory(path)) return;
  std::error_code ignored;
  // The error-code overload keeps failures from throwing; anything removed before a failure stays
  // removed.
  std::filesystem::remove_all(path, ignored);
}

void OVClientNative::forceUnreadReferralProgram() {
  ConfigDataV3::deleteReferFriendsVersion();
  ConfigDataV3::deleteReferFriendsHasSeenSplash();
}

// ---- Analytics forwarding ----

bool OVClientNative::ShouldForwardAnalytics() const {
  // Checked on every call because the capture flag is atomic and may change at any time; the
  // tracking id is fixed after construction.
  return shouldCaptureGAEvents() && google_analytics_tracking_id_.has_value();
}

void OVClientNative::setGAAppVersion() const {
  if (!ShouldForwardAnalytics()) return;
  // A missing part becomes empty, giving for example "4.2-" or "-1234", and the call is still
  // made.
  std::string version = bundle_->ShortVersion().value_or(std::string()) + "-" +
                        bundle_->Version().value_or(std::string());
  JSBGoogleAnalyticsBridgeNative::setAppVersion(google_analytics_tracking_id_, version);
}

void OVClientNative::trackGAEvent(const Text& event, const Text& category, const Text& label,
                                  std::optional<double> value) const {
  if (!ShouldForwardAnalytics()) return;
  // The bridge takes the category before the event, so the event name goes in the action position.
  JSBGoogleAnalyticsBridgeNative::trackEvent(google_analytics_tracking_id_, category, event, label,
                                             value);
}

void OVClientNative::trackGATimingSeconds(const Text& timing, const Text& category,
                                          double seconds) const {
  if (!ShouldForwardAnalytics()) return;
  // Seconds become milliseconds here: 1.5 seconds is sent as 1500.0, with nullopt in the label
  // slot.
  JSBGoogleAnalyticsBridgeNative::trackTimingMilliseconds(google_analytics_tracking_id_, category,
                                                          seconds * 1000.0, timing, std::nullopt);
}
