#pragma once

// A vehicle's security controller (the ZEBRAN) for the phone key to talk to in tests: it takes the
// chunks that the phone writes to the vehicle's write characteristic, answers with notifications
// through a sink, keeps a whitelist of phone keys, checks encrypted commands and applies them to
// its lock and closure state. Everything runs synchronously inside the calls; the radio that
// carries the chunks adds any latency.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "key_protocol/zebran_fwd.h"
#include "sim/vehicle/vehicle_crypto.h"

namespace sim {

// How a presented key (whitelist addition or removal) takes effect.
enum class KeyApproval {
  kImmediate,   // applied at once
  kOnApproval,  // held until ApprovePendingKey(), as a key card tapped on the vehicle would
};

struct WhitelistEntry {
  Bytes public_key;  // 65-byte uncompressed P-256 point
  std::vector<WhitelistKeyPermission_E> permissions;
};

struct VehicleSimOptions {
  KeyApproval key_approval = KeyApproval::kImmediate;
  // nullopt: VEHICLELOCKSTATE_LOCKED.
  std::optional<VehicleLockState_E> lock_state;
  // Sets the closures' states; all are closed without it.
  std::function<void(ClosureStatuses& closures)> closures;
  std::vector<WhitelistEntry> whitelist;
  // The counter of the last accepted signed message; the next one must be above it.
  uint32_t last_accepted_counter = 0;
  // 32-byte private scalar of the ephemeral key, for reproducible bytes; empty for a random key,
  // made when the phone first needs it (a session's public key or a session key).
  Bytes ephemeral_private_key;
};

class VehicleSim {
 public:
  using NotificationSink = std::function<void(const Bytes& chunk)>;

  // Notifications carry at most this many bytes each.
  static constexpr size_t kChunkSize = 20;
  // Frames announcing a longer message are dropped.
  static constexpr size_t kMaxMessageLength = 512;

  // Null when the options hold an invalid whitelist key or ephemeral scalar (logged).
  static std::unique_ptr<VehicleSim> Create(std::string vin, VehicleSimOptions options = {});
  ~VehicleSim();

  // --- The radio's side ---

  // One write of the phone to the write characteristic. Frames (2-byte big-endian length and a
  // serialized ToZEBRANMessage) may span writes and share them.
  void WriteFromPhone(std::span<const uint8_t> chunk);
  // Receives every notification chunk. Without a sink, notifications are dropped.
  void SetNotificationSink(NotificationSink sink);
  // A new connection: a partly received frame is discarded. The ephemeral key and counter stay.
  void OnPhoneConnected();

  // --- Test controls ---

  // Applies the presented key operation that waits for approval. False when none waits.
  bool ApprovePendingKey();
  bool has_pending_key() const { return pending_.has_value(); }
  // Asks the phone for passive-entry authentication of the key.
  void SendAuthenticationRequest(const KeyId& key_id, AuthenticationLevel_E level);
  // Replaces the lock and closure state and notifies it (a door opened by hand, say).
  void SetVehicleStatus(const VehicleStatus& status);

  // Fault knobs.
  // The next encrypted message is rejected with this fault, whatever it holds.
  void FailNextSignedMessage(SignedMessage_information_E fault) { forced_fault_ = fault; }
  // Moves the counter, as if other messages had been accepted (the vehicle is "ahead").
  void SetLastAcceptedCounter(uint32_t counter) { last_accepted_counter_ = counter; }
  // The next `count` reply frames are not notified.
  void DropNextReplies(int count) { replies_to_drop_ = count; }
  // A new ephemeral key, as after a restart of the controller: old session keys stop working.
  bool RotateEphemeralKey();

  // --- Queries ---

  VehicleLockState_E lock_state() const;
  const ClosureStatuses& closures() const;
  const VehicleStatus& vehicle_status() const { return *status_; }
  // The ephemeral public key (made now when it was not yet); empty if it cannot be made.
  const Bytes& ephemeral_public_key() const;
  // Whether the ephemeral key has been made.
  bool has_ephemeral_key() const { return ephemeral_key_ != nullptr; }
  std::vector<KeyId> WhitelistKeyIds() const;
  std::optional<WhitelistEntry> FindWhitelistEntry(const KeyId& key_id) const;
  uint32_t last_accepted_counter() const { return last_accepted_counter_; }
  // Keyless-entry actions and authentication levels of accepted messages, in order.
  const std::vector<RKEAction_E>& actions() const { return actions_; }
  const std::vector<AuthenticationLevel_E>& auth_responses() const { return auth_responses_; }
  // Signed messages answered with this fault.
  int RejectedCount(SignedMessage_information_E fault) const;
  // Frames dropped because they were over-long or did not parse.
  int malformed_frame_count() const { return malformed_frame_count_; }

 private:
  struct Key {
    KeyId id;
    WhitelistEntry entry;
  };
  struct KeyOperation {
    bool add = true;
    Bytes public_key;
    std::vector<WhitelistKeyPermission_E> permissions;
  };

  VehicleSim(std::string vin, VehicleSimOptions options, std::unique_ptr<EphemeralKey> key);

  void HandleFrame(std::span<const uint8_t> message);
  void HandleInformationRequest(const InformationRequest& request);
  void HandlePresentedKey(const std::string& payload);
  void HandleEncrypted(const SignedMessage& message);
  void ApplyKeyOperation(const KeyOperation& operation);
  bool ApplyAction(RKEAction_E action);

  const Key* FindKey(std::span<const uint8_t> key_id) const;
  uint32_t NextAcceptedCounter() const { return last_accepted_counter_ + 1; }
  SessionInfo MakeSessionInfo(bool with_public_key) const;
  // The ephemeral key, made on first use; null (logged) when it cannot be made.
  const EphemeralKey* ephemeral_key() const;
  void Reject(SignedMessage_information_E fault);
  void SendCommandStatus(OperationStatus_E status,
                         std::optional<SignedMessage_information_E> information);
  void Notify(const FromZEBRANMessage& message);

  std::string vin_;
  KeyApproval key_approval_;
  mutable std::unique_ptr<EphemeralKey> ephemeral_key_;  // null until first needed
  std::vector<Key> whitelist_;
  std::unique_ptr<VehicleStatus> status_;
  uint32_t last_accepted_counter_;

  NotificationSink sink_;
  Bytes received_;  // bytes of frames not yet complete
  bool handling_ = false;
  std::deque<Bytes> outbox_;  // frames waiting for the one being notified
  bool notifying_ = false;

  std::optional<KeyOperation> pending_;
  std::optional<SignedMessage_information_E> forced_fault_;
  int replies_to_drop_ = 0;

  std::vector<RKEAction_E> actions_;
  std::vector<AuthenticationLevel_E> auth_responses_;
  std::map<SignedMessage_information_E, int> rejected_;
  int malformed_frame_count_ = 0;
};

}  // namespace sim
