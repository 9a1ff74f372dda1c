#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"

namespace platform::bluetooth {

// What a radio reports to the central above it. Peripherals are named by their identifier (UUID
// text in upper case); attributes by (service UUID, characteristic UUID). A radio may call these
// from any thread, one at a time and in the order the events happened; the central moves them
// onto its own queue.
class RadioObserver {
 public:
  virtual ~RadioObserver() = default;

  virtual void OnStateChanged(CentralState state) = 0;
  // `name` is the peripheral's own (GAP) name, "" when unknown.
  virtual void OnAdvertisement(const std::string& peripheral, const std::string& name,
                               const AdvertisementData& data, int rssi) = 0;
  virtual void OnConnected(const std::string& peripheral) = 0;
  virtual void OnConnectFailed(const std::string& peripheral, const Error& error) = 0;
  // nullopt: the answer to Disconnect; an error: the link dropped.
  virtual void OnDisconnected(const std::string& peripheral, const std::optional<Error>& error) = 0;
  virtual void OnServicesDiscovered(const std::string& peripheral,
                                    const std::vector<Uuid>& services,
                                    const std::optional<Error>& error) = 0;
  virtual void OnCharacteristicsDiscovered(const std::string& peripheral, const Uuid& service,
                                           const std::vector<CharacteristicInfo>& characteristics,
                                           const std::optional<Error>& error) = 0;
  virtual void OnNotifyStateChanged(const std::string& peripheral, const Uuid& service,
                                    const Uuid& characteristic, bool enabled,
                                    const std::optional<Error>& error) = 0;
  virtual void OnWriteAcknowledged(const std::string& peripheral, const Uuid& service,
                                   const Uuid& characteristic,
                                   const std::optional<Error>& error) = 0;
  virtual void OnNotification(const std::string& peripheral, const Uuid& service,
                              const Uuid& characteristic, const Bytes& value) = 0;
  virtual void OnRssiRead(const std::string& peripheral, int rssi,
                          const std::optional<Error>& error) = 0;

  // Calls `handled`, on any thread, once the reports made before this call have been handled: at
  // once for an observer that handles each report inside its call (the default). A radio that
  // reads a peer on a thread of its own waits for it, so that a peer that sends faster than the
  // observer handles cannot queue work without bound.
  virtual void WhenHandled(std::function<void()> handled) { handled(); }
};

// The radio below a central: the simulated radio in process, or the socket radio to peripherals
// in another process. Every operation is asynchronous and thread-safe; answers come through the
// observer. The contract both radios keep:
// - the first report after Start is the radio's state; nothing else comes before it;
// - Connect is answered by OnConnected or OnConnectFailed; a connect to a peripheral that is out
//   of range stays pending, without a time-out;
// - Disconnect of a connected or connecting peripheral is answered by OnDisconnected(nullopt); of
//   one without a link, by nothing (a drop report is then already on its way);
// - each write is answered by at most one OnWriteAcknowledged, in the order of the writes;
// - leaving the powered-on state ends every link and the scan without further reports.
class Radio {
 public:
  virtual ~Radio() = default;

  // Starts reporting to `observer` (held weakly). One observer per radio.
  virtual void Start(std::shared_ptr<RadioObserver> observer) = 0;
  // The name of a peripheral the radio knows (seen, or hosted), for retrieval by identifier.
  virtual std::optional<std::string> KnownPeripheralName(const std::string& peripheral) = 0;

  virtual void SetScanning(bool scanning) = 0;
  virtual void Connect(const std::string& peripheral) = 0;
  virtual void Disconnect(const std::string& peripheral) = 0;
  // An empty filter asks for every service (characteristic).
  virtual void DiscoverServices(const std::string& peripheral, const std::vector<Uuid>& filter) = 0;
  virtual void DiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                                       const std::vector<Uuid>& filter) = 0;
  virtual void SetNotify(const std::string& peripheral, const Uuid& service,
                         const Uuid& characteristic, bool enabled) = 0;
  // A write with response.
  virtual void Write(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
                     const Bytes& value) = 0;
  virtual void ReadRssi(const std::string& peripheral) = 0;
};

}  // namespace platform::bluetooth
