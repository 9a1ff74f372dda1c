#include "ble/message_counters.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr uint32_t kLastCounter = std::numeric_limits<uint32_t>::max();

}  // namespace

MessageCounters::MessageCounters(std::shared_ptr<PhoneKeyClient> client)
    : client_(std::move(client)) {}

MessageCounters::State& MessageCounters::Find(std::string_view vin, std::string_view email) {
  std::string key(email);
  key.push_back('\n');
  key.append(vin);
  return states_[key];
}

MessageCounters::Outcome MessageCounters::Take(std::string_view vin, std::string_view email,
                                               uint32_t* counter) {
  State& state = Find(vin, email);
  if (state.next == 0 || state.next >= state.reserved) {
    // A new block: from the stored counter (1 when none is stored), never below what this
    // process handed out already, whatever the store says.
    uint32_t stored = 1;
    if (!client_->retrieveCryptoCounter(&stored, vin, email)) return Outcome::kReadFailed;
    const uint32_t next = std::max({state.next, stored, uint32_t{1}});
    // The largest counter is never used: the store could not be above it.
    if (next == kLastCounter) return Outcome::kExhausted;
    const uint32_t reserved =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{next} + kBlockSize, kLastCounter));
    if (!client_->setCryptoCounter(reserved, vin, email)) return Outcome::kStoreFailed;
    state.next = next;
    state.reserved = reserved;
  }
  *counter = state.next++;
  return Outcome::kOk;
}

void MessageCounters::VehicleExpects(std::string_view vin, std::string_view email,
                                     uint32_t counter) {
  State& state = Find(vin, email);
  state.next = std::max(state.next, counter);
}

void MessageCounters::StoreChanged(std::string_view vin, std::string_view email) {
  Find(vin, email).reserved = 0;
}
