/*
 * Wraps the keychain client and the platform crypto for the phone key. An account's key pair is
 * loaded or generated under an identifier built from its e-mail. The public key is identified by a
 * truncated SHA-1 of its uncompressed point, and the session key is a truncated SHA-1 of the ECDH
 * shared secret. Messages are sealed with AES-GCM, using the message counter as nonce. Each
 * failure is logged and reported as its own CryptoError value.
 */
#include "ble/ov_crypto.h"

#include <algorithm>

#include "ble/phone_key_client.h"
#include "platform/foundation/log.h"
#include "platform/keychain/keychain.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/digest.h"

namespace {

using platform::foundation::SystemLog;
using platform::foundation::SystemLogf;

// The status logged as the store result when there is no key to export.
constexpr platform::keychain::OSStatus kExportNoKey = platform::keychain::kParam;

}  // namespace

// The same e-mail always names the same keychain item, so loading and generating both address one
// pair per account.
std::string OVCrypto::KeyPairIdentifier(std::string_view accountEmail) {
  return "PHONE_AUTH_" + std::string(accountEmail) + "_KEY_PAIR";
}

// The result is the key's public point bytes. A null key logs kExportNoKey and yields no bytes,
// which getSha1ForPublicKey then refuses.
std::optional<OVCrypto::Bytes> OVCrypto::convertKeyToNSData(const KeyRef& key) {
  // The point is written straight from the key; nothing passes through the keychain, so there is
  // no temporary item to delete.
  int store_result = key ? platform::keychain::kSuccess : kExportNoKey;
  SystemLogf("[DADOD Logic] convert key to NSData storeResult: %d, deleteResult: %d", store_result,
             0);
  if (!key) return std::nullopt;
  return Bytes(key->public_point().begin(), key->public_point().end());
}

CryptoError OVCrypto::parseCertifacteToRetrievePublicKey(const Bytes& publicKeyBytes,
                                                         KeyRef* remotePublicKey) {
  // ECDH with the phone's long-term key on a point that is not on the curve would leak that key:
  // anything but a valid uncompressed P-256 point is refused.
  KeyRef key;
  // Input of any other length is refused before parsing, so FromPublicPoint only sees inputs of
  // the expected size.
  if (publicKeyBytes.size() == kPublicKeySize) {
    key = platform::security::EcKey::FromPublicPoint(publicKeyBytes);
  }
  // A null output is treated like an unparseable key, and *remotePublicKey is left unchanged on
  // every failure.
  if (!key || remotePublicKey == nullptr) {
    SystemLog(
        "[OVCrypto] ERROR: Failed to get remote public key. SecCertificateCreateWithData Failure");
    return CryptoError::kParsingCertificate;
  }
  *remotePublicKey = std::move(key);
  return CryptoError::kSuccess;
}

CryptoError OVCrypto::loadKeyPair(PhoneKeyClient& keychain, KeyRef* publicKey, KeyRef* privateKey,
                                  const std::string& accountEmail) {
  platform::foundation::Result<void> read =
      keychain.retrieveKeyPair(KeyPairIdentifier(accountEmail), publicKey, privateKey);
  // The redacted placeholder stands in for the e-mail, so the account does not reach the log.
  SystemLogf("[OVCrypto] Retrieving key for identifier: %s",
             KeyPairIdentifier(platform::foundation::kRedacted).c_str());
  if (read) return CryptoError::kSuccess;
  const int status = read.error().code;
  SystemLogf("[OVCrypto] Key Pair Retrieval Failed. Status: %ld", static_cast<long>(status));
  // Only a pair that is not there may be replaced by a new one; a passing failure (a locked
  // device, a busy store) must not cost the whitelisted pair.
  return status == platform::keychain::kItemNotFound ? CryptoError::kKeyPairNotFound
                                                     : CryptoError::kFailureLocalKeyPair;
}

// Generation and storage fail with separate errors. kFailureStoringKeyPair means a pair was
// generated but was not stored under the account's identifier.
CryptoError OVCrypto::generateKeyPair(PhoneKeyClient& keychain, KeyRef* publicKey,
                                      KeyRef* privateKey, const std::string& accountEmail) {
  if (platform::foundation::Result<void> generated =
          keychain.generateKeyPair(publicKey, privateKey);
      !generated) {
    SystemLogf("[OVCrypto] ERROR: Generating key pair. Error: %li",
               static_cast<long>(generated.error().code));
    return CryptoError::kFailureGeneratingKeyPair;
  }
  if (keychain.storeKeyPair(KeyPairIdentifier(accountEmail), *publicKey, *privateKey)) {
    SystemLogf("[OVCrypto] Stored Public Key %s", (*publicKey)->Description().c_str());
    return CryptoError::kSuccess;
  }
  SystemLog("[OVCrypto] ERROR: Stored public key.");
  return CryptoError::kFailureStoringKeyPair;
}

