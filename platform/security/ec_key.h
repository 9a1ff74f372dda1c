#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/security/bytes.h"

namespace platform::security {

class EcKey;
// A shared, immutable key: what a key slot holds.
using KeyRef = std::shared_ptr<const EcKey>;

// A key on the curve P-256 (secp256r1): a public key, or a private key together with its public
// point. Every key is checked when it is made, so a KeyRef always holds a valid point (and a
// scalar in range). Immutable, so one key may be shared between threads; the private scalar is
// zeroed when the key is dropped.
class EcKey {
 public:
  static constexpr size_t kPointSize = 65;   // 04 || X || Y
  static constexpr size_t kScalarSize = 32;  // the private scalar, big-endian
  static constexpr size_t kSerializedPrivateSize = kPointSize + kScalarSize;

  ~EcKey();
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;

  bool is_private() const { return has_private_; }

  // The public point in uncompressed form: the byte 04, then X and Y, 32 bytes each.
  const std::array<uint8_t, kPointSize>& public_point() const { return point_; }

  // For the keychain: the 65-byte point of a public key, or the point followed by the 32-byte
  // scalar (97 bytes) of a private key. The caller zeroes a private key's bytes when done.
  Bytes Serialize() const;

  // Short text for logs: the kind of key and its public point, never the scalar.
  std::string Description() const;

  // A public key from a 65-byte uncompressed point; nullptr unless the bytes are a valid point of
  // P-256 (on the curve, coordinates in range, not the point at infinity).
  static KeyRef FromPublicPoint(std::span<const uint8_t> point);

  // The inverse of Serialize(); nullptr for bytes that are not a valid key, or a private key
  // whose scalar does not give its point.
  static KeyRef Deserialize(std::span<const uint8_t> bytes);

  // The subject public key of a DER X.509 certificate; nullptr unless the certificate parses and
  // holds an EC public key on P-256.
  static KeyRef FromCertificate(std::span<const uint8_t> der);

 private:
  friend struct EcKeyFactory;
  EcKey() = default;

  std::array<uint8_t, kPointSize> point_{};
  std::array<uint8_t, kScalarSize> scalar_{};
  bool has_private_ = false;
};

struct KeyPair {
  KeyRef public_key;
  KeyRef private_key;
};

// A new random key pair (CTR-DRBG seeded from the OS entropy); nullopt on failure.
std::optional<KeyPair> GenerateKeyPair();

inline constexpr size_t kSharedSecretSize = 32;

// Standard ECDH: the x-coordinate of the shared point as 32 big-endian bytes, leading zeros
// kept. False when `private_key` holds no scalar or the computation fails; `secret` is then
// zeroed.
bool DeriveSharedSecret(const EcKey& private_key, const EcKey& peer_public_key,
                        std::array<uint8_t, kSharedSecretSize>* secret);

}  // namespace platform::security
