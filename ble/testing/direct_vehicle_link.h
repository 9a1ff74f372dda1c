#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/phone_key_transport.h"
#include "platform/dispatch/dispatch_queue.h"
#include "sim/vehicle/vehicle_sim.h"

class BLELogic;

// Test support: the phone key's transport as a direct in-process link to a simulated vehicle,
// without Bluetooth. Frames handed to it are written to the vehicle in 20-byte chunks on a radio
// queue of its own; the vehicle's notifications reach BLELogic::receiveBytes on the
// "ble_cbcentral_queue" given; each written frame is acknowledged there with {"success": true}.
// A connected/disconnected switch drives getCenterEndpointPeripheralState (2 or 0). Every hop can
// be delayed on the clock (the manual clock in tests). Status reports are kept in a status record
// with the transport's keys; log lines are kept in order.
class DirectVehicleLink final : public PhoneKeyTransport,
                                public std::enable_shared_from_this<DirectVehicleLink> {
 public:
  using Bytes = std::vector<uint8_t>;
  using Duration = platform::dispatch::Duration;

  static constexpr size_t kChunkSize = 20;

  DirectVehicleLink(std::shared_ptr<sim::VehicleSim> vehicle,
                    std::shared_ptr<platform::dispatch::DispatchQueue> cbcentral_queue);
  ~DirectVehicleLink() override;

  // The session logic that gets the notifications and connection events.
  void Attach(std::weak_ptr<BLELogic> logic);

  // One-way delay of every write and notification (0 by default: the next turn of the queues).
  void SetLatency(Duration one_way);
  // The command endpoint connects and subscribes: the vehicle drops any partial frame and the
  // session logic is told connectionEstablished.
  void Connect();
  // The command endpoint drops: traffic still on its way is lost; writes not yet delivered
  // complete with "PHONE_KEY_COMMAND_TIMEOUT".
  void Disconnect();
  // Only the switch behind getCenterEndpointPeripheralState; no event.
  void SetEndpointConnected(bool connected);

  // Frames written to the vehicle, in order.
  std::vector<Bytes> frames() const;
  size_t frame_count() const;
  // The status record: "local_key_pair", "session_counter", "locked", ...
  nlohmann::json status() const;
  std::vector<std::string> log_lines() const;
  // Log lines that contain `text`.
  size_t LogCount(std::string_view text) const;
  void ClearRecords();

  // PhoneKeyTransport.
  void sendBLECommandNSData(std::span<const uint8_t> frame, int32_t destination,
                            CompletionHandler completion) override;
  int64_t getCenterEndpointPeripheralState() override;
  void log(std::string_view message) override;
  void sendCryptoKeyUpdate(bool localKeyPair, bool remoteKeyPair, bool sharedSecret,
                           uint32_t permissions) override;
  void sendWhiteListUpdate(int32_t numberOfEntries, bool isKeyOnWhitelist) override;
  void sendCryptoInitializationVectorUpdate(uint32_t counter) override;
  void sendProtobufStatusUpdate(bool locked, bool isDriverFrontDoorOpen,
                                bool isPassengerFrontDoorOpen, bool isDriverRearDoorOpen,
                                bool isPassengerRearDoorOpen, bool isFrunkOpen,
                                bool isTrunkOpen) override;

 private:
  void Post(const std::shared_ptr<platform::dispatch::DispatchQueue>& queue,
            platform::dispatch::Task task);
  void OnVehicleNotification(const Bytes& chunk);
  bool IsLive(uint64_t connection) const;

  const std::shared_ptr<sim::VehicleSim> vehicle_;
  const std::shared_ptr<platform::dispatch::DispatchQueue> cbcentral_;
  const std::shared_ptr<platform::dispatch::DispatchQueue> radio_;

  mutable std::mutex mutex_;
  std::weak_ptr<BLELogic> logic_;
  Duration latency_{};
  bool connected_ = false;
  uint64_t connection_ = 0;  // changes with every connect and disconnect
  std::vector<Bytes> frames_;
  nlohmann::json status_ = nlohmann::json::object();
  std::vector<std::string> log_lines_;
};
