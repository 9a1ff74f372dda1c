#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::security {

// Fills `out` with `size` bytes from the process's CTR-DRBG, seeded once from the operating
// system's entropy. Thread-safe. False when the generator could not be seeded or failed.
bool RandomBytes(uint8_t* out, size_t size);

}  // namespace platform::security
