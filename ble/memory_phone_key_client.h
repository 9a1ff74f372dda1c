/*
 * Keeps a PhoneKeyClient's crypto counters in a mutex-guarded map keyed by account e-mail and VIN,
 * and records the event name of each analytics call in a list. counter() and events() let a
 * benchmark or fuzzer read back what the session logic stored or tracked.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/phone_key_client.h"

// Test support: stored counters in memory and analytics events in a list, for benchmarks and
// fuzzers that measure or drive the session logic without the keychain.
class MemoryPhoneKeyClient final : public PhoneKeyClient {
 public:
  // Reports success even when nothing is stored for the pair and leaves *counter as the caller set
  // it, so the caller's default stands for a missing counter.
  bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                             std::string_view accountEmail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(Key(vin, accountEmail));
    if (it != counters_.end() && counter != nullptr) *counter = it->second;
    return true;
  }
  bool setCryptoCounter(uint32_t counter, std::string_view vin,
                        std::string_view accountEmail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[Key(vin, accountEmail)] = counter;
    return true;
  }
  void trackGAEvent(const std::optional<std::string>& event,
                    const std::optional<std::string>& /*category*/,
                    const std::optional<std::string>& /*label*/,
                    std::optional<double> /*value*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the event name is kept, and a missing name is recorded as an empty string.
    events_.push_back(event.value_or(""));
  }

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
  // E-mail comes first, then the VIN. The overrides and counter() all build the key here, so their
  // lookups match.
  static std::pair<std::string, std::string> Key(std::string_view vin, std::string_view email) {
    return {std::string(email), std::string(vin)};
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, uint32_t> counters_;
  std::vector<std::string> events_;
};
