// The transport's links to the endpoints: connecting and reconnecting, preparing the center
// endpoint for the key protocol, handing its notifications to the session logic, carrying the
// session logic's frames to it, and reading the signal strengths.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_helper.h"
#include "ble/ble_logic.h"
#include "ble/run_on_queue.h"

using platform::bluetooth::CentralState;
using platform::bluetooth::Characteristic;
using platform::bluetooth::DescribeError;
using platform::bluetooth::Error;
using platform::bluetooth::PeripheralState;
using platform::bluetooth::Service;

namespace {

// Builds the "[uuid, uuid]" text for log lines, or "(null)" while the services are still
// undiscovered, so an empty list "[]" stays distinguishable. Because `text` starts as "[" (size
// 1), the first UUID gets no comma and each later one does.
std::string DescribeServices(const std::optional<std::vector<std::shared_ptr<Service>>>& services) {
  if (!services) return "(null)";
  std::string text = "[";
  for (const std::shared_ptr<Service>& service : *services) {
    text += (text.size() > 1 ? ", " : "") + service->uuid().ToString();
  }
  return text + "]";
}

// The first write characteristic of the phone-key service, once its characteristics are known.
std::shared_ptr<Characteristic> FindWriteCharacteristic(
    const std::vector<std::shared_ptr<Service>>& services) {
  // Skips any service that is not the phone-key service, and any whose characteristics are not yet
  // discovered. Returns nullptr when no write characteristic is found, which makes
  // sendBLECommandNSData answer with its default transmission failure.
  for (const std::shared_ptr<Service>& service : services) {
    if (service->uuid() != BLEHelper::kPhoneKeyService) continue;
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics =
        service->characteristics();
    if (!characteristics) continue;
    for (const std::shared_ptr<Characteristic>& characteristic : *characteristics) {
      if (characteristic->uuid() == BLEHelper::kWriteCharacteristic) return characteristic;
    }
  }
  return nullptr;
}

}  // namespace

// ---- Links ----

void BLEHelper::connectToPeripheral(const PeripheralPtr& peripheral,
                                    const std::shared_ptr<CentralManager>& central, bool delayed) {
  // With no central, nothing is scheduled and nothing is reported.
  if (!central) return;
  // The central is held weakly, so a pending delayed connect neither keeps it alive nor runs after
  // it is gone. The peripheral is held strongly until the block runs.
  auto connect = [weak_central = std::weak_ptr<CentralManager>(central), peripheral] {
    if (std::shared_ptr<CentralManager> locked = weak_central.lock()) locked->Connect(peripheral);
  };
  // Both branches are asynchronous, so even a call made on "ble_cbcentral_queue" connects only
  // after this method returns; the delayed one waits kReconnectDelay (1000 ms).
  if (delayed) {
    queues_.cbcentral->AsyncAfter(kReconnectDelay, std::move(connect));
  } else {
    queues_.cbcentral->Async(std::move(connect));
  }
}

void BLEHelper::forceDisconnectPeripherals() {
  // Before the registry is open there is nothing to drop, but the status is still sent. Each
  // endpoint leaves the registry before its connection is cancelled.
  RunOnQueue(*queue_, [&] {
    if (!registry_.IsOpen()) {
      sendStatus();
      return;
    }
    std::shared_ptr<CentralManager> central = centralManager();
    for (const PeripheralPtr& peripheral : registry_.getPeripherals()) {
      Log("[DADOD] disconnecting from peripheral %s", peripheral->identifier().c_str());
      registry_.removePeripheral(peripheral);
      if (central) central->CancelPeripheralConnection(peripheral);
    }
    sendStatus();
  });
}

int64_t BLEHelper::getCenterEndpointPeripheralState() {
  return RunOnQueue(*queue_, [&]() -> int64_t {
    PeripheralPtr peripheral = registry_.getCommandPeripheral();
    // 0 stands for "no center endpoint registered"; otherwise the platform's PeripheralState as an
    // integer.
    return peripheral ? static_cast<int64_t>(peripheral->state()) : 0;
  });
}

