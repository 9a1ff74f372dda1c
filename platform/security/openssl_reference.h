#pragma once

// OpenSSL as an independent implementation, for the cross-checks of tests and benchmarks only.

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string_view>

#include "platform/security/bytes.h"
#include "platform/security/ec_key.h"

namespace platform::security::reference {

// Hexadecimal text of a test vector as bytes (aborts on malformed text: a fault of the test).
Bytes FromHex(std::string_view hex);

// A P-256 pair and a peer point, computed with another implementation, whose shared
// x-coordinate starts with a zero byte.
extern const Bytes kPairScalar;
extern const Bytes kPairPoint;
extern const Bytes kPeerPoint;
extern const Bytes kSharedWithLeadingZero;

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// `key` (public, or a full pair) as an OpenSSL key.
EvpPkey OpenSslKey(const EcKey& key);
// The 32-byte ECDH x-coordinate; empty on failure.
Bytes OpenSslEcdh(const EcKey& private_key, const EcKey& public_key);
Bytes OpenSslSha1(std::span<const uint8_t> input);
// AES-128-GCM with the given IV and no additional data; the 16-byte tag is appended.
Bytes OpenSslGcm(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> plaintext);

}  // namespace platform::security::reference
