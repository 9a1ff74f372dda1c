/*
 * Keeps the phone key's client state in maps guarded by one mutex, so the overrides may be called
 * from any thread. Key pairs are stored by identifier. Crypto counters and peripheral lists are
 * stored under an (email, VIN) pair built by Key. Analytics events are appended in the order they
 * arrive. The test reads counters and events back through counter and events, which read the same
 * maps the overrides write.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/phone_key_client.h"

// Test support: the phone key's client services in memory (key pairs, stored counters and
// endpoints, analytics events in a list; a first launch, no location manager), for tests,
// benchmarks and fuzzers that run the phone key without the native client.
class MemoryPhoneKeyClient : public PhoneKeyClient {
 public:
  platform::foundation::Result<void> retrieveKeyPair(const std::string& identifier,
                                                     KeyRef* publicKey,
                                                     KeyRef* privateKey) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = key_pairs_.find(identifier);
    if (it == key_pairs_.end()) {
      // An unknown identifier gives an item-not-found error, and neither out-parameter is touched.
      return platform::foundation::Error{platform::keychain::kItemNotFound,
                                         "no key pair is stored under that identifier"};
    }
    // Either slot may be null, so a caller can fetch only the other key.
    if (publicKey != nullptr) *publicKey = it->second.first;
    if (privateKey != nullptr) *privateKey = it->second.second;
    return platform::foundation::Ok();
  }
  platform::foundation::Result<void> generateKeyPair(KeyRef* publicKey,
                                                     KeyRef* privateKey) override {
    // Both slots are required here, unlike in retrieveKeyPair, and nothing is generated when one
    // is missing.
    if (publicKey == nullptr || privateKey == nullptr) {
      return platform::foundation::Error{platform::keychain::kParam, "a key slot is missing"};
    }
    std::optional<platform::security::KeyPair> pair = platform::security::GenerateKeyPair();
    if (!pair) {
      return platform::foundation::Error{platform::keychain::kInternalComponent,
                                         "the key pair could not be generated"};
    }
    *publicKey = std::move(pair->public_key);
    *privateKey = std::move(pair->private_key);
    return platform::foundation::Ok();
  }
  bool storeKeyPair(const std::string& identifier, const KeyRef& publicKey,
                    const KeyRef& privateKey) override {
    // A pair with an empty key is refused and nothing is stored; a pair under an identifier
    // already in use replaces the earlier one.
    if (!publicKey || !privateKey) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    key_pairs_[identifier] = {publicKey, privateKey};
    return true;
  }

  bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                             std::string_view accountEmail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(Key(vin, accountEmail));
    // Reports true whether or not a counter is stored; when none is, *counter keeps the value the
    // caller put there, which then serves as the default.
    if (it != counters_.end() && counter != nullptr) *counter = it->second;
    return true;
  }
  bool setCryptoCounter(uint32_t counter, std::string_view vin,
                        std::string_view accountEmail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites any earlier value for the same VIN and account.
    counters_[Key(vin, accountEmail)] = counter;
    return true;
  }

  // A first launch: nothing stored from before, so start-up restores no account or vehicle.
  bool appVersionHasChanged() override { return true; }
  std::optional<std::string> accountEmail() override { return std::nullopt; }
  // Reports no stored selection and leaves *vin as it was.
  bool selectedVehicleVIN(std::optional<std::string>* /*vin*/) override { return false; }
  std::optional<nlohmann::json> peripheralsForVIN(std::string_view vin,
                                                  std::string_view accountEmail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peripherals_.find(Key(vin, accountEmail));
    // A VIN never set for this account reads as absent, not as an empty record.
    if (it == peripherals_.end()) return std::nullopt;
    return it->second;
  }
  void setPeripheralsForVIN(std::string_view vin, std::string_view accountEmail,
                            const nlohmann::json& peripherals) override {
    std::lock_guard<std::mutex> lock(mutex_);
    peripherals_[Key(vin, accountEmail)] = peripherals;
  }

  void trackGAEvent(const std::optional<std::string>& event,
                    const std::optional<std::string>& /*category*/,
                    const std::optional<std::string>& /*label*/,
                    std::optional<double> /*value*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An absent event name is recorded as an empty string, so the list still grows by one per
    // call; category, label and value are dropped.
    events_.push_back(event.value_or(""));
  }

  void triggerBeaconListening(bool /*listen*/) override {}
  std::shared_ptr<platform::location::LocationManager> locationManager() override {
    return nullptr;
  }

  // ---- What the test sets and reads ----
  std::optional<uint32_t> counter(std::string_view vin, std::string_view accountEmail) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(Key(vin, accountEmail));
    if (it == counters_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  static std::pair<std::string, std::string> Key(std::string_view vin, std::string_view email) {
    // The pair is ordered email first, then VIN. Every map lookup goes through this helper, so the
    // order only has to agree here.
    return {std::string(email), std::string(vin)};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<KeyRef, KeyRef>> key_pairs_;
  std::map<std::pair<std::string, std::string>, uint32_t> counters_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> peripherals_;
  std::vector<std::string> events_;
};
