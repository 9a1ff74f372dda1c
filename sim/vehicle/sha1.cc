/*
 * Computes SHA-1 in plain C++. Sha1 feeds each whole 64-byte block of the input to Sha1Block, then
 * pads the remainder into one or two more blocks, and finally writes the five state words
 * big-endian into the 20-byte digest. Sha1Block keeps no state of its own: it updates the caller's
 * running state array in place.
 */
#include "sim/vehicle/sha1.h"

#include <cstddef>
#include <cstring>

namespace sim {
namespace {

// Callers pass 1, 5 or 30. A count of 0 would shift by 32, which is undefined for uint32_t.
uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void Sha1Block(std::array<uint32_t, 5>& state, const uint8_t* block) {
  std::array<uint32_t, 80> w{};
  // Reads the 64-byte block as sixteen big-endian words.
  for (size_t i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  // Expands the sixteen words into the 80-word schedule, one word per round.
  for (size_t i = 16; i < 80; ++i)
    w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (size_t i = 0; i < 80; ++i) {
    uint32_t f = 0;
    uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // All additions wrap modulo 2^32 through unsigned arithmetic.
    const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

std::array<uint8_t, 20> Sha1(std::string_view text) {
  std::array<uint32_t, 5> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Rounds the size down to whole blocks. For 130 bytes, whole is 128 and rest is 2.
  size_t whole = text.size() / 64 * 64;
  for (size_t offset = 0; offset < whole; offset += 64) Sha1Block(state, bytes + offset);

  // The rest, a 1 bit, zeros, and the length in bits: one block or two.
  std::array<uint8_t, 128> tail{};
  const size_t rest = text.size() - whole;
  if (rest > 0) std::memcpy(tail.data(), bytes + whole, rest);
  tail[rest] = 0x80;
  // A rest below 56 leaves room for the 0x80 byte and the 8 length bytes in one block. With rest
  // 55, 0x80 lands at 55 and the length at 56..63; with rest 56, two blocks are needed.
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{text.size()} * 8;
  // Writes the bit length big-endian into the last 8 bytes of the padded tail.
  for (size_t i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t offset = 0; offset < tail_size; offset += 64) Sha1Block(state, tail.data() + offset);

  std::array<uint8_t, 20> digest{};
  for (size_t i = 0; i < 5; ++i) {
    for (size_t j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

}  // namespace sim
