/*
 * Carries out the settings key table. Each getter, setter and deleter hands its key row to Read,
 * Write or Remove, which pick the keychain helper or one of the two defaults stores from the row's
 * store field. For keychain rows they also choose between queued and immediate work from the write
 * and remove modes. Per-vehicle items are different: their names come from the key's template
 * through ItemName, and they are kept as raw keychain bytes through ReadBytes and WriteBytes. That
 * covers a JSON endpoint object and a four-byte little-endian counter.
 */
#include "client/config_data_v3.h"

#include <utility>

#include "client/user_defaults_access_helper.h"
#include "platform/foundation/log.h"

namespace {

using platform::foundation::Json;
using Bytes = KeychainAccessHelper::Bytes;

// A stored counter of any other length is reported as unreadable instead of being decoded.
constexpr size_t kCryptoCounterSize = 4;

}  // namespace

// With template "VEHICLE_%@_%@_INITIALIZATION_VECTOR", e-mail "a@b" and VIN "V1", the result is
// "VEHICLE_a@b_V1_INITIALIZATION_VECTOR". A template with one "%@" takes only the e-mail; one with
// none comes back unchanged.
std::string ConfigDataV3::ItemName(const Key& key, std::string_view accountEmail,
                                   std::string_view vin) {
  // The places are found in the template, never in what was put in: an e-mail that holds "%@"
  // stays as it is and cannot take the VIN.
  const std::string_view pattern(key.name);
  std::string name;
  size_t from = 0;
  for (std::string_view part : {accountEmail, vin}) {
    const size_t at = pattern.find("%@", from);
    if (at == std::string_view::npos) break;
    name.append(pattern.substr(from, at - from));
    name.append(part);
    // Skips the two characters of "%@" so the next search starts after this placeholder.
    from = at + 2;
  }
  name.append(pattern.substr(from));
  return name;
}

// ---- The mechanism ----

std::optional<std::string> ConfigDataV3::Read(const Key& key, const std::string& name,
                                              KeychainAccessHelper::Error* error) {
  // Only a keychain read fills `error`; reads from either defaults store leave it untouched.
  switch (key.store) {
    case Store::kKeychain:
      return KeychainAccessHelper::sharedInstance().retrieveItemStringSynchronous(name, error);
    case Store::kGroupDefaults:
      return UserDefaultsAccessHelper::sharedInstance().sharedValueForIdentifier(name);
    case Store::kStandardDefaults:
      return UserDefaultsAccessHelper::standardValueForIdentifier(name);
  }
  // Reached only for a store value outside the three enumerators.
  return std::nullopt;
}

// Writes under the key's literal name, so per-vehicle keys, whose names need ItemName, go through
// WriteBytes instead.
void ConfigDataV3::Write(const Key& key, const std::string& value) {
  const std::string name(key.name);
  switch (key.store) {
    case Store::kKeychain:
      // Only kAsynchronous queues the write; any other mode stores the item before returning. The
      // queued write's outcome is discarded by the empty handler.
      if (key.write == Mode::kAsynchronous) {
        KeychainAccessHelper::sharedInstance().storeItemWithHandler(
            name, std::optional<std::string>(value), key.accessibility, key.accessControl,
            [](bool) {});
      } else {
        KeychainAccessHelper::sharedInstance().storeItemSynchronous(
            name, std::optional<std::string>(value), key.accessibility, key.accessControl);
      }
      return;
    case Store::kGroupDefaults:
      UserDefaultsAccessHelper::sharedInstance().storeSharedValue(Json(value), name, true);
      return;
    case Store::kStandardDefaults:
      UserDefaultsAccessHelper::storeStandardValue(Json(value), name, true);
      return;
  }
}

void ConfigDataV3::Remove(const Key& key) {
  const std::string name(key.name);
  switch (key.store) {
    case Store::kKeychain:
      // Same choice as in Write, but driven by the key's remove mode.
      if (key.remove == Mode::kAsynchronous) {
        KeychainAccessHelper::sharedInstance().deleteItem(name, [](bool) {});
      } else {
        KeychainAccessHelper::sharedInstance().deleteItemSynchronous(name);
      }
      return;
    case Store::kGroupDefaults:
      UserDefaultsAccessHelper::sharedInstance().deleteSharedValueWithIdentifier(name, true);
      return;
    case Store::kStandardDefaults:
      UserDefaultsAccessHelper::deleteStandardValueWithIdentifier(name, true);
      return;
  }
}

