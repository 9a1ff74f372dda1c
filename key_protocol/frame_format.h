#pragma once

// The frame of the key protocol, the same in both directions: a two-byte big-endian length N,
// then N bytes of one serialized message (a ToZEBRANMessage from the phone, a FromZEBRANMessage
// from the vehicle). No other header, checksum or padding. How many bytes a side accepts, and
// how it cuts frames into radio chunks, is that side's own rule.

#include <cstddef>
#include <cstdint>

// Bytes of the length header.
inline constexpr size_t kFrameHeaderLength = 2;
// The longest message that the header can announce.
inline constexpr size_t kMaxFrameMessageLength = 0xFFFF;

// Writes the header that announces `message_length` (at most kMaxFrameMessageLength) into the
// first kFrameHeaderLength bytes of `frame`.
inline void WriteFrameHeader(size_t message_length, uint8_t* frame) {
  frame[0] = static_cast<uint8_t>(message_length >> 8);
  frame[1] = static_cast<uint8_t>(message_length & 0xFF);
}
