/*
 * Tests build a BluetoothTest, put toy peripherals on radio_ with AddEchoPeripheral, call
 * StartCentral, and then drive central_ and the peripherals it hands back. Each reply travels from
 * the SimRadio through the central on queue_ into RecordingDelegate, which turns it into a text
 * line that tests compare with Take(). Nothing moves unless env_ is run, so every helper that
 * starts work ends with RunUntilIdle or FastForwardBy. StartCentral must come before Discover or
 * ConnectReady, which use central_, and a peripheral is only reachable by name through Id and the
 * Simulate verbs once AddEchoPeripheral has put it in sims_.
 */
#pragma once

// The shared fixture of this folder's tests: a manual clock, a simulated radio with toy
// peripherals, a central on its own queue, a delegate that writes every callback down as a line,
// and Simulate* verbs that script the radio and let the clock run.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluetooth/central_manager.h"
#include "platform/bluetooth/sim_peripheral.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/log.h"

namespace platform::bluetooth::testing {

using namespace std::chrono_literals;

// The toy echo service: what is written to kEchoWrite comes back as a notification of
// kEchoNotify; what is written to kSinkWrite is only kept.
inline const Uuid kEchoService{"EC00"};
inline const Uuid kEchoWrite{"EC01"};
inline const Uuid kEchoNotify{"EC02"};
inline const Uuid kSinkWrite{"EC03"};
// A second service that ConnectReady's discovery leaves out, since it asks only for kEchoService.
inline const Uuid kOtherService{"BEEF"};
// The default that MakeEchoPeripheral advertises when the caller names no services.
inline const Uuid kAdvertisedService{"1122"};

// Byte values enter event lines as foundation::HexEncode writes them, so tests compare writes and
// notifications as text.
inline std::string Hex(const Bytes& bytes) { return foundation::HexEncode(bytes); }

// The identifier of the n-th peripheral of a flood, in upper case as the central keeps it.
inline std::string FloodIdentifier(size_t n) {
  // %012zX pads n to twelve upper-case hex digits, so n = 26 ends in "00000000001A" and distinct n
  // give distinct identifiers.
  return foundation::StringPrintf("6F1C2D3E-0000-4000-8000-%012zX", n);
}

// Only the code's name goes into a line, never the message, so "write-ack Echo EC01 write_failed"
// matches whatever message came with it; nullopt reads "none".
inline std::string Describe(const std::optional<Error>& error) {
  return error ? std::string(ErrorCodeName(error->code)) : "none";
}

// Parts are comma-joined inside brackets: {"EC01","EC02"} gives "[EC01,EC02]", and an empty list
// gives "[]".
inline std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return "[" + text + "]";
}

// Writes every callback down as one line ("connect Echo", "write-ack Echo EC01 none", ...) and
// counts callbacks that come off the central's queue.
class RecordingDelegate : public CentralManagerDelegate, public PeripheralDelegate {
 public:
  // Until this is set, Record counts no call as off the queue.
  void set_queue(std::shared_ptr<dispatch::DispatchQueue> queue) { queue_ = std::move(queue); }

  // The lines since the last call.
  std::vector<std::string> Take() { return std::exchange(events_, {}); }
  // Reads the lines without clearing them, unlike Take.
  const std::vector<std::string>& events() const { return events_; }
  int off_queue_calls() const { return off_queue_calls_; }
  // Null when no peripheral of that name was reported; a later one with the same name replaces an
  // earlier one.
  std::shared_ptr<Peripheral> discovered(const std::string& name) const {
    auto it = discovered_.find(name);
    return it == discovered_.end() ? nullptr : it->second;
  }
  const AdvertisementData& last_advertisement() const { return last_advertisement_; }

