#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::security {

using Bytes = std::vector<uint8_t>;

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void SecureZero(void* data, size_t size);

// Zeroes the bytes of `bytes` and empties it.
void SecureClear(Bytes& bytes);

}  // namespace platform::security
