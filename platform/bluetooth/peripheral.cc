/*
 * Keeps the central's view of one remote peripheral: its state, name and a tree of services and
 * characteristics, each object guarding its own fields with its own mutex. GATT requests go to the
 * radio only while the peripheral is connected. The radio's answers come back through the Handle
 * methods, which update the tree and then tell the delegate. Each Handle method releases every
 * lock before calling the delegate, so a delegate may call back into the peripheral. Answers
 * naming a service that is not in the tree, such as after a disconnect, are dropped with no
 * callback.
 */
#include "platform/bluetooth/peripheral.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/log.h"

namespace platform::bluetooth {

Bytes Characteristic::value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

bool Characteristic::is_notifying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifying_;
}

void Characteristic::set_value(Bytes value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = std::move(value);
}

void Characteristic::set_notifying(bool notifying) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifying_ = notifying;
}

// Returns a copy of the list of shared pointers, so the caller can walk it without the lock while
// later discoveries append to the stored list.
std::optional<std::vector<std::shared_ptr<Characteristic>>> Service::characteristics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return characteristics_;
}

std::shared_ptr<Characteristic> Service::FindCharacteristic(const Uuid& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!characteristics_) return nullptr;
  for (const auto& characteristic : *characteristics_) {
    if (characteristic->uuid() == uuid) return characteristic;
  }
  return nullptr;
}

// Even an empty `found` makes the list present: "discovered, none" differs from "not discovered
// yet". Matching by UUID keeps the existing objects, and the values and notify states that users
// hold through them.
void Service::AddCharacteristics(const std::vector<CharacteristicInfo>& found) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!characteristics_) characteristics_.emplace();
  for (const CharacteristicInfo& info : found) {
    bool known = std::any_of(characteristics_->begin(), characteristics_->end(),
                             [&](const auto& c) { return c->uuid() == info.uuid; });
    if (!known) characteristics_->push_back(std::make_shared<Characteristic>(uuid_, info));
  }
}

Peripheral::Peripheral(std::string identifier, std::string name, std::shared_ptr<Radio> radio)
    : identifier_(std::move(identifier)), radio_(std::move(radio)), name_(std::move(name)) {}

std::string Peripheral::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

PeripheralState Peripheral::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::optional<std::vector<std::shared_ptr<Service>>> Peripheral::services() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return services_;
}

std::shared_ptr<Service> Peripheral::FindService(const Uuid& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!services_) return nullptr;
  for (const auto& service : *services_) {
    if (service->uuid() == uuid) return service;
  }
  return nullptr;
}

void Peripheral::set_delegate(PeripheralDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

PeripheralDelegate* Peripheral::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

// The state is read once under the lock, and the radio call that follows runs without it.
bool Peripheral::CheckConnected(const char* operation) const {
  if (state() == PeripheralState::kConnected) return true;
  foundation::SystemLogf("[bluetooth] %s on %s ignored: not connected", operation,
                         identifier_.c_str());
  return false;
}

void Peripheral::DiscoverServices(const std::vector<Uuid>& filter) {
  if (CheckConnected("DiscoverServices")) radio_->DiscoverServices(identifier_, filter);
}

void Peripheral::DiscoverCharacteristics(const std::vector<Uuid>& filter, const Service& service) {
  if (CheckConnected("DiscoverCharacteristics")) {
    radio_->DiscoverCharacteristics(identifier_, service.uuid(), filter);
  }
}

void Peripheral::SetNotifyValue(bool enabled, const Characteristic& characteristic) {
  if (CheckConnected("SetNotifyValue")) {
    radio_->SetNotify(identifier_, characteristic.service_uuid(), characteristic.uuid(), enabled);
  }
}

void Peripheral::WriteValue(const Bytes& value, const Characteristic& characteristic) {
  if (CheckConnected("WriteValue")) {
    radio_->Write(identifier_, characteristic.service_uuid(), characteristic.uuid(), value);
  }
}

void Peripheral::ReadRssi() {
  if (CheckConnected("ReadRssi")) radio_->ReadRssi(identifier_);
}

void Peripheral::set_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

// Example: with from {kConnected} and to kDisconnected, a connected peripheral returns kConnected
// and loses its services. A peripheral already disconnected gets nullopt and keeps its state.
std::optional<PeripheralState> Peripheral::TransitionFrom(
    std::initializer_list<PeripheralState> from, PeripheralState to) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(from.begin(), from.end(), state_) == from.end()) return std::nullopt;
  if (to == PeripheralState::kDisconnected) services_.reset();
  return std::exchange(state_, to);
}

