/*
 * Builds, checks, stores and uses P-256 keys with mbedtls. An EcKey holds the uncompressed public
 * point and, for a private key, the scalar, as fixed-size byte arrays. Each way of making one
 * first validates the bytes in a per-call P256 helper, and EcKeyFactory writes the fields.
 * Serialize puts the point before the scalar, and Deserialize tells the two forms apart by length.
 * Key generation and ECDH draw on the process DRBG, and the secret is zeroed on failure.
 */
#include "platform/security/ec_key.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "platform/foundation/hex.h"
#include "platform/security/drbg.h"

namespace platform::security {
namespace {

// The mbedtls objects of one operation, freed (and so zeroed) when it ends. The group is loaded
// per operation so that no mbedtls state is shared between threads.
struct P256 {
  mbedtls_ecp_group group;
  mbedtls_ecp_point point;
  mbedtls_mpi scalar;
  // False when the curve failed to load; each user checks it before relying on group.
  bool loaded = false;

  P256() {
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&point);
    mbedtls_mpi_init(&scalar);
    loaded = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0;
  }
  ~P256() {
    mbedtls_mpi_free(&scalar);
    mbedtls_ecp_point_free(&point);
    mbedtls_ecp_group_free(&group);
  }
  P256(const P256&) = delete;
  P256& operator=(const P256&) = delete;

  // Reads and checks an uncompressed point.
  bool ReadPoint(std::span<const uint8_t> bytes) {
    // Only the uncompressed form passes: the 0x04 lead byte rules out compressed points, and
    // check_pubkey rejects points not on the curve.
    return loaded && bytes.size() == EcKey::kPointSize && bytes[0] == 0x04 &&
           mbedtls_ecp_point_read_binary(&group, &point, bytes.data(), bytes.size()) == 0 &&
           mbedtls_ecp_check_pubkey(&group, &point) == 0;
  }

  bool WritePoint(const mbedtls_ecp_point& from, std::array<uint8_t, EcKey::kPointSize>* out) {
    size_t written = 0;
    // The written length must equal the buffer, so only a full uncompressed encoding counts.
    return mbedtls_ecp_point_write_binary(&group, &from, MBEDTLS_ECP_PF_UNCOMPRESSED, &written,
                                          out->data(), out->size()) == 0 &&
           written == out->size();
  }
};

}  // namespace

// Creates keys with new and reaches their private fields for the free functions below.
struct EcKeyFactory {
  static std::shared_ptr<EcKey> New() { return std::shared_ptr<EcKey>(new EcKey()); }
  static std::array<uint8_t, EcKey::kPointSize>& Point(EcKey& key) { return key.point_; }
  static std::array<uint8_t, EcKey::kScalarSize>& Scalar(EcKey& key) { return key.scalar_; }
  static void MarkPrivate(EcKey& key) { key.has_private_ = true; }
  static const std::array<uint8_t, EcKey::kScalarSize>& Scalar(const EcKey& key) {
    return key.scalar_;
  }
};

// Runs for every key, public or private.
EcKey::~EcKey() { SecureZero(scalar_.data(), scalar_.size()); }

Bytes EcKey::Serialize() const {
  Bytes out(point_.begin(), point_.end());
  // A public key serializes to the point alone, which is what lets Deserialize tell the forms
  // apart by length.
  if (has_private_) out.insert(out.end(), scalar_.begin(), scalar_.end());
  return out;
}

std::string EcKey::Description() const {
  // Shows only the public point in hex, never the scalar.
  return std::string(has_private_ ? "<P-256 private key, public point " : "<P-256 public key ") +
         foundation::HexEncode(point_) + ">";
}

KeyRef EcKey::FromPublicPoint(std::span<const uint8_t> point) {
  P256 p256;
  // Returns null, before any key exists, when the point fails the checks.
  if (!p256.ReadPoint(point)) return nullptr;
  std::shared_ptr<EcKey> key = EcKeyFactory::New();
  std::copy(point.begin(), point.end(), key->point_.begin());
  return key;
}

