#pragma once

#include <cstddef>

// The random-number callback that mbedtls calls take, over the process's CTR-DRBG. For the
// sources of this folder only.

namespace platform::security::internal {

// nullptr when the generator could not be seeded.
void* DrbgContext();
int DrbgRandom(void* context, unsigned char* out, size_t size);

}  // namespace platform::security::internal
