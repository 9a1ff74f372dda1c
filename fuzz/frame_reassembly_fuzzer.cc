// Feeds an arbitrary sequence of notified chunks to the frame reassembly and reads whatever
// completes. Input: records of one control byte L then min(L, rest) chunk bytes; L = 255 resets
// the reassembly instead. Under libFuzzer, -close_fd_mask=2 keeps the codec's log lines quiet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ble/frame_codec.h"
#include "key_protocol/zebran.pb.h"

namespace {

constexpr uint8_t kResetMarker = 255;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameReassembler reassembler;
  size_t offset = 0;
  while (offset < size) {
    const uint8_t control = data[offset++];
    if (control == kResetMarker) {
      reassembler.Reset();
      continue;
    }
    const size_t length = control < size - offset ? control : size - offset;
    const FromZEBRANMessage* message = reassembler.AppendChunk(data + offset, length);
    offset += length;

    const ReceiveBuffer& buffer = reassembler.buffer();
    Check(buffer.receivedLength >= 0);
    Check(static_cast<size_t>(buffer.receivedLength) <= kMaxReceivedMessageLength);
    if (message == nullptr) continue;
    Check(message == &reassembler.message());
    Check(!reassembler.collecting());

    // Read what completed the way a caller does, and check that it writes back stably.
    const std::string written = message->SerializeAsString();
    FromZEBRANMessage reread;
    Check(reread.ParseFromString(written));
    Check(reread.SerializeAsString() == written);
    Check(message->sub_message_case() == reread.sub_message_case());
  }
  return 0;
}
