// The receiving half of BLELogic: every message that the vehicle notifies.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ble/ble_logic.h"
#include "key_protocol/zebran.pb.h"
#include "platform/foundation/log.h"

namespace {

// The first byte of an uncompressed elliptic-curve point.
constexpr uint8_t kUncompressedPointPrefix = 0x04;
// Permissions are bits of a uint32_t, so only the values 0 to 31 can be set.
constexpr int kHighestPermissionBit = 31;

}  // namespace

// On the session queue the span is read at once. From any other queue it is copied first, because
// the caller's bytes need not outlive the hop.
void BLELogic::receiveBytes(std::span<const uint8_t> bytes) {
  if (IsOnSession()) {
    ReceiveOnSession(bytes);
    return;
  }
  OnSession([copy = std::vector<uint8_t>(bytes.begin(), bytes.end())](BLELogic& self) {
    self.ReceiveOnSession(copy);
  });
}

// Each notification is copied into chunkBuffer_ and handed to the reassembler, which returns a
// message only once a whole frame has arrived. A notification longer than 200 bytes is dropped
// before the reassembler sees it, so a frame being assembled is left as it was.
void BLELogic::ReceiveOnSession(std::span<const uint8_t> bytes) {
  if (bytes.size() > chunkBuffer_.size()) {
    Log("[DADOD Logic] ERROR: Dropping a notification of %zu bytes; at most %zu fit", bytes.size(),
        chunkBuffer_.size());
    return;
  }
  if (!bytes.empty()) std::memcpy(chunkBuffer_.data(), bytes.data(), bytes.size());
  const FromZEBRANMessage* message = reassembler_.AppendChunk(chunkBuffer_.data(), bytes.size());
  if (message == nullptr) return;

  Log("[DADOD Logic] fromZEBRANMessage: %s",
      std::string(printZEBRANMessageSubMessage(message->sub_message_case())).c_str());
  // A vehicle status ends a status request by moving 12 to 14; in any other state it is only
  // reported.
  switch (message->sub_message_case()) {
    case FromZEBRANMessage::kSessionInfo:
      OnSessionInfo(message->sessioninfo());
      break;
    case FromZEBRANMessage::kVehicleStatus:
      convertVehicleStatusToJSStatus(message->vehiclestatus());
      if (session_.state == LOGIC_MANAGER_STATE_WAITING_FOR_STATUS) {
        session_.state = LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE;
      }
      break;
    case FromZEBRANMessage::kWhitelistInfo:
      OnWhitelistInfo(message->whitelistinfo());
      break;
    case FromZEBRANMessage::kWhitelistEntryInfo:
      OnWhitelistEntryInfo(message->whitelistentryinfo());
      break;
    case FromZEBRANMessage::kCommandStatus:
      OnCommandStatus(message->commandstatus());
      break;
    case FromZEBRANMessage::kAuthenticationRequest: {
      const int32_t level = message->authenticationrequest().requestedlevel();
      Log("[DADOD Logic] Received auth request with level %d. Trying to reply", level);
      // Answered at once, since this already runs on the session queue.
      SendAuthenticationResponseOnSession(level);
      break;
    }
    default:  // vehicle information, or nothing: only logged
      break;
  }
}