void BLEHelper::resetCentralPeripheral() {
  RunOnQueue(*queue_, [&] {
    PeripheralPtr peripheral = registry_.getCommandPeripheral();
    // The endpoint stays registered, so DidDisconnectPeripheral handles the drop like any other.
    if (!peripheral) return;
    Log("[DADOD] resetting command peripheral");
    if (std::shared_ptr<CentralManager> central = centralManager()) {
      central->CancelPeripheralConnection(peripheral);
    }
  });
}

void BLEHelper::DropLink(const std::string& identifier) {
  CheckOnQueue();
  std::vector<PeripheralPtr> found;
  // Looks up the peripheral by identifier, because the writer knows links only by identifier.
  if (central_) found = central_->RetrievePeripherals({identifier});
  // Without a disconnection callback to come, the writer must be told here or it would keep
  // waiting on that link.
  if (found.empty()) {
    // No central knows it, so nothing more can come from that link.
    writer_->LinkEnded(identifier);
    return;
  }
  Log("[DADOD] a command's write on peripheral %s went unacknowledged - disconnecting",
      identifier.c_str());
  // The writer learns of the end through LinkEnded in DidDisconnectPeripheral.
  central_->CancelPeripheralConnection(found.front());  // reported by DidDisconnectPeripheral
}

void BLEHelper::DidConnectPeripheral(CentralManager& /*central*/, const PeripheralPtr& peripheral) {
  CheckOnQueue();
  // The callback is trusted only when the peripheral really reports kConnected.
  const bool connected = peripheral->state() == PeripheralState::kConnected;
  Log("[DADOD] didConnectPeripheral %s; connected %d", peripheral->identifier().c_str(),
      connected ? 1 : 0);
  // Only the center endpoint is prepared for the key protocol. Its chain is: services here,
  // characteristics in DidDiscoverServices, the notify subscription in DidDiscoverCharacteristics,
  // then connectionEstablished in DidUpdateNotificationState. Other endpoints only affect RSSI
  // monitoring.
  if (connected && EndpointRegistry::getPeripheralPosition(*peripheral) ==
                       EndpointRegistry::kCenterEndpointPosition) {
    peripheral->DiscoverServices({kPhoneKeyService});
    sendStatus();
  }
  rssi_->checkRssiMonitoring();
}

void BLEHelper::DidFailToConnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                           const std::optional<Error>& error) {
  CheckOnQueue();
  // Only the selected vehicle's endpoints are worth another attempt, and only while the radio is
  // on (power-on connects every registered endpoint anyway).
  if (registry_.hasSeenPeripheral(*peripheral) && central.state() == CentralState::kPoweredOn) {
    Log("[DADOD] didFailToConnectPeripheral with error code: %s. Connecting again",
        DescribeError(error).c_str());
    // The retry waits 1 second on "ble_cbcentral_queue" and is repeated on each further failure
    // while both conditions hold.
    connectToPeripheral(peripheral, central.shared_from_this(), true);
  } else {
    Log("[DADOD] didFailToConnectPeripheral with error code: %s. Not connecting again to %s",
        DescribeError(error).c_str(), peripheral->identifier().c_str());
  }
}

void BLEHelper::DidDisconnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                        const std::optional<Error>& error) {
  CheckOnQueue();
  // Runs for every disconnection, registered or not, so frames awaiting acknowledgement on this
  // link are settled before any reconnect.
  writer_->LinkEnded(peripheral->identifier());
  if (registry_.hasSeenPeripheral(*peripheral)) {
    Log("[DADOD] didDisconnectPeripheral %s - error: %s", peripheral->identifier().c_str(),
        DescribeError(error).c_str());
    if (central.state() == CentralState::kPoweredOn) {
      Log("[DADOD] Trying to (potentially background) connect to peripheral %s again",
          peripheral->identifier().c_str());
      // Registers the endpoint again before the delayed reconnect. When the radio is off, it is
      // connected again at power-on instead.
      registry_.addPeripheral(peripheral);
      connectToPeripheral(peripheral, central.shared_from_this(), true);
    }
  } else {
    Log("[DADOD] didDisconnectPeripheral - intentional disconnection; not reconnecting to %s",
        Describe(*peripheral).c_str());
  }
  // With no endpoint left, the lock and closure keys would describe a vehicle no longer reachable,
  // so they are removed.
  if (registry_.getPeripheralCount() == 0) clearTransientStateInformation();
  rssi_->checkRssiMonitoring();
  sendStatus();
}

