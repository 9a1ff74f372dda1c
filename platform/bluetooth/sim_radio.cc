/*
 * Simulates a central's radio over in-process SimPeripherals. Each public operation posts a task
 * to one dispatch queue, and node state such as connection, subscriptions, RSSI and scripted
 * failures is touched only inside those tasks. known_ is kept under its own mutex, so names can be
 * read from any thread. Every result reaches the observer through Deliver, which schedules it
 * after the configured latency but never before an earlier report, so reports keep the order they
 * were made in. Tasks hold only a weak pointer, so pending work is dropped once the radio is
 * destroyed.
 */
#include "platform/bluetooth/sim_radio.h"

#include <algorithm>

#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"

namespace platform::bluetooth {
namespace {

// An empty filter wants every UUID.
bool Wanted(const std::vector<Uuid>& filter, const Uuid& uuid) {
  return filter.empty() || std::find(filter.begin(), filter.end(), uuid) != filter.end();
}

}  // namespace

// Without a queue the radio makes its own. The result must be held by a shared_ptr because Post
// and AdvertiseRound rely on weak_from_this.
std::shared_ptr<SimRadio> SimRadio::Create(std::shared_ptr<dispatch::DispatchQueue> queue) {
  if (!queue) queue = dispatch::DispatchQueue::Create("bluetooth_sim_radio");
  return std::shared_ptr<SimRadio>(new SimRadio(std::move(queue)));
}

SimRadio::SimRadio(std::shared_ptr<dispatch::DispatchQueue> queue) : queue_(std::move(queue)) {}

// The task runs only if the radio still exists when the queue reaches it.
void SimRadio::Post(std::function<void(SimRadio&)> task) {
  queue_->Async([weak = weak_from_this(), task = std::move(task)] {
    if (std::shared_ptr<SimRadio> self = weak.lock()) task(*self);
  });
}

// last_delivery_ only moves forward, so a delayed report holds back later ones. For example, a
// write acknowledgement delayed to t=150 makes a report made at t=110 with 10 ms latency go out at
// max(120, 150) = 150 rather than overtaking it.
void SimRadio::Deliver(std::function<void(RadioObserver&)> report, dispatch::Duration delay) {
  dispatch::TimePoint now = foundation::MonotonicNow();
  dispatch::TimePoint at = std::max(now + latency_ + delay, last_delivery_);
  last_delivery_ = at;
  // Bound now: a report made before Start reaches nobody.
  queue_->AsyncAfter(at - now, [observer = observer_, report = std::move(report)] {
    if (std::shared_ptr<RadioObserver> locked = observer.lock()) report(*locked);
  });
}

SimRadio::Node* SimRadio::FindNode(const std::string& peripheral) {
  auto it = nodes_.find(peripheral);
  return it == nodes_.end() ? nullptr : &it->second;
}

SimRadio::Node* SimRadio::FindConnected(const std::string& peripheral) {
  Node* node = FindNode(peripheral);
  return node && node->connected ? node : nullptr;
}

// The peripheral's handler runs synchronously on the queue before OnConnected is even scheduled.
void SimRadio::Establish(const std::string& peripheral, Node& node) {
  node.connecting = false;
  node.connected = true;
  node.peripheral->ReportConnection(true);
  Deliver([peripheral](RadioObserver& o) { o.OnConnected(peripheral); });
}

// Clearing subscriptions means a new connection starts unsubscribed. The handler hears false only
// if a link was up, not when a pending connect is abandoned.
void SimRadio::Teardown(Node& node) {
  bool was_connected = node.connected;
  node.connecting = false;
  node.connected = false;
  node.subscriptions.clear();
  if (was_connected) node.peripheral->ReportConnection(false);
}

// known_ is updated at once so names are readable immediately, while the node is created later on
// the queue. Adding a second peripheral with the same identifier replaces the name, the peripheral
// and the RSSI, but operator[] keeps the node's connection state and scripted outcomes.
void SimRadio::AddPeripheral(std::shared_ptr<SimPeripheral> peripheral) {
  {
    std::lock_guard<std::mutex> lock(known_mutex_);
    known_[peripheral->identifier()] = peripheral->name();
  }
  peripheral->Attach(weak_from_this());
  Post([peripheral](SimRadio& radio) {
    Node& node = radio.nodes_[peripheral->identifier()];
    node.peripheral = peripheral;
    node.rssi = peripheral->rssi();
  });
}

std::vector<std::pair<std::string, std::string>> SimRadio::KnownPeripherals() const {
  std::lock_guard<std::mutex> lock(known_mutex_);
  // A copy in map order, taken under the lock.
  return {known_.begin(), known_.end()};
}

std::optional<std::string> SimRadio::KnownPeripheralName(const std::string& peripheral) {
  std::lock_guard<std::mutex> lock(known_mutex_);
  auto it = known_.find(peripheral);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void SimRadio::SetLatency(dispatch::Duration latency) {
  Post([latency](SimRadio& radio) { radio.latency_ = latency; });
}

void SimRadio::SetAdvertisingInterval(dispatch::Duration interval) {
  Post([interval](SimRadio& radio) { radio.advertising_interval_ = interval; });
}

// Setting the current state again reports nothing. Leaving powered-on tears down every node
// without any OnDisconnected and stops scanning. Bumping the generation makes the pending
// advertising round stop.
void SimRadio::SimulatePowerState(CentralState state) {
  Post([state](SimRadio& radio) {
    if (radio.state_ == state) return;
    radio.state_ = state;
    if (state != CentralState::kPoweredOn) {
      for (auto& [identifier, node] : radio.nodes_) radio.Teardown(node);
      radio.scanning_ = false;
      ++radio.scan_generation_;
    }
    radio.Deliver([state](RadioObserver& o) { o.OnStateChanged(state); });
  });
}

// Only a connected node is affected; a pending connect is left as it is.
void SimRadio::SimulateLinkLoss(const std::string& peripheral) {
  Post([peripheral](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node) return;
    radio.Teardown(*node);
    radio.Deliver([peripheral](RadioObserver& o) {
      o.OnDisconnected(peripheral, Error{ErrorCode::kLinkLost, "the link dropped"});
    });
  });
}

// Going out of range drops a connected link but leaves a pending connect waiting. Coming back into
// range completes a connect that Connect left pending because the node was out of range.
void SimRadio::SimulateInRange(const std::string& peripheral, bool in_range) {
  Post([peripheral, in_range](SimRadio& radio) {
    Node* node = radio.FindNode(peripheral);
    if (!node) return;
    node->in_range = in_range;
    if (!in_range && node->connected) {
      radio.Teardown(*node);
      radio.Deliver([peripheral](RadioObserver& o) {
        o.OnDisconnected(peripheral, Error{ErrorCode::kLinkLost, "out of range"});
      });
    } else if (in_range && node->connecting) {
      radio.Establish(peripheral, *node);
    }
  });
}

// With no connect pending, the failure is banked and used up by the next Connect. For example, two
// calls followed by three Connects give two OnConnectFailed reports and then a connection.
void SimRadio::SimulateConnectFailure(const std::string& peripheral) {
  Post([peripheral](SimRadio& radio) {
    Node* node = radio.FindNode(peripheral);
    if (!node) return;
    if (!node->connecting) {
      ++node->connect_failures;
      return;
    }
    node->connecting = false;
    radio.Deliver([peripheral](RadioObserver& o) {
      o.OnConnectFailed(peripheral, Error{ErrorCode::kConnectionFailed, "simulated failure"});
    });
  });
}

// Changes only later advertisements and ReadRssi results; nothing is reported.
void SimRadio::SimulateRssi(const std::string& peripheral, int rssi) {
  Post([peripheral, rssi](SimRadio& radio) {
    if (Node* node = radio.FindNode(peripheral)) node->rssi = rssi;
  });
}

// Outcomes queue up in order, and a write uses one only when the characteristic exists and is
// writable.
void SimRadio::SetNextWriteOutcome(const std::string& peripheral, WriteOutcome outcome) {
  Post([peripheral, outcome](SimRadio& radio) {
    if (Node* node = radio.FindNode(peripheral)) node->write_outcomes.push_back(outcome);
  });
}

void SimRadio::SetWriteAcknowledgementDelay(const std::string& peripheral,
                                            dispatch::Duration delay) {
  Post([peripheral, delay](SimRadio& radio) {
    if (Node* node = radio.FindNode(peripheral)) node->acknowledgement_delay = delay;
  });
}

// The observer is set before Deliver captures it, so the current state is this observer's first
// report.
void SimRadio::Start(std::shared_ptr<RadioObserver> observer) {
  Post([observer](SimRadio& radio) {
    radio.observer_ = observer;
    CentralState state = radio.state_;
    radio.Deliver([state](RadioObserver& o) { o.OnStateChanged(state); });
  });
}

// Scanning starts only while powered on. Every call bumps the generation, which ends the previous
// chain of rounds, so repeated SetScanning(true) does not double the advertising rate.
void SimRadio::SetScanning(bool scanning) {
  Post([scanning](SimRadio& radio) {
    radio.scanning_ = scanning && radio.state_ == CentralState::kPoweredOn;
    uint64_t generation = ++radio.scan_generation_;
    if (radio.scanning_) radio.AdvertiseRound(generation);
  });
}

// Each round advertises every in-range node at its current RSSI and then schedules the next round.
// A round from an older generation stops the chain. The interval timer is set directly, so latency
// does not add to the interval.
void SimRadio::AdvertiseRound(uint64_t generation) {
  if (!scanning_ || generation != scan_generation_) return;
  for (const auto& [identifier, node] : nodes_) {
    if (!node.in_range) continue;
    Deliver([identifier = identifier, name = node.peripheral->name(),
             data = node.peripheral->advertisement(), rssi = node.rssi](RadioObserver& o) {
      o.OnAdvertisement(identifier, name, data, rssi);
    });
  }
  queue_->AsyncAfter(advertising_interval_, [weak = weak_from_this(), generation] {
    if (std::shared_ptr<SimRadio> self = weak.lock()) self->AdvertiseRound(generation);
  });
}

// Ignored with no report when powered off, when the node is unknown, or when it is already
// connected or connecting. A banked failure is used before range is checked. Out of range, the
// connect waits for SimulateInRange.
void SimRadio::Connect(const std::string& peripheral) {
  Post([peripheral](SimRadio& radio) {
    Node* node = radio.FindNode(peripheral);
    if (radio.state_ != CentralState::kPoweredOn || !node || node->connected || node->connecting) {
      return;
    }
    if (node->connect_failures > 0) {
      --node->connect_failures;
      radio.Deliver([peripheral](RadioObserver& o) {
        o.OnConnectFailed(peripheral, Error{ErrorCode::kConnectionFailed, "simulated failure"});
      });
    } else if (!node->in_range) {
      node->connecting = true;
    } else {
      radio.Establish(peripheral, *node);
    }
  });
}

// A pending connect is cancelled too, and it is reported as a disconnection without error.
void SimRadio::Disconnect(const std::string& peripheral) {
  Post([peripheral](SimRadio& radio) {
    Node* node = radio.FindNode(peripheral);
    if (!node || !(node->connected || node->connecting)) return;
    radio.Teardown(*node);
    radio.Deliver([peripheral](RadioObserver& o) { o.OnDisconnected(peripheral, std::nullopt); });
  });
}

// Services are listed in the order they were added, and this path never reports an error.
void SimRadio::DiscoverServices(const std::string& peripheral, const std::vector<Uuid>& filter) {
  Post([peripheral, filter](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node) return;
    std::vector<Uuid> found;
    for (const SimService& service : node->peripheral->services()) {
      if (Wanted(filter, service.uuid)) found.push_back(service.uuid);
    }
    radio.Deliver([peripheral, found](RadioObserver& o) {
      o.OnServicesDiscovered(peripheral, found, std::nullopt);
    });
  });
}

