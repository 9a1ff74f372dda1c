#pragma once

#include <memory>

#include "platform/dispatch/dispatch_queue.h"

// The phone key's two serial queues, "ble_logic_queue" (the session logic) and
// "ble_cbcentral_queue" (the Bluetooth callbacks), both targeting one serial queue, so that one
// block at a time touches the session record whichever of the two queues it came from.
struct PhoneKeyQueues {
  using Queue = std::shared_ptr<platform::dispatch::DispatchQueue>;

  static constexpr const char* kLogicQueueName = "ble_logic_queue";
  static constexpr const char* kCBCentralQueueName = "ble_cbcentral_queue";
  static constexpr const char* kSessionQueueName = "phone_key_session";

  // The process's queues, made on first use (thread-safe).
  static const PhoneKeyQueues& Shared();
  // A set of its own (a fresh session logic in a test).
  static PhoneKeyQueues Create();

  Queue session;    // the shared serial target
  Queue logic;      // "ble_logic_queue"
  Queue cbcentral;  // "ble_cbcentral_queue"
};