void BLELogic::OnSessionInfo(const SessionInfo& info) {
  const std::string& key = info.publickey();
  if (!key.empty()) {
    Log("[DADOD Logic] Received ephemeral public key from ZEBRAN: %s",
        std::string(platform::foundation::kRedacted).c_str());
    // The key is taken only while waiting for it. Otherwise it is only logged, and the counter
    // part below still runs.
    if (session_.state == LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY) {
      // Only an uncompressed P-256 point is taken; the reset timer asks again otherwise.
      if (key.size() == session_.remotePublicKeyBytes.size() &&
          static_cast<uint8_t>(key[0]) == kUncompressedPointPrefix) {
        std::memcpy(session_.remotePublicKeyBytes.data(), key.data(), key.size());
        session_.state = LOGIC_MANAGER_STATE_PARSE_PUB_KEY;
        runStateMachine();
      } else {
        Log("[DADOD Logic] ERROR: Ignoring an ephemeral public key of %zu bytes; expected an "
            "uncompressed point of %zu bytes",
            key.size(), session_.remotePublicKeyBytes.size());
      }
    }
  }

  const uint32_t received = info.counter();
  // Zero stands for no counter in the message.
  if (received == 0) return;
  Log("[DADOD Logic] Received counter %d for session from ZEBRAN", static_cast<int>(received));
  const std::string_view vin = selectedVIN_ ? std::string_view(*selectedVIN_) : "";
  const std::string_view email = accountEmail_ ? std::string_view(*accountEmail_) : "";
  // Whatever the store says, no counter below the vehicle's is handed out.
  counters_.VehicleExpects(vin, email, received);
  // Nothing stored counts as 1: receiving 3 then stores 3, while receiving 1 stores nothing.
  uint32_t stored = 1;
  if (!client_->retrieveCryptoCounter(&stored, vin, email)) {
    Log("[DADOD Logic] ERROR: Could not read the stored message counter. Not updating it");
    return;
  }
  // Unsigned comparison: 0x80000000 is above 7 and is stored. An equal or lower counter leaves the
  // store as it is.
  if (received > stored) {
    // The in-memory counters are told only after a successful write.
    if (client_->setCryptoCounter(received, vin, email)) counters_.StoreChanged(vin, email);
    Log("[DADOD Logic] WARNING: Updating counter because ZEBRAN is further ahead. %d vs. %d",
        static_cast<int>(received), static_cast<int>(stored));
  }
}

// A prefix match, because the vehicle may send a full digest that begins with the phone's
// identifier. A shorter entry, or no loaded key, never matches.
bool BLELogic::IsLocalKeyId(const std::string& key_id) const {
  return session_.hasLocalKey && key_id.size() >= session_.localKeyId.size() &&
         std::memcmp(key_id.data(), session_.localKeyId.data(), session_.localKeyId.size()) == 0;
}

void BLELogic::OnWhitelistInfo(const WhitelistInfo& info) {
  const uint32_t count = info.numberofentries();
  // Reported as a signed 32-bit number: a larger count is clamped, never wrapped negative.
  const int32_t reported_count =
      static_cast<int32_t>(std::min<uint32_t>(count, std::numeric_limits<int32_t>::max()));
  // For example, 0xFFFFFFFF entries are logged and reported as 2147483647.
  Log("[DADOD Logic] # Whitelist entries: %d", reported_count);
  session_.isOnWhitelist = false;
  // Only the first count entries are compared. With a count of 1 and the phone's key second, the
  // key is not listed; a count above the entries present compares what is there.
  const int present = std::min<int64_t>(count, info.whitelistentries_size());
  for (int i = 0; i < present; ++i) {
    if (IsLocalKeyId(info.whitelistentries(i).publickeysha1())) session_.isOnWhitelist = true;
  }
  transport_->sendWhiteListUpdate(reported_count, session_.isOnWhitelist);
  Log("[DADOD Logic] Whitelist contains this key [%s]? %d",
      formatArray(session_.localKeyId).c_str(), session_.isOnWhitelist);
  // Permissions are cleared before the report, so a listed key shows 0 until its entry information
  // arrives.
  session_.permissions = 0;
  updateUIKeyStatus();
  if (session_.isOnWhitelist) {
    session_.state = LOGIC_MANAGER_STATE_GET_PERMISSIONS;
    runStateMachine();
  } else {
    session_.state = LOGIC_MANAGER_STATE_IDLE;
  }
}

