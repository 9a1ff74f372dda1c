// Drives the phone key's session logic, set up with the simulated vehicle on the direct link,
// with arbitrary notifications in arbitrary states, mixed with commands, connection events,
// account and vehicle changes, vehicle faults and time. Checks that nothing crashes, that every
// completion is called exactly once, and that no message counter is ever used twice: the
// counters of the encrypted frames written to the vehicle only go up.
//
// Input: records of one operation byte (taken modulo 11) and its argument bytes; a missing
// argument byte reads as 0.
//   0 L bytes[L]   a raw notification of L bytes (L may exceed the chunk buffer)
//   1 a            keyless-entry action a % 6
//   2 l            the vehicle asks for authentication level l % 3
//   3              the command endpoint connects (connectionEstablished)
//   4              the command endpoint drops
//   5 t            time moves on by t * 20 ms
//   6 w            add to / remove from the whitelist, or ask for it (w % 3)
//   7 c            VIN change, sign-out or sign-in (c % 3)
//   8 k ...        vehicle fault: k % 3 = 0 counter jump (4 bytes, big-endian), 1 drop the next
//                  reply, 2 fail the next encrypted message (1 byte: the fault)
//   9 L bytes[L]   a FromZEBRANMessage body of L bytes, framed and notified in 20-byte chunks
//   10 s           the session is put into state s % 16

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_logic.h"
#include "ble/testing/direct_vehicle_link.h"
#include "ble/testing/memory_phone_key_client.h"
#include "key_protocol/zebran.pb.h"
#include "platform/dispatch/manual_time.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

constexpr const char* kEmail = "fuzz.owner@example.com";
constexpr const char* kVin = "5YJ3E1EA7KF317099";

void Check(bool condition) {
  if (!condition) std::abort();
}

// The phone's key pair, made once.
struct PhoneKey {
  PhoneKey() {
    MemoryPhoneKeyClient keychain;
    Check(OVCrypto::generateKeyPair(keychain, &public_key, &private_key, kEmail) ==
          CryptoError::kSuccess);
    point.assign(public_key->public_point().begin(), public_key->public_point().end());
  }
  OVCrypto::KeyRef public_key;
  OVCrypto::KeyRef private_key;
  std::vector<uint8_t> point;
};

const PhoneKey& TheKey() {
  static const PhoneKey* const key = new PhoneKey();
  return *key;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return offset_ >= size_; }
  uint8_t Next() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::vector<uint8_t> Take(size_t length) {
    const size_t available = size_ - std::min(offset_, size_);
    length = std::min(length, available);
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + length);
    offset_ += length;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

