#pragma once

// The vehicle's side of the key cryptography, on OpenSSL's libcrypto: its ephemeral P-256 key,
// ECDH with a whitelisted phone key into the 16-byte session key, AES-128-GCM checking of signed
// messages, and the 4-byte key identifier (SHA-1).

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
using KeyId = std::array<uint8_t, 4>;
using SessionKey = std::array<uint8_t, 16>;

// A public key travels as the 65-byte uncompressed point: 04, X, Y.
inline constexpr size_t kPublicKeyLength = 65;
inline constexpr size_t kPrivateKeyLength = 32;
inline constexpr size_t kGcmTagLength = 16;

// Sets up the crypto library's shared state (its default context and its EC key management),
// which it otherwise builds on first use and cannot use after a build cut short by memory running
// out: done as a vehicle is made, not while it serves.
void PrepareCrypto();

// True for a 65-byte uncompressed point that lies on P-256.
bool IsValidPublicKey(std::span<const uint8_t> public_key);

// The first 4 bytes of SHA-1 over the public key bytes.
KeyId KeyIdOf(std::span<const uint8_t> public_key);

// AES-128-GCM decryption and tag check: the IV is the counter as 4 big-endian bytes, there is no
// additional data, the tag is 16 bytes. Empty when the tag does not match.
std::optional<Bytes> DecryptAesGcm(const SessionKey& key, uint32_t counter,
                                   std::span<const uint8_t> ciphertext,
                                   std::span<const uint8_t> tag);

// The vehicle's ephemeral key pair.
class EphemeralKey {
 public:
  // A fresh random key; null when the library fails.
  static std::unique_ptr<EphemeralKey> Generate();
  // The key with the given 32-byte big-endian private scalar; null when it is not a valid scalar.
  static std::unique_ptr<EphemeralKey> FromPrivateKey(std::span<const uint8_t> private_key);

  ~EphemeralKey();
  EphemeralKey(const EphemeralKey&) = delete;
  EphemeralKey& operator=(const EphemeralKey&) = delete;

  // The 65-byte uncompressed public point.
  const Bytes& public_key() const { return public_key_; }

  // ECDH with the phone's public key; the session key is the first 16 bytes of SHA-1 over the
  // 32-byte shared x-coordinate. Empty when the phone's key is not a valid point.
  std::optional<SessionKey> DeriveSessionKey(std::span<const uint8_t> phone_public_key) const;

 private:
  EphemeralKey(EVP_PKEY* key, Bytes public_key);

  EVP_PKEY* key_;
  Bytes public_key_;
};

}  // namespace sim