KeyRef EcKey::Deserialize(std::span<const uint8_t> bytes) {
  // A point-sized input is a public key; any size other than point plus scalar is refused.
  if (bytes.size() == kPointSize) return FromPublicPoint(bytes);
  if (bytes.size() != kSerializedPrivateSize) return nullptr;
  std::span<const uint8_t> point = bytes.first(kPointSize);
  std::span<const uint8_t> scalar = bytes.subspan(kPointSize);

  P256 p256;
  if (!p256.ReadPoint(point)) return nullptr;
  // The scalar must be in range and give the stored point: d * G == Q.
  mbedtls_ecp_point derived;
  mbedtls_ecp_point_init(&derived);
  // check_privkey requires the scalar in [1, n-1], and mbedtls uses the DRBG passed to the
  // multiply for blinding. point_cmp returns 0 only for equal points, so a scalar that does not
  // give the stored point is refused.
  bool ok = mbedtls_mpi_read_binary(&p256.scalar, scalar.data(), scalar.size()) == 0 &&
            mbedtls_ecp_check_privkey(&p256.group, &p256.scalar) == 0 &&
            mbedtls_ecp_mul(&p256.group, &derived, &p256.scalar, &p256.group.G,
                            internal::DrbgRandom, internal::DrbgContext()) == 0 &&
            mbedtls_ecp_point_cmp(&derived, &p256.point) == 0;
  // Freed on both outcomes, before the early return.
  mbedtls_ecp_point_free(&derived);
  if (!ok) return nullptr;

  std::shared_ptr<EcKey> key = EcKeyFactory::New();
  std::copy(point.begin(), point.end(), key->point_.begin());
  std::copy(scalar.begin(), scalar.end(), key->scalar_.begin());
  key->has_private_ = true;
  return key;
}

KeyRef EcKey::FromCertificate(std::span<const uint8_t> der) {
  mbedtls_x509_crt certificate;
  mbedtls_x509_crt_init(&certificate);
  KeyRef key;
  // Only a parsed DER certificate carrying an EC key goes on; the curve must also be secp256r1.
  if (!der.empty() && mbedtls_x509_crt_parse_der(&certificate, der.data(), der.size()) == 0 &&
      mbedtls_pk_get_type(&certificate.pk) == MBEDTLS_PK_ECKEY) {
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(certificate.pk);
    std::array<uint8_t, kPointSize> point{};
    P256 p256;
    if (ec != nullptr && ec->grp.id == MBEDTLS_ECP_DP_SECP256R1 && p256.loaded &&
        p256.WritePoint(ec->Q, &point)) {
      key = FromPublicPoint(point);
    }
  }
  // Reached on every path, since key is only returned after this.
  mbedtls_x509_crt_free(&certificate);
  return key;
}

std::optional<KeyPair> GenerateKeyPair() {
  void* rng = internal::DrbgContext();
  P256 p256;
  if (rng == nullptr || !p256.loaded) return std::nullopt;
  // The scalar and point land in the helper's mpi and point, which are freed, and so zeroed, when
  // it leaves scope.
  if (mbedtls_ecp_gen_keypair(&p256.group, &p256.scalar, &p256.point, internal::DrbgRandom, rng) !=
      0) {
    return std::nullopt;
  }
  std::shared_ptr<EcKey> private_key = EcKeyFactory::New();
  std::shared_ptr<EcKey> public_key = EcKeyFactory::New();
  if (!p256.WritePoint(p256.point, &EcKeyFactory::Point(*private_key)) ||
      mbedtls_mpi_write_binary(&p256.scalar, EcKeyFactory::Scalar(*private_key).data(),
                               EcKey::kScalarSize) != 0) {
    // The partly filled keys are dropped here; their destructors zero the scalar.
    return std::nullopt;
  }
  EcKeyFactory::MarkPrivate(*private_key);
  // The public key gets a copy of the point only and stays non-private.
  EcKeyFactory::Point(*public_key) = private_key->public_point();
  return KeyPair{std::move(public_key), std::move(private_key)};
}

bool DeriveSharedSecret(const EcKey& private_key, const EcKey& peer_public_key,
                        std::array<uint8_t, kSharedSecretSize>* secret) {
  if (secret == nullptr) return false;
  // Zeroed before any check, so each false return leaves a zeroed secret.
  SecureZero(secret->data(), secret->size());
  void* rng = internal::DrbgContext();
  if (!private_key.is_private() || rng == nullptr) return false;

  P256 p256;
  const auto& scalar = EcKeyFactory::Scalar(private_key);
  mbedtls_mpi shared;
  mbedtls_mpi_init(&shared);
  // Both keys were checked when made; the reads only move the bytes into mbedtls's form.
  bool ok =
      p256.loaded &&
      mbedtls_ecp_point_read_binary(&p256.group, &p256.point, peer_public_key.public_point().data(),
                                    EcKey::kPointSize) == 0 &&
      mbedtls_mpi_read_binary(&p256.scalar, scalar.data(), scalar.size()) == 0 &&
      mbedtls_ecdh_compute_shared(&p256.group, &shared, &p256.point, &p256.scalar,
                                  internal::DrbgRandom, rng) == 0 &&
      // Fixed width: a shared x-coordinate below 2^248 keeps its leading zero bytes.
      mbedtls_mpi_write_binary(&shared, secret->data(), secret->size()) == 0;
  mbedtls_mpi_free(&shared);
  // Clears any partial output from a step that failed after writing.
  if (!ok) SecureZero(secret->data(), secret->size());
  return ok;
}

}  // namespace platform::security
