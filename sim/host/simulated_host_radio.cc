/*
 * Builds the host's "sim" radio from a simulated vehicle, a dedicated dispatch queue, a simulated
 * radio on that queue and the vehicle's endpoints bound to that radio. One HostRadio owns all of
 * them, and its radio() hands out the simulated radio. Destruction tears the endpoints down on the
 * queue before the queue and radio are released.
 */
#include "sim/host/simulated_host_radio.h"

#include <utility>

#include "platform/bluetooth/sim_radio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "sim/vehicle/vehicle_endpoints.h"
#include "sim/vehicle/vehicle_sim.h"

namespace sim {
namespace {

class SimulatedHostRadio : public platform::bluetooth::HostRadio {
 public:
  SimulatedHostRadio(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                     std::shared_ptr<platform::bluetooth::SimRadio> radio,
                     std::unique_ptr<VehicleEndpoints> vehicle)
      : queue_(std::move(queue)), radio_(std::move(radio)), vehicle_(std::move(vehicle)) {}

  ~SimulatedHostRadio() override {
    // The vehicle is used on the radio's queue only.
    queue_->Sync([this] { vehicle_.reset(); });
  }

  std::shared_ptr<platform::bluetooth::Radio> radio() const override { return radio_; }

 private:
  const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
  const std::shared_ptr<platform::bluetooth::SimRadio> radio_;
  // Not const, so the destructor can reset it on the queue. Members are destroyed in reverse order
  // after the destructor body, so the radio and queue outlive the endpoints.
  std::unique_ptr<VehicleEndpoints> vehicle_;
};

}  // namespace

std::unique_ptr<platform::bluetooth::HostRadio> MakeSimulatedHostRadio(
    const std::string& vehicle_vin) {
  std::shared_ptr<VehicleSim> vehicle = VehicleSim::Create(vehicle_vin);
  // No queue or radio is made when the VIN gives no vehicle.
  if (!vehicle) return nullptr;
  auto queue = platform::dispatch::DispatchQueue::Create("sim_radio");
  auto radio = platform::bluetooth::SimRadio::Create(queue);
  // The endpoints hold a reference to the radio. The radio's shared_ptr lives in the same
  // SimulatedHostRadio, so the radio outlives the endpoints.
  auto endpoints = std::make_unique<VehicleEndpoints>(std::move(vehicle), vehicle_vin, *radio);
  return std::make_unique<SimulatedHostRadio>(std::move(queue), std::move(radio),
                                              std::move(endpoints));
}

}  // namespace sim
