#include "ble/phone_key_queues.h"

using platform::dispatch::DispatchQueue;

PhoneKeyQueues PhoneKeyQueues::Create() {
  PhoneKeyQueues queues;
  queues.session = DispatchQueue::Create(kSessionQueueName);
  queues.logic =
      DispatchQueue::Create(kLogicQueueName, DispatchQueue::Kind::kSerial, queues.session);
  queues.cbcentral =
      DispatchQueue::Create(kCBCentralQueueName, DispatchQueue::Kind::kSerial, queues.session);
  return queues;
}

const PhoneKeyQueues& PhoneKeyQueues::Shared() {
  // Never destroyed: blocks may still run on them while the process exits.
  static const PhoneKeyQueues* const queues = new PhoneKeyQueues(Create());
  return *queues;
}
