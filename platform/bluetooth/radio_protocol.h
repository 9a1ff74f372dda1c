#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bluetooth/radio.h"
#include "platform/bluetooth/types.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/json.h"

namespace platform::bluetooth {

// The line protocol of the socket radio (docs/radio-protocol.md): one JSON object per line,
// commands from the central to the peripherals and events back. A radio's operations are the
// commands and its observer's reports are the events, one message each.

// Lower-case hexadecimal; decoding takes either case and nullopt for anything else.
using foundation::HexDecode;
using foundation::HexEncode;

// The longest peripheral name and advertised local name, in bytes: the Bluetooth limit of a
// device name. A peer's message with a longer one is malformed, so that what the central keeps
// of a peripheral stays small.
inline constexpr size_t kMaxPeripheralNameLength = 248;

// Turns each report into an event message for `sink`.
class EventEncoder : public RadioObserver {
 public:
  explicit EventEncoder(std::function<void(const foundation::Json&)> sink)
      : sink_(std::move(sink)) {}

  void OnStateChanged(CentralState state) override;
  void OnAdvertisement(const std::string& peripheral, const std::string& name,
                       const AdvertisementData& data, int rssi) override;
  void OnConnected(const std::string& peripheral) override;
  void OnConnectFailed(const std::string& peripheral, const Error& error) override;
  void OnDisconnected(const std::string& peripheral, const std::optional<Error>& error) override;
  void OnServicesDiscovered(const std::string& peripheral, const std::vector<Uuid>& services,
                            const std::optional<Error>& error) override;
  void OnCharacteristicsDiscovered(const std::string& peripheral, const Uuid& service,
                                   const std::vector<CharacteristicInfo>& characteristics,
                                   const std::optional<Error>& error) override;
  void OnNotifyStateChanged(const std::string& peripheral, const Uuid& service,
                            const Uuid& characteristic, bool enabled,
                            const std::optional<Error>& error) override;
  void OnWriteAcknowledged(const std::string& peripheral, const Uuid& service,
                           const Uuid& characteristic, const std::optional<Error>& error) override;
  void OnNotification(const std::string& peripheral, const Uuid& service,
                      const Uuid& characteristic, const Bytes& value) override;
  void OnRssiRead(const std::string& peripheral, int rssi,
                  const std::optional<Error>& error) override;

 private:
  const std::function<void(const foundation::Json&)> sink_;
};

// The "peripheral" event: one known peripheral, sent when a central connects.
foundation::Json EncodeKnownPeripheral(const std::string& peripheral, const std::string& name);

// The command messages of a radio's operations.
foundation::Json EncodeScan(bool enabled);
foundation::Json EncodeConnect(const std::string& peripheral);
foundation::Json EncodeDisconnect(const std::string& peripheral);
foundation::Json EncodeDiscoverServices(const std::string& peripheral,
                                        const std::vector<Uuid>& filter);
foundation::Json EncodeDiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                                               const std::vector<Uuid>& filter);
foundation::Json EncodeSetNotify(const std::string& peripheral, const Uuid& service,
                                 const Uuid& characteristic, bool enabled);
foundation::Json EncodeWrite(const std::string& peripheral, const Uuid& service,
                             const Uuid& characteristic, const Bytes& value);
foundation::Json EncodeReadRssi(const std::string& peripheral);

// Calls the operation or report that `message` names. False, and no call, for a message that
// is not a well-formed command (event); the "peripheral" event is not decoded here.
bool DecodeCommand(const foundation::Json& message, Radio& radio);
bool DecodeEvent(const foundation::Json& message, RadioObserver& observer);

// For a "peripheral" event: identifier and name.
std::optional<std::pair<std::string, std::string>> DecodeKnownPeripheral(
    const foundation::Json& message);

}  // namespace platform::bluetooth