void BLEHelper::DidDiscoverServices(Peripheral& peripheral, const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] didDiscoverServices on %s, error: %s", peripheral.identifier().c_str(),
      DescribeError(error).c_str());
  // A discovery error is only logged; whatever services are present are still worked through.
  std::optional<std::vector<std::shared_ptr<Service>>> services = peripheral.services();
  if (!services) return;
  for (const std::shared_ptr<Service>& service : *services) {
    Log("[DADOD] didDiscoverServices found %s", service->uuid().ToString().c_str());
    // Discovery was requested for kPhoneKeyService only, but each service returned gets
    // characteristic discovery for all three UUIDs.
    peripheral.DiscoverCharacteristics(
        {kWriteCharacteristic, kNotifyCharacteristic, kThirdCharacteristic}, *service);
  }
}

void BLEHelper::DidDiscoverCharacteristics(Peripheral& peripheral, Service& service,
                                           const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] didDiscoverCharacteristicsForService on %s, error: %s",
      peripheral.identifier().c_str(), DescribeError(error).c_str());
  // Characteristics of other endpoints are logged nowhere and not subscribed.
  if (EndpointRegistry::getPeripheralPosition(peripheral) !=
      EndpointRegistry::kCenterEndpointPosition) {
    return;
  }
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics =
      service.characteristics();
  if (!characteristics) return;
  for (const std::shared_ptr<Characteristic>& characteristic : *characteristics) {
    Log("[DADOD] didDiscoverCharacteristicsForService found %s",
        characteristic->uuid().ToString().c_str());
    // Only the phone-key service's notify characteristic is subscribed. The write characteristic
    // is looked up at send time by FindWriteCharacteristic.
    if (service.uuid() == kPhoneKeyService && characteristic->uuid() == kNotifyCharacteristic) {
      peripheral.SetNotifyValue(true, *characteristic);
      Log("[DADOD] Signed up for notification on %s on %s", service.uuid().ToString().c_str(),
          peripheral.identifier().c_str());
    }
  }
}

void BLEHelper::DidUpdateNotificationState(Peripheral& peripheral, Characteristic& characteristic,
                                           const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] Updated notification state for charactristic %s on peripheral %s",
      characteristic.uuid().ToString().c_str(), peripheral.identifier().c_str());
  // A failed subscription leaves a link that cannot receive. Cancelling it lets
  // DidDisconnectPeripheral reconnect, which repeats the whole preparation.
  if (error) {
    // A link that cannot receive is no link: drop it, and the reconnection tries again.
    Log("[DADOD] could not subscribe on peripheral %s, error: %s - disconnecting",
        peripheral.identifier().c_str(), DescribeError(error).c_str());
    if (std::shared_ptr<CentralManager> central = centralManager()) {
      central->CancelPeripheralConnection(peripheral.shared_from_this());
    }
    return;
  }
  // The session logic hears of a usable link only after notifications are enabled, never at the
  // bare connection.
  if (std::shared_ptr<BLELogic> logic = Logic()) logic->connectionEstablished();
}

void BLEHelper::DidUpdateValue(Peripheral& peripheral, Characteristic& characteristic,
                               const std::optional<Error>& error) {
  CheckOnQueue();
  // Values of any other characteristic never reach the session logic.
  if (characteristic.uuid() != kNotifyCharacteristic) return;
  Log("[DADOD] RX: didUpdateValueForCharacteristic - %s", peripheral.identifier().c_str());
  if (error) {
    // The value of a failed update is not the vehicle's: it would upset the frame reassembly.
    Log("[DADOD] RX: ignoring the value of a failed update, error: %s",
        DescribeError(error).c_str());
    return;
  }
  // Raw notification bytes go straight to the session logic; frame reassembly happens there.
  if (std::shared_ptr<BLELogic> logic = Logic()) logic->receiveBytes(characteristic.value());
}