// Takes the peripheral's lock, then the service's, one after the other and never both at once.
std::shared_ptr<Characteristic> Peripheral::FindCharacteristic(const Uuid& service,
                                                               const Uuid& characteristic) const {
  std::shared_ptr<Service> found = FindService(service);
  return found ? found->FindCharacteristic(characteristic) : nullptr;
}

// On error nothing is added and the services stay as they were, possibly absent; the delegate
// still hears of the error. On success with no UUIDs, services() becomes an empty list.
void Peripheral::HandleServicesDiscovered(const std::vector<Uuid>& found,
                                          const std::optional<Error>& error) {
  if (!error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!services_) services_.emplace();
    for (const Uuid& uuid : found) {
      bool known = std::any_of(services_->begin(), services_->end(),
                               [&](const auto& s) { return s->uuid() == uuid; });
      if (!known) services_->push_back(std::make_shared<Service>(uuid));
    }
  }
  // The scoped lock above has ended, so delegate() can take the mutex again without deadlock.
  if (PeripheralDelegate* d = delegate()) d->DidDiscoverServices(*this, error);
}

void Peripheral::HandleCharacteristicsDiscovered(const Uuid& service,
                                                 const std::vector<CharacteristicInfo>& found,
                                                 const std::optional<Error>& error) {
  std::shared_ptr<Service> target = FindService(service);
  // A service unknown here, for example one dropped by a disconnect, gets no update and no
  // callback.
  if (!target) return;
  if (!error) target->AddCharacteristics(found);
  if (PeripheralDelegate* d = delegate()) d->DidDiscoverCharacteristics(*this, *target, error);
}

void Peripheral::HandleNotifyStateChanged(const Uuid& service, const Uuid& characteristic,
                                          bool enabled, const std::optional<Error>& error) {
  std::shared_ptr<Characteristic> target = FindCharacteristic(service, characteristic);
  if (!target) return;
  // The notify flag changes only on success, so after an error the delegate's is_notifying() still
  // shows the old state.
  if (!error) target->set_notifying(enabled);
  if (PeripheralDelegate* d = delegate()) d->DidUpdateNotificationState(*this, *target, error);
}

void Peripheral::HandleWriteAcknowledged(const Uuid& service, const Uuid& characteristic,
                                         const std::optional<Error>& error) {
  std::shared_ptr<Characteristic> target = FindCharacteristic(service, characteristic);
  if (!target) return;
  // Nothing is stored for a write; the acknowledgement goes straight to the delegate, and only for
  // a characteristic that is still in the tree.
  if (PeripheralDelegate* d = delegate()) d->DidWriteValue(*this, *target, error);
}

void Peripheral::HandleNotification(const Uuid& service, const Uuid& characteristic,
                                    const Bytes& value) {
  std::shared_ptr<Characteristic> target = FindCharacteristic(service, characteristic);
  if (!target) return;
  // Stored before the callback, so DidUpdateValue reads the new bytes through value();
  // notifications never carry an error.
  target->set_value(value);
  if (PeripheralDelegate* d = delegate()) d->DidUpdateValue(*this, *target, std::nullopt);
}

// Nothing is kept; the reading and any error go straight to the delegate, even while the
// peripheral is disconnected.
void Peripheral::HandleRssiRead(int rssi, const std::optional<Error>& error) {
  if (PeripheralDelegate* d = delegate()) d->DidReadRssi(*this, rssi, error);
}

}  // namespace platform::bluetooth