  void DidUpdateState(CentralManager& central) override {
    // The state goes in as its enum number, so powered on reads "state 5".
    Record("state " + std::to_string(static_cast<int>(central.state())));
  }
  void WillRestoreState(CentralManager&, const RestoredState& state) override {
    std::vector<std::string> names;
    for (const auto& p : state.peripherals) names.push_back(p->name());
    Record("restore " + Join(names));
  }
  void DidDiscoverPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
                             const AdvertisementData& data, int rssi) override {
    discovered_[peripheral->name()] = peripheral;
    // Only the newest advertisement is kept; each discovery overwrites the one before.
    last_advertisement_ = data;
    Record("discover " + peripheral->name() + " " + std::to_string(rssi));
  }
  void DidConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& p) override {
    // Becomes the peripheral's delegate as soon as it connects, so its service, characteristic,
    // notification, write and RSSI callbacks are recorded too; a peripheral that never connected
    // reports none of them here.
    p->set_delegate(this);
    Record("connect " + p->name());
  }
  void DidFailToConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& p,
                                  const std::optional<Error>& error) override {
    Record("connect-failed " + p->name() + " " + Describe(error));
  }
  void DidDisconnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& p,
                               const std::optional<Error>& error) override {
    Record("disconnect " + p->name() + " " + Describe(error));
  }

  void DidDiscoverServices(Peripheral& p, const std::optional<Error>& error) override {
    std::vector<std::string> uuids;
    // When services() is nullopt the line shows "[]", the same as an empty list.
    for (const auto& service : p.services().value_or(std::vector<std::shared_ptr<Service>>{})) {
      uuids.push_back(service->uuid().ToString());
    }
    Record("services " + p.name() + " " + Join(uuids) + " " + Describe(error));
  }
  void DidDiscoverCharacteristics(Peripheral& p, Service& service,
                                  const std::optional<Error>& error) override {
    std::vector<std::string> uuids;
    for (const auto& c :
         service.characteristics().value_or(std::vector<std::shared_ptr<Characteristic>>{})) {
      uuids.push_back(c->uuid().ToString());
    }
    Record("characteristics " + p.name() + " " + service.uuid().ToString() + " " + Join(uuids) +
           " " + Describe(error));
  }
  void DidUpdateNotificationState(Peripheral& p, Characteristic& c,
                                  const std::optional<Error>& error) override {
    // On or off is read from the characteristic when the callback runs, not taken from what was
    // asked for.
    Record("notify-state " + p.name() + " " + c.uuid().ToString() + " " +
           (c.is_notifying() ? "on" : "off") + " " + Describe(error));
  }
  // The error is ignored; the line shows the characteristic's current value.
  void DidUpdateValue(Peripheral& p, Characteristic& c, const std::optional<Error>&) override {
    Record("value " + p.name() + " " + c.uuid().ToString() + " " + Hex(c.value()));
  }
  void DidWriteValue(Peripheral& p, Characteristic& c, const std::optional<Error>& error) override {
    Record("write-ack " + p.name() + " " + c.uuid().ToString() + " " + Describe(error));
  }
  void DidReadRssi(Peripheral& p, int rssi, const std::optional<Error>& error) override {
    Record("rssi " + p.name() + " " + std::to_string(rssi) + " " + Describe(error));
  }

 private:
  void Record(std::string line) {
    // A call counts as off the queue only when a queue is set and the caller is not running on it.
    if (queue_ && !queue_->IsCurrent()) ++off_queue_calls_;
    events_.push_back(std::move(line));
  }

  std::shared_ptr<dispatch::DispatchQueue> queue_;
  std::vector<std::string> events_;
  int off_queue_calls_ = 0;
  std::map<std::string, std::shared_ptr<Peripheral>> discovered_;
  AdvertisementData last_advertisement_;
};

// Public, so that the tables of cases can hold lambdas that drive the fixture.
class BluetoothTest : public ::testing::Test {
 public:
  // The central's queue is handed over before any callback can arrive, so Record can tell on-queue
  // calls from others.
  BluetoothTest() { delegate_.set_queue(queue_); }

