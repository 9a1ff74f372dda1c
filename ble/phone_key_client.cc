/*
 * Forwards message-counter reads and writes to OVClientNative's static functions and passes
 * analytics events to the OVClientNative instance the client holds; each call returns the
 * forwarded result unchanged.
 */
#include "ble/phone_key_client.h"

#include "client/ov_client_native.h"

bool OVClientNativePhoneKeyClient::retrieveCryptoCounter(uint32_t* counter, std::string_view vin,
                                                         std::string_view accountEmail) {
  return OVClientNative::retrieveCryptoCounter(counter, vin, accountEmail);
}

bool OVClientNativePhoneKeyClient::setCryptoCounter(uint32_t counter, std::string_view vin,
                                                    std::string_view accountEmail) {
  return OVClientNative::setCryptoCounter(counter, vin, accountEmail);
}

void OVClientNativePhoneKeyClient::trackGAEvent(const std::optional<std::string>& event,
                                                const std::optional<std::string>& category,
                                                const std::optional<std::string>& label,
                                                std::optional<double> value) {
  // Of these three, only analytics goes through the held client reference.
  client_.trackGAEvent(event, category, label, value);
}
