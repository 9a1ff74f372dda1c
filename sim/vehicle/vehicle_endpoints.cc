/*
 * Builds a simulated vehicle's Bluetooth presence: four SimPeripheral endpoints whose names and
 * identifiers come from SHA-1 of the VIN, with the phone-key service on the center endpoint only.
 * The constructor connects that endpoint to the vehicle. Its write handler records each chunk and
 * passes it to WriteFromPhone, its connection handler calls OnPhoneConnected, and the vehicle's
 * notification sink notifies through the center's notify characteristic. The destructor clears
 * that sink. Endpoints reach the radio only once fully set up.
 */
#include "sim/vehicle/vehicle_endpoints.h"

#include <span>
#include <utility>

#include "platform/foundation/hex.h"
#include "sim/vehicle/sha1.h"

namespace sim {
namespace {

using platform::bluetooth::SimPeripheral;
using platform::bluetooth::Uuid;

const Uuid kAdvertisedService("1122");
const Uuid kPhoneKeyService("00000211-b2d1-43f0-9b88-960cebf8b91e");
const Uuid kWriteCharacteristic("00000212-b2d1-43f0-9b88-960cebf8b91e");
const Uuid kNotifyCharacteristic("00000213-b2d1-43f0-9b88-960cebf8b91e");
const Uuid kThirdCharacteristic("00000214-b2d1-43f0-9b88-960cebf8b91e");

std::string Hex(const uint8_t* bytes, size_t count, bool upper) {
  return platform::foundation::HexEncode(
      std::span<const uint8_t>(bytes, count),
      upper ? platform::foundation::HexCase::kUpper : platform::foundation::HexCase::kLower);
}

}  // namespace

std::string VehicleEndpoints::VinIdentifier(std::string_view vin) {
  // Takes 8 of the 20 digest bytes, giving 16 lower-case hex digits.
  return Hex(Sha1(vin).data(), 8, false);
}

std::string VehicleEndpoints::EndpointName(std::string_view vin, char position) {
  // Gives 18 characters, for example "S" plus 16 hex digits plus 'C'.
  return "S" + VinIdentifier(vin) + position;
}

std::string VehicleEndpoints::EndpointIdentifier(std::string_view vin, char position) {
  // Hashes "VIN/position", takes 16 of the 20 bytes as 32 upper-case hex digits and groups them
  // 8-4-4-4-12.
  const std::array<uint8_t, 20> digest = Sha1(std::string(vin) + "/" + position);
  const std::string hex = Hex(digest.data(), 16, true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

void VehicleEndpoints::AddPhoneKeyService(SimPeripheral& peripheral,
                                          platform::bluetooth::WriteHandler on_write,
                                          uint32_t notify_property) {
  peripheral.AddService(
      kPhoneKeyService,
      {{kWriteCharacteristic, platform::bluetooth::kPropertyWrite, std::move(on_write)},
       {kNotifyCharacteristic, notify_property, nullptr},
       {kThirdCharacteristic, platform::bluetooth::kPropertyRead, nullptr}});
}

VehicleEndpoints::VehicleEndpoints(std::shared_ptr<VehicleSim> vehicle, std::string vin,
                                   platform::bluetooth::SimRadio& radio)
    : vehicle_(std::move(vehicle)), vin_(std::move(vin)) {
  for (char position : kPositions) {
    const std::string name = EndpointName(vin_, position);
    auto endpoint = std::make_shared<SimPeripheral>(name, EndpointIdentifier(vin_, position));
    endpoint->set_advertisement({name, {kAdvertisedService}});
    endpoints_[position] = endpoint;
  }
  const std::shared_ptr<SimPeripheral>& center = endpoints_.at('C');
  // The handler holds its own shared_ptr copies of the vehicle and the buffer. It records each
  // chunk before forwarding it, so a chunk is visible in received_chunks by the time the vehicle
  // handles it.
  AddPhoneKeyService(*center, [vehicle = vehicle_, received = received_](const Bytes& chunk) {
    {
      std::lock_guard<std::mutex> lock(received->mutex);
      received->chunks.push_back(chunk);
    }
    vehicle->WriteFromPhone(chunk);
  });
  // Disconnects are ignored; only a new connection is passed to the vehicle.
  center->set_connection_handler([vehicle = vehicle_](bool connected) {
    if (connected) vehicle->OnPhoneConnected();
  });
  // The center's write handler already holds the vehicle strongly. A strong pointer back to the
  // center from the vehicle's sink would make a cycle, so the sink holds a weak_ptr and drops
  // notifications once the endpoint is gone.
  vehicle_->SetNotificationSink([weak = std::weak_ptr<SimPeripheral>(center)](const Bytes& chunk) {
    if (std::shared_ptr<SimPeripheral> endpoint = weak.lock()) {
      endpoint->Notify(kPhoneKeyService, kNotifyCharacteristic, chunk);
    }
  });
  // Runs last, so no endpoint is on the radio before its handlers and the vehicle's sink are in
  // place.
  for (const auto& [position, endpoint] : endpoints_) radio.AddPeripheral(endpoint);
}

VehicleEndpoints::~VehicleEndpoints() { vehicle_->SetNotificationSink(nullptr); }

std::vector<Bytes> VehicleEndpoints::received_chunks() const {
  std::lock_guard<std::mutex> lock(received_->mutex);
  // Returns a copy taken under the lock, so callers never share the vector the handler appends to.
  return received_->chunks;
}

void VehicleEndpoints::ClearReceivedChunks() {
  std::lock_guard<std::mutex> lock(received_->mutex);
  received_->chunks.clear();
}

}  // namespace sim
