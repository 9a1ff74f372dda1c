/*
 * Computes ECDH, SHA-1 and AES-128-GCM through OpenSSL, so tests can compare the platform's own
 * results with a second implementation. OpenSslKey rebuilds an EcKey as an OpenSSL key from its
 * public point and, for a private key, the scalar taken from its Serialize() bytes. OpenSslEcdh
 * builds both sides that way and derives the shared x-coordinate. The four vectors are decoded
 * from hex during static initialization, so a malformed string aborts the process before any test
 * runs.
 */
#include "platform/security/openssl_reference.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/hex.h"

namespace platform::security::reference {

Bytes FromHex(std::string_view hex) {
  std::optional<std::vector<uint8_t>> bytes = foundation::HexDecode(hex);
  // HexDecode gives nullopt for text it cannot parse. Aborting, rather than returning empty bytes,
  // keeps a broken vector from reaching a test as zero-length input.
  if (!bytes) std::abort();
  return Bytes(bytes->begin(), bytes->end());
}

const Bytes kPairScalar =
    FromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const Bytes kPairPoint = FromHex(
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e9"
    "5628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const Bytes kPeerPoint = FromHex(
    "047b533e59f817576588502694b4167fad8cbbde3d76f086c0550888855c614191b6c6b3c16f3e4b76b5d0221a"
    "53717affa8028ea8d1ed3415fb846f075e653940");
const Bytes kSharedWithLeadingZero =
    FromHex("00e6711e256800acf1a5e1218c892fc8036a0a436849b1fe0b8ff5cbe7c08695");

EvpPkey OpenSslKey(const EcKey& key) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, key.public_point().data(),
                                   key.public_point().size());
  BIGNUM* scalar = nullptr;
  if (key.is_private()) {
    Bytes serialized = key.Serialize();
    // Serialize() lays out the 65-byte point and then the 32-byte scalar, so the scalar starts at
    // offset kPointSize. BN_bin2bn reads it as a big-endian number.
    scalar = BN_bin2bn(serialized.data() + EcKey::kPointSize, EcKey::kScalarSize, nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // The selection must match what was pushed. EVP_PKEY_KEYPAIR takes the private scalar as well,
  // while EVP_PKEY_PUBLIC_KEY takes only the point.
  EVP_PKEY_fromdata(ctx, &out, key.is_private() ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  // BN_clear_free wipes the scalar's digits before freeing them; for a public key, scalar is still
  // nullptr.
  BN_clear_free(scalar);
  return EvpPkey(out);
}

Bytes OpenSslEcdh(const EcKey& private_key, const EcKey& public_key) {
  EvpPkey mine = OpenSslKey(private_key);
  EvpPkey peer = OpenSslKey(public_key);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  // 64 bytes leaves room for the 32-byte P-256 x-coordinate. EVP_PKEY_derive overwrites size with
  // the length it wrote, and the resize below trims the buffer to that. Any failure sets size to
  // 0, so the caller gets an empty vector.
  Bytes secret(64);
  size_t size = secret.size();
  if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer.get()) != 1 ||
      EVP_PKEY_derive(ctx, secret.data(), &size) != 1) {
    size = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  secret.resize(size);
  return secret;
}

Bytes OpenSslSha1(std::span<const uint8_t> input) {
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(input.data(), input.size(), digest.data());
  return digest;
}

Bytes OpenSslGcm(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The tag goes right after the ciphertext, which in GCM is as long as the plaintext: a 10-byte
  // plaintext gives 26 bytes out, with the tag in bytes 10 to 25.
  Bytes out(plaintext.size() + 16);
  int written = 0;
  int final_written = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  // The IV length is set before the second init call supplies the key and IV, because that call
  // uses the length when it takes in the IV.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
  // Update is skipped for an empty plaintext. Final then writes nothing for GCM and written stays
  // 0, so the tag still lands at offset 0.
  if (!plaintext.empty()) {
    EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(),
                      static_cast<int>(plaintext.size()));
  }
  EVP_EncryptFinal_ex(ctx, out.data() + written, &final_written);
  // The tag can be read only after Final has finished the authentication.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace platform::security::reference