// Every case ends by moving on to the counter. Only an entry for the phone's own key replaces the
// permissions; a missing list, a missing key id or another key keeps those already held.
void BLELogic::OnWhitelistEntryInfo(const WhitelistEntryInfo& info) {
  if (info.permissions_size() == 0) {
    Log("[DADOD Logic] WARNING. Whitelist Entry Information without permissions");
  } else if (!info.has_keyid()) {
    Log("[DADOD Logic] ERROR: Whitelist Entry Information with permissions but missing keyID");
  } else {
    const std::string& key_id = info.keyid().publickeysha1();
    Log("[DADOD Logic] Whitelist Entry Information. %i permissions found for key [%s]",
        info.permissions_size(),
        formatArray(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key_id.data()),
                                             key_id.size()))
            .c_str());
    if (!IsLocalKeyId(key_id)) {
      // Another key's permissions are not this phone's.
      Log("[DADOD Logic] WARNING. Whitelist Entry Information for another key. Permissions "
          "unchanged");
    } else {
      session_.permissions = 0;
      for (int i = 0; i < info.permissions_size(); ++i) {
        const int permission = info.permissions(i);
        Log("[DADOD Logic] Permission %i: %s", i,
            std::string(printPermissions(permission)).c_str());
        // Values outside 0 to 31 are skipped rather than shifted: {1, 32, -1, 40} leaves only bit
        // 1, that is 2.
        if (permission >= 0 && permission <= kHighestPermissionBit) {
          session_.permissions |= uint32_t{1} << permission;
        }
      }
      updateUIKeyStatus();
    }
  }
  session_.state = LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER;
  runStateMachine();
}

void BLELogic::OnCommandStatus(const CommandStatus& status) {
  const std::string operation(getCommandStatus(status.operationstatus()));
  // Only FAULT_AES_DECRYPT_AUTH acts; every other status is just logged and completes no command.
  if (status.has_signedmessagestatus()) {
    const SignedMessage_status& signed_status = status.signedmessagestatus();
    Log("[DADOD Logic] Command Status: %s, Counter: %d, Message Information: %s", operation.c_str(),
        static_cast<int>(signed_status.counter()),
        std::string(getSignedMessageInformation(signed_status.signedmessageinformation())).c_str());
    if (signed_status.signedmessageinformation() ==
        SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH) {
      ForgetSessionKeyAfterDecryptFault();
    }
  } else {
    Log("[DADOD Logic] Command Status: %s", operation.c_str());
  }
}

void BLELogic::ForgetSessionKeyAfterDecryptFault() {
  // The vehicle cannot read what the phone encrypts: it has a new ephemeral key (it restarted),
  // so the session key is of no use. The fault completes no command; it starts the set-up again
  // from the vehicle's ephemeral key, so that the next command works.
  if (!session_.hasSharedSecret) return;  // already setting up again
  // Clearing the flags first makes a second fault before the set-up ends return at the check
  // above.
  session_.hasRemoteKey = false;
  session_.hasSharedSecret = false;
  ForgetVehicleKeys();
  updateUIKeyStatus();
  // Without a connected command endpoint no request could go out, so idle waits for the next
  // connection.
  if (transport_->getCenterEndpointPeripheralState() !=
      PhoneKeyTransport::kPeripheralStateConnected) {
    Log("[DADOD Logic] Vehicle could not decrypt. Forgetting its ephemeral key and the session "
        "key; set-up follows the next connection");
    session_.state = LOGIC_MANAGER_STATE_IDLE;
    return;
  }
  Log("[DADOD Logic] Vehicle could not decrypt. Forgetting its ephemeral key and the session "
      "key; requesting its ephemeral key again");
  session_.state = LOGIC_MANAGER_STATE_REQUEST_PUB_KEY;
  runStateMachine();
}

void BLELogic::convertVehicleStatusToJSStatus(const VehicleStatus& status) {
  const VehicleLockState_E lock = status.vehiclelockstate();
  // Internal lock counts as locked; selective unlock and every other state do not.
  const bool locked = lock == VEHICLELOCKSTATE_LOCKED || lock == VEHICLELOCKSTATE_INTERNAL_LOCKED;
  // An absent closureStatuses reads as its default instance: every closure closed.
  const ClosureStatuses& closures = status.closurestatuses();
  // Anything but closed, ajar and unknown included, is reported open. The charge port is not
  // reported.
  auto open = [](ClosureState_E state) { return state != CLOSURESTATE_CLOSED; };
  transport_->sendProtobufStatusUpdate(
      locked, open(closures.frontdriverdoor()), open(closures.frontpassengerdoor()),
      open(closures.reardriverdoor()), open(closures.rearpassengerdoor()),
      open(closures.fronttrunk()), open(closures.reartrunk()));
}