// ---- Command transport ----

void BLEHelper::sendBLECommandNSData(std::span<const uint8_t> frame, int32_t /*destination*/,
                                     CompletionHandler completion) {
  NameCompletion(completion, "BLEHelper.sendBLECommandNSData");
  RunOnQueue(*queue_, [&] {
    // Stays kTransmissionFailureError when the link is ready but has no write characteristic, or
    // when the frame is empty. For example, a 0-byte frame on a connected center endpoint is
    // answered as a transmission failure.
    std::string_view outcome = kTransmissionFailureError;
    PeripheralPtr peripheral = registry_.getCommandPeripheral();
    if (!peripheral) {
      Log("[DADOD] could not send command on nil peripheral!");
      outcome = kNoPeripheralsError;
    } else if (std::optional<std::vector<std::shared_ptr<Service>>> services =
                   peripheral->services();
               peripheral->state() != PeripheralState::kConnected || !services) {
      // Reached when the link is not connected or its services are undiscovered; either one counts
      // as not connected.
      Log("[DADOD] could not send command on peripheral %s with services %s",
          Describe(*peripheral).c_str(), DescribeServices(services).c_str());
      outcome = kNotConnectedError;
    } else if (std::shared_ptr<Characteristic> characteristic =
                   FindWriteCharacteristic(*services)) {
      Log("[DADOD] TX: Sending BLE data with length: %d", static_cast<int>(frame.size()));
      if (!frame.empty()) {
        // The writer sends the chunks when the frames before this one are done with.
        writer_->Send(
            peripheral->identifier(), frame,
            [peripheral, characteristic](const platform::bluetooth::Bytes& chunk) {
              // Checked for each chunk at the moment it is sent, since the link may drop between
              // chunks of one frame. Returning false tells the writer the chunk was not written.
              if (peripheral->state() != PeripheralState::kConnected) return false;
              peripheral->WriteValue(chunk, *characteristic);
              return true;
            },
            std::move(completion));
        // The completion has moved into the writer, which answers it; returning here keeps it from
        // also being answered as a failure.
        return;
      }
    }
    // An empty completion is allowed and simply not called.
    if (completion) completion(CommandFailure(outcome));
  });
}

void BLEHelper::DidWriteValue(Peripheral& peripheral, Characteristic& characteristic,
                              const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] TX success: didWriteValueForCharacteristic. Characteristic: %s, error: %s",
      characteristic.uuid().ToString().c_str(), DescribeError(error).c_str());
  // Only writes on the write characteristic count as acknowledgements; the writer receives whether
  // the write failed.
  if (characteristic.uuid() == kWriteCharacteristic) {
    writer_->DidWrite(peripheral.identifier(), error.has_value());
  }
}

// ---- Signal strengths ----

void BLEHelper::readRSSIValues() {
  // The RSSI timer runs on the main queue, so the pass is moved onto "ble_cbcentral_queue".
  RunOnQueue(*queue_, [this] {
    for (const PeripheralPtr& peripheral : registry_.getPeripherals()) {
      if (peripheral->state() == PeripheralState::kConnected) {
        // The status sent below carries this endpoint's previous reading, because the new one
        // arrives later.
        peripheral->ReadRssi();  // the answer is stored by DidReadRssi
      } else {
        // A disconnected endpoint is recorded as kNoRssi, so a stale strength is not reported for
        // it.
        rssi_->Record(peripheral->identifier(), RssiMonitor::kNoRssi);
      }
    }
    sendStatus();
  });
}

void BLEHelper::DidReadRssi(Peripheral& peripheral, int rssi,
                            const std::optional<Error>& /*error*/) {
  CheckOnQueue();
  // The reading is stored under the endpoint's identifier and appears in the next status sent.
  rssi_->Record(peripheral.identifier(), rssi);
}
