/*
 * Tests OVCrypto against independent OpenSSL reference routines and a fake keychain. The stateless
 * operations (session key, key identifier, point export, import of the vehicle's key, AES-GCM and
 * SHA-1) are compared with results the reference functions compute on their own. Each failure path
 * is checked for its error code and for the log line captured by LogCapture. The key-pair fixture
 * installs a FakeKeychain for the test's scope and builds the native client over temporary
 * directories, so loadKeyPair and generateKeyPair reach the keychain through
 * OVClientNativePhoneKeyClient, and the fake can fail the next call with a chosen status.
 */
#include "ble/ov_crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ble/phone_key_native_client.h"
#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "platform/application/bundle.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/security/openssl_reference.h"

namespace {

using Bytes = OVCrypto::Bytes;
using KeyRef = OVCrypto::KeyRef;
using platform::keychain::FakeKeychain;
using platform::security::EcKey;

using platform::security::reference::FromHex;
using platform::security::reference::OpenSslEcdh;
using platform::security::reference::OpenSslGcm;
using platform::security::reference::OpenSslSha1;

// Takes `a` by value and appends `b`. Used to build a serialized key (point then scalar), an
// oversized point, and ciphertext followed by tag for comparison with OpenSslGcm.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The phone's side of a pair whose shared x-coordinate starts with a zero byte, and the vehicle's
// public key.
const Bytes& kPhonePoint = platform::security::reference::kPairPoint;
const Bytes& kPhoneScalar = platform::security::reference::kPairScalar;
const Bytes& kVehiclePoint = platform::security::reference::kPeerPoint;
// The expected raw ECDH secret for this pair begins with a zero byte, so a session key that hashed
// the secret without that byte would not match SHA-1 over this value.
const Bytes& kSecretWithLeadingZero = platform::security::reference::kSharedWithLeadingZero;

// A fresh random P-256 pair; the test records a failure when generation returns none.
platform::security::KeyPair NewPair() {
  std::optional<platform::security::KeyPair> pair = platform::security::GenerateKeyPair();
  EXPECT_TRUE(pair);
  return *pair;
}

// ---- Session key, key identifier, export ------------------------------------------------------

TEST(OVCryptoTest, SessionKeyIsTheSameOnBothSidesAndMatchesOpenSsl) {
  platform::security::KeyPair phone = NewPair();
  platform::security::KeyPair vehicle = NewPair();
  std::array<uint8_t, 16> phone_side{}, vehicle_side{};
  // Each side combines its own private key with the other's public key, so equal outputs show both
  // ends of the link derive the same 16-byte session key.
  ASSERT_EQ(OVCrypto::doECDHKeyExchange(&vehicle.public_key, &phone.private_key, phone_side.data()),
            CryptoError::kSuccess);
  ASSERT_EQ(
      OVCrypto::doECDHKeyExchange(&phone.public_key, &vehicle.private_key, vehicle_side.data()),
      CryptoError::kSuccess);
  EXPECT_EQ(phone_side, vehicle_side);

  // SHA-1 over OpenSSL's raw shared secret, cut to its first 16 bytes, is the session-key rule the
  // header states.
  Bytes expected = OpenSslSha1(OpenSslEcdh(*phone.private_key, *vehicle.public_key));
  expected.resize(16);
  EXPECT_EQ(Bytes(phone_side.begin(), phone_side.end()), expected);
}

TEST(OVCryptoTest, SessionKeyHashesTheSecretWithItsLeadingZero) {
  // Deserialize takes the 65-byte point followed by the scalar, the order Join builds here.
  KeyRef phone = EcKey::Deserialize(Join(kPhonePoint, kPhoneScalar));
  KeyRef vehicle = EcKey::FromPublicPoint(kVehiclePoint);
  ASSERT_TRUE(phone && vehicle);
  std::array<uint8_t, 16> session_key{};
  ASSERT_EQ(OVCrypto::doECDHKeyExchange(&vehicle, &phone, session_key.data()),
            CryptoError::kSuccess);
  Bytes expected = OpenSslSha1(kSecretWithLeadingZero);
  expected.resize(16);
  EXPECT_EQ(Bytes(session_key.begin(), session_key.end()), expected);
}

TEST(OVCryptoTest, EcdhRefusesMissingInputAndAPublicKeyAsPrivateKey) {
  KeyRef vehicle = EcKey::FromPublicPoint(kVehiclePoint);
  KeyRef empty;
  std::array<uint8_t, 16> out{};
  platform::foundation::LogCapture log;
  // Null public key, null private key, empty private key and null output all give kBadInput (11)
  // and log the same line, hence the count of 4 below.
  EXPECT_EQ(OVCrypto::doECDHKeyExchange(nullptr, &vehicle, out.data()), CryptoError::kBadInput);
  EXPECT_EQ(OVCrypto::doECDHKeyExchange(&vehicle, nullptr, out.data()), CryptoError::kBadInput);
  EXPECT_EQ(OVCrypto::doECDHKeyExchange(&vehicle, &empty, out.data()), CryptoError::kBadInput);
  EXPECT_EQ(OVCrypto::doECDHKeyExchange(&vehicle, &vehicle, nullptr), CryptoError::kBadInput);
  EXPECT_EQ(log.Count("[OVCrypto] ERROR: Bad input into ECDH"), 4u);
  // The vehicle's key has no private part, so it passes the input check but derivation fails,
  // giving kFailureDiffieHellman (2) rather than kBadInput.
  EXPECT_EQ(OVCrypto::doECDHKeyExchange(&vehicle, &vehicle, out.data()),
            CryptoError::kFailureDiffieHellman);
  EXPECT_TRUE(log.Contains("[OVCrypto] ERROR: Failed to derive shared secret"));
}

TEST(OVCryptoTest, KeyIdentifierIsTheFirstFourBytesOfSha1OverThePoint) {
  KeyRef vehicle = EcKey::FromPublicPoint(kVehiclePoint);
  Bytes digest = OpenSslSha1(kVehiclePoint);
  std::array<uint8_t, 4> identifier{};
  platform::foundation::LogCapture log;
  // The identifier must equal the first 4 bytes of the reference digest of the point, and the log
  // line prints those same 4 bytes in hex.
  ASSERT_EQ(OVCrypto::getSha1ForPublicKey(&vehicle, identifier.data()), CryptoError::kSuccess);
  EXPECT_EQ(Bytes(identifier.begin(), identifier.end()), Bytes(digest.begin(), digest.begin() + 4));
  EXPECT_TRUE(log.Contains(platform::foundation::StringPrintf(
      "[OVCrypto] Local Public Key SHA1 0x%02x,0x%02x,0x%02x,0x%02x", digest[0], digest[1],
      digest[2], digest[3])));
  // The export's own log line appears too, so the identifier is computed through
  // convertKeyToNSData.
  EXPECT_TRUE(log.Contains("[DADOD Logic] convert key to NSData storeResult: 0, deleteResult: 0"));

  KeyRef empty;
  // A null key pointer and an empty key both give kFailureLocalKeyPair (4), not kBadInput.
  EXPECT_EQ(OVCrypto::getSha1ForPublicKey(nullptr, identifier.data()),
            CryptoError::kFailureLocalKeyPair);
  EXPECT_EQ(OVCrypto::getSha1ForPublicKey(&empty, identifier.data()),
            CryptoError::kFailureLocalKeyPair);
  EXPECT_TRUE(log.Contains("[OVCrypto] ERROR: Retrieving/generating pub/priv key pair"));
}

TEST(OVCryptoTest, ExportGivesTheUncompressedPoint) {
  platform::security::KeyPair pair = NewPair();
  std::optional<Bytes> exported = OVCrypto::convertKeyToNSData(pair.public_key);
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->size(), 65u);
  EXPECT_EQ((*exported)[0], 0x04);
  // A private key exports the same 65-byte public point as its public half, never its scalar.
  EXPECT_EQ(OVCrypto::convertKeyToNSData(pair.private_key), exported);  // never the scalar
  // nullptr becomes an empty KeyRef, which exports nothing.
  EXPECT_FALSE(OVCrypto::convertKeyToNSData(nullptr));
}

