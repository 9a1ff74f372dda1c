/*
 * Implements SimPeripheral, whose identifier and name are fixed at construction and whose
 * advertisement, services and connection handler are set afterwards. SimRadio, as a friend, calls
 * Attach when the peripheral is added and ReportConnection when a link opens or closes. Notify
 * goes back through the attached radio. The radio is held weakly behind a mutex because Notify may
 * run on any thread while Attach runs on the thread that adds the peripheral.
 */
#include "platform/bluetooth/sim_peripheral.h"

#include <cctype>

#include "platform/bluetooth/sim_radio.h"
#include "platform/foundation/log.h"
#include "platform/foundation/uuid.h"

namespace platform::bluetooth {
namespace {

// Identifiers are upper-cased so that "6f1c…" and "6F1C…" name the same node in the radio's maps.
// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string IdentifierOrNew(std::string identifier) {
  if (identifier.empty()) return foundation::NewUuidString();
  for (char& c : identifier) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return identifier;
}

}  // namespace

SimPeripheral::SimPeripheral(std::string name, std::string identifier)
    : identifier_(IdentifierOrNew(std::move(identifier))), name_(std::move(name)) {
  advertisement_.local_name = name_;
}

void SimPeripheral::set_advertisement(AdvertisementData advertisement) {
  advertisement_ = std::move(advertisement);
}

void SimPeripheral::AddService(Uuid uuid, std::vector<SimCharacteristic> characteristics) {
  services_.push_back(SimService{std::move(uuid), std::move(characteristics)});
}

// Linear search that returns the first match, so a service UUID added twice resolves to its
// earlier entry. Returns nullptr when either UUID is absent.
const SimCharacteristic* SimPeripheral::FindCharacteristic(const Uuid& service,
                                                           const Uuid& characteristic) const {
  for (const SimService& s : services_) {
    if (s.uuid != service) continue;
    for (const SimCharacteristic& c : s.characteristics) {
      if (c.uuid == characteristic) return &c;
    }
  }
  return nullptr;
}

void SimPeripheral::set_connection_handler(std::function<void(bool connected)> handler) {
  connection_handler_ = std::move(handler);
}

void SimPeripheral::ReportConnection(bool connected) const {
  if (connection_handler_) connection_handler_(connected);
}

void SimPeripheral::Attach(std::weak_ptr<SimRadio> radio) {
  std::lock_guard<std::mutex> lock(radio_mutex_);
  radio_ = std::move(radio);
}

// The weak pointer is locked under the mutex, but SendNotification is called after the lock is
// released. If the peripheral was never added to a radio, or that radio is gone, the value is
// dropped with a log line.
void SimPeripheral::Notify(const Uuid& service, const Uuid& characteristic, Bytes value) {
  std::shared_ptr<SimRadio> radio;
  {
    std::lock_guard<std::mutex> lock(radio_mutex_);
    radio = radio_.lock();
  }
  if (!radio) {
    foundation::SystemLogf("[bluetooth] %s: notification dropped, not on a radio", name_.c_str());
    return;
  }
  radio->SendNotification(identifier_, service, characteristic, std::move(value));
}

}  // namespace platform::bluetooth
