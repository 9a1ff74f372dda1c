#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::security {

// AES in GCM mode. Status values are 0 or the negative error code of mbedtls. The key schedule
// is zeroed when the object is dropped.
class AesGcm {
 public:
  static constexpr size_t kTagSize = 16;
  // The status for a missing key, buffer or IV (mbedtls's MBEDTLS_ERR_GCM_BAD_INPUT).
  static constexpr int kBadInput = -0x0014;

  AesGcm();
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // A key of 16, 24 or 32 bytes (AES-128, -192, -256).
  int SetKey(std::span<const uint8_t> key);

  // Encrypts `size` bytes of `plaintext` into `ciphertext` (as long as the plaintext) and writes
  // the 16-byte tag. The IV may have any non-zero length; other than 12 bytes, GCM derives its
  // first counter block from it by GHASH.
  int EncryptAndTag(std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                    const uint8_t* plaintext, size_t size, uint8_t* ciphertext,
                    std::span<uint8_t, kTagSize> tag);

  // Checks the tag and decrypts; on a wrong tag nothing of the plaintext is given out (the
  // output is zeroed).
  int AuthDecrypt(std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                  const uint8_t* ciphertext, size_t size, std::span<const uint8_t, kTagSize> tag,
                  uint8_t* plaintext);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool has_key_ = false;
};

}  // namespace platform::security