  // Checked at teardown, after every test body: any callback delivered off queue_ fails the test.
  ~BluetoothTest() override { EXPECT_EQ(delegate_.off_queue_calls(), 0); }

  // An echo peripheral advertising the service "1122" (or what `advertised` says).
  std::shared_ptr<SimPeripheral> MakeEchoPeripheral(const std::string& name,
                                                    std::vector<Uuid> advertised = {
                                                        kAdvertisedService}) {
    auto peripheral = std::make_shared<SimPeripheral>(name);
    peripheral->set_advertisement({name, std::move(advertised)});
    std::weak_ptr<SimPeripheral> weak = peripheral;
    // Holds only a weak pointer, so the handler does not keep the peripheral alive and does
    // nothing once it is gone; otherwise it sends the written bytes back as a notification of
    // kEchoNotify.
    WriteHandler echo = [weak](const Bytes& value) {
      if (auto self = weak.lock()) self->Notify(kEchoService, kEchoNotify, value);
    };
    // Captures this, so sink writes must happen while the fixture lives; they pile up in received_
    // under the peripheral's name, in arrival order.
    WriteHandler keep = [this, name](const Bytes& value) { received_[name].push_back(value); };
    peripheral->AddService(kEchoService, {{kEchoWrite, kPropertyWrite, echo},
                                          {kEchoNotify, kPropertyNotify, nullptr},
                                          {kSinkWrite, kPropertyWrite, keep}});
    peripheral->AddService(kOtherService, {{Uuid("BEE1"), kPropertyRead, nullptr}});
    return peripheral;
  }

  std::shared_ptr<SimPeripheral> AddEchoPeripheral(const std::string& name,
                                                   std::vector<Uuid> advertised = {
                                                       kAdvertisedService}) {
    auto peripheral = MakeEchoPeripheral(name, std::move(advertised));
    radio_->AddPeripheral(peripheral);
    // Registered by name for Id and the Simulate verbs; a second peripheral with the same name
    // replaces the first in sims_.
    sims_[name] = peripheral;
    return peripheral;
  }

  // Makes the central over `radio`. Over the simulated radio (the default), also lets its first
  // state in: powered on.
  void StartCentral(std::shared_ptr<Radio> radio = nullptr, CentralOptions options = {}) {
    // A null radio means the fixture's own radio_.
    central_ = CentralManager::Create(radio ? radio : radio_, &delegate_, queue_, options);
    // With a caller's radio nothing is run or checked: the caller drives the clock and reads the
    // first state itself.
    if (radio) return;
    env_.RunUntilIdle();
    // Over SimRadio the only event expected at start is the powered-on state, 5 in CentralState.
    EXPECT_EQ(delegate_.Take(), std::vector<std::string>{"state 5"});
  }

  // Scans until `name` is found; the scan is stopped again and the events cleared.
  std::shared_ptr<Peripheral> Discover(const std::string& name) {
    central_->ScanForPeripherals({});
    env_.RunUntilIdle();
    central_->StopScan();
    // Lets the clock run one more second after StopScan, so work scheduled in that second also
    // lands before the events are dropped.
    env_.FastForwardBy(1s);
    delegate_.Take();
    // Null when nothing of that name was reported during the scan.
    return delegate_.discovered(name);
  }