std::optional<Bytes> ConfigDataV3::ReadBytes(const std::string& name) {
  return KeychainAccessHelper::sharedInstance().retrieveItemDataSynchronous(name);
}

// Returns the keychain result so callers such as setCryptoCounter can tell when the write was
// lost; only the key's accessibility and access-control indexes are taken from the row.
bool ConfigDataV3::WriteBytes(const Key& key, const std::string& name, const Bytes& bytes) {
  return KeychainAccessHelper::sharedInstance().storeItemSynchronous(
      name, std::optional<Bytes>(bytes), key.accessibility, key.accessControl);
}

// ---- Keychain keys ----

std::optional<std::string> ConfigDataV3::accountEmail() { return Read(kAccountEmail); }
std::optional<std::string> ConfigDataV3::ownerAPIAuthToken() { return Read(kOwnerAPIAuthToken); }
std::optional<std::string> ConfigDataV3::selectedProduct() { return Read(kSelectedProduct); }
std::optional<std::string> ConfigDataV3::appUUID() { return Read(kAppUUID); }

std::optional<std::string> ConfigDataV3::securedDeviceIndicator() { return Read(kSecuredDevice); }
void ConfigDataV3::setSecuredDeviceIndicator() {
  Write(kSecuredDevice, std::string(kSecuredDeviceProbe));
}

std::optional<std::string> ConfigDataV3::firstUnlockIndicator(KeychainAccessHelper::Error* error) {
  // Uses the three-argument Read so the keychain error reaches the caller; the one-argument
  // overload would drop it.
  return Read(kNeedsFirstUnlock, std::string(kNeedsFirstUnlock.name), error);
}
void ConfigDataV3::setFirstUnlockIndicator() {
  Write(kNeedsFirstUnlock, std::string(kFirstUnlockValue));
}

std::optional<std::string> ConfigDataV3::sharedSelectedVehicleData() {
  return Read(kSharedSelectedProductData);
}
void ConfigDataV3::setSharedSelectedVehicleData(const std::string& json_text) {
  Write(kSharedSelectedProductData, json_text);
}
bool ConfigDataV3::storeSharedSelectedVehicleDataSynchronous(const std::string& json_text) {
  // Bypasses Write, which for this key would queue the store and ignore the result. Here it is
  // written at once and the success is returned.
  const Key& key = kSharedSelectedProductData;
  return KeychainAccessHelper::sharedInstance().storeItemSynchronous(
      std::string(key.name), std::optional<std::string>(json_text), key.accessibility,
      key.accessControl);
}
void ConfigDataV3::deleteSharedSelectedVehicleData() { Remove(kSharedSelectedProductData); }

std::optional<std::string> ConfigDataV3::remoteNotificationToken() {
  return Read(kRemoteNotificationToken);
}
void ConfigDataV3::setRemoteNotificationToken(const std::string& token) {
  Write(kRemoteNotificationToken, token);
}
void ConfigDataV3::deleteRemoteNotificationToken() { Remove(kRemoteNotificationToken); }