// An unknown service gives kAttributeNotFound with an empty list; a filter that matches nothing
// gives an empty list without error.
void SimRadio::DiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                                       const std::vector<Uuid>& filter) {
  Post([peripheral, service, filter](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node) return;
    const std::vector<SimService>& services = node->peripheral->services();
    auto it = std::find_if(services.begin(), services.end(),
                           [&](const SimService& s) { return s.uuid == service; });
    std::vector<CharacteristicInfo> found;
    std::optional<Error> error;
    if (it == services.end()) {
      error = Error{ErrorCode::kAttributeNotFound, "no such service"};
    } else {
      for (const SimCharacteristic& c : it->characteristics) {
        if (Wanted(filter, c.uuid)) found.push_back({c.uuid, c.properties});
      }
    }
    radio.Deliver([peripheral, service, found, error](RadioObserver& o) {
      o.OnCharacteristicsDiscovered(peripheral, service, found, error);
    });
  });
}

// The report echoes the requested enabled value even when it carries an error. Subscriptions are
// keyed by the service and characteristic pair.
void SimRadio::SetNotify(const std::string& peripheral, const Uuid& service,
                         const Uuid& characteristic, bool enabled) {
  Post([peripheral, service, characteristic, enabled](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node) return;
    const SimCharacteristic* c = node->peripheral->FindCharacteristic(service, characteristic);
    std::optional<Error> error;
    if (!c) {
      error = Error{ErrorCode::kAttributeNotFound, "no such characteristic"};
    } else if (!(c->properties & kPropertyNotify)) {
      error = Error{ErrorCode::kNotPermitted, "the characteristic does not notify"};
    } else if (enabled) {
      node->subscriptions.insert({service, characteristic});
    } else {
      node->subscriptions.erase({service, characteristic});
    }
    radio.Deliver([=](RadioObserver& o) {
      o.OnNotifyStateChanged(peripheral, service, characteristic, enabled, error);
    });
  });
}