// ---- Import of the vehicle's key --------------------------------------------------------------

TEST(OVCryptoTest, ImportTakesOnlyAValidUncompressedP256Point) {
  KeyRef slot;
  // A valid uncompressed point imports, and the slot then holds exactly those 65 bytes.
  ASSERT_EQ(OVCrypto::parseCertifacteToRetrievePublicKey(kVehiclePoint, &slot),
            CryptoError::kSuccess);
  ASSERT_TRUE(slot);
  EXPECT_EQ(Bytes(slot->public_point().begin(), slot->public_point().end()), kVehiclePoint);

  // Flips the lowest bit of the last byte of Y; the case expects the changed point to be rejected.
  Bytes off_curve = kVehiclePoint;
  off_curve[64] ^= 0x01;
  Bytes prefix_03 = kVehiclePoint;
  prefix_03[0] = 0x03;
  // Each case is refused for a different reason: 0, 64 or 66 bytes, a 33-byte compressed form, a
  // 65-byte input starting with 03, a point off the curve, and the point (0, 0).
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"64 bytes", Bytes(kVehiclePoint.begin() + 1, kVehiclePoint.end())},
      {"66 bytes", Join(kVehiclePoint, {0x00})},
      {"compressed", Bytes(kVehiclePoint.begin(), kVehiclePoint.begin() + 33)},
      {"prefix 03", prefix_03},
      {"off the curve", off_curve},
      {"zero coordinates", Join({0x04}, Bytes(64, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot starts with the valid key, so the check below shows a failed import leaves the slot
    // as it was instead of clearing it.
    KeyRef kept = slot;
    platform::foundation::LogCapture log;
    EXPECT_EQ(OVCrypto::parseCertifacteToRetrievePublicKey(c.bytes, &kept),
              CryptoError::kParsingCertificate);
    EXPECT_EQ(kept, slot);  // nothing imported
    EXPECT_TRUE(log.Contains(
        "[OVCrypto] ERROR: Failed to get remote public key. SecCertificateCreateWithData Failure"));
  }
}

// ---- AES-128-GCM --------------------------------------------------------------------------------

TEST(OVCryptoTest, EncryptionMatchesOpenSslWithTheCounterAsFourByteIv) {
  // The key bytes count up from 00 to 0f.
  const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    uint32_t counter;
    Bytes iv;
    size_t size;
  } cases[] = {
      {1, {0x00, 0x00, 0x00, 0x01}, 2},
      {258, {0x00, 0x00, 0x01, 0x02}, 4},
      {0, {0x00, 0x00, 0x00, 0x00}, 0},
      {0xdeadbeef, {0xde, 0xad, 0xbe, 0xef}, 17},
      {0xffffffff, {0xff, 0xff, 0xff, 0xff}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    Bytes plaintext(c.size);
    // Plaintext bytes i*7+1, wrapped to 8 bits.
    for (size_t i = 0; i < c.size; ++i) plaintext[i] = static_cast<uint8_t>(i * 7 + 1);
    EncryptionResult result;
    ASSERT_EQ(OVCrypto::encryptAESGCM(plaintext.data(), static_cast<int32_t>(c.size), &result,
                                      key.data(), c.counter),
              CryptoError::kSuccess);
    ASSERT_EQ(result.ciphertext.size(), c.size);
    // OpenSslGcm returns the ciphertext followed by the tag, so both parts of the result are
    // joined before comparing.
    EXPECT_EQ(Join(result.ciphertext, Bytes(result.tag.begin(), result.tag.end())),
              OpenSslGcm(key, c.iv, plaintext));

    // Encrypting again with the same key and counter gives identical ciphertext and tag, so
    // nothing but the counter varies the IV.
    EncryptionResult again;
    OVCrypto::encryptAESGCM(plaintext.data(), static_cast<int32_t>(c.size), &again, key.data(),
                            c.counter);
    EXPECT_EQ(again.ciphertext, result.ciphertext);
    EXPECT_EQ(again.tag, result.tag);
  }
}

TEST(OVCryptoTest, EncryptionFailureIsReturnedAndLeavesNothingToSend) {
  const Bytes key(16, 0x42);
  const Bytes plaintext = {0x01, 0x02};
  struct Case {
    const char* name;
    const uint8_t* bytes;
    int32_t size;
    const uint8_t* key;
    CryptoError error;
    const char* log;
  } cases[] = {
      {"no key", plaintext.data(), 2, nullptr, CryptoError::kGetAesKey,
       "[OVCrypto] ERROR: Failed to get AES key. Error -20"},
      {"negative length", plaintext.data(), -1, key.data(), CryptoError::kEncrypt,
       "[OVCrypto] ERROR: Failed to encrypt. Error -20"},
      {"no plaintext", nullptr, 2, key.data(), CryptoError::kEncrypt,
       "[OVCrypto] ERROR: Failed to encrypt. Error -20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptionResult result;
    // The result is pre-filled with nonzero bytes so the checks below show that a failure clears
    // both the ciphertext and the tag.
    result.ciphertext = {0xaa, 0xbb};
    result.tag.fill(0xcc);
    platform::foundation::LogCapture log;
    EXPECT_EQ(OVCrypto::encryptAESGCM(c.bytes, c.size, &result, c.key, 5), c.error);
    EXPECT_TRUE(result.ciphertext.empty());
    EXPECT_EQ(result.tag, (std::array<uint8_t, 16>{}));
    EXPECT_TRUE(log.Contains(c.log));
  }
  // A null result pointer is also reported as kEncrypt.
  EXPECT_EQ(OVCrypto::encryptAESGCM(plaintext.data(), 2, nullptr, key.data(), 5),
            CryptoError::kEncrypt);
}

// "abc" is the standard SHA-1 test vector.
TEST(OVCryptoTest, DoSha1) {
  const std::string abc = "abc";
  std::array<uint8_t, 20> digest{};
  ASSERT_EQ(
      OVCrypto::doSHA1(reinterpret_cast<const uint8_t*>(abc.data()), abc.size(), digest.data()),
      CryptoError::kSuccess);
  EXPECT_EQ(Bytes(digest.begin(), digest.end()),
            FromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  platform::foundation::LogCapture log;
  // A null input is refused even with length 0, and so is a null output. Each refusal logs once,
  // hence the count of 2.
  EXPECT_EQ(OVCrypto::doSHA1(nullptr, 0, digest.data()), CryptoError::kBadInput);
  EXPECT_EQ(OVCrypto::doSHA1(digest.data(), 1, nullptr), CryptoError::kBadInput);
  EXPECT_EQ(log.Count("[OVCrypto] ERROR: doSHA1 empty inputs"), 2u);
}

// ---- The phone's key pair in the keychain ------------------------------------------------------

class OVCryptoKeyPairTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "owner@example.com";

  // The fake keychain is active through scope_ for the fixture's lifetime. The helper is given its
  // app prefix in the constructor body, which runs after every member below is constructed.
  OVCryptoKeyPairTest() : fake_(std::make_shared<FakeKeychain>()), scope_(fake_) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
  }

  platform::foundation::ScopedTempHome home_;
  std::shared_ptr<FakeKeychain> fake_;
  platform::keychain::ScopedKeychain scope_;
  platform::foundation::LogCapture log_;
  platform::foundation::TempDirectory app_;
  // app_ is declared before native_, so the bundle directory exists when native_ is built from its
  // path.
  OVClientNative native_{std::make_shared<const platform::application::Bundle>(app_.path())};
  // No location helper is passed, so the client's location calls do nothing here.
  OVClientNativePhoneKeyClient client_{native_, nullptr};
};

TEST_F(OVCryptoKeyPairTest, NoStoredPairGivesNotFoundThenGeneratedPairLoads) {
  KeyRef public_key, private_key;
  // The empty fake has no pair, so the first load gives kKeyPairNotFound (3) and logs the keychain
  // status.
  EXPECT_EQ(OVCrypto::loadKeyPair(client_, &public_key, &private_key, kEmail),
            CryptoError::kKeyPairNotFound);
  EXPECT_TRUE(log_.Contains("[OVCrypto] Key Pair Retrieval Failed. Status: -25300"));

  ASSERT_EQ(OVCrypto::generateKeyPair(client_, &public_key, &private_key, kEmail),
            CryptoError::kSuccess);
  EXPECT_TRUE(log_.Contains("[OVCrypto] Stored Public Key "));
  KeyRef loaded_public, loaded_private;
  // A reload returns the same point and the same serialized private key that generation put in the
  // slots.
  ASSERT_EQ(OVCrypto::loadKeyPair(client_, &loaded_public, &loaded_private, kEmail),
            CryptoError::kSuccess);
  EXPECT_EQ(loaded_public->public_point(), public_key->public_point());
  EXPECT_EQ(loaded_private->Serialize(), private_key->Serialize());

  // Stored under the account's identifier, without user presence, readable after first unlock.
  KeyRef other_public, other_private;
  // The helper returns no error when it reads the pair directly under the account's identifier,
  // which shows the pair is stored under that name.
  EXPECT_FALSE(KeychainAccessHelper::sharedInstance().retrieveKeyPairSynchronous(
      "PHONE_AUTH_owner@example.com_KEY_PAIR", std::nullopt, &other_public, &other_private));
  // The pair still loads while the fake is locked, which matches storage readable after first
  // unlock.
  fake_->SetLockState(platform::keychain::LockState::kLocked);
  EXPECT_EQ(OVCrypto::loadKeyPair(client_, &loaded_public, &loaded_private, kEmail),
            CryptoError::kSuccess);

  EXPECT_TRUE(
      log_.Contains("[OVCrypto] Retrieving key for identifier: PHONE_AUTH_REDACTED_KEY_PAIR"));
  // Log lines show the identifier with the e-mail redacted, and no captured line contains the
  // e-mail.
  for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find(kEmail), std::string::npos);
}

