#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class OVClientNative;

// What the phone key's session logic needs of the native client: the stored message counter of
// an account's vehicle, and analytics events. The application's is OVClientNativePhoneKeyClient;
// benchmarks and fuzzers use an in-memory one.
class PhoneKeyClient {
 public:
  virtual ~PhoneKeyClient() = default;

  // Fills `*counter` from the stored counter of the account's vehicle; leaves it unchanged when
  // none is stored. False when the stored counter could not be read (not when there is none).
  virtual bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                     std::string_view accountEmail) = 0;
  // True when stored.
  virtual bool setCryptoCounter(uint32_t counter, std::string_view vin,
                                std::string_view accountEmail) = 0;
  virtual void trackGAEvent(const std::optional<std::string>& event,
                            const std::optional<std::string>& category,
                            const std::optional<std::string>& label,
                            std::optional<double> value) = 0;
};

// OVClientNative's stored counters (the keychain) and analytics forwarding.
class OVClientNativePhoneKeyClient final : public PhoneKeyClient {
 public:
  explicit OVClientNativePhoneKeyClient(const OVClientNative& client) : client_(client) {}

  bool retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                             std::string_view accountEmail) override;
  bool setCryptoCounter(uint32_t counter, std::string_view vin,
                        std::string_view accountEmail) override;
  void trackGAEvent(const std::optional<std::string>& event,
                    const std::optional<std::string>& category,
                    const std::optional<std::string>& label, std::optional<double> value) override;

 private:
  const OVClientNative& client_;
};
