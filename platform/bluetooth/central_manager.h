#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/lru_map.h"
#include "platform/bluetooth/peripheral.h"
#include "platform/bluetooth/radio.h"
#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform::bluetooth {

class CentralManager;

struct CentralOptions {
  // Non-empty: the central takes part in state restoration under this identifier.
  std::string restore_identifier;
};

struct RestoredState {
  std::vector<std::shared_ptr<Peripheral>> peripherals;
};

// Told what the central's operations came to. Every call runs on the central's queue.
class CentralManagerDelegate {
 public:
  virtual ~CentralManagerDelegate() = default;
  // The first callback of every central; nothing is acted on before it.
  virtual void DidUpdateState(CentralManager& central) = 0;
  virtual void WillRestoreState(CentralManager& /*central*/, const RestoredState& /*state*/) {}
  // Once per advertisement received while scanning; duplicates are reported.
  virtual void DidDiscoverPeripheral(CentralManager& /*central*/,
                                     const std::shared_ptr<Peripheral>& /*peripheral*/,
                                     const AdvertisementData& /*data*/, int /*rssi*/) {}
  virtual void DidConnectPeripheral(CentralManager& /*central*/,
                                    const std::shared_ptr<Peripheral>& /*peripheral*/) {}
  virtual void DidFailToConnectPeripheral(CentralManager& /*central*/,
                                          const std::shared_ptr<Peripheral>& /*peripheral*/,
                                          const std::optional<Error>& /*error*/) {}
  // nullopt after CancelPeripheralConnection; an error when the link dropped or the radio
  // powered off.
  virtual void DidDisconnectPeripheral(CentralManager& /*central*/,
                                       const std::shared_ptr<Peripheral>& /*peripheral*/,
                                       const std::optional<Error>& /*error*/) {}
};

// The central role over one radio. Operations may be called from any thread; every delegate
// callback (central and peripheral) runs on the queue given at creation. Scanning and connecting
// need the powered-on state; asked for in another state, they are logged and ignored.
class CentralManager : public std::enable_shared_from_this<CentralManager> {
 public:
  // The peripherals a central keeps by identifier (those it was told of by a scan, a retrieval or
  // a connect): a real scan sees tens, so this leaves room for thousands while a radio that
  // reports a new identifier in every advertisement cannot fill memory. Past it the least
  // recently seen go first, never one that is connected (or on the way to or from it) or that
  // anyone besides the central still holds.
  static constexpr size_t kMaxPeripherals = 4096;

  // `delegate` is not owned. `queue` nullptr: the main queue.
  static std::shared_ptr<CentralManager> Create(std::shared_ptr<Radio> radio,
                                                CentralManagerDelegate* delegate,
                                                std::shared_ptr<dispatch::DispatchQueue> queue,
                                                CentralOptions options = {});

  CentralState state() const;
  bool is_scanning() const;
  const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }
  void set_delegate(CentralManagerDelegate* delegate);

  // Reports peripherals that advertise any of `services` (every peripheral when empty).
  void ScanForPeripherals(const std::vector<Uuid>& services);
  void StopScan();
  // Stays pending until the peripheral is reached or the connection is cancelled.
  void Connect(const std::shared_ptr<Peripheral>& peripheral);
  // Always followed by one DidDisconnectPeripheral, whatever the peripheral's state.
  void CancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral);
  // The peripherals known to this central or its radio among `identifiers` (any case).
  std::vector<std::shared_ptr<Peripheral>> RetrievePeripherals(
      const std::vector<std::string>& identifiers);

  // The restoration hook: hands the delegate (on the queue) the given peripherals as restored by
  // the system. Only for a central made with a restore identifier.
  void RestoreState(const std::vector<std::string>& identifiers);

 private:
  class Events;

  CentralManager(std::shared_ptr<Radio> radio, CentralManagerDelegate* delegate,
                 std::shared_ptr<dispatch::DispatchQueue> queue, CentralOptions options);

  CentralManagerDelegate* delegate() const;
  // The peripheral under `identifier`, if kept, now the most recently seen; nullptr otherwise.
  std::shared_ptr<Peripheral> FindPeripheral(const std::string& identifier);
  // The peripheral under `identifier` (made with `name` when new), now the most recently seen.
  std::shared_ptr<Peripheral> FindOrAddPeripheral(const std::string& identifier,
                                                  const std::string& name);
  // Runs `handler` on the queue with this central's delegate, when both still exist.
  template <typename Handler>
  void PostToDelegate(Handler handler);

  // Radio events, on the queue.
  void HandleStateChanged(CentralState state);
  void HandleAdvertisement(const std::string& identifier, const std::string& name,
                           const AdvertisementData& data, int rssi);
  void HandleConnected(const std::string& identifier);
  void HandleConnectFailed(const std::string& identifier, const Error& error);
  void HandleDisconnected(const std::string& identifier, const std::optional<Error>& error);

  const std::shared_ptr<Radio> radio_;
  const std::shared_ptr<dispatch::DispatchQueue> queue_;
  const CentralOptions options_;
  std::shared_ptr<Events> events_;  // the radio's observer; the radio holds it weakly

  mutable std::mutex mutex_;
  CentralManagerDelegate* delegate_;
  CentralState state_ = CentralState::kUnknown;
  bool scanning_ = false;
  std::vector<Uuid> scan_filter_;
  LruMap<std::shared_ptr<Peripheral>> peripherals_{kMaxPeripherals};
};

}  // namespace platform::bluetooth
