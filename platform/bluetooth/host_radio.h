#pragma once

#include <memory>

#include "platform/bluetooth/radio.h"

namespace platform::bluetooth {

// The radio under a host program's phone key, with whatever must live as long as the radio is
// used (a simulated vehicle on it). The host destroys it after everything that uses the radio
// stopped. The host implements it for the socket radio; the simulator (sim/host) for a simulated
// radio with a vehicle on it.
class HostRadio {
 public:
  virtual ~HostRadio() = default;
  virtual std::shared_ptr<Radio> radio() const = 0;
};

}  // namespace platform::bluetooth
