/*
 * Wraps an mbedtls GCM context behind a heap-held Context, so mbedtls types stay out of the
 * header. SetKey must succeed before either operation. has_key_ records that, and both operations
 * check it along with the IV and buffers before calling mbedtls.
 */
#include "platform/security/aes_gcm.h"

#include <mbedtls/gcm.h>

#include "platform/security/bytes.h"

namespace platform::security {

// Keeps the header's literal equal to mbedtls's code, so callers can compare against either.
static_assert(AesGcm::kBadInput == MBEDTLS_ERR_GCM_BAD_INPUT);

struct AesGcm::Context {
  mbedtls_gcm_context gcm;
  Context() { mbedtls_gcm_init(&gcm); }
  ~Context() { mbedtls_gcm_free(&gcm); }  // zeroes the context
};

AesGcm::AesGcm() : context_(std::make_unique<Context>()) {}

AesGcm::~AesGcm() = default;

int AesGcm::SetKey(std::span<const uint8_t> key) {
  // Cleared first so that a rejected or failed key leaves the object refusing to work, not using
  // an earlier key.
  has_key_ = false;
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return kBadInput;
  int status = mbedtls_gcm_setkey(&context_->gcm, MBEDTLS_CIPHER_ID_AES, key.data(),
                                  static_cast<unsigned int>(key.size() * 8));
  has_key_ = status == 0;
  return status;
}

int AesGcm::EncryptAndTag(std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                          const uint8_t* plaintext, size_t size, uint8_t* ciphertext,
                          std::span<uint8_t, kTagSize> tag) {
  // Null buffers are accepted only for an empty message, such as a tag over the AAD alone.
  if (!has_key_ || iv.empty() || (size != 0 && (plaintext == nullptr || ciphertext == nullptr))) {
    return kBadInput;
  }
  return mbedtls_gcm_crypt_and_tag(&context_->gcm, MBEDTLS_GCM_ENCRYPT, size, iv.data(), iv.size(),
                                   aad.data(), aad.size(), plaintext, ciphertext, tag.size(),
                                   tag.data());
}

int AesGcm::AuthDecrypt(std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                        const uint8_t* ciphertext, size_t size,
                        std::span<const uint8_t, kTagSize> tag, uint8_t* plaintext) {
  // The same checks as encryption; a tag mismatch comes back as mbedtls's authentication-failed
  // code.
  if (!has_key_ || iv.empty() || (size != 0 && (plaintext == nullptr || ciphertext == nullptr))) {
    return kBadInput;
  }
  // mbedtls zeroes the output itself when the tag does not match.
  return mbedtls_gcm_auth_decrypt(&context_->gcm, size, iv.data(), iv.size(), aad.data(),
                                  aad.size(), tag.data(), tag.size(), ciphertext, plaintext);
}

}  // namespace platform::security