  // Discovered, connected, the echo service and its characteristics discovered, notifications
  // on; the events cleared.
  std::shared_ptr<Peripheral> ConnectReady(const std::string& name) {
    std::shared_ptr<Peripheral> peripheral = Discover(name);
    if (!peripheral) {
      // Fails the test but lets it go on; the caller gets null.
      ADD_FAILURE() << name << " not found";
      return nullptr;
    }
    central_->Connect(peripheral);
    env_.RunUntilIdle();
    // Only the echo service is asked for, so the expected services line lists just "[EC00]".
    peripheral->DiscoverServices({kEchoService});
    env_.RunUntilIdle();
    // The dereference assumes the step before found the echo service; the empty list brings in all
    // three of its characteristics.
    peripheral->DiscoverCharacteristics({}, *peripheral->FindService(kEchoService));
    env_.RunUntilIdle();
    // With EC02 notifying, writes to EC01 come back as "value" lines.
    peripheral->SetNotifyValue(true, *Find(*peripheral, kEchoNotify));
    env_.RunUntilIdle();
    // Any extra event, or these in another order, fails here.
    EXPECT_EQ(delegate_.Take(),
              (std::vector<std::string>{"connect " + name, "services " + name + " [EC00] none",
                                        "characteristics " + name + " EC00 [EC01,EC02,EC03] none",
                                        "notify-state " + name + " EC02 on none"}));
    return peripheral;
  }

  // Looks only inside the echo service, so kOtherService's BEE1 is never found; null when the
  // service or characteristic is missing.
  static std::shared_ptr<Characteristic> Find(const Peripheral& peripheral, const Uuid& uuid) {
    std::shared_ptr<Service> service = peripheral.FindService(kEchoService);
    return service ? service->FindCharacteristic(uuid) : nullptr;
  }

  void Write(Peripheral& peripheral, const Uuid& characteristic, Bytes value) {
    // Dereferences Find's result, so the characteristic must exist on a discovered echo service.
    peripheral.WriteValue(value, *Find(peripheral, characteristic));
  }

  // std::map::at throws std::out_of_range for a name never passed to AddEchoPeripheral, including
  // one only built by MakeEchoPeripheral.
  const std::string& Id(const std::string& name) { return sims_.at(name)->identifier(); }

  // Simulate* verbs: script the radio and run what is due.
  void SimulatePowerState(CentralState state) {
    // Every Simulate verb runs the environment after scripting, so the central's reaction is
    // already recorded when the verb returns.
    radio_->SimulatePowerState(state);
    env_.RunUntilIdle();
  }
  void SimulateLinkLoss(const std::string& name) {
    radio_->SimulateLinkLoss(Id(name));
    env_.RunUntilIdle();
  }
  void SimulateInRange(const std::string& name, bool in_range) {
    radio_->SimulateInRange(Id(name), in_range);
    env_.RunUntilIdle();
  }
  void SimulateConnectFailure(const std::string& name) {
    radio_->SimulateConnectFailure(Id(name));
    env_.RunUntilIdle();
  }
  void SimulateRssi(const std::string& name, int rssi) {
    radio_->SimulateRssi(Id(name), rssi);
    env_.RunUntilIdle();
  }
  void SimulateNextWriteOutcome(const std::string& name, WriteOutcome outcome) {
    radio_->SetNextWriteOutcome(Id(name), outcome);
    env_.RunUntilIdle();
  }
  void SimulateWriteAcknowledgementDelay(const std::string& name, dispatch::Duration delay) {
    radio_->SetWriteAcknowledgementDelay(Id(name), delay);
    env_.RunUntilIdle();
  }
  void SimulateLatency(dispatch::Duration latency) {
    radio_->SetLatency(latency);
    env_.RunUntilIdle();
  }

  // Tasks run only when a test or helper calls RunUntilIdle or FastForwardBy on this environment.
  dispatch::ManualTimeEnvironment env_;
  // The central runs on this queue, and the delegate checks each callback against it.
  std::shared_ptr<dispatch::DispatchQueue> queue_ =
      dispatch::DispatchQueue::Create("bluetooth_test_central");
  std::shared_ptr<SimRadio> radio_ = SimRadio::Create();
  RecordingDelegate delegate_;
  // Null until StartCentral.
  std::shared_ptr<CentralManager> central_;
  std::map<std::string, std::shared_ptr<SimPeripheral>> sims_;
  std::map<std::string, std::vector<Bytes>> received_;  // writes to kSinkWrite, per peripheral
};

}  // namespace platform::bluetooth::testing
