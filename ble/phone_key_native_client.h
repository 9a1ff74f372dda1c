/*
 * Declares the application's PhoneKeyClient. It holds a reference to the native client and an
 * optional location helper, and each interface call is forwarded to one of them, to
 * OVClientNative's static functions, or to the keychain helper.
 */
#pragma once

#include <memory>

#include "ble/phone_key_client.h"

// Forward declarations suffice because the class stores only a reference and a shared pointer to
// these types.
class LocationServicesHelper;
class OVClientNative;

// The phone key's client services from the native client: KeychainAccessHelper's key pairs,
// OVClientNative's stored values and analytics forwarding, and the location helper's manager.
class OVClientNativePhoneKeyClient final : public PhoneKeyClient {
 public:
  // `location`: nullptr: no beacon listening and no location manager.
  OVClientNativePhoneKeyClient(const OVClientNative& client,
                               std::shared_ptr<LocationServicesHelper> location);

  platform::foundation::Result<void> retrieveKeyPair(const std::string& identifier,
                                                     KeyRef* publicKey,
                                                     KeyRef* privateKey) override;
  platform::foundation::Result<void> generateKeyPair(KeyRef* publicKey,
                                                     KeyRef* privateKey) override;
  bool storeKeyPair(const std::string& identifier, const KeyRef& publicKey,
                    const KeyRef& privateKey) override;
  bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                             std::string_view accountEmail) override;
  bool setCryptoCounter(uint32_t counter, std::string_view vin,
                        std::string_view accountEmail) override;
  bool appVersionHasChanged() override;
  std::optional<std::string> accountEmail() override;
  bool selectedVehicleVIN(std::optional<std::string>* vin) override;
  std::optional<nlohmann::json> peripheralsForVIN(std::string_view vin,
                                                  std::string_view accountEmail) override;
  void setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                            const nlohmann::json& peripherals) override;
  void trackGAEvent(const std::optional<std::string>& event,
                    const std::optional<std::string>& category,
                    const std::optional<std::string>& label, std::optional<double> value) override;
  void triggerBeaconListening(bool listen) override;
  std::shared_ptr<platform::location::LocationManager> locationManager() override;

 private:
  // A reference, so the OVClientNative passed to the constructor must outlive this object.
  const OVClientNative& client_;
  // Fixed at construction and possibly null; both location methods check it before use.
  const std::shared_ptr<LocationServicesHelper> location_;
};
