/*
 * Wraps OpenSSL's libcrypto for the simulated vehicle: it imports and checks P-256 public keys,
 * creates or rebuilds the ephemeral key pair, derives the session key by ECDH, computes key
 * identifiers and decrypts AES-128-GCM. Each OpenSSL object lives in a unique_ptr whose deleter is
 * the matching free call, so every early return releases what was built so far. KeyFromData serves
 * both ImportPublicKey and FromPrivateKey. ImportPublicKey adds the format and on-curve checks
 * that both IsValidPublicKey and DeriveSessionKey rely on. EphemeralKey owns a raw EVP_PKEY and
 * frees it in its destructor.
 */
#include "sim/vehicle/vehicle_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>

#include "platform/foundation/log.h"

namespace sim {
namespace {

using platform::foundation::SystemLog;

constexpr char kCurveName[] = "prime256v1";

// The free function is a template argument, so the deleter type has no members and no function
// pointer is stored with each unique_ptr.
template <auto kFree>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    kFree(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, FreeWith<BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, FreeWith<EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, FreeWith<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, FreeWith<OSSL_PARAM_free>>;

// Builds an EC key of the curve from its parts; the private scalar is optional.
PkeyPtr KeyFromData(std::span<const uint8_t> public_key, const BIGNUM* private_key) {
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                        public_key.size()) ||
      (private_key != nullptr &&
       !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_key))) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  // With a private scalar the key is built as a full key pair; without one, only the public half
  // is imported.
  const int selection = private_key != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) return nullptr;
  return PkeyPtr(key);
}

// The public point of a valid uncompressed P-256 key, checked by the library.
PkeyPtr ImportPublicKey(std::span<const uint8_t> public_key) {
  // Only the 65-byte uncompressed form with its leading 0x04 is accepted. Compressed points are
  // turned away before the library sees them.
  if (public_key.size() != kPublicKeyLength || public_key[0] != 0x04) return nullptr;
  PkeyPtr key = KeyFromData(public_key, nullptr);
  if (!key) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // fromdata alone does not prove the point lies on the curve, so public_check runs separately.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return nullptr;
  return key;
}

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> digest{};
  unsigned int length = 0;
  // On failure the error is logged and an all-zero digest is returned.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    SystemLog("[VehicleSim] SHA-1 failed");
    digest.fill(0);
  }
  return digest;
}

}  // namespace

bool IsValidPublicKey(std::span<const uint8_t> public_key) {
  return ImportPublicKey(public_key) != nullptr;
}

KeyId KeyIdOf(std::span<const uint8_t> public_key) {
  const auto digest = Sha1(public_key);
  KeyId id;
  // A key identifier keeps only the first 4 of the 20 digest bytes.
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::optional<Bytes> DecryptAesGcm(const SessionKey& key, uint32_t counter,
                                   std::span<const uint8_t> ciphertext,
                                   std::span<const uint8_t> tag) {
  // The length limit matters because EVP_DecryptUpdate takes an int length, and the cast below
  // relies on it.
  if (tag.size() != kGcmTagLength || ciphertext.size() > INT32_MAX) return std::nullopt;
  // The counter becomes a 4-byte big-endian IV, so counter 0x01020304 gives the bytes 01 02 03 04.
  const uint8_t iv[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                         static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
  // The tag is copied into a mutable array because the set-tag control call takes a non-const
  // pointer.
  std::array<uint8_t, kGcmTagLength> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The cipher is initialised in two steps so that the 4-byte IV length is set before the IV
  // itself is supplied.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof(iv), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1) {
    return std::nullopt;
  }
  // One spare byte so that an empty ciphertext still has a buffer to point at.
  Bytes plaintext(ciphertext.size() + 1);
  int length = 0;
  // An empty ciphertext skips Update and goes straight to the tag check.
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return std::nullopt;
  }
  int final_length = 0;
  // The tag must be set before Final, and Final is the step that fails when it does not match.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagLength, expected_tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + length, &final_length) != 1) {
    // Wipes any plaintext already produced before reporting the mismatch.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  // Trims the spare byte. For 10 bytes of ciphertext the buffer is 11 long, length comes back 10
  // and the result is resized to 10.
  plaintext.resize(static_cast<size_t>(length) + static_cast<size_t>(final_length));
  return plaintext;
}

void PrepareCrypto() {
  OPENSSL_init_crypto(0, nullptr);
  // The fetched EC key management is freed at once; the point is only to make the library do that
  // lookup here.
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "EC", nullptr));
}

// Takes ownership of `key`; the destructor frees it.
EphemeralKey::EphemeralKey(EVP_PKEY* key, Bytes public_key)
    : key_(key), public_key_(std::move(public_key)) {}

EphemeralKey::~EphemeralKey() { EVP_PKEY_free(key_); }

std::unique_ptr<EphemeralKey> EphemeralKey::Generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), kCurveName) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    SystemLog("[VehicleSim] ERROR: generating the ephemeral key failed");
    return nullptr;
  }
  PkeyPtr key(raw);
  Bytes public_key(kPublicKeyLength);
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                      public_key.size(), &length) != 1 ||
      length != kPublicKeyLength || public_key[0] != 0x04) {
    SystemLog("[VehicleSim] ERROR: exporting the ephemeral public key failed");
    return nullptr;
  }
  // Uses new directly because the constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<EphemeralKey>(new EphemeralKey(key.release(), std::move(public_key)));
}

std::unique_ptr<EphemeralKey> EphemeralKey::FromPrivateKey(std::span<const uint8_t> private_key) {
  if (private_key.size() != kPrivateKeyLength) return nullptr;
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // BN_bin2bn reads the 32 bytes as a big-endian number.
  BnPtr scalar(BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr));
  // A valid scalar lies in [1, order - 1]; zero and anything at or above the group order are
  // refused.
  if (!group || !scalar || BN_is_zero(scalar.get()) ||
      BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return nullptr;
  }
  PointPtr point(EC_POINT_new(group.get()));
  Bytes public_key(kPublicKeyLength);
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, public_key.data(),
                         public_key.size(), nullptr) != kPublicKeyLength) {
    return nullptr;
  }
  // Passing the scalar makes KeyFromData build a full key pair, which DeriveSessionKey needs.
  PkeyPtr key = KeyFromData(public_key, scalar.get());
  if (!key) return nullptr;
  return std::unique_ptr<EphemeralKey>(new EphemeralKey(key.release(), std::move(public_key)));
}

std::optional<SessionKey> EphemeralKey::DeriveSessionKey(
    std::span<const uint8_t> phone_public_key) const {
  PkeyPtr peer = ImportPublicKey(phone_public_key);
  if (!peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  std::array<uint8_t, 32> secret{};
  size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0 || length != secret.size()) {
    SystemLog("[VehicleSim] ERROR: ECDH failed");
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  // The first 16 of the 20 SHA-1 bytes become the AES-128 key. Both the secret and the digest are
  // wiped afterwards.
  auto digest = Sha1(secret);
  SessionKey session_key;
  std::copy_n(digest.begin(), session_key.size(), session_key.begin());
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(digest.data(), digest.size());
  return session_key;
}

}  // namespace sim
