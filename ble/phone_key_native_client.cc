/*
 * Implements PhoneKeyClient for the application by forwarding each call. Key-pair calls go to the
 * KeychainAccessHelper shared instance, and its errors become Results that carry the keychain
 * status. Counters, account, vehicle and peripheral values go to OVClientNative's static
 * functions, analytics to the held client, and location calls to the optional location helper. The
 * object keeps no state besides the two members set at construction.
 */
#include "ble/phone_key_native_client.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "client/keychain_access_helper.h"
#include "client/location_services_helper.h"
#include "client/ov_client_native.h"
#include "client/shared_vehicle_data.h"

namespace {

// The phone's key pair is kept with accessibility index 1 (after first unlock) and access-control
// index 0 (no user presence).
constexpr int32_t kKeyPairAccessibility = 1;
constexpr int32_t kKeyPairAccessControl = 0;

// The keychain layer's error as a result whose code is the keychain's status.
platform::foundation::Result<void> KeyPairResultOf(const KeychainAccessHelper::Error& error,
                                                   const char* what) {
  // An empty error means success. Otherwise the Result's code is the keychain status, so
  // loadKeyPair can tell not-found from other failures; the message names the step and repeats the
  // status.
  if (!error) return platform::foundation::Ok();
  return platform::foundation::Error{
      error->code, std::string(what) + ": keychain status " + std::to_string(error->code)};
}

}  // namespace

OVClientNativePhoneKeyClient::OVClientNativePhoneKeyClient(
    const OVClientNative& client, std::shared_ptr<LocationServicesHelper> location)
    : client_(client), location_(std::move(location)) {}

platform::foundation::Result<void> OVClientNativePhoneKeyClient::retrieveKeyPair(
    const std::string& identifier, KeyRef* publicKey, KeyRef* privateKey) {
  return KeyPairResultOf(KeychainAccessHelper::sharedInstance().retrieveKeyPairSynchronous(
                             identifier, std::nullopt, publicKey, privateKey),
                         "retrieving the key pair");
}

platform::foundation::Result<void> OVClientNativePhoneKeyClient::generateKeyPair(
    KeyRef* publicKey, KeyRef* privateKey) {
  return KeyPairResultOf(
      KeychainAccessHelper::sharedInstance().generateKeyPair(publicKey, privateKey),
      "generating a key pair");
}

bool OVClientNativePhoneKeyClient::storeKeyPair(const std::string& identifier,
                                                const KeyRef& publicKey, const KeyRef& privateKey) {
  // Stored with the accessibility and access-control indices defined above; the helper's bool is
  // returned as is.
  return KeychainAccessHelper::sharedInstance().storeKeyPairSynchronous(
      identifier, publicKey, privateKey, kKeyPairAccessibility, kKeyPairAccessControl);
}

bool OVClientNativePhoneKeyClient::retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                                         std::string_view accountEmail) {
  return OVClientNative::retrieveCryptoCounter(counter, vin, accountEmail);
}

bool OVClientNativePhoneKeyClient::setCryptoCounter(uint32_t counter, std::string_view vin,
                                                    std::string_view accountEmail) {
  return OVClientNative::setCryptoCounter(counter, vin, accountEmail);
}

bool OVClientNativePhoneKeyClient::appVersionHasChanged() {
  return OVClientNative::appVersionHasChanged();
}

std::optional<std::string> OVClientNativePhoneKeyClient::accountEmail() {
  return OVClientNative::accountEmail();
}

bool OVClientNativePhoneKeyClient::selectedVehicleVIN(std::optional<std::string>* vin) {
  // When there is no snapshot, the method returns false and `*vin` is left unchanged.
  std::optional<SharedVehicleData> snapshot = OVClientNative::sharedSelectedVehicleData();
  if (!snapshot) return false;
  *vin = snapshot->vin();
  return true;
}

std::optional<nlohmann::json> OVClientNativePhoneKeyClient::peripheralsForVIN(
    std::string_view vin, std::string_view accountEmail) {
  return OVClientNative::peripheralsForVIN(vin, accountEmail);
}

void OVClientNativePhoneKeyClient::setPeripheralsForVIN(std::string_view vin,
                                                        std::string_view accountEmail,
                                                        const nlohmann::json& peripherals) {
  OVClientNative::setPeripheralsForVIN(vin, accountEmail, peripherals);
}

void OVClientNativePhoneKeyClient::trackGAEvent(const std::optional<std::string>& event,
                                                const std::optional<std::string>& category,
                                                const std::optional<std::string>& label,
                                                std::optional<double> value) {
  // The only forward that uses the held client instance; every other value comes from static
  // functions.
  client_.trackGAEvent(event, category, label, value);
}

void OVClientNativePhoneKeyClient::triggerBeaconListening(bool listen) {
  // Without a location helper, beacon listening is a no-op.
  if (location_) location_->triggerBeaconListening(listen);
}

std::shared_ptr<platform::location::LocationManager>
OVClientNativePhoneKeyClient::locationManager() {
  // Without a location helper, there is no manager, so nullptr is returned.
  return location_ ? location_->locationManager() : nullptr;
}
