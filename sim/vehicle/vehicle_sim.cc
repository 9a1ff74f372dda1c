/*
 * Simulates the vehicle end of the phone-key link. WriteFromPhone buffers the phone's writes until
 * a whole length-prefixed frame is present, and HandleFrame parses it and sends it on to one of
 * three handlers: information requests, presented whitelist operations or AES-GCM encrypted
 * commands. Every answer goes through Notify, which frames it and cuts it into chunks for the
 * sink. The handlers read and change the whitelist, the lock and closure status, the lazily made
 * ephemeral key and one counter shared by all keys. Both directions guard against re-entry: a
 * write made from inside the sink is queued behind the frame in hand, and a reply made while
 * another goes out waits in the outbox, so frames stay whole and in order.
 */
#include "sim/vehicle/vehicle_sim.h"

#include <algorithm>
#include <utility>

#include "key_protocol/zebran.pb.h"
#include "platform/foundation/log.h"

namespace sim {
namespace {

using platform::foundation::SystemLog;
using platform::foundation::SystemLogf;

// A view over the string's own bytes, not a copy: it is valid only while the string lives and is
// not changed.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies the bytes into a new string; protobuf bytes fields are set from strings.
std::string AsString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// All validation happens here, before construction, so the constructor can assume every whitelist
// key is a valid point and never fails.
std::unique_ptr<VehicleSim> VehicleSim::Create(std::string vin, VehicleSimOptions options) {
  // A random key is made when first needed: generating it is most of what making a vehicle
  // costs, and a vehicle that no phone talks to never needs it.
  std::unique_ptr<EphemeralKey> key;
  // An empty scalar leaves key null, which ephemeral_key() later reads as "generate one on first
  // use"; a non-empty one that FromPrivateKey refuses (zero, too short, not below the group order)
  // fails the whole creation.
  if (!options.ephemeral_private_key.empty()) {
    key = EphemeralKey::FromPrivateKey(options.ephemeral_private_key);
    if (!key) {
      SystemLog("[VehicleSim] ERROR: no ephemeral key (invalid private scalar?)");
      return nullptr;
    }
  }
  for (const WhitelistEntry& entry : options.whitelist) {
    if (!IsValidPublicKey(entry.public_key)) {
      SystemLog("[VehicleSim] ERROR: initial whitelist holds an invalid public key");
      return nullptr;
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<VehicleSim>(
      new VehicleSim(std::move(vin), std::move(options), std::move(key)));
}

VehicleSim::VehicleSim(std::string vin, VehicleSimOptions options,
                       std::unique_ptr<EphemeralKey> key)
    : vin_(std::move(vin)),
      key_approval_(options.key_approval),
      ephemeral_key_(std::move(key)),
      status_(std::make_unique<VehicleStatus>()),
      last_accepted_counter_(options.last_accepted_counter) {
  // The names its log gives the protocol's enums come from the protocol's descriptors, which are
  // built on first use inside a once-guard that memory running out cannot unwind, and the crypto
  // library builds its shared state on first use too: both built here, as the vehicle is made,
  // rather than while it serves.
  InformationRequestType_descriptor();
  PrepareCrypto();
  // The callback edits the status's closure sub-message in place before the lock state is set;
  // without a callback the closures keep their default states.
  if (options.closures) options.closures(*status_->mutable_closurestatuses());
  status_->set_vehiclelockstate(options.lock_state.value_or(VEHICLELOCKSTATE_LOCKED));
  // Keys are indexed by KeyIdOf, and an entry whose id is already listed is skipped, so of two
  // entries with the same id the first wins.
  for (WhitelistEntry& entry : options.whitelist) {
    const KeyId id = KeyIdOf(entry.public_key);
    if (FindKey(id) == nullptr) whitelist_.push_back({id, std::move(entry)});
  }
}

VehicleSim::~VehicleSim() = default;

VehicleLockState_E VehicleSim::lock_state() const { return status_->vehiclelockstate(); }

const ClosureStatuses& VehicleSim::closures() const { return status_->closurestatuses(); }

// --- The radio's side ---

void VehicleSim::WriteFromPhone(std::span<const uint8_t> chunk) {
  // The bytes are appended before the re-entry check, so a nested write is never lost: the loop
  // below, already running, reaches it.
  received_.insert(received_.end(), chunk.begin(), chunk.end());
  // A write made from inside the sink is only queued: the loop below, further up the stack,
  // handles it after the frame in hand, so frames are always handled in order.
  if (handling_) return;
  handling_ = true;
  while (received_.size() >= 2) {
    // The length is big-endian: bytes 0x00 0x04 announce a 4-byte message, and the whole frame
    // then needs 6 buffered bytes.
    const size_t length = static_cast<size_t>(received_[0]) << 8 | received_[1];
    // An over-long announcement cannot be skipped safely, so the whole buffer goes, including any
    // frames after it; the stream starts over at the next write.
    if (length > kMaxMessageLength) {
      SystemLogf("[VehicleSim] Dropping received bytes: frame announces %zu bytes", length);
      ++malformed_frame_count_;
      received_.clear();
      break;
    }
    // An incomplete frame stays buffered for the next write.
    if (received_.size() < 2 + length) break;
    const Bytes message(received_.begin() + 2, received_.begin() + 2 + static_cast<long>(length));
    // The message is copied out and the buffer trimmed before handling, so bytes appended by a
    // nested write land after the remaining frames and are read in order.
    received_.erase(received_.begin(), received_.begin() + 2 + static_cast<long>(length));
    HandleFrame(message);
  }
  handling_ = false;
}

void VehicleSim::SetNotificationSink(NotificationSink sink) { sink_ = std::move(sink); }

// Only the receive buffer is reset; the whitelist, the counter, the ephemeral key and any pending
// key operation are kept.
void VehicleSim::OnPhoneConnected() {
  if (!received_.empty()) {
    SystemLogf("[VehicleSim] New connection: discarding %zu bytes of a partial frame",
               received_.size());
  }
  received_.clear();
}

// --- Test controls ---

bool VehicleSim::ApprovePendingKey() {
  if (!pending_) return false;
  // The operation is moved out and pending_ cleared before it is applied, so a sink that presents
  // another key while the reply goes out can leave a new pending operation that is not then wiped.
  const KeyOperation operation = std::move(*pending_);
  pending_.reset();
  SystemLog("[VehicleSim] Pending key operation approved");
  ApplyKeyOperation(operation);
  return true;
}

void VehicleSim::SendAuthenticationRequest(const KeyId& key_id, AuthenticationLevel_E level) {
  FromZEBRANMessage message;
  AuthenticationRequest* request = message.mutable_authenticationrequest();
  request->mutable_keyidtoauth()->set_publickeysha1(AsString(key_id));
  *request->mutable_sessioninfo() = MakeSessionInfo(/*with_public_key=*/true);
  request->set_requestedlevel(level);
  SystemLogf("[VehicleSim] Requesting authentication level %d", static_cast<int>(level));
  Notify(message);
}

void VehicleSim::SetVehicleStatus(const VehicleStatus& status) {
  *status_ = status;
  // Calling the mutable accessor marks the closure sub-message as set, so it is serialized even
  // when all its fields hold defaults.
  status_->mutable_closurestatuses();  // always present in what the vehicle reports
  FromZEBRANMessage message;
  *message.mutable_vehiclestatus() = *status_;
  Notify(message);
}

// A failed generation leaves the pointer null, so each later call tries again.
const EphemeralKey* VehicleSim::ephemeral_key() const {
  if (!ephemeral_key_) {
    ephemeral_key_ = EphemeralKey::Generate();
    if (!ephemeral_key_) SystemLog("[VehicleSim] ERROR: cannot make an ephemeral key");
  }
  return ephemeral_key_.get();
}

const Bytes& VehicleSim::ephemeral_public_key() const {
  // Never destroyed, so the reference returned stays valid at exit as well.
  static const Bytes* const kNoKey = new Bytes();
  const EphemeralKey* key = ephemeral_key();
  // The reference points into the current key and dangles once RotateEphemeralKey replaces it;
  // callers that keep the bytes must copy them.
  return key != nullptr ? key->public_key() : *kNoKey;
}

bool VehicleSim::RotateEphemeralKey() {
  // The new key is made before the old is replaced, so on failure the old key and its session keys
  // stay in use.
  std::unique_ptr<EphemeralKey> key = EphemeralKey::Generate();
  if (!key) return false;
  ephemeral_key_ = std::move(key);
  SystemLog("[VehicleSim] New ephemeral key");
  return true;
}

// --- Queries ---

std::vector<KeyId> VehicleSim::WhitelistKeyIds() const {
  std::vector<KeyId> ids;
  for (const Key& key : whitelist_) ids.push_back(key.id);
  return ids;
}

std::optional<WhitelistEntry> VehicleSim::FindWhitelistEntry(const KeyId& key_id) const {
  const Key* key = FindKey(key_id);
  if (key == nullptr) return std::nullopt;
  return key->entry;
}

int VehicleSim::RejectedCount(SignedMessage_information_E fault) const {
  const auto it = rejected_.find(fault);
  return it == rejected_.end() ? 0 : it->second;
}

// --- Received messages ---

void VehicleSim::HandleFrame(std::span<const uint8_t> bytes) {
  ToZEBRANMessage message;
  // Bytes that do not parse count as malformed and get no reply, like an over-long frame.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    SystemLogf("[VehicleSim] Dropping a frame of %zu bytes that does not parse", bytes.size());
    ++malformed_frame_count_;
    return;
  }
  switch (message.sub_message_case()) {
    case ToZEBRANMessage::kUnsignedMessage: {
      const UnsignedMessage& unsigned_message = message.unsignedmessage();
      if (unsigned_message.sub_message_case() == UnsignedMessage::kInformationRequest) {
        HandleInformationRequest(unsigned_message.informationrequest());
        return;
      }
      // Only information requests may come in the clear.
      SystemLogf("[VehicleSim] Refusing an unsigned message of member %d",
                 static_cast<int>(unsigned_message.sub_message_case()));
      // This error carries no signed-message status, because no signed message was checked.
      SendCommandStatus(OPERATIONSTATUS_ERROR, std::nullopt);
      return;
    }
    case ToZEBRANMessage::kSignedMessage: {
      const SignedMessage& signed_message = message.signedmessage();
      switch (signed_message.signaturetype()) {
        case SIGNATURE_TYPE_PRESENT_KEY:
          HandlePresentedKey(signed_message.protobufmessageasbytes());
          return;
        case SIGNATURE_TYPE_AES_GCM:
          HandleEncrypted(signed_message);
          return;
        default:
          SystemLogf("[VehicleSim] Unsupported signature type %d",
                     static_cast<int>(signed_message.signaturetype()));
          // Only these two signature types are handled; any other is counted as a rejection with
          // FAULT_UNKNOWN.
          Reject(SIGNEDMESSAGE_INFORMATION_FAULT_UNKNOWN);
          return;
      }
    }
    case ToZEBRANMessage::SUB_MESSAGE_NOT_SET:
      SystemLog("[VehicleSim] Ignoring an empty message");
      return;
  }
}

void VehicleSim::HandleInformationRequest(const InformationRequest& request) {
  SystemLogf("[VehicleSim] Information request %s",
             InformationRequestType_Name(request.informationrequesttype()).c_str());
  FromZEBRANMessage reply;
  switch (request.informationrequesttype()) {
    case INFORMATION_REQUEST_TYPE_GET_STATUS:
      *reply.mutable_vehiclestatus() = *status_;
      break;
    case INFORMATION_REQUEST_TYPE_GET_TOKEN:
    // All four kinds are answered the same way, with the next counter and the ephemeral public
    // key, and answering any of them makes that key if it is missing.
    case INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY:
    case INFORMATION_REQUEST_TYPE_GET_SESSION_DATA:
      *reply.mutable_sessioninfo() = MakeSessionInfo(/*with_public_key=*/true);
      break;
    case INFORMATION_REQUEST_TYPE_GET_COUNTER:
      *reply.mutable_sessioninfo() = MakeSessionInfo(/*with_public_key=*/false);
      break;
    case INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO: {
      WhitelistInfo* info = reply.mutable_whitelistinfo();
      info->set_numberofentries(static_cast<uint32_t>(whitelist_.size()));
      for (const Key& key : whitelist_) {
        info->add_whitelistentries()->set_publickeysha1(AsString(key.id));
      }
      break;
    }
    case INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO: {
      // An unknown key gets an entry without permissions, which the phone takes as "none".
      WhitelistEntryInfo* info = reply.mutable_whitelistentryinfo();
      // The requested id is echoed byte for byte, even when it has the wrong length to match any
      // key.
      info->mutable_keyid()->set_publickeysha1(request.keyid().publickeysha1());
      // FindKey matches only ids of exactly KeyId's size, so a shorter or longer id always takes
      // the else branch.
      if (const Key* key = FindKey(AsBytes(request.keyid().publickeysha1()))) {
        info->mutable_publickey()->set_publickeyraw(AsString(key->entry.public_key));
        for (WhitelistKeyPermission_E permission : key->entry.permissions) {
          info->add_permissions(permission);
        }
      } else {
        SystemLog("[VehicleSim] Whitelist entry asked for a key that is not listed");
      }
      break;
    }
    case INFORMATION_REQUEST_TYPE_GET_VEHICLE_INFO:
      reply.mutable_vehicleinfo()->set_vin(vin_);
      break;
    default:
      // Unknown request types get an error status without a signed-message status.
      SendCommandStatus(OPERATIONSTATUS_ERROR, std::nullopt);
      return;
  }
  Notify(reply);
}

// The payload travels in the clear and is neither decrypted nor checked against a signature; it
// only has to parse as a whitelist operation carrying a valid point.
void VehicleSim::HandlePresentedKey(const std::string& payload) {
  UnsignedMessage command;
  if (!command.ParseFromString(payload) ||
      command.sub_message_case() != UnsignedMessage::kWhitelistOperation) {
    SystemLog("[VehicleSim] A presented key must carry a whitelist operation");
    SendCommandStatus(OPERATIONSTATUS_ERROR, std::nullopt);
    return;
  }
  const WhitelistOperation& whitelist_operation = command.whitelistoperation();
  KeyOperation operation;
  switch (whitelist_operation.sub_message_case()) {
    case WhitelistOperation::kAddKeyToWhitelistAndAddPermissions: {
      const PermissionChange& change = whitelist_operation.addkeytowhitelistandaddpermissions();
      operation.public_key.assign(change.key().publickeyraw().begin(),
                                  change.key().publickeyraw().end());
      for (int permission : change.permission()) {
        operation.permissions.push_back(static_cast<WhitelistKeyPermission_E>(permission));
      }
      break;
    }
    // This variant carries no permissions, so the key is added, or an existing entry updated, with
    // an empty list.
    case WhitelistOperation::kAddPublicKeyToWhitelist: {
      const std::string& raw = whitelist_operation.addpublickeytowhitelist().publickeyraw();
      operation.public_key.assign(raw.begin(), raw.end());
      break;
    }
    case WhitelistOperation::kRemovePublicKeyFromWhitelist: {
      const std::string& raw = whitelist_operation.removepublickeyfromwhitelist().publickeyraw();
      operation.add = false;
      operation.public_key.assign(raw.begin(), raw.end());
      break;
    }
    default:
      SystemLogf("[VehicleSim] Unsupported whitelist operation %d",
                 static_cast<int>(whitelist_operation.sub_message_case()));
      SendCommandStatus(OPERATIONSTATUS_ERROR, std::nullopt);
      return;
  }
  // The point is checked for removals too, since ApplyKeyOperation looks the key up by the id
  // derived from it.
  if (!IsValidPublicKey(operation.public_key)) {
    SystemLogf("[VehicleSim] Presented key of %zu bytes is not a P-256 point",
               operation.public_key.size());
    SendCommandStatus(OPERATIONSTATUS_ERROR, std::nullopt);
    return;
  }
  if (key_approval_ == KeyApproval::kOnApproval) {
    SystemLog("[VehicleSim] Key operation waits for approval");
    // A second presented key before approval replaces the first; only one operation waits at a
    // time.
    pending_ = std::move(operation);
    SendCommandStatus(OPERATIONSTATUS_WAIT, std::nullopt);
    return;
  }
  ApplyKeyOperation(operation);
}

void VehicleSim::ApplyKeyOperation(const KeyOperation& operation) {
  const KeyId id = KeyIdOf(operation.public_key);
  const auto it = std::find_if(whitelist_.begin(), whitelist_.end(),
                               [&](const Key& key) { return key.id == id; });
  // An add for a key already listed keeps its entry and replaces its permissions, so the whitelist
  // never holds two entries with the same id.
  if (operation.add) {
    if (it == whitelist_.end()) {
      whitelist_.push_back({id, {operation.public_key, operation.permissions}});
    } else {
      it->entry.permissions = operation.permissions;
    }
    SystemLogf("[VehicleSim] Key added; %zu keys on the whitelist", whitelist_.size());
    SendCommandStatus(OPERATIONSTATUS_OK, std::nullopt);
    return;
  }
  if (it == whitelist_.end()) {
    SystemLog("[VehicleSim] Key to remove is not on the whitelist");
    // A failed removal reports NOT_ON_WHITELIST together with the current counter, but it is not
    // counted in rejected_, which only Reject() updates.
    SendCommandStatus(OPERATIONSTATUS_ERROR, SIGNEDMESSAGE_INFORMATION_FAULT_NOT_ON_WHITELIST);
    return;
  }
  whitelist_.erase(it);
  SystemLogf("[VehicleSim] Key removed; %zu keys on the whitelist", whitelist_.size());
  SendCommandStatus(OPERATIONSTATUS_OK, std::nullopt);
}

// The checks run in a fixed order: forced fault, listed key, counter, then decryption. The counter
// is checked before any cryptography, and it is only spent once authentication succeeds.
void VehicleSim::HandleEncrypted(const SignedMessage& message) {
  if (forced_fault_) {
    // The forced fault is consumed before anything else is looked at, so it answers even a message
    // from an unlisted key, and it neither applies the command nor spends its counter.
    const SignedMessage_information_E fault = *forced_fault_;
    forced_fault_.reset();
    Reject(fault);
    return;
  }
  const Key* key = FindKey(AsBytes(message.keyid()));
  if (key == nullptr) {
    Reject(SIGNEDMESSAGE_INFORMATION_FAULT_NOT_ON_WHITELIST);
    return;
  }
  const uint32_t counter = message.counter();
  // One counter serves every key: with the last accepted at 1, counters 0 and 1 are refused and 2
  // is the first accepted.
  if (counter <= last_accepted_counter_) {
    Reject(SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED);
    return;
  }
  std::optional<Bytes> plaintext;
  const EphemeralKey* ephemeral = ephemeral_key();
  // The session key is derived again for each message from the current ephemeral key and the
  // listed key's public key. A missing ephemeral key, or a derivation that fails, ends in the same
  // authentication fault as a bad tag.
  if (const auto session_key =
          ephemeral ? ephemeral->DeriveSessionKey(key->entry.public_key) : std::nullopt) {
    // The counter doubles as the GCM IV, so a message encrypted under one counter does not
    // authenticate when sent with another.
    plaintext = DecryptAesGcm(*session_key, counter, AsBytes(message.protobufmessageasbytes()),
                              AsBytes(message.signature()));
  }
  if (!plaintext) {
    Reject(SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH);
    return;
  }
  // The counter is spent here, before parsing: a message that decrypts but then fails to parse or
  // names an unknown action still uses up its counter.
  last_accepted_counter_ = counter;

  UnsignedMessage command;
  if (!command.ParseFromArray(plaintext->data(), static_cast<int>(plaintext->size()))) {
    SystemLog("[VehicleSim] Decrypted message does not parse");
    Reject(SIGNEDMESSAGE_INFORMATION_FAULT_UNKNOWN);
    return;
  }
  switch (command.sub_message_case()) {
    case UnsignedMessage::kRKEAction:
      if (!ApplyAction(command.rkeaction())) {
        // Unlike Reject(), this path does not count in rejected_, and its reply carries
        // INFORMATION_NONE.
        SendCommandStatus(OPERATIONSTATUS_ERROR, SIGNEDMESSAGE_INFORMATION_NONE);
        return;
      }
      // Only applied actions are recorded; the OK status goes out before the new vehicle status,
      // so the phone sees two frames in that order.
      actions_.push_back(command.rkeaction());
      SendCommandStatus(OPERATIONSTATUS_OK, SIGNEDMESSAGE_INFORMATION_NONE);
      {
        FromZEBRANMessage status;
        *status.mutable_vehiclestatus() = *status_;
        Notify(status);
      }
      return;
    case UnsignedMessage::kAuthenticationResponse:
      SystemLogf("[VehicleSim] Authentication response, level %d",
                 static_cast<int>(command.authenticationresponse().authenticationlevel()));
      // A response is recorded and acknowledged but changes no lock or closure state.
      auth_responses_.push_back(command.authenticationresponse().authenticationlevel());
      SendCommandStatus(OPERATIONSTATUS_OK, SIGNEDMESSAGE_INFORMATION_NONE);
      return;
    default:
      SystemLogf("[VehicleSim] Unsupported encrypted member %d",
                 static_cast<int>(command.sub_message_case()));
      SendCommandStatus(OPERATIONSTATUS_ERROR, SIGNEDMESSAGE_INFORMATION_NONE);
      return;
  }
}

bool VehicleSim::ApplyAction(RKEAction_E action) {
  // Taking the mutable pointer before the switch also marks the closure sub-message as set, even
  // for lock and unlock.
  ClosureStatuses* closures = status_->mutable_closurestatuses();
  switch (action) {
    case RKE_ACTION_UNLOCK:
      status_->set_vehiclelockstate(VEHICLELOCKSTATE_UNLOCKED);
      break;
    case RKE_ACTION_LOCK:
      status_->set_vehiclelockstate(VEHICLELOCKSTATE_LOCKED);
      break;
    case RKE_ACTION_OPEN_TRUNK:
      closures->set_reartrunk(CLOSURESTATE_OPEN);
      break;
    case RKE_ACTION_OPEN_FRUNK:
      closures->set_fronttrunk(CLOSURESTATE_OPEN);
      break;
    case RKE_ACTION_OPEN_CHARGE_PORT:
      closures->set_chargeport(CLOSURESTATE_OPEN);
      break;
    case RKE_ACTION_CLOSE_CHARGE_PORT:
      closures->set_chargeport(CLOSURESTATE_CLOSED);
      break;
    default:
      SystemLogf("[VehicleSim] Unknown keyless-entry action %d", static_cast<int>(action));
      return false;
  }
  SystemLogf("[VehicleSim] Applied %s", RKEAction_E_Name(action).c_str());
  return true;
}

// --- Replies ---

const VehicleSim::Key* VehicleSim::FindKey(std::span<const uint8_t> key_id) const {
  // The size test comes first so that std::equal never reads past the end of a shorter id.
  if (key_id.size() != KeyId{}.size()) return nullptr;
  for (const Key& key : whitelist_) {
    if (std::equal(key.id.begin(), key.id.end(), key_id.begin())) return &key;
  }
  return nullptr;
}

SessionInfo VehicleSim::MakeSessionInfo(bool with_public_key) const {
  SessionInfo info;
  // The counter offered is one above the last accepted, the lowest value HandleEncrypted will
  // take.
  info.set_counter(NextAcceptedCounter());
  if (with_public_key) info.set_publickey(AsString(ephemeral_public_key()));
  return info;
}

void VehicleSim::Reject(SignedMessage_information_E fault) {
  // operator[] starts an unseen fault at zero, so the first rejection stores 1.
  ++rejected_[fault];
  SystemLogf("[VehicleSim] Signed message rejected: %s",
             SignedMessage_information_E_Name(fault).c_str());
  SendCommandStatus(OPERATIONSTATUS_ERROR, fault);
}

void VehicleSim::SendCommandStatus(OperationStatus_E status,
                                   std::optional<SignedMessage_information_E> information) {
  FromZEBRANMessage message;
  CommandStatus* command_status = message.mutable_commandstatus();
  command_status->set_operationstatus(status);
  if (information) {
    SignedMessage_status* signed_status = command_status->mutable_signedmessagestatus();
    // The counter reported is the last accepted one, not the rejected message's: after a replay of
    // counter 1 the reply still says 1.
    signed_status->set_counter(last_accepted_counter_);
    signed_status->set_signedmessageinformation(*information);
  }
  Notify(message);
}

void VehicleSim::Notify(const FromZEBRANMessage& message) {
  const size_t length = message.ByteSizeLong();
  // The length goes in two bytes: a longer reply cannot be framed.
  Bytes frame(2 + std::min<size_t>(length, 0xFFFF));
  // Example: an 86-byte reply gets the prefix 0x00 0x56 and makes an 88-byte frame.
  frame[0] = static_cast<uint8_t>(length >> 8);
  frame[1] = static_cast<uint8_t>(length);
  if (length > 0xFFFF || !message.SerializeToArray(frame.data() + 2, static_cast<int>(length))) {
    SystemLog("[VehicleSim] ERROR: reply does not serialize");
    return;
  }
  // The drop comes after framing but before queuing, so it counts whole reply frames in the order
  // they are made, never chunks.
  if (replies_to_drop_ > 0) {
    --replies_to_drop_;
    SystemLogf("[VehicleSim] Dropping a reply of %zu bytes", frame.size());
    return;
  }
  outbox_.push_back(std::move(frame));
  // A reply made while a frame goes out (the sink wrote back at once) waits for it: the phone
  // reads each frame from the chunk that begins it, so frames never interleave.
  if (notifying_) return;
  notifying_ = true;
  while (!outbox_.empty()) {
    const Bytes next = std::move(outbox_.front());
    outbox_.pop_front();
    if (!sink_) {
      SystemLog("[VehicleSim] No notification sink; reply dropped");
      continue;
    }
    // A copy, so that a sink that replaces itself does not pull the function from under us.
    const NotificationSink sink = sink_;
    // Example: an 88-byte frame goes out as four 20-byte chunks and one of 8.
    for (size_t offset = 0; offset < next.size(); offset += kChunkSize) {
      const size_t end = std::min(next.size(), offset + kChunkSize);
      sink(Bytes(next.begin() + static_cast<long>(offset), next.begin() + static_cast<long>(end)));
    }
  }
  notifying_ = false;
}

}  // namespace sim
