#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth/peripheral.h"
#include "platform/dispatch/dispatch_queue.h"

// The selected vehicle's endpoints that the transport knows, by peripheral identifier: the
// peripherals named after the VIN and ending in their position "R", "D", "P" or "C". The registry
// is absent until the transport's set-up makes it; absent, it holds nothing and takes nothing.
// A registered endpoint reports to the registry's delegate (the transport) until it is removed.
//
// Threading: the registry belongs to its owner's serial queue ("ble_cbcentral_queue"). Every
// operation may be called from any queue and runs there synchronously (at once when the caller
// is on it), so a read issued after an add on the same thread sees the add.
class EndpointRegistry {
 public:
  using Peripheral = platform::bluetooth::Peripheral;
  using PeripheralPtr = std::shared_ptr<Peripheral>;
  // The last signal strength read from the connected endpoint `identifier`.
  using RssiSource = std::function<int(const std::string& identifier)>;

  // The endpoint positions; a complete vehicle has one endpoint of each.
  static constexpr std::array<std::string_view, 4> kEndpointPositions = {"R", "D", "P", "C"};
  static constexpr std::string_view kCenterEndpointPosition = "C";
  static constexpr std::string_view kUnknownPosition = "X";

  // `delegate` (not owned) becomes the delegate of every endpoint added, and must outlive the
  // registry's links to them (see ~EndpointRegistry).
  EndpointRegistry(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                   platform::bluetooth::PeripheralDelegate* delegate, RssiSource rssi);
  // Endpoints that still report to the delegate stop doing so. Runs where it is destroyed: by
  // then no block of the queue may reach the registry.
  ~EndpointRegistry();
  EndpointRegistry(const EndpointRegistry&) = delete;
  EndpointRegistry& operator=(const EndpointRegistry&) = delete;

  // Makes the empty registry (the transport's set-up).
  void Open();
  bool IsOpen() const;
  // Forgets every endpoint; the registry stays.
  void Empty();
  // Every registered endpoint stops reporting to the delegate; all stay registered.
  void DetachDelegate();

  // The last letter of the name when it is an endpoint position, else "X".
  static std::string getPeripheralPosition(const Peripheral& peripheral);
  bool hasSeenPeripheral(const Peripheral& peripheral) const;
  // 0 without a registry.
  int64_t getPeripheralCount() const;
  // The registered endpoints, in the registry's order (a snapshot).
  std::vector<PeripheralPtr> getPeripherals() const;
  // Makes the delegate the endpoint's delegate, then registers it under its identifier
  // (replacing an entry with the same identifier).
  void addPeripheral(const PeripheralPtr& peripheral);
  // When registered: clears the endpoint's delegate, then removes it.
  void removePeripheral(const PeripheralPtr& peripheral);
  // The first registered endpoint in position "C"; nullptr when none.
  PeripheralPtr getCommandPeripheral() const;
  // Endpoint position to {"name", "connected", "identifier", "rssi"} ("rssi" RssiMonitor::kNoRssi
  // unless connected); of two endpoints in one position, the later in the registry's order wins.
  // Empty without a registry.
  nlohmann::json getPeripheralStatus() const;

 private:
  const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
  platform::bluetooth::PeripheralDelegate* const delegate_;
  const RssiSource rssi_;

  // On queue_ only. Identifier to endpoint; absent before Open.
  std::optional<std::map<std::string, PeripheralPtr>> peripherals_;
};
