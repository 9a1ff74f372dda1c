#pragma once

// A simulated vehicle as the four Bluetooth endpoints a real one shows: peripherals named after
// its VIN that advertise the service "1122", one per position "R", "D", "P" and "C". The center
// endpoint "C" carries the key protocol: what the phone writes to its write characteristic goes
// to the VehicleSim, and the vehicle's replies go out as notifications of its notify
// characteristic. The other three only advertise and accept connections.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth/sim_peripheral.h"
#include "platform/bluetooth/sim_radio.h"
#include "sim/vehicle/vehicle_sim.h"

namespace sim {

class VehicleEndpoints {
 public:
  static constexpr std::array<char, 4> kPositions = {'R', 'D', 'P', 'C'};

  // The first 8 bytes of SHA-1 of the VIN, as 16 lower-case hexadecimal digits.
  static std::string VinIdentifier(std::string_view vin);
  // "S<VIN identifier><position>".
  static std::string EndpointName(std::string_view vin, char position);
  // A UUID text that stays the same for a VIN and position, run after run.
  static std::string EndpointIdentifier(std::string_view vin, char position);
  // The phone-key service and its characteristics, as the vehicle's center endpoint offers them.
  // `notify_property`: the notify characteristic's properties (tests take it away).
  static void AddPhoneKeyService(platform::bluetooth::SimPeripheral& peripheral,
                                 platform::bluetooth::WriteHandler on_write,
                                 uint32_t notify_property = platform::bluetooth::kPropertyNotify);

  // Adds the four endpoints of `vin` to `radio` and connects the center endpoint to `vehicle`
  // (the vehicle's notification sink is taken over until this object goes).
  VehicleEndpoints(std::shared_ptr<VehicleSim> vehicle, std::string vin,
                   platform::bluetooth::SimRadio& radio);
  ~VehicleEndpoints();
  VehicleEndpoints(const VehicleEndpoints&) = delete;
  VehicleEndpoints& operator=(const VehicleEndpoints&) = delete;

  const std::string& vin() const { return vin_; }
  const std::shared_ptr<platform::bluetooth::SimPeripheral>& endpoint(char position) const {
    return endpoints_.at(position);
  }
  const std::string& identifier(char position) const { return endpoint(position)->identifier(); }
  // The chunks written to the center endpoint, in order (thread-safe).
  std::vector<Bytes> received_chunks() const;
  void ClearReceivedChunks();

 private:
  // Shared with the write handler, which runs on the radio's queue.
  struct Received {
    std::mutex mutex;
    std::vector<Bytes> chunks;
  };

  const std::shared_ptr<VehicleSim> vehicle_;
  const std::string vin_;
  const std::shared_ptr<Received> received_ = std::make_shared<Received>();
  std::map<char, std::shared_ptr<platform::bluetooth::SimPeripheral>> endpoints_;
};

}  // namespace sim
