#pragma once

#include <memory>
#include <string>

#include "platform/bluetooth/host_radio.h"

namespace sim {

// The host's "sim" radio: a simulated radio in this process with a simulated vehicle's four
// endpoints on it (sim/vehicle). Null when the vehicle cannot be made.
std::unique_ptr<platform::bluetooth::HostRadio> MakeSimulatedHostRadio(
    const std::string& vehicle_vin);

}  // namespace sim
