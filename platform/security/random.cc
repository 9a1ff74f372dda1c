#include "platform/security/random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>

#include <mutex>

#include "platform/security/bytes.h"
#include "platform/security/drbg.h"

namespace platform::security {
namespace {

constexpr char kPersonalization[] = "orvane platform::security drbg";

// Lives for the whole process; mbedtls serializes concurrent draws on its own mutex.
struct Drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  bool seeded = false;

  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr_drbg);
    seeded = mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy,
                                   reinterpret_cast<const unsigned char*>(kPersonalization),
                                   sizeof kPersonalization - 1) == 0;
  }
};

Drbg& Instance() {
  static Drbg* drbg = new Drbg();  // never destroyed: threads may still draw at exit
  return *drbg;
}

}  // namespace

void SecureZero(void* data, size_t size) {
  if (data != nullptr && size != 0) mbedtls_platform_zeroize(data, size);
}

void SecureClear(Bytes& bytes) {
  SecureZero(bytes.data(), bytes.size());
  bytes.clear();
}

bool RandomBytes(uint8_t* out, size_t size) {
  void* context = internal::DrbgContext();
  if (context == nullptr) return false;
  // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per draw.
  while (size > 0) {
    size_t chunk = size < MBEDTLS_CTR_DRBG_MAX_REQUEST ? size : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    if (internal::DrbgRandom(context, out, chunk) != 0) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
}

namespace internal {

void* DrbgContext() {
  Drbg& drbg = Instance();
  return drbg.seeded ? &drbg.ctr_drbg : nullptr;
}

int DrbgRandom(void* context, unsigned char* out, size_t size) {
  return mbedtls_ctr_drbg_random(context, out, size);
}

}  // namespace internal
}  // namespace platform::security
