#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluetooth/radio.h"
#include "platform/bluetooth/sim_peripheral.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform::bluetooth {

enum class WriteOutcome {
  kAcknowledge,          // handled and acknowledged
  kLoseAcknowledgement,  // handled, but the acknowledgement never arrives
  kFail,                 // rejected: not handled, acknowledged with kWriteFailed
};

// The radio in process: simulated peripherals, and a script of what goes wrong. All its work runs
// on one serial queue and its delays are on the dispatch clock, so under a ManualTimeEnvironment
// everything happens when the test moves time. Every report reaches the observer after the
// latency (0 by default), and never before a report made earlier. Scripting calls take effect in
// order with the operations issued before them. Powered on at start.
class SimRadio : public Radio, public std::enable_shared_from_this<SimRadio> {
 public:
  // `queue` nullptr: a serial queue of its own.
  static std::shared_ptr<SimRadio> Create(std::shared_ptr<dispatch::DispatchQueue> queue = nullptr);

  // The peripheral is in range and advertising from now on.
  void AddPeripheral(std::shared_ptr<SimPeripheral> peripheral);
  // Identifier and name of every peripheral added.
  std::vector<std::pair<std::string, std::string>> KnownPeripherals() const;

  // Scripting.
  void SetLatency(dispatch::Duration latency);
  // Time between two advertisements of a peripheral while scanning (the first comes at once).
  void SetAdvertisingInterval(dispatch::Duration interval);
  // Reports the state; leaving kPoweredOn ends every link and the scan without other reports.
  void SimulatePowerState(CentralState state);
  // The link drops: OnDisconnected with kLinkLost.
  void SimulateLinkLoss(const std::string& peripheral);
  // Out of range: no advertisements, the link drops, connects stay pending. Back in range: a
  // pending connect completes.
  void SimulateInRange(const std::string& peripheral, bool in_range);
  // A pending connect fails now; without one, the next connect fails.
  void SimulateConnectFailure(const std::string& peripheral);
  void SimulateRssi(const std::string& peripheral, int rssi);
  // Queues the outcome of a coming write to the peripheral (one per write; then acknowledged).
  void SetNextWriteOutcome(const std::string& peripheral, WriteOutcome outcome);
  // The peripheral holds back the acknowledgement of each write from now on by `delay` beyond the
  // latency (0: at once again). As every report, it never overtakes an earlier one, so the
  // reports made after it wait behind it.
  void SetWriteAcknowledgementDelay(const std::string& peripheral, dispatch::Duration delay);

  // Radio.
  void Start(std::shared_ptr<RadioObserver> observer) override;
  std::optional<std::string> KnownPeripheralName(const std::string& peripheral) override;
  void SetScanning(bool scanning) override;
  void Connect(const std::string& peripheral) override;
  void Disconnect(const std::string& peripheral) override;
  void DiscoverServices(const std::string& peripheral, const std::vector<Uuid>& filter) override;
  void DiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                               const std::vector<Uuid>& filter) override;
  void SetNotify(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
                 bool enabled) override;
  void Write(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
             const Bytes& value) override;
  void ReadRssi(const std::string& peripheral) override;

 private:
  friend class SimPeripheral;

  struct Node {
    std::shared_ptr<SimPeripheral> peripheral;
    int rssi = 0;
    bool in_range = true;
    bool connecting = false;  // a connect waits for the peripheral to come in range
    bool connected = false;
    std::set<std::pair<Uuid, Uuid>> subscriptions;
    int connect_failures = 0;
    std::deque<WriteOutcome> write_outcomes;
    dispatch::Duration acknowledgement_delay{0};
  };

  explicit SimRadio(std::shared_ptr<dispatch::DispatchQueue> queue);

  // Runs `task` on the queue while the radio exists.
  void Post(std::function<void(SimRadio&)> task);
  // Hands `report` to the observer after the latency and `delay`, in order with earlier reports.
  void Deliver(std::function<void(RadioObserver&)> report,
               dispatch::Duration delay = dispatch::Duration::zero());
  Node* FindNode(const std::string& peripheral);
  Node* FindConnected(const std::string& peripheral);
  void Establish(const std::string& peripheral, Node& node);
  void Teardown(Node& node);
  void AdvertiseRound(uint64_t generation);
  void SendNotification(const std::string& peripheral, const Uuid& service,
                        const Uuid& characteristic, Bytes value);

  const std::shared_ptr<dispatch::DispatchQueue> queue_;

  mutable std::mutex known_mutex_;
  std::map<std::string, std::string> known_;  // identifier to name

  // On the queue only.
  std::weak_ptr<RadioObserver> observer_;
  CentralState state_ = CentralState::kPoweredOn;
  dispatch::Duration latency_{0};
  dispatch::Duration advertising_interval_ = std::chrono::milliseconds(500);
  dispatch::TimePoint last_delivery_{};
  bool scanning_ = false;
  uint64_t scan_generation_ = 0;
  std::map<std::string, Node> nodes_;
};

}  // namespace platform::bluetooth
