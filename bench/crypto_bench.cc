// The phone key's cryptography against bare mbedtls and OpenSSL doing the same work.
// Run from the release preset; stderr carries the system log of the key identifier, so send it
// to /dev/null: crypto_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "ble/ov_crypto.h"
#include "platform/security/ec_key.h"
#include "platform/security/openssl_reference.h"

namespace {

using platform::security::EcKey;
using platform::security::KeyPair;

// A phone key pair and a vehicle key pair, shared by every benchmark below, so that key generation
// stays out of all timings.
struct Keys {
  KeyPair phone;
  KeyPair vehicle;
};

const Keys& TheKeys() {
  // A function-local static: the keys are generated on first use, in whichever benchmark runs
  // first, outside its timed loop.
  static const Keys keys = [] {
    return Keys{*platform::security::GenerateKeyPair(), *platform::security::GenerateKeyPair()};
  }();
  return keys;
}

// A fixed 16-byte AES-128 key, used by both encryption benchmarks.
const std::array<uint8_t, 16> kSessionKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---- ECDH and the session key ------------------------------------------------------------------

void BM_SessionKey_OVCrypto(benchmark::State& state) {
  // The phone's private key with the vehicle's public key, the same pair the two comparisons below
  // use, gives a 16-byte session key.
  const Keys& keys = TheKeys();
  std::array<uint8_t, 16> session_key{};
  for (auto _ : state) {
    CryptoError error = OVCrypto::doECDHKeyExchange(&keys.vehicle.public_key,
                                                    &keys.phone.private_key, session_key.data());
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(session_key);
  }
}
BENCHMARK(BM_SessionKey_OVCrypto)->Unit(benchmark::kMicrosecond);

// mbedtls's ECDH alone, with the group and both keys already in mbedtls's form.
void BM_Ecdh_BareMbedtls(benchmark::State& state) {
  const Keys& keys = TheKeys();
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ecp_group group;
  mbedtls_ecp_point peer;
  mbedtls_mpi scalar, shared;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_ecp_group_init(&group);
  mbedtls_ecp_point_init(&peer);
  mbedtls_mpi_init(&scalar);
  mbedtls_mpi_init(&shared);
  // DRBG seeding, group loading and key conversion happen once, so only
  // mbedtls_ecdh_compute_shared is timed.
  mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
  mbedtls_ecp_point_read_binary(&group, &peer, keys.vehicle.public_key->public_point().data(),
                                EcKey::kPointSize);
  platform::security::Bytes serialized = keys.phone.private_key->Serialize();
  // The scalar is read after the first kPointSize bytes of the serialized private key, so the
  // serialization is taken as the public point followed by the scalar.
  mbedtls_mpi_read_binary(&scalar, serialized.data() + EcKey::kPointSize, EcKey::kScalarSize);
  for (auto _ : state) {
    int status = mbedtls_ecdh_compute_shared(&group, &shared, &peer, &scalar,
                                             mbedtls_ctr_drbg_random, &drbg);
    benchmark::DoNotOptimize(status);
  }
  // Frees in the reverse order of initialization.
  mbedtls_mpi_free(&shared);
  mbedtls_mpi_free(&scalar);
  mbedtls_ecp_point_free(&peer);
  mbedtls_ecp_group_free(&group);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}
BENCHMARK(BM_Ecdh_BareMbedtls)->Unit(benchmark::kMicrosecond);

using platform::security::reference::EvpPkey;
using platform::security::reference::OpenSslKey;

// OpenSSL: ECDH then SHA-1, truncated to 16 bytes, as the session key is made.
void BM_SessionKey_OpenSsl(benchmark::State& state) {
  const Keys& keys = TheKeys();
  EvpPkey mine = OpenSslKey(*keys.phone.private_key);
  EvpPkey peer = OpenSslKey(*keys.vehicle.public_key);
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  for (auto _ : state) {
    // Creating and freeing the derive context are inside the timed loop, so they count toward each
    // derivation.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
    size_t size = secret.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.get());
    EVP_PKEY_derive(ctx, secret.data(), &size);
    EVP_PKEY_CTX_free(ctx);
    // SHA1 always writes all 20 bytes; the truncation to 16 costs nothing and is left out.
    SHA1(secret.data(), size, digest.data());
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_SessionKey_OpenSsl)->Unit(benchmark::kMicrosecond);

// ---- AES-128-GCM of a short command, key setup included -----------------------------------------

void BM_Encrypt_OVCrypto(benchmark::State& state) {
  std::array<uint8_t, 4> plaintext = {0x08, 0x01, 0x10, 0x02};
  EncryptionResult result;
  // Advances every iteration, so no two encryptions use the same key and nonce.
  uint32_t counter = 1;
  for (auto _ : state) {
    CryptoError error =
        OVCrypto::encryptAESGCM(plaintext.data(), static_cast<int32_t>(state.range(0)), &result,
                                kSessionKey.data(), counter++);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(result.tag);
  }
}
BENCHMARK(BM_Encrypt_OVCrypto)->Arg(2)->Arg(4);

void BM_Encrypt_OpenSsl(benchmark::State& state) {
  std::array<uint8_t, 4> plaintext = {0x08, 0x01, 0x10, 0x02};
  std::array<uint8_t, 4> ciphertext{};
  std::array<uint8_t, 16> tag{};
  uint32_t counter = 1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // The 4-byte IV is the counter in big-endian order: counter 1 gives bytes 00 00 00 01.
    std::array<uint8_t, 4> iv = {static_cast<uint8_t>(counter >> 24),
                                 static_cast<uint8_t>(counter >> 16),
                                 static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    ++counter;
    int written = 0, final_written = 0;
    // Cipher selection, IV length and key schedule are redone each iteration, so key setup is
    // timed. The IV length must be set before the key and IV are supplied.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 4, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kSessionKey.data(), iv.data());
    EVP_EncryptUpdate(ctx, ciphertext.data(), &written, plaintext.data(),
                      static_cast<int>(state.range(0)));
    EVP_EncryptFinal_ex(ctx, ciphertext.data() + written, &final_written);
    // The tag is read only after EncryptFinal, which completes the GCM computation.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_Encrypt_OpenSsl)->Arg(2)->Arg(4);

// ---- Key identifier ----------------------------------------------------------------------------

// As the session logic calls it: export, digest, and its two system-log lines.
void BM_KeyIdentifier_OVCrypto(benchmark::State& state) {
  const Keys& keys = TheKeys();
  // Only 4 bytes of identifier are kept; the full 20-byte SHA-1 is timed separately below.
  std::array<uint8_t, 4> identifier{};
  for (auto _ : state) {
    CryptoError error = OVCrypto::getSha1ForPublicKey(&keys.phone.public_key, identifier.data());
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(identifier);
  }
}
BENCHMARK(BM_KeyIdentifier_OVCrypto);

// The digest alone: SHA-1 over the 65-byte point.
void BM_KeyIdentifierDigest_OVCrypto(benchmark::State& state) {
  // The point reference is taken once, outside the loop, so only hashing is timed.
  const auto& point = TheKeys().phone.public_key->public_point();
  std::array<uint8_t, 20> digest{};
  for (auto _ : state) {
    CryptoError error = OVCrypto::doSHA1(point.data(), point.size(), digest.data());
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_KeyIdentifierDigest_OVCrypto);

void BM_KeyIdentifierDigest_OpenSsl(benchmark::State& state) {
  // Hashes the same buffer as the OVCrypto digest benchmark, so the pair compares the two SHA-1
  // paths directly.
  const auto& point = TheKeys().phone.public_key->public_point();
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  for (auto _ : state) {
    SHA1(point.data(), point.size(), digest.data());
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_KeyIdentifierDigest_OpenSsl);

}  // namespace
