/*
 * Encodes outgoing key-protocol messages and reassembles incoming ones from chunks. The encode*
 * functions build a protobuf message and either serialize it bare (UnsignedMessage payloads) or
 * wrap it in a ToZEBRANMessage behind a length header. Each returns the bytes written, or 0 when
 * the buffer is null or too small. FrameReassembler reads the header, which may be split over
 * chunks, copies exactly the announced bytes into its fixed buffer, then parses them into a
 * FromZEBRANMessage it keeps and reuses. The free functions at the end all drive one reassembler
 * shared by the whole process.
 */
#include "ble/frame_codec.h"

#include <algorithm>
#include <cstring>

#include "key_protocol/zebran.pb.h"
#include "platform/foundation/log.h"

// AppendChunk accepts lengths up to kMaxReceivedMessageLength and copies without checking the
// payload's size, so this bound is what keeps the copy in range.
static_assert(kMaxReceivedMessageLength < kReceivePayloadCapacity,
              "an accepted frame must fit the receive payload");

namespace {

// Serializes `message` into `buffer` when it fits `capacity`; returns its size, or 0.
size_t SerializeInto(const google::protobuf::MessageLite& message, uint8_t* buffer,
                     size_t capacity) {
  // SerializeWithCachedSizesToArray writes the size cached by ByteSizeLong, so the checked size
  // and the written size agree.
  const size_t size = message.ByteSizeLong();
  if (buffer == nullptr || size > capacity) return 0;
  message.SerializeWithCachedSizesToArray(buffer);
  return size;
}

// Writes `message` behind its two-byte big-endian length; returns the frame length, or 0.
size_t WriteFrame(const ToZEBRANMessage& message, uint8_t* buffer, size_t capacity) {
  const size_t size = message.ByteSizeLong();
  // The header check comes first so that capacity - kFrameHeaderLength cannot wrap. A message
  // longer than kMaxFrameMessageLength is refused even when the buffer could take it.
  if (buffer == nullptr || capacity < kFrameHeaderLength || size > capacity - kFrameHeaderLength ||
      size > kMaxFrameMessageLength) {
    return 0;
  }
  message.SerializeWithCachedSizesToArray(buffer + kFrameHeaderLength);
  WriteFrameHeader(size, buffer);
  return size + kFrameHeaderLength;
}

void SetKey(PublicKey* public_key, const uint8_t* key, size_t key_length) {
  // A null key leaves the field unset, so the message still encodes, without a key.
  if (key != nullptr) public_key->set_publickeyraw(key, key_length);
}

// Only these four request types carry the key id; any other type is sent without it even when one
// is given.
bool RequestNamesKey(InformationRequestType type) {
  switch (type) {
    case INFORMATION_REQUEST_TYPE_GET_TOKEN:
    case INFORMATION_REQUEST_TYPE_GET_COUNTER:
    case INFORMATION_REQUEST_TYPE_GET_SESSION_DATA:
    case INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO:
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t encodeRKEAction(RKEAction_E action, uint8_t* buffer, size_t capacity) {
  UnsignedMessage message;
  message.set_rkeaction(action);
  return SerializeInto(message, buffer, capacity);
}

size_t encodeAuthenticationResponse(AuthenticationLevel_E level, uint8_t* buffer, size_t capacity) {
  UnsignedMessage message;
  message.mutable_authenticationresponse()->set_authenticationlevel(level);
  return SerializeInto(message, buffer, capacity);
}

size_t encodeWhitelistRemoveKey(const uint8_t* key, size_t key_length, uint8_t* buffer,
                                size_t capacity) {
  UnsignedMessage message;
  SetKey(message.mutable_whitelistoperation()->mutable_removepublickeyfromwhitelist(), key,
         key_length);
  return SerializeInto(message, buffer, capacity);
}

size_t encodeWhitelistAddKey(const uint8_t* key, size_t key_length, uint32_t permission_mask,
                             uint8_t* buffer, size_t capacity) {
  UnsignedMessage message;
  PermissionChange* change =
      message.mutable_whitelistoperation()->mutable_addkeytowhitelistandaddpermissions();
  SetKey(change->mutable_key(), key, key_length);
  // Each set bit adds one permission whose value is the bit's index, in rising order: mask 0b101
  // adds permissions 0 and 2.
  for (int bit = 0; bit < 32; ++bit) {
    if (permission_mask & (uint32_t{1} << bit)) {
      change->add_permission(static_cast<WhitelistKeyPermission_E>(bit));
    }
  }
  return SerializeInto(message, buffer, capacity);
}

size_t encodeInformationRequestFrame(InformationRequestType type, uint8_t* buffer,
                                     const uint8_t* key_id, size_t capacity) {
  ToZEBRANMessage message;
  InformationRequest* request = message.mutable_unsignedmessage()->mutable_informationrequest();
  request->set_informationrequesttype(type);
  if (key_id != nullptr && RequestNamesKey(type)) {
    // key_id must point to at least kKeyIdLength bytes, since its length is not passed in.
    request->mutable_keyid()->set_publickeysha1(key_id, kKeyIdLength);
  }
  return WriteFrame(message, buffer, capacity);
}

size_t encodeSignedMessageFrame(SignatureType type, const uint8_t* payload, size_t payload_length,
                                const uint8_t* tag, uint32_t counter, uint8_t* buffer,
                                const uint8_t* key_id, size_t capacity) {
  ToZEBRANMessage message;
  SignedMessage* signed_message = message.mutable_signedmessage();
  // Copies the payload before anything is written: it may lie in `buffer`.
  if (payload != nullptr) signed_message->set_protobufmessageasbytes(payload, payload_length);
  signed_message->set_signaturetype(type);
  // Counter, key id and tag, read for kTagLength bytes, are written only for AES-GCM with both
  // pointers given; otherwise the frame carries just the type and payload.
  if (type == SIGNATURE_TYPE_AES_GCM && tag != nullptr && key_id != nullptr) {
    signed_message->set_counter(counter);
    signed_message->set_keyid(key_id, kKeyIdLength);
    signed_message->set_signature(tag, kTagLength);
  }
  return WriteFrame(message, buffer, capacity);
}

FrameReassembler::FrameReassembler() : message_(std::make_unique<FromZEBRANMessage>()) {}

FrameReassembler::~FrameReassembler() = default;

void FrameReassembler::Reset() {
  // Clearing both the buffer and the header count makes the next byte read as the first byte of a
  // length.
  buffer_ = ReceiveBuffer{};
  header_bytes_ = 0;
}

const FromZEBRANMessage* FrameReassembler::AppendChunk(const uint8_t* chunk, size_t length) {
  // A null chunk is treated as zero bytes, so nothing below reads through it.
  if (chunk == nullptr) length = 0;
  size_t offset = 0;

  // A frame begins with its length, which may be split over two chunks.
  if (header_bytes_ < kFrameHeaderLength) {
    while (header_bytes_ < kFrameHeaderLength && offset < length) {
      // The length restarts only at the first header byte, so a header arriving one byte per chunk
      // still accumulates: 0x01 then 0x2C give 0x012C, 300 bytes.
      if (header_bytes_ == 0) buffer_.expectedLength = 0;
      buffer_.expectedLength = (buffer_.expectedLength << 8) | chunk[offset];
      ++header_bytes_;
      ++offset;
    }
    if (header_bytes_ < kFrameHeaderLength) return nullptr;
    buffer_.receivedLength = 0;
    // An oversized length is dropped with the rest of this chunk, and header_bytes_ returns to 0
    // so the next chunk starts a new header.
    if (buffer_.expectedLength > kMaxReceivedMessageLength) {
      // Not a frame this side accepts; the next chunk is read as a frame start.
      header_bytes_ = 0;
      return nullptr;
    }
  }

  // Only the announced bytes are kept; the payload cannot overflow since the announced length
  // is below its size.
  const size_t received = static_cast<size_t>(buffer_.receivedLength);
  // offset never exceeds length, since the header loop advances only while offset < length.
  const size_t available = length - offset;
  const size_t wanted = buffer_.expectedLength - received;
  // For a 300-byte frame with 120 bytes already in, a 250-byte chunk gives wanted 180 and taken
  // 180; the other 70 bytes are logged and dropped.
  const size_t taken = std::min(available, wanted);
  if (taken > 0) std::memcpy(buffer_.payload + received, chunk + offset, taken);
  buffer_.receivedLength += static_cast<int32_t>(taken);
  // The frame is still short, so the state is kept for the next chunk.
  if (taken < wanted) return nullptr;

  if (available > taken) {
    platform::foundation::SystemLogf(
        "[FrameCodec] Dropped %zu bytes beyond the announced frame length %u", available - taken,
        buffer_.expectedLength);
  }
  return CompleteFrame();
}

const FromZEBRANMessage* FrameReassembler::CompleteFrame() {
  // Exactly expectedLength bytes are parsed, and the state is cleared whether or not parsing
  // succeeds.
  const bool parsed =
      message_->ParseFromArray(buffer_.payload, static_cast<int>(buffer_.expectedLength));
  buffer_.receivedLength = 0;
  header_bytes_ = 0;
  // The pointer refers to message_, which the next completed frame overwrites, so a caller must
  // finish with it before appending more chunks.
  return parsed ? message_.get() : nullptr;
}

namespace {

// Never destroyed, so a late callback at exit still finds it.
FrameReassembler& ProcessReassembler() {
  // Built on first use; a function-local static is initialised only once even with concurrent
  // first calls.
  static FrameReassembler* const reassembler = new FrameReassembler();
  return *reassembler;
}

}  // namespace

void resetReceiveBuffer() { ProcessReassembler().Reset(); }

const FromZEBRANMessage* appendReceivedChunk(const uint8_t* chunk, uint32_t length) {
  // The uint32_t length widens to size_t without loss.
  return ProcessReassembler().AppendChunk(chunk, length);
}

// Returns the same object whose address AppendChunk returns after a successful parse.
const FromZEBRANMessage& receivedMessage() { return ProcessReassembler().message(); }
