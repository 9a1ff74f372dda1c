#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "platform/dispatch/completion.h"

// What the phone key's session logic (BLELogic) needs of the link to the vehicle: frames out,
// the command endpoint's connection state, the phone-key log, and the status reports that the
// script sees. The Bluetooth transport implements it; tests use an in-process link to the
// simulated vehicle. The other direction (connectionEstablished, receiveBytes, authDidChange,
// VINChanged) are calls on BLELogic.
//
// BLELogic calls every operation from its session queue (see PhoneKeyQueues), which the
// transport's "ble_cbcentral_queue" shares; an implementation must not block waiting for that
// queue from inside these calls.
class PhoneKeyTransport {
 public:
  // Takes the result dictionary: {"success": true}, or {"success": false, "error": CODE}. Called
  // exactly once for each frame handed over with a handler.
  using CompletionHandler = platform::dispatch::Completion<void(const nlohmann::json& result)>;

  // Names `completion` after the operation that received it, unless an outer operation (the one
  // its caller called) already did.
  static void NameCompletion(CompletionHandler& completion, const char* name) {
    if (completion && completion.name().empty()) completion.set_name(name);
  }

  // getCenterEndpointPeripheralState of a connected command endpoint.
  static constexpr int64_t kPeripheralStateConnected = 2;

  // The error codes of a frame that was not acknowledged.
  static constexpr std::string_view kNoPeripheralsError = "PHONE_KEY_NO_PERIPHERALS";
  static constexpr std::string_view kNotConnectedError = "PHONE_KEY_NOT_CONNECTED";
  static constexpr std::string_view kTransmissionFailureError = "PHONE_KEY_TRANSMISSION_FAILURE";
  static constexpr std::string_view kCommandTimeoutError = "PHONE_KEY_COMMAND_TIMEOUT";

  // {"success": false, "error": `code`}.
  static nlohmann::json CommandFailure(std::string_view code) {
    return {{"success", false}, {"error", std::string(code)}};
  }

  virtual ~PhoneKeyTransport() = default;

  // Writes `frame` to the vehicle's command endpoint. The bytes are only valid during the call.
  // `destination` does not change where the frame goes (callers pass 0). Without a handler the
  // frame is written (or dropped) and nobody is told.
  virtual void sendBLECommandNSData(std::span<const uint8_t> frame, int32_t destination,
                                    CompletionHandler completion) = 0;
  // The command endpoint's connection state as the Bluetooth framework numbers it (2 connected);
  // 0 when there is none.
  virtual int64_t getCenterEndpointPeripheralState() = 0;
  // One line for the crash kit's breadcrumbs and the script's "log" event.
  virtual void log(std::string_view message) = 0;

  // Status reports; each sends the "status" event.
  // "local_key_pair", "remote_key_pair", "shared_secret", "permissions".
  virtual void sendCryptoKeyUpdate(bool localKeyPair, bool remoteKeyPair, bool sharedSecret,
                                   uint32_t permissions) = 0;
  // "whitelist_key_count", "whitelist_has_key" and "timestamp".
  virtual void sendWhiteListUpdate(int32_t numberOfEntries, bool isKeyOnWhitelist) = 0;
  // "session_counter": the message counter just used.
  virtual void sendCryptoInitializationVectorUpdate(uint32_t counter) = 0;
  // "locked", "df", "pf", "dr", "pr", "ft", "rt", with "vin" and "timestamp".
  virtual void sendProtobufStatusUpdate(bool locked, bool isDriverFrontDoorOpen,
                                        bool isPassengerFrontDoorOpen, bool isDriverRearDoorOpen,
                                        bool isPassengerRearDoorOpen, bool isFrunkOpen,
                                        bool isTrunkOpen) = 0;
};
