#pragma once

#include <memory>
#include <string>

#include "ble/testing/phone_key_test_environment.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/bluetooth/peripheral.h"
#include "platform/bluetooth/sim_peripheral.h"

// Peripherals as the phone's central sees them, for tests of the transport's parts that keep
// them: each is put on the environment's simulated radio and retrieved through a central of its
// own (on "ble_cbcentral_queue", without a delegate).
class RadioPeripherals {
 public:
  using PeripheralPtr = std::shared_ptr<platform::bluetooth::Peripheral>;

  explicit RadioPeripherals(PhoneKeyTestEnvironment& environment)
      : environment_(environment),
        central_(platform::bluetooth::CentralManager::Create(environment.radio, nullptr,
                                                             environment.queues.cbcentral)) {
    environment_.time.RunUntilIdle();
  }

  // A peripheral named `name` in range, not connected; `identifier` empty: a random one.
  PeripheralPtr Add(const std::string& name, const std::string& identifier = "") {
    auto simulated = std::make_shared<platform::bluetooth::SimPeripheral>(name, identifier);
    environment_.radio->AddPeripheral(simulated);
    environment_.time.RunUntilIdle();
    return central_->RetrievePeripherals({simulated->identifier()}).at(0);
  }

  // Connects it and runs until the link is up.
  void Connect(const PeripheralPtr& peripheral) {
    central_->Connect(peripheral);
    environment_.time.RunUntilIdle();
  }

 private:
  PhoneKeyTestEnvironment& environment_;
  const std::shared_ptr<platform::bluetooth::CentralManager> central_;
};
