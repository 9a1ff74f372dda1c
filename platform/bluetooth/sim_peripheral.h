#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"

namespace platform::bluetooth {

class SimRadio;

// Runs on the hosting radio's queue for each write the peripheral accepts.
using WriteHandler = std::function<void(const Bytes& value)>;

struct SimCharacteristic {
  Uuid uuid;
  uint32_t properties = 0;  // kPropertyWrite, kPropertyNotify, ...
  WriteHandler on_write;
};

struct SimService {
  Uuid uuid;
  std::vector<SimCharacteristic> characteristics;
};

// A peripheral that lives in this process: its name, advertisement, signal strength and GATT
// table, and the behaviour behind its characteristics. One definition serves both radios: add it
// to a SimRadio, and put that radio behind a PeripheralServer to reach it over a socket.
// Configure it before adding it to a radio; afterwards only Notify is called on it.
class SimPeripheral {
 public:
  // `identifier`: UUID text (kept in upper case); a new random one by default.
  explicit SimPeripheral(std::string name, std::string identifier = "");

  const std::string& identifier() const { return identifier_; }
  const std::string& name() const { return name_; }

  // What it advertises; by default its name as local name and no services.
  void set_advertisement(AdvertisementData advertisement);
  const AdvertisementData& advertisement() const { return advertisement_; }
  // The signal strength at start, in dBm; SimRadio::SimulateRssi changes it later.
  void set_rssi(int rssi) { rssi_ = rssi; }
  int rssi() const { return rssi_; }

  void AddService(Uuid uuid, std::vector<SimCharacteristic> characteristics);
  const std::vector<SimService>& services() const { return services_; }
  const SimCharacteristic* FindCharacteristic(const Uuid& service,
                                              const Uuid& characteristic) const;

  // Called on the radio's queue with true when a central connects and false when the link ends.
  void set_connection_handler(std::function<void(bool connected)> handler);

  // The peripheral side: sends `value` as a notification of the characteristic. It reaches the
  // central when it is connected and subscribed, and is dropped otherwise. Thread-safe.
  void Notify(const Uuid& service, const Uuid& characteristic, Bytes value);

 private:
  friend class SimRadio;
  void Attach(std::weak_ptr<SimRadio> radio);
  void ReportConnection(bool connected) const;

  const std::string identifier_;
  const std::string name_;
  AdvertisementData advertisement_;
  int rssi_ = -50;
  std::vector<SimService> services_;
  std::function<void(bool)> connection_handler_;

  std::mutex radio_mutex_;
  std::weak_ptr<SimRadio> radio_;
};

}  // namespace platform::bluetooth