CryptoError OVCrypto::getSha1ForPublicKey(const KeyRef* publicKey, uint8_t* sha1Bytes) {
  std::optional<Bytes> bytes;
  // Any null input leaves bytes empty and falls through to the failure below.
  if (publicKey != nullptr && *publicKey && sha1Bytes != nullptr) {
    bytes = convertKeyToNSData(*publicKey);
  }
  std::array<uint8_t, platform::security::kSha1Size> digest{};
  // No bytes would give the digest of nothing, an identifier that names no key.
  if (!bytes || bytes->empty() || platform::security::Sha1(*bytes, &digest) != 0) {
    SystemLog("[OVCrypto] ERROR: Retrieving/generating pub/priv key pair");
    return CryptoError::kFailureLocalKeyPair;
  }
  // Only the first kKeyIdentifierSize bytes of the digest become the identifier.
  std::copy_n(digest.begin(), kKeyIdentifierSize, sha1Bytes);
  SystemLogf("[OVCrypto] Local Public Key SHA1 0x%02x,0x%02x,0x%02x,0x%02x", sha1Bytes[0],
             sha1Bytes[1], sha1Bytes[2], sha1Bytes[3]);
  return CryptoError::kSuccess;
}

// The session key is the first kSessionKeySize bytes of SHA-1 over the raw ECDH secret. The secret
// is wiped after hashing, and the digest after its bytes are copied out.
CryptoError OVCrypto::doECDHKeyExchange(const KeyRef* publicKey, const KeyRef* privateKey,
                                        uint8_t* secretBytes) {
  if (publicKey == nullptr || privateKey == nullptr || !*publicKey || !*privateKey ||
      secretBytes == nullptr) {
    SystemLog("[OVCrypto] ERROR: Bad input into ECDH");
    return CryptoError::kBadInput;
  }
  std::array<uint8_t, platform::security::kSharedSecretSize> secret{};
  if (!platform::security::DeriveSharedSecret(**privateKey, **publicKey, &secret)) {
    SystemLog("[OVCrypto] ERROR: Failed to derive shared secret");
    return CryptoError::kFailureDiffieHellman;
  }
  std::array<uint8_t, platform::security::kSha1Size> digest{};
  int status = platform::security::Sha1(secret, &digest);
  // The secret is wiped before the status check, so it is cleared on the failure path too.
  platform::security::SecureZero(secret.data(), secret.size());
  if (status != 0) {
    SystemLogf("[OVCrypto] ERROR: MbedTsl SHA1 failure: %i", status);
    return CryptoError::kSha1;
  }
  std::copy_n(digest.begin(), kSessionKeySize, secretBytes);
  platform::security::SecureZero(digest.data(), digest.size());
  return CryptoError::kSuccess;
}

// Uses the kSessionKeySize-byte key at sharedSecret, no additional data and a 4-byte nonce built
// from iv. On failure the ciphertext is emptied and the tag zeroed, so no partial output can be
// sent.
CryptoError OVCrypto::encryptAESGCM(const uint8_t* bytes, int32_t bytesToEncrypt,
                                    EncryptionResult* returnStruct, const uint8_t* sharedSecret,
                                    uint32_t iv) {
  platform::security::AesGcm gcm;
  int status = sharedSecret == nullptr
                   ? platform::security::AesGcm::kBadInput
                   : gcm.SetKey(std::span<const uint8_t>(sharedSecret, kSessionKeySize));
  if (status != 0) {
    SystemLogf("[OVCrypto] ERROR: Failed to get AES key. Error %i", status);
    if (returnStruct != nullptr) {
      returnStruct->ciphertext.clear();
      returnStruct->tag.fill(0);
    }
    return CryptoError::kGetAesKey;
  }

  // The bytes are big-endian: iv 0x01020304 gives the nonce bytes 01 02 03 04.
  const std::array<uint8_t, 4> counter = {static_cast<uint8_t>(iv >> 24),
                                          static_cast<uint8_t>(iv >> 16),
                                          static_cast<uint8_t>(iv >> 8), static_cast<uint8_t>(iv)};
  // Preset to bad input, so a null result, a negative length, or null bytes with a nonzero length
  // all reach the failure path. Zero bytes with a null pointer are accepted.
  status = platform::security::AesGcm::kBadInput;
  if (returnStruct != nullptr && bytesToEncrypt >= 0 && (bytes != nullptr || bytesToEncrypt == 0)) {
    size_t size = static_cast<size_t>(bytesToEncrypt);
    returnStruct->ciphertext.resize(size);
    status = gcm.EncryptAndTag(counter, {}, bytes, size, returnStruct->ciphertext.data(),
                               returnStruct->tag);
  }
  if (status != 0) {
    SystemLogf("[OVCrypto] ERROR: Failed to encrypt. Error %i", status);
    if (returnStruct != nullptr) {
      returnStruct->ciphertext.clear();
      returnStruct->tag.fill(0);
    }
    return CryptoError::kEncrypt;
  }
  return CryptoError::kSuccess;
}

// Writes the whole kSha1Size-byte digest, so output must hold that many bytes, unlike the
// truncated copies above.
CryptoError OVCrypto::doSHA1(const uint8_t* input, uint64_t inputLength, uint8_t* output) {
  if (input == nullptr || output == nullptr) {
    SystemLog("[OVCrypto] ERROR: doSHA1 empty inputs");
    return CryptoError::kBadInput;
  }
  std::array<uint8_t, platform::security::kSha1Size> digest{};
  int status = platform::security::Sha1(
      std::span<const uint8_t>(input, static_cast<size_t>(inputLength)), &digest);
  if (status != 0) {
    SystemLogf("[OVCrypto] ERROR: doSHA1 SHA1 returned error %i", status);
    return CryptoError::kSha1;
  }
  std::copy(digest.begin(), digest.end(), output);
  return CryptoError::kSuccess;
}
