/*
 * Keeps the selected vehicle's endpoints in an identifier-keyed std::map that stays absent until
 * Open, and sends every public operation through RunOnQueue so the map is touched only on queue_.
 * Several operations call others, such as getPeripherals or hasSeenPeripheral, from inside their
 * own queue block. That works because RunOnQueue runs a block at once when the caller is already
 * on the queue. Adding or removing an endpoint also sets or clears its delegate, and detaching
 * clears it only where it is still delegate_.
 */
#include "ble/endpoint_registry.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ble/rssi_monitor.h"
#include "ble/run_on_queue.h"

using platform::bluetooth::PeripheralState;

EndpointRegistry::EndpointRegistry(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                                   platform::bluetooth::PeripheralDelegate* delegate,
                                   RssiSource rssi)
    : queue_(std::move(queue)), delegate_(delegate), rssi_(std::move(rssi)) {}

// Reads the map directly instead of through RunOnQueue, relying on no queue block still reaching
// the registry once destruction starts.
EndpointRegistry::~EndpointRegistry() {
  if (!peripherals_) return;
  for (const auto& [identifier, peripheral] : *peripherals_) {
    if (peripheral->delegate() == delegate_) peripheral->set_delegate(nullptr);
  }
}

void EndpointRegistry::Open() {
  RunOnQueue(*queue_, [this] { peripherals_.emplace(); });
}

bool EndpointRegistry::IsOpen() const {
  return RunOnQueue(*queue_, [this] { return peripherals_.has_value(); });
}

void EndpointRegistry::Empty() {
  RunOnQueue(*queue_, [this] {
    if (peripherals_) peripherals_->clear();
  });
}

void EndpointRegistry::DetachDelegate() {
  RunOnQueue(*queue_, [this] {
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      if (peripheral->delegate() == delegate_) peripheral->set_delegate(nullptr);
    }
  });
}

// An empty name skips the comparison, since back() needs a character. "CX" gives "X" because only
// the one-character view of the last letter is compared with each position.
std::string EndpointRegistry::getPeripheralPosition(const Peripheral& peripheral) {
  const std::string name = peripheral.name();
  if (!name.empty()) {
    const std::string_view last(&name.back(), 1);
    for (std::string_view position : kEndpointPositions) {
      if (last == position) return std::string(position);
    }
  }
  return std::string(kUnknownPosition);
}

bool EndpointRegistry::hasSeenPeripheral(const Peripheral& peripheral) const {
  return RunOnQueue(
      *queue_, [&] { return peripherals_ && peripherals_->count(peripheral.identifier()) > 0; });
}

int64_t EndpointRegistry::getPeripheralCount() const {
  return RunOnQueue(*queue_, [this] {
    return peripherals_ ? static_cast<int64_t>(peripherals_->size()) : int64_t{0};
  });
}

// std::map orders by identifier text, so an endpoint whose identifier ends in ...001 precedes one
// ending in ...002, whichever was added first.
std::vector<EndpointRegistry::PeripheralPtr> EndpointRegistry::getPeripherals() const {
  return RunOnQueue(*queue_, [this] {
    std::vector<PeripheralPtr> snapshot;
    if (peripherals_) {
      for (const auto& [identifier, peripheral] : *peripherals_) snapshot.push_back(peripheral);
    }
    return snapshot;
  });
}

void EndpointRegistry::addPeripheral(const PeripheralPtr& peripheral) {
  RunOnQueue(*queue_, [&] {
    peripheral->set_delegate(delegate_);
    if (peripherals_) (*peripherals_)[peripheral->identifier()] = peripheral;
  });
}

void EndpointRegistry::removePeripheral(const PeripheralPtr& peripheral) {
  RunOnQueue(*queue_, [&] {
    // This check also returns false on an unopened registry, which keeps the dereference of
    // peripherals_ below valid; an unregistered endpoint keeps whatever delegate it has.
    if (!hasSeenPeripheral(*peripheral)) return;
    peripheral->set_delegate(nullptr);
    peripherals_->erase(peripheral->identifier());
  });
}

EndpointRegistry::PeripheralPtr EndpointRegistry::getCommandPeripheral() const {
  return RunOnQueue(*queue_, [&]() -> PeripheralPtr {
    // Of two "C" endpoints, the one with the smaller identifier is returned until it is removed.
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      if (getPeripheralPosition(*peripheral) == kCenterEndpointPosition) return peripheral;
    }
    return nullptr;
  });
}

nlohmann::json EndpointRegistry::getPeripheralStatus() const {
  return RunOnQueue(*queue_, [this] {
    nlohmann::json endpoints = nlohmann::json::object();
    // A later endpoint in the same position overwrites that key, and all endpoints without a
    // position share the key "X".
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      const bool connected = peripheral->state() == PeripheralState::kConnected;
      // rssi_ is not called at all for an endpoint that is not connected.
      const int rssi = connected ? rssi_(peripheral->identifier()) : RssiMonitor::kNoRssi;
      endpoints[getPeripheralPosition(*peripheral)] = {{"name", peripheral->name()},
                                                       {"connected", connected},
                                                       {"identifier", peripheral->identifier()},
                                                       {"rssi", rssi}};
    }
    return endpoints;
  });
}
