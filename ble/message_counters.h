#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ble/phone_key_client.h"

// The message counters of the phone key's encrypted messages, one per account and VIN. A
// counter is the AES-GCM nonce and is never used twice: the stored value is always above every
// counter handed out. Counters are handed out from memory; the store is written once for a block
// of kBlockSize of them (store ahead), so a restart skips at most one block, which the vehicle
// accepts (it takes any counter above the last it accepted).
//
// Not thread-safe: the session logic calls it on its session queue only.
class MessageCounters {
 public:
  static constexpr uint32_t kBlockSize = 32;

  enum class Outcome {
    kOk,
    kReadFailed,   // the stored counter could not be read (not: nothing stored)
    kStoreFailed,  // the next block could not be stored
    kExhausted,    // no counter left below the largest
  };

  explicit MessageCounters(std::shared_ptr<PhoneKeyClient> client);

  // The counter of the next encrypted message in `*counter`, or why there is none (nothing is
  // stored then).
  Outcome Take(std::string_view vin, std::string_view email, uint32_t* counter);
  // The vehicle expects `counter` next: no lower one is handed out from now on.
  void VehicleExpects(std::string_view vin, std::string_view email, uint32_t counter);
  // Something else rewrote the stored counter (a new key pair, the vehicle's counter): the next
  // Take reads it again and stores a new block.
  void StoreChanged(std::string_view vin, std::string_view email);

 private:
  struct State {
    uint32_t next = 0;      // the next counter to hand out; 0 before the first read
    uint32_t reserved = 0;  // what the store holds: counters below it may be handed out
  };
  State& Find(std::string_view vin, std::string_view email);

  std::shared_ptr<PhoneKeyClient> client_;
  // "<e-mail>\n<VIN>".
  std::map<std::string, State, std::less<>> states_;
};