class Session {
 public:
  Session() {
    const PhoneKey& key = TheKey();
    sim::VehicleSimOptions options;
    options.whitelist.push_back({key.point, {WHITELISTKEYPERMISSION_LOCAL_UNLOCK}});
    for (uint8_t i = 1; i <= 32; ++i) options.ephemeral_private_key.push_back(i);
    vehicle_ = sim::VehicleSim::Create(kVin, options);
    Check(vehicle_ != nullptr);
    key_id_ = sim::KeyIdOf(key.point);
    link_ = std::make_shared<DirectVehicleLink>(vehicle_, queues_.cbcentral);
    Check(client_->storeKeyPair(OVCrypto::KeyPairIdentifier(kEmail), key.public_key,
                                key.private_key));
    logic_ = BLELogic::Create(link_, client_, queues_);
    link_->Attach(logic_);
    logic_->VINChanged(kVin);
    logic_->authDidChange(kEmail);
    Settle();  // the key pair is loaded before the endpoint connects
    link_->Connect();
    Settle();
    Check(logic_->state() == LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  }

  std::weak_ptr<BLELogic> logic() const { return logic_; }
  std::weak_ptr<DirectVehicleLink> link() const { return link_; }

  void Run(Input& input) {
    while (!input.done()) {
      Apply(input);
      Settle();
    }
    env_.FastForwardBy(std::chrono::seconds(10));
    CheckCounters();
    for (const auto& calls : completions_) Check(*calls == 1);
  }

 private:
  PhoneKeyTransport::CompletionHandler Completion() {
    auto calls = std::make_shared<int>(0);
    completions_.push_back(calls);
    return [calls](const nlohmann::json&) { ++*calls; };
  }

  void Notify(const std::vector<uint8_t>& bytes) {
    queues_.cbcentral->Async([logic = logic_, bytes] { logic->receiveBytes(bytes); });
  }

  void Apply(Input& input) {
    switch (input.Next() % 11) {
      case 0:
        Notify(input.Take(input.Next()));
        break;
      case 1:
        logic_->sendRKEAction(input.Next() % 6, Completion());
        break;
      case 2:
        vehicle_->SendAuthenticationRequest(key_id_,
                                            static_cast<AuthenticationLevel_E>(input.Next() % 3));
        break;
      case 3:
        link_->Connect();
        break;
      case 4:
        link_->Disconnect();
        break;
      case 5:
        env_.FastForwardBy(std::chrono::milliseconds(20) * input.Next());
        break;
      case 6:
        switch (input.Next() % 3) {
          case 0:
            logic_->addToWhitelist(Completion());
            break;
          case 1:
            logic_->removeFromWhitelist(Completion());
            break;
          default:
            logic_->getWhitelistUpdate(Completion());
            break;
        }
        break;
      case 7:
        switch (input.Next() % 3) {
          case 0:
            logic_->VINChanged(kVin);
            break;
          case 1:
            logic_->authDidChange(std::nullopt);
            break;
          default:
            logic_->authDidChange(kEmail);
            break;
        }
        break;
      case 8:
        switch (input.Next() % 3) {
          case 0: {
            uint32_t counter = 0;
            for (int i = 0; i < 4; ++i) counter = counter << 8 | input.Next();
            vehicle_->SetLastAcceptedCounter(counter);
            break;
          }
          case 1:
            vehicle_->DropNextReplies(1);
            break;
          default:
            vehicle_->FailNextSignedMessage(
                static_cast<SignedMessage_information_E>(input.Next() % 11));
            break;
        }
        break;
      case 9: {
        const std::vector<uint8_t> body = input.Take(input.Next());
        std::vector<uint8_t> frame = {0, static_cast<uint8_t>(body.size())};
        frame.insert(frame.end(), body.begin(), body.end());
        for (size_t offset = 0; offset < frame.size(); offset += 20) {
          Notify(std::vector<uint8_t>(
              frame.begin() + static_cast<long>(offset),
              frame.begin() + static_cast<long>(std::min(frame.size(), offset + 20))));
        }
        break;
      }
      default:
        logic_->setStateForTesting(input.Next() % 16);
        break;
    }
  }

  void Settle() {
    env_.RunUntilIdle();
    CheckCounters();
  }

  // Every encrypted frame written so far carries a counter above all before it.
  void CheckCounters() {
    const size_t count = link_->frame_count();
    if (count == checked_frames_) return;
    const std::vector<DirectVehicleLink::Bytes> frames = link_->frames();
    for (; checked_frames_ < frames.size(); ++checked_frames_) {
      const DirectVehicleLink::Bytes& frame = frames[checked_frames_];
      Check(frame.size() >= 2 && frame.size() <= PhoneKeySession::kWorkBufferSize);
      ToZEBRANMessage message;
      Check(message.ParseFromArray(frame.data() + 2, static_cast<int>(frame.size() - 2)));
      if (!message.has_signedmessage() ||
          message.signedmessage().signaturetype() != SIGNATURE_TYPE_AES_GCM) {
        continue;
      }
      const uint32_t counter = message.signedmessage().counter();
      Check(!last_counter_ || counter > *last_counter_);
      last_counter_ = counter;
    }
  }

  platform::dispatch::ManualTimeEnvironment env_;
  PhoneKeyQueues queues_ = PhoneKeyQueues::Create();
  std::shared_ptr<MemoryPhoneKeyClient> client_ = std::make_shared<MemoryPhoneKeyClient>();
  std::shared_ptr<sim::VehicleSim> vehicle_;
  sim::KeyId key_id_{};
  std::shared_ptr<DirectVehicleLink> link_;
  std::shared_ptr<BLELogic> logic_;
  std::vector<std::shared_ptr<int>> completions_;
  size_t checked_frames_ = 0;
  std::optional<uint32_t> last_counter_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::weak_ptr<BLELogic> logic;
  std::weak_ptr<DirectVehicleLink> link;
  {
    Session session;
    logic = session.logic();
    link = session.link();
    Input input(data, size);
    session.Run(input);
  }
  // Nothing of the session outlives it (no reference cycle through queued work or timers).
  Check(logic.expired() && link.expired());
  return 0;
}