// A missing or unwritable characteristic reports an error and leaves the scripted outcomes
// untouched. kFail reports an error and skips the handler. kLoseAcknowledgement sends no report
// but still runs the handler. The node's acknowledgement delay pushes back this report and,
// through last_delivery_, every later one.
void SimRadio::Write(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
                     const Bytes& value) {
  Post([peripheral, service, characteristic, value](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node) return;
    const SimCharacteristic* c = node->peripheral->FindCharacteristic(service, characteristic);
    std::optional<Error> error;
    WriteOutcome outcome = WriteOutcome::kAcknowledge;
    if (!c) {
      error = Error{ErrorCode::kAttributeNotFound, "no such characteristic"};
    } else if (!(c->properties & kPropertyWrite)) {
      error = Error{ErrorCode::kNotPermitted, "the characteristic is not writable"};
    } else if (!node->write_outcomes.empty()) {
      outcome = node->write_outcomes.front();
      node->write_outcomes.pop_front();
      if (outcome == WriteOutcome::kFail) {
        error = Error{ErrorCode::kWriteFailed, "the peripheral rejected the write"};
      }
    }
    if (outcome != WriteOutcome::kLoseAcknowledgement) {
      radio.Deliver(
          [=](RadioObserver& o) {
            o.OnWriteAcknowledged(peripheral, service, characteristic, error);
          },
          node->acknowledgement_delay);
    }
    // After the acknowledgement is on its way, so that it comes before any answer.
    if (!error && c->on_write) c->on_write(value);
  });
}

// Reports the node's current RSSI as set by AddPeripheral or SimulateRssi, never an error.
void SimRadio::ReadRssi(const std::string& peripheral) {
  Post([peripheral](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node) return;
    int rssi = node->rssi;
    radio.Deliver(
        [peripheral, rssi](RadioObserver& o) { o.OnRssiRead(peripheral, rssi, std::nullopt); });
  });
}

// Reached from SimPeripheral::Notify on any thread. The check for a connected node and a
// subscription happens on the queue, so it sees the state that follows every earlier posted
// operation.
void SimRadio::SendNotification(const std::string& peripheral, const Uuid& service,
                                const Uuid& characteristic, Bytes value) {
  Post([peripheral, service, characteristic, value = std::move(value)](SimRadio& radio) {
    Node* node = radio.FindConnected(peripheral);
    if (!node || !node->subscriptions.count({service, characteristic})) {
      foundation::SystemLogf("[bluetooth] notification from %s dropped: no subscribed central",
                             peripheral.c_str());
      return;
    }
    radio.Deliver(
        [=](RadioObserver& o) { o.OnNotification(peripheral, service, characteristic, value); });
  });
}

}  // namespace platform::bluetooth
