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
  // Ends the radio's link to another process, if it has one, once the phone key has stopped:
  // a peer that keeps sending must not hold up the end while the work already queued runs out.
  virtual void Stop() {}
};

}  // namespace platform::bluetooth
