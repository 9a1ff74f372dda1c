#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::security {

inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kSha256Size = 32;

// SHA-1 through the mbedtls message-digest layer: 0, or the negative error code of mbedtls.
int Sha1(std::span<const uint8_t> input, std::array<uint8_t, kSha1Size>* digest);

// HMAC-SHA-256 of `input` under `key`: 0, or the negative error code of mbedtls.
int HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> input,
               std::array<uint8_t, kSha256Size>* mac);

}  // namespace platform::security
