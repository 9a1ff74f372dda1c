/*
 * Unit tests for the security layer: creating, importing, serializing and extracting EC keys from
 * certificates, ECDH, AES-GCM, SHA-1, HMAC-SHA-256 and the random generator. The key and ECDH
 * tests use the fixed vectors of the OpenSSL reference helpers together with freshly generated
 * pairs. ECDH results are checked between the two sides and against OpenSslEcdh. The rejection
 * tests run tables of malformed inputs under SCOPED_TRACE, so a failure names its case.
 * SelfSignedCertificate uses OpenSSL to build the DER certificates for the certificate import
 * test.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/hex.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/digest.h"
#include "platform/security/ec_key.h"
#include "platform/security/openssl_reference.h"
#include "platform/security/random.h"

namespace platform::security {
namespace {

using foundation::HexEncode;
using reference::EvpPkey;
using reference::FromHex;
using reference::OpenSslEcdh;
using reference::OpenSslKey;

// Concatenates a and b. Used to build serialized private keys as point followed by scalar, and to
// make malformed inputs by appending bytes.
Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A pair whose shared x-coordinate starts with a zero byte.
const Bytes& kAliceScalar = reference::kPairScalar;
// These are bound by reference, so the tests use exactly the bytes the OpenSSL reference helpers
// hold, renamed for the two parties.
const Bytes& kAlicePoint = reference::kPairPoint;
const Bytes& kBobPoint = reference::kPeerPoint;
const Bytes& kSharedWithLeadingZero = reference::kSharedWithLeadingZero;

// A self-signed certificate for a new key on `curve`, as DER; `point` gets its public point.
Bytes SelfSignedCertificate(const char* curve, Bytes* point) {
  // EVP_EC_gen creates a fresh key on the named curve, so each call gives a different certificate
  // and point.
  EvpPkey key(EVP_EC_gen(curve));
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 marks an X.509 v3 certificate.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vehicle"), -1, -1, 0);
  // Setting the issuer to the subject name makes the certificate self-issued, and it is signed
  // with the same key it carries.
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key.get());
  X509_sign(certificate, key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int size = i2d_X509(certificate, &der);
  // i2d_X509 returns a negative size on failure. Clamping it to 0 leaves out empty instead of
  // building from a negative range.
  Bytes out(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  X509_free(certificate);
  // The buffer is larger than any point of the curves used here and is trimmed to the length
  // OpenSSL reports. In uncompressed form that is 65 bytes for P-256 and 97 for P-384.
  point->assign(200, 0);
  size_t point_size = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size(),
                                  &point_size);
  point->resize(point_size);
  return out;
}

// ---- Keys ------------------------------------------------------------------------------------

TEST(EcKeyTest, GeneratedPairExportsItsPointAndSurvivesSerialization) {
  std::optional<KeyPair> pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->public_key->is_private());
  EXPECT_TRUE(pair->private_key->is_private());
  // Both halves of a pair must carry the same point, and the 04 prefix shows it is in uncompressed
  // form.
  EXPECT_EQ(pair->public_key->public_point(), pair->private_key->public_point());
  EXPECT_EQ(pair->public_key->public_point()[0], 0x04);

  Bytes serialized = pair->private_key->Serialize();
  ASSERT_EQ(serialized.size(), EcKey::kSerializedPrivateSize);
  // Deserialize must accept Serialize's own 97-byte output and give back the same bytes.
  KeyRef restored = EcKey::Deserialize(serialized);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->is_private());
  EXPECT_EQ(restored->Serialize(), serialized);

  // A public key's 65-byte serialization must come back as a public key, not a private one.
  KeyRef public_again = EcKey::Deserialize(pair->public_key->Serialize());
  ASSERT_TRUE(public_again);
  EXPECT_FALSE(public_again->is_private());

  // Logs may show the key, never its scalar.
  std::string scalar_hex = HexEncode(std::span(serialized).subspan(EcKey::kPointSize));
  EXPECT_EQ(pair->private_key->Description().find(scalar_hex), std::string::npos);

  std::optional<KeyPair> other = GenerateKeyPair();
  ASSERT_TRUE(other);
  // Two generations that give the same point would mean the random source repeated itself.
  EXPECT_NE(other->public_key->public_point(), pair->public_key->public_point());
}

TEST(EcKeyTest, ImportRefusesAnythingButAValidUncompressedPoint) {
  Bytes off_curve = kBobPoint;
  // Flipping the last bit of Y keeps the length and prefix correct but moves the point off the
  // curve, so only the on-curve check can refuse it.
  off_curve.back() ^= 0x01;
  // Keeps Bob's Y from bytes 33 to 64 and swaps in the prefix and the X that the case name
  // describes, so only the coordinate range check can refuse it.
  Bytes x_is_p = Join(FromHex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"),
                      Bytes(kBobPoint.begin() + 33, kBobPoint.end()));
  // A 65-byte input with a compressed-form prefix must fail even though its X and Y form a valid
  // point.
  Bytes compressed_prefix = kBobPoint;
  compressed_prefix[0] = 0x02;
  // The 33-byte compressed encoding is refused whichever parity prefix it carries, because only
  // uncompressed points are accepted.
  Bytes compressed(kBobPoint.begin(), kBobPoint.begin() + 33);
  compressed[0] = 0x03;
  Bytes zero_point(65, 0);
  zero_point[0] = 0x04;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"infinity", {0x00}},
      {"no prefix", Bytes(kBobPoint.begin() + 1, kBobPoint.end())},
      {"trailing byte", Join(kBobPoint, {0x00})},
      {"prefix 02 on 65 bytes", compressed_prefix},
      {"compressed", compressed},
      {"off the curve", off_curve},
      {"x equal to p", x_is_p},
      {"all zero", zero_point},
  };
  // Every malformed point also goes to Deserialize, which must not accept as a public key what
  // FromPublicPoint refuses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(EcKey::FromPublicPoint(c.bytes));
    EXPECT_FALSE(EcKey::Deserialize(c.bytes));
  }
  // The unchanged point is accepted and kept byte for byte, which shows that the refusals above
  // come from the changes.
  KeyRef valid = EcKey::FromPublicPoint(kBobPoint);
  ASSERT_TRUE(valid);
  EXPECT_EQ(Bytes(valid->public_point().begin(), valid->public_point().end()), kBobPoint);
}

TEST(EcKeyTest, StoredPrivateKeyMustMatchItsPoint) {
  Bytes good = Join(kAlicePoint, kAliceScalar);
  ASSERT_TRUE(EcKey::Deserialize(good));

  Bytes other_scalar = good;
  // Flipping a bit gives a different scalar, so only the check that the scalar yields the stored
  // point can refuse it.
  other_scalar.back() ^= 0x01;
  // Zero and a scalar equal to the group order both lie outside 1 to n-1, the range of valid
  // private scalars.
  Bytes zero_scalar = Join(kAlicePoint, Bytes(32, 0));
  Bytes order = Join(kAlicePoint,
                     FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
  // Bob's point with Alice's scalar: each half is valid alone, but they do not belong together.
  Bytes other_point = Join(kBobPoint, kAliceScalar);
  // Dropping one byte gives 96, a length that matches neither serialized form (65 or 97).
  Bytes short_scalar(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"scalar of another key", other_scalar},
      {"scalar zero", zero_scalar},
      {"scalar equal to the order", order},
      {"point of another key", other_point},
      {"96 bytes", short_scalar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(EcKey::Deserialize(c.bytes));
  }
}

TEST(EcKeyTest, CertificateGivesItsP256SubjectKeyOnly) {
  Bytes point;
  Bytes der = SelfSignedCertificate("P-256", &point);
  // An uncompressed P-256 point is 65 bytes. This confirms the helper extracted the point before
  // it is compared.
  ASSERT_EQ(point.size(), 65u);
  KeyRef key = EcKey::FromCertificate(der);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->public_point().begin(), key->public_point().end()), point);

  Bytes p384_point;
  // The P-384 certificate is well formed, so only its curve makes it unacceptable.
  Bytes p384 = SelfSignedCertificate("P-384", &p384_point);
  // Cutting the last 10 bytes leaves the outer DER length pointing past the end of the input.
  Bytes truncated(der.begin(), der.end() - 10);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"empty", {}}, {"P-384 key", p384}, {"truncated", truncated}, {"bare point", point}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(EcKey::FromCertificate(c.bytes));
  }
}

// ---- ECDH ------------------------------------------------------------------------------------

TEST(EcdhTest, KeepsLeadingZeroAndMatchesAnotherImplementation) {
  // The fixed vector's shared x-coordinate begins with a zero byte. Both implementations must keep
  // that byte to produce 32 bytes equal to it.
  KeyRef alice = EcKey::Deserialize(Join(kAlicePoint, kAliceScalar));
  KeyRef bob = EcKey::FromPublicPoint(kBobPoint);
  ASSERT_TRUE(alice && bob);
  std::array<uint8_t, kSharedSecretSize> secret{};
  ASSERT_TRUE(DeriveSharedSecret(*alice, *bob, &secret));
  EXPECT_EQ(Bytes(secret.begin(), secret.end()), kSharedWithLeadingZero);
  EXPECT_EQ(OpenSslEcdh(*alice, *bob), kSharedWithLeadingZero);
}

TEST(EcdhTest, BothSidesAgreeWithEachOtherAndWithOpenSsl) {
  // Each run uses fresh pairs. Each side combines its own scalar with the other's point, and the
  // results must match each other and OpenSSL.
  std::optional<KeyPair> phone = GenerateKeyPair();
  std::optional<KeyPair> vehicle = GenerateKeyPair();
  ASSERT_TRUE(phone && vehicle);
  std::array<uint8_t, kSharedSecretSize> phone_side{};
  std::array<uint8_t, kSharedSecretSize> vehicle_side{};
  ASSERT_TRUE(DeriveSharedSecret(*phone->private_key, *vehicle->public_key, &phone_side));
  ASSERT_TRUE(DeriveSharedSecret(*vehicle->private_key, *phone->public_key, &vehicle_side));
  EXPECT_EQ(phone_side, vehicle_side);
  EXPECT_EQ(OpenSslEcdh(*phone->private_key, *vehicle->public_key),
            Bytes(phone_side.begin(), phone_side.end()));
}

TEST(EcdhTest, PublicKeyCannotStandInForPrivateKey) {
  KeyRef bob = EcKey::FromPublicPoint(kBobPoint);
  std::array<uint8_t, kSharedSecretSize> secret;
  // The 0xaa fill makes it visible whether DeriveSharedSecret zeroes the output when given a key
  // without a scalar.
  secret.fill(0xaa);
  EXPECT_FALSE(DeriveSharedSecret(*bob, *bob, &secret));
  EXPECT_EQ(secret, (std::array<uint8_t, kSharedSecretSize>{}));
}

// ---- AES-GCM and SHA-1 -------------------------------------------------------------------------

TEST(AesGcmTest, MatchesPublishedVector) {
  // AES-128, zero key, zero 96-bit IV, one zero block.
  AesGcm gcm;
  // SetKey and EncryptAndTag return 0 on success, as do the other int-returning calls tested here.
  ASSERT_EQ(gcm.SetKey(Bytes(16, 0)), 0);
  Bytes plaintext(16, 0);
  Bytes ciphertext(16);
  std::array<uint8_t, AesGcm::kTagSize> tag{};
  ASSERT_EQ(gcm.EncryptAndTag(Bytes(12, 0), {}, plaintext.data(), plaintext.size(),
                              ciphertext.data(), tag),
            0);
  EXPECT_EQ(HexEncode(ciphertext), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(HexEncode(tag), "ab6e47d42cec13bdf53a67b21257bddf");
}

TEST(AesGcmTest, DecryptRefusesAnyChangeAndGivesNothingOut) {
  // A 32-byte key and a 4-byte IV show that AesGcm accepts a key size other than 16 and an IV
  // shorter than 12 bytes.
  Bytes key(32, 0x11);
  Bytes iv = {1, 2, 3, 4};
  Bytes aad = {'i', 't', 'e', 'm'};
  std::string text = "owner-token-value";
  Bytes plaintext(text.begin(), text.end());
  AesGcm gcm;
  ASSERT_EQ(gcm.SetKey(key), 0);
  Bytes ciphertext(plaintext.size());
  std::array<uint8_t, AesGcm::kTagSize> tag{};
  ASSERT_EQ(gcm.EncryptAndTag(iv, aad, plaintext.data(), plaintext.size(), ciphertext.data(), tag),
            0);

  Bytes out(plaintext.size());
  ASSERT_EQ(gcm.AuthDecrypt(iv, aad, ciphertext.data(), ciphertext.size(), tag, out.data()), 0);
  EXPECT_EQ(out, plaintext);

  enum Change { kCiphertext, kTag, kAad, kIv };
  // Each pass flips one bit of a single input. Decryption must then fail and leave the output all
  // zero, replacing both the 0xee fill and any partial plaintext.
  for (Change change : {kCiphertext, kTag, kAad, kIv}) {
    SCOPED_TRACE(change);
    Bytes c = ciphertext, a = aad, v = iv;
    std::array<uint8_t, AesGcm::kTagSize> t = tag;
    if (change == kCiphertext) c[3] ^= 1;
    if (change == kTag) t[0] ^= 1;
    if (change == kAad) a[0] ^= 1;
    if (change == kIv) v[3] ^= 1;
    Bytes result(plaintext.size(), 0xee);
    EXPECT_NE(gcm.AuthDecrypt(v, a, c.data(), c.size(), t, result.data()), 0);
    EXPECT_EQ(result, Bytes(plaintext.size(), 0));
  }
}

TEST(AesGcmTest, RefusesBadKeyAndUseWithoutKey) {
  AesGcm gcm;
  uint8_t byte = 0;
  std::array<uint8_t, AesGcm::kTagSize> tag{};
  // Encrypting before any key has been set must fail.
  EXPECT_NE(gcm.EncryptAndTag(Bytes(4, 0), {}, &byte, 1, &byte, tag), 0);
  // None of these sizes is an AES key length (16, 24 or 32). After each refused SetKey the object
  // must still have no key, so encryption keeps failing.
  for (size_t size : {0u, 15u, 17u, 33u}) {
    SCOPED_TRACE(size);
    EXPECT_NE(gcm.SetKey(Bytes(size, 1)), 0);
    EXPECT_NE(gcm.EncryptAndTag(Bytes(4, 0), {}, &byte, 1, &byte, tag), 0);
  }
}

TEST(Sha1Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
               {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::array<uint8_t, kSha1Size> digest{};
    // The string's bytes are viewed as a span without copying; the empty string checks the
    // zero-length input.
    ASSERT_EQ(
        Sha1(std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), &digest),
        0);
    EXPECT_EQ(HexEncode(digest), c.digest);
  }
}

TEST(HmacSha256Test, KnownMacs) {
  // RFC 4231, test cases 1 and 2.
  struct Case {
    std::string key;
    std::string input;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::array<uint8_t, kSha256Size> mac{};
    // The key and message are passed as spans over the strings' bytes, so the key of twenty 0x0b
    // bytes keeps its exact length.
    ASSERT_EQ(
        HmacSha256(std::span(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()),
                   std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()),
                   &mac),
        0);
    EXPECT_EQ(HexEncode(mac), c.mac);
  }
}

TEST(RandomTest, FillsLargeRequests) {
  // More than one draw of the generator.
  Bytes a(3000, 0), b(3000, 0);
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  // Two 3000-byte draws that differ show the generator moves on between calls.
  EXPECT_NE(a, b);
  // The tail check shows that the final chunk of the draw loop was written and not left at its
  // initial zeros.
  EXPECT_NE(Bytes(a.end() - 64, a.end()), Bytes(64, 0));
}

}  // namespace
}  // namespace platform::security
