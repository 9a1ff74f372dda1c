#pragma once

// The phone's side of the key protocol's frames (key_protocol/frame_format.h): builders of the
// messages it sends, and the reassembly of the frames it receives.
//
// The builders serialize one message into a caller's buffer and never write past its capacity;
// a message that does not fit yields 0 and leaves the buffer untouched. The reassembly collects
// the chunks notified by the vehicle until one whole frame is there and parses it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "key_protocol/frame_format.h"
#include "key_protocol/zebran_fwd.h"

inline constexpr size_t kKeyIdLength = 4;
inline constexpr size_t kTagLength = 16;
// The longest message that a received frame may announce.
inline constexpr uint32_t kMaxReceivedMessageLength = 199;
inline constexpr size_t kReceivePayloadCapacity = 200;

// --- Builders. Each returns the number of bytes written, or 0 when the message does not fit. ---

// A serialized UnsignedMessage whose RKEAction is `action`.
size_t encodeRKEAction(RKEAction_E action, uint8_t* buffer, size_t capacity);

// A serialized UnsignedMessage whose authenticationResponse has authenticationLevel `level`.
size_t encodeAuthenticationResponse(AuthenticationLevel_E level, uint8_t* buffer, size_t capacity);

// A serialized UnsignedMessage whose WhitelistOperation removes the public key `key`.
size_t encodeWhitelistRemoveKey(const uint8_t* key, size_t key_length, uint8_t* buffer,
                                size_t capacity);

// A serialized UnsignedMessage whose WhitelistOperation adds the public key `key` with one
// permission b for each bit b set in `permission_mask`, in ascending order.
size_t encodeWhitelistAddKey(const uint8_t* key, size_t key_length, uint32_t permission_mask,
                             uint8_t* buffer, size_t capacity);

// A frame carrying an InformationRequest of `type` in the clear. The 4-byte `key_id` (may be
// null) is attached only to the requests that name a key: GET_TOKEN, GET_COUNTER,
// GET_SESSION_DATA and GET_WHITELIST_ENTRY_INFO. Returns the frame length N + 2.
size_t encodeInformationRequestFrame(InformationRequestType type, uint8_t* buffer,
                                     const uint8_t* key_id, size_t capacity);

// A frame carrying a SignedMessage with `payload` and `type`. Only for SIGNATURE_TYPE_AES_GCM with
// both a 16-byte `tag` and a 4-byte `key_id` (either may be null) are the counter, key id and
// signature attached. `payload` may lie in `buffer`: it is copied before anything is written.
// Returns the frame length N + 2.
size_t encodeSignedMessageFrame(SignatureType type, const uint8_t* payload, size_t payload_length,
                                const uint8_t* tag, uint32_t counter, uint8_t* buffer,
                                const uint8_t* key_id, size_t capacity);

// --- Reassembly of received frames. ---

struct ReceiveBuffer {
  // Message bytes collected so far for the frame in progress.
  int32_t receivedLength = 0;
  // The message length announced by the frame in progress.
  uint32_t expectedLength = 0;
  // The message bytes collected so far.
  uint8_t payload[kReceivePayloadCapacity] = {};
};

// Collects notified chunks into frames and parses each completed frame into its one
// FromZEBRANMessage. Not thread-safe: one queue feeds it.
class FrameReassembler {
 public:
  FrameReassembler();
  ~FrameReassembler();
  FrameReassembler(const FrameReassembler&) = delete;
  FrameReassembler& operator=(const FrameReassembler&) = delete;

  // Drops any frame in progress; the next chunk begins a frame.
  void Reset();

  // Takes one chunk. Returns the parsed message when the chunk completes a frame that parses,
  // otherwise null. The message is overwritten by the next completed frame. A chunk may end in
  // the middle of the length header. Bytes beyond the announced length are dropped.
  const FromZEBRANMessage* AppendChunk(const uint8_t* chunk, size_t length);

  // True while a frame (or its length header) is partly received.
  bool collecting() const { return header_bytes_ > 0; }
  const ReceiveBuffer& buffer() const { return buffer_; }
  const FromZEBRANMessage& message() const { return *message_; }

 private:
  const FromZEBRANMessage* CompleteFrame();

  ReceiveBuffer buffer_;
  // Length-header bytes received for the frame in progress: 0 (idle), 1 or 2.
  uint8_t header_bytes_ = 0;
  std::unique_ptr<FromZEBRANMessage> message_;
};

// The process's reassembly, fed only from the Bluetooth callback queue.
void resetReceiveBuffer();
const FromZEBRANMessage* appendReceivedChunk(const uint8_t* chunk, uint32_t length);
// The process's last received message (what appendReceivedChunk returns).
const FromZEBRANMessage& receivedMessage();
