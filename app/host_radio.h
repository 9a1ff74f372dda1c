#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/bluetooth/radio.h"

// The radio under the host's phone key, with whatever must live as long as the radio is used (a
// simulated vehicle on it). The host destroys it after everything that uses the radio stopped.
class HostRadio {
 public:
  virtual ~HostRadio() = default;
  virtual std::shared_ptr<platform::bluetooth::Radio> radio() const = 0;
  // Ends the radio's link to another process, if it has one, once the phone key has stopped:
  // a peer that keeps sending must not hold up the end while the work already queued runs out.
  virtual void Stop() {}
};

// Makes the simulated radio, carrying a simulated vehicle with `vehicle_vin`, that the host's
// "sim" radio stands for; null when it cannot. The host program supplies it;
// the application's own code carries none.
using SimulatedRadioFactory =
    std::function<std::unique_ptr<HostRadio>(const std::string& vehicle_vin)>;
