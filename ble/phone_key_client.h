#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/result.h"
#include "platform/keychain/keychain.h"
#include "platform/security/ec_key.h"

namespace platform::location {
class LocationManager;
}

// Everything the phone key needs of the native client services, and the only way it reaches
// them: the phone's key pairs in the keychain, the stored message counter of an account's
// vehicle, the signed-in account and selected vehicle, the endpoints stored per account and
// vehicle, analytics events, and the shared location manager. The application's is
// OVClientNativePhoneKeyClient (phone_key_native_client.h); tests, benchmarks and fuzzers may use
// the in-memory one (testing/memory_phone_key_client.h). Implementations are thread-safe.
class PhoneKeyClient {
 public:
  using KeyRef = platform::security::KeyRef;

  virtual ~PhoneKeyClient() = default;

  // ---- Key pairs ----
  // A failure carries the keychain's status (a platform::keychain::OSStatus) as its code.
  //
  // The pair stored under `identifier` into the slots; platform::keychain::kItemNotFound when
  // none is stored.
  virtual platform::foundation::Result<void> retrieveKeyPair(const std::string& identifier,
                                                             KeyRef* publicKey,
                                                             KeyRef* privateKey) = 0;
  // A new P-256 pair into the slots, not stored yet.
  virtual platform::foundation::Result<void> generateKeyPair(KeyRef* publicKey,
                                                             KeyRef* privateKey) = 0;
  // Stores the pair under `identifier`, readable after the first unlock without user presence.
  // True when stored.
  virtual bool storeKeyPair(const std::string& identifier, const KeyRef& publicKey,
                            const KeyRef& privateKey) = 0;

  // ---- Message counters ----
  // Fills `*counter` from the stored counter of the account's vehicle; leaves it unchanged when
  // none is stored. False when the stored counter could not be read (not when there is none).
  virtual bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                     std::string_view accountEmail) = 0;
  // True when stored.
  virtual bool setCryptoCounter(uint32_t counter, std::string_view vin,
                                std::string_view accountEmail) = 0;

  // ---- Account, vehicle and stored endpoints ----
  // True when this launch's version differs from the one launched before.
  virtual bool appVersionHasChanged() = 0;
  virtual std::optional<std::string> accountEmail() = 0;
  // False when there is no stored vehicle snapshot; otherwise `*vin` is the snapshot's VIN.
  virtual bool selectedVehicleVIN(std::optional<std::string>* vin) = 0;
  // Endpoint position to peripheral identifier, as stored for the account's vehicle.
  virtual std::optional<nlohmann::json> peripheralsForVIN(std::string_view vin,
                                                          std::string_view accountEmail) = 0;
  virtual void setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                                    const nlohmann::json& peripherals) = 0;

  // ---- Analytics ----
  virtual void trackGAEvent(const std::optional<std::string>& event,
                            const std::optional<std::string>& category,
                            const std::optional<std::string>& label,
                            std::optional<double> value) = 0;

  // ---- Location ----
  virtual void triggerBeaconListening(bool listen) = 0;
  // nullptr while there is none.
  virtual std::shared_ptr<platform::location::LocationManager> locationManager() = 0;
};