TEST_F(OVCryptoKeyPairTest, OnlyNotFoundAsksForANewPair) {
  KeyRef public_key, private_key;
  ASSERT_EQ(OVCrypto::generateKeyPair(client_, &public_key, &private_key, kEmail),
            CryptoError::kSuccess);
  struct Case {
    platform::keychain::OSStatus status;
    CryptoError error;
  } cases[] = {
      {platform::keychain::kItemNotFound, CryptoError::kKeyPairNotFound},
      {platform::keychain::kInteractionNotAllowed, CryptoError::kFailureLocalKeyPair},
      {platform::keychain::kIO, CryptoError::kFailureLocalKeyPair},
      {platform::keychain::kDecode, CryptoError::kFailureLocalKeyPair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // FailNext fails only the next copy-matching call, so each case is independent and the stored
    // pair is untouched.
    fake_->FailNext(FakeKeychain::Operation::kCopyMatching, c.status);
    KeyRef loaded_public, loaded_private;
    EXPECT_EQ(OVCrypto::loadKeyPair(client_, &loaded_public, &loaded_private, kEmail), c.error);
  }
}

TEST_F(OVCryptoKeyPairTest, PairThatCannotBeStoredGives6AndStaysInTheSlots) {
  // The store step fails, so generation returns 6. The new keys stay in the slots, but nothing is
  // stored and a later load still gives 3.
  fake_->FailNext(FakeKeychain::Operation::kAdd, platform::keychain::kIO);
  KeyRef public_key, private_key;
  EXPECT_EQ(OVCrypto::generateKeyPair(client_, &public_key, &private_key, kEmail),
            CryptoError::kFailureStoringKeyPair);
  EXPECT_TRUE(log_.Contains("[OVCrypto] ERROR: Stored public key."));
  ASSERT_TRUE(public_key && private_key);
  EXPECT_TRUE(private_key->is_private());
  EXPECT_EQ(OVCrypto::loadKeyPair(client_, &public_key, &private_key, kEmail),
            CryptoError::kKeyPairNotFound);

  // A null public slot fails generation with kFailureGeneratingKeyPair (5), and the keychain
  // layer's status appears in the log.
  EXPECT_EQ(OVCrypto::generateKeyPair(client_, nullptr, &private_key, kEmail),
            CryptoError::kFailureGeneratingKeyPair);
  EXPECT_TRUE(log_.Contains("[OVCrypto] ERROR: Generating key pair. Error: -50"));
}

}  // namespace
