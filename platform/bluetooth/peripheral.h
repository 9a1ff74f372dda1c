#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/radio.h"
#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"

namespace platform::bluetooth {

class Peripheral;

// One characteristic of a discovered service. Its value is the last notification received.
class Characteristic {
 public:
  Characteristic(Uuid service_uuid, CharacteristicInfo info)
      : service_uuid_(std::move(service_uuid)), info_(std::move(info)) {}

  const Uuid& uuid() const { return info_.uuid; }
  const Uuid& service_uuid() const { return service_uuid_; }
  uint32_t properties() const { return info_.properties; }
  Bytes value() const;
  bool is_notifying() const;

 private:
  friend class Peripheral;
  void set_value(Bytes value);
  void set_notifying(bool notifying);

  const Uuid service_uuid_;
  const CharacteristicInfo info_;
  mutable std::mutex mutex_;
  Bytes value_;
  bool notifying_ = false;
};

// One discovered service; its characteristics are absent until they are discovered.
class Service {
 public:
  explicit Service(Uuid uuid) : uuid_(std::move(uuid)) {}

  const Uuid& uuid() const { return uuid_; }
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const;
  std::shared_ptr<Characteristic> FindCharacteristic(const Uuid& uuid) const;

 private:
  friend class Peripheral;
  // Adds those not present yet.
  void AddCharacteristics(const std::vector<CharacteristicInfo>& found);

  const Uuid uuid_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

// Told what a peripheral's operations came to. Every call runs on the central's queue.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void DidDiscoverServices(Peripheral& /*peripheral*/,
                                   const std::optional<Error>& /*error*/) {}
  virtual void DidDiscoverCharacteristics(Peripheral& /*peripheral*/, Service& /*service*/,
                                          const std::optional<Error>& /*error*/) {}
  virtual void DidUpdateNotificationState(Peripheral& /*peripheral*/,
                                          Characteristic& /*characteristic*/,
                                          const std::optional<Error>& /*error*/) {}
  // A notification arrived; it is the characteristic's value().
  virtual void DidUpdateValue(Peripheral& /*peripheral*/, Characteristic& /*characteristic*/,
                              const std::optional<Error>& /*error*/) {}
  // The acknowledgement of one write with response.
  virtual void DidWriteValue(Peripheral& /*peripheral*/, Characteristic& /*characteristic*/,
                             const std::optional<Error>& /*error*/) {}
  virtual void DidReadRssi(Peripheral& /*peripheral*/, int /*rssi*/,
                           const std::optional<Error>& /*error*/) {}
};

// A remote peripheral as the central sees it: made by the central (one object per identifier),
// shared with its users. Properties may be read from any thread. The GATT operations need the
// peripheral connected; otherwise they are logged and ignored, and no callback follows.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  // UUID text in upper case; stable across connections and runs.
  const std::string& identifier() const { return identifier_; }
  std::string name() const;
  PeripheralState state() const;
  // Absent until services are discovered on the current link; dropped when the link ends.
  std::optional<std::vector<std::shared_ptr<Service>>> services() const;
  std::shared_ptr<Service> FindService(const Uuid& uuid) const;

  // Not owned; nullptr for none. Clear it before the delegate goes away.
  void set_delegate(PeripheralDelegate* delegate);
  PeripheralDelegate* delegate() const;

  // An empty filter discovers everything.
  void DiscoverServices(const std::vector<Uuid>& filter);
  void DiscoverCharacteristics(const std::vector<Uuid>& filter, const Service& service);
  void SetNotifyValue(bool enabled, const Characteristic& characteristic);
  // A write with response: DidWriteValue follows once (unless the acknowledgement is lost).
  void WriteValue(const Bytes& value, const Characteristic& characteristic);
  void ReadRssi();

 private:
  friend class CentralManager;
  Peripheral(std::string identifier, std::string name, std::shared_ptr<Radio> radio);

  bool CheckConnected(const char* operation) const;
  void set_name(const std::string& name);
  // The central's state changes: moves to `to` when the state is one of `from` and returns the
  // state before; nullopt (and no change) otherwise. Disconnecting drops the link's services.
  std::optional<PeripheralState> TransitionFrom(std::initializer_list<PeripheralState> from,
                                                PeripheralState to);

  // Answers from the radio, on the central's queue.
  void HandleServicesDiscovered(const std::vector<Uuid>& found, const std::optional<Error>& error);
  void HandleCharacteristicsDiscovered(const Uuid& service,
                                       const std::vector<CharacteristicInfo>& found,
                                       const std::optional<Error>& error);
  void HandleNotifyStateChanged(const Uuid& service, const Uuid& characteristic, bool enabled,
                                const std::optional<Error>& error);
  void HandleWriteAcknowledged(const Uuid& service, const Uuid& characteristic,
                               const std::optional<Error>& error);
  void HandleNotification(const Uuid& service, const Uuid& characteristic, const Bytes& value);
  void HandleRssiRead(int rssi, const std::optional<Error>& error);

  std::shared_ptr<Characteristic> FindCharacteristic(const Uuid& service,
                                                     const Uuid& characteristic) const;

  const std::string identifier_;
  const std::shared_ptr<Radio> radio_;
  mutable std::mutex mutex_;
  std::string name_;
  PeripheralState state_ = PeripheralState::kDisconnected;
  std::optional<std::vector<std::shared_ptr<Service>>> services_;
  PeripheralDelegate* delegate_ = nullptr;
};

}  // namespace platform::bluetooth
