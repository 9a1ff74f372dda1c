#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/security/bytes.h"
#include "platform/security/ec_key.h"

// The result of OVCrypto's operations.
enum class CryptoError : int32_t {
  kSuccess = 0,
  kSha1 = 1,
  kFailureDiffieHellman = 2,
  kKeyPairNotFound = 3,
  kFailureLocalKeyPair = 4,
  kFailureGeneratingKeyPair = 5,
  kFailureStoringKeyPair = 6,
  kParsingCertificate = 7,
  kEvaluatingCertificate = 8,
  kGetAesKey = 9,
  kEncrypt = 10,
  kBadInput = 11,
};

// An encrypted message: the ciphertext (as long as the plaintext) and its 16-byte tag. Both are
// cleared when the encryption fails.
struct EncryptionResult {
  platform::security::Bytes ciphertext;
  std::array<uint8_t, 16> tag{};
};

class PhoneKeyClient;

// Every cryptographic step of the phone key: the phone's long-term P-256 key pair per account
// (in the keychain, reached through the phone key's client), the export of a public key as its
// 65-byte point, the 4-byte key identifier, the import of the vehicle's ephemeral public key, ECDH
// to the 16-byte session key, AES-128-GCM of outgoing messages and SHA-1. No state; runs on the
// caller's queue. A key slot is the address of a key reference, which the operation reads or fills.
// Log lines go to the system log.
class OVCrypto {
 public:
  using Bytes = platform::security::Bytes;
  using KeyRef = platform::security::KeyRef;

  static constexpr size_t kPublicKeySize = 65;
  static constexpr size_t kKeyIdentifierSize = 4;
  static constexpr size_t kSessionKeySize = 16;
  static constexpr size_t kSha1Size = 20;

  OVCrypto() = delete;

  // "PHONE_AUTH_<e-mail>_KEY_PAIR": the keychain identifier of an account's key pair.
  static std::string KeyPairIdentifier(std::string_view accountEmail);

  // The key's public point (04 || X || Y), or nullopt without a key.
  static std::optional<Bytes> convertKeyToNSData(const KeyRef& key);

  // Reads the vehicle's 65 key bytes as a P-256 point into the slot: 0, or 7 (nothing imported)
  // unless they are 04 followed by the coordinates of a valid point.
  static CryptoError parseCertifacteToRetrievePublicKey(const Bytes& publicKeyBytes,
                                                        KeyRef* remotePublicKey);

  // The account's stored pair: 0; 3 when the keychain has none; 4 on any other keychain
  // failure (the caller must not replace the pair then).
  static CryptoError loadKeyPair(PhoneKeyClient& keychain, KeyRef* publicKey, KeyRef* privateKey,
                                 const std::string& accountEmail);

  // A new pair into the slots, stored for the account: 0, 5 (not generated) or 6 (not stored;
  // the new keys stay in the slots).
  static CryptoError generateKeyPair(PhoneKeyClient& keychain, KeyRef* publicKey,
                                     KeyRef* privateKey, const std::string& accountEmail);

  // The first 4 bytes of SHA-1 over the key's 65-byte point into `sha1Bytes`: 0, or 4 when there
  // is no key or it exports no bytes.
  static CryptoError getSha1ForPublicKey(const KeyRef* publicKey, uint8_t* sha1Bytes);

  // The session key: the first 16 bytes of SHA-1 over the 32-byte ECDH secret of the phone's
  // private key and the vehicle's public key, into `secretBytes`: 0, 1, 2 or 11.
  static CryptoError doECDHKeyExchange(const KeyRef* publicKey, const KeyRef* privateKey,
                                       uint8_t* secretBytes);

  // AES-128-GCM under the 16-byte `sharedSecret` with the 4-byte IV of `iv` (high byte first),
  // no additional data, 16-byte tag: 0, 9 (key setup failed) or 10 (encryption failed, the
  // result cleared). A failed encryption must not be sent.
  static CryptoError encryptAESGCM(const uint8_t* bytes, int32_t bytesToEncrypt,
                                   EncryptionResult* returnStruct, const uint8_t* sharedSecret,
                                   uint32_t iv);

  // The 20-byte SHA-1 of the input: 0, 1, or 11 without input or output.
  static CryptoError doSHA1(const uint8_t* input, uint64_t inputLength, uint8_t* output);
};