std::optional<Json> ConfigDataV3::peripheralsForVIN(std::string_view vin,
                                                    std::string_view accountEmail) {
  auto bytes = ReadBytes(ItemName(kVehiclePeripherals, accountEmail, vin));
  if (!bytes) return std::nullopt;
  // The item's bytes are taken as JSON text; a parse failure or any JSON value other than an
  // object, such as an array, yields nullopt.
  auto parsed = platform::foundation::ParseJson(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

void ConfigDataV3::setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                                        const Json& peripherals) {
  // Serialised to text and stored as bytes so that peripheralsForVIN can parse them back; the
  // result of WriteBytes is not passed on.
  std::string text = platform::foundation::ToJsonText(peripherals);
  WriteBytes(kVehiclePeripherals, ItemName(kVehiclePeripherals, accountEmail, vin),
             Bytes(text.begin(), text.end()));
}

bool ConfigDataV3::retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                         std::string_view accountEmail) {
  // A null destination is rejected before any keychain access.
  if (!counter) return false;
  KeychainAccessHelper::Error error;
  auto bytes = KeychainAccessHelper::sharedInstance().retrieveItemDataSynchronous(
      ItemName(kCryptoCounter, accountEmail, vin), &error);
  // A read error is logged with the e-mail and VIN redacted and the error code, and is kept apart
  // from the case of no item.
  if (error) {
    platform::foundation::SystemLogf(
        "[ConfigDataV3] Could not read the stored counter for account %s and VIN %s: %d",
        platform::foundation::Redact(accountEmail).c_str(),
        platform::foundation::Redact(vin).c_str(), static_cast<int>(error->code));
    return false;
  }
  // No item: success with `*counter` untouched, so the caller's starting value stands.
  if (!bytes) return true;
  if (bytes->size() != kCryptoCounterSize) {
    platform::foundation::SystemLogf(
        "[ConfigDataV3] Unreadable stored counter of %zu bytes for account %s and VIN %s",
        bytes->size(), platform::foundation::Redact(accountEmail).c_str(),
        platform::foundation::Redact(vin).c_str());
    return false;
  }
  const Bytes& b = *bytes;
  *counter = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
             (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

bool ConfigDataV3::setCryptoCounter(uint32_t counter, std::string_view vin,
                                    std::string_view accountEmail) {
  // Encodes in the same byte order that retrieveCryptoCounter decodes, so a stored value reads
  // back unchanged.
  Bytes bytes = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                 static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
  return WriteBytes(kCryptoCounter, ItemName(kCryptoCounter, accountEmail, vin), bytes);
}

// ---- Application-group defaults keys ----

std::optional<std::string> ConfigDataV3::appVersionPreviouslyLaunched() {
  return Read(kAppPreviouslyLaunched);
}
std::optional<std::string> ConfigDataV3::lastBackgroundAppRefreshTimestamp() {
  return Read(kLastBackgroundAppRefreshTimestamp);
}
void ConfigDataV3::setLastBackgroundAppRefreshTimestamp(const std::string& seconds_text) {
  Write(kLastBackgroundAppRefreshTimestamp, seconds_text);
}
std::optional<std::string> ConfigDataV3::lastBackgroundVehicleDataRefreshTimestamp() {
  return Read(kLastBackgroundVehicleDataRefreshTimestamp);
}
void ConfigDataV3::setLastBackgroundVehicleDataRefreshTimestamp(const std::string& seconds_text) {
  Write(kLastBackgroundVehicleDataRefreshTimestamp, seconds_text);
}
std::optional<std::string> ConfigDataV3::calendarSyncEnabled() {
  return Read(kCalendarSyncEnabled);
}
std::optional<std::string> ConfigDataV3::colorizedImageDirectoryHash() {
  return Read(kColorizedImageDirectoryHash);
}
void ConfigDataV3::setColorizedImageDirectoryHash(const std::string& hash) {
  Write(kColorizedImageDirectoryHash, hash);
}
void ConfigDataV3::deleteReferFriendsVersion() { Remove(kReferFriendsVersion); }
void ConfigDataV3::deleteReferFriendsHasSeenSplash() { Remove(kReferFriendsHasSeenSplash); }

// ---- Standard defaults keys ----

std::optional<std::string> ConfigDataV3::appVersion() { return Read(kAppVersion); }
void ConfigDataV3::setAppVersion(const std::string& version) { Write(kAppVersion, version); }
std::optional<std::string> ConfigDataV3::appBuildNumber() { return Read(kAppBuildNumber); }
void ConfigDataV3::setAppBuildNumber(const std::string& build_number) {
  Write(kAppBuildNumber, build_number);
}
std::optional<std::string> ConfigDataV3::appGitHash() { return Read(kAppGitHash); }
void ConfigDataV3::setAppGitHash(const std::string& git_hash) { Write(kAppGitHash, git_hash); }
