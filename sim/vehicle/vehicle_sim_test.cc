/*
 * Checks the vehicle simulation against a phone built separately on mbedtls and hand-built
 * protobuf frames. First the vehicle's SHA-1, P-256, session-key derivation and AES-GCM are tested
 * against fixed known answers, which TestPhone also reproduces. The VehicleSimTest fixture then
 * drives a vehicle the way a phone does: Send splits frames into 20-byte writes, the sink collects
 * notification chunks, and Replies() rebuilds whole frames from them under the rule that each
 * frame starts and ends on a chunk boundary. Handshake must run before encrypted frames are built,
 * since it gives the phone the vehicle's ephemeral key and so its session key.
 */
#include "sim/vehicle/vehicle_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/gcm.h>
#include <mbedtls/sha1.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "key_protocol/zebran.pb.h"
#include "sim/vehicle/sha1.h"
#include "sim/vehicle/vehicle_crypto.h"

namespace sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spaces are dropped so frames can be written with a gap after the length; the text must hold only
// hex digits, and an odd trailing digit is ignored.
Bytes Hex(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != ' ') hex.push_back(c);
  }
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// Each byte is one above the one before, wrapping at 256: Range(0x41, 32) runs from 0x41 to 0x60.
Bytes Range(uint8_t first, size_t count) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Known answers computed apart from both libraries under test (Python: the cryptography package
// for P-256 and SHA-1, GCM with its 4-byte IV written out from NIST SP 800-38D).
const Bytes& VehicleScalar() {
  static const Bytes kScalar = Range(0x41, 32);
  return kScalar;
}
const Bytes& PhoneScalar() {
  static const Bytes kScalar = Range(0x01, 32);
  return kScalar;
}
const Bytes& VehiclePublic() {
  static const Bytes kKey =
      Hex("04261efbd3550cf068ef013ed7366ba32f5d6fe557b4b2abce8ade58cba168a55e"
          "1788a0b29a56a6abec4084c0c96bd3dcbca6b507f35dbea9e985708479d8bdc9");
  return kKey;
}
const Bytes& PhonePublic() {
  static const Bytes kKey =
      Hex("04515c3d6eb9e396b904d3feca7f54fdcd0cc1e997bf375dca515ad0a6c3b4035f"
          "4536be3a50f318fbf9a5475902a221502bef0d57e08c53b2cc0a56f17d9f9354");
  return kKey;
}
// The test below checks that KeyIdOf gives this for PhonePublic() and that TestPhone gets the same
// from the first bytes of the key's SHA-1 digest.
constexpr KeyId kPhoneKeyId = {0xbb, 0xa7, 0x3c, 0xbe};
// The 16-byte AES-128 key that both the vehicle and TestPhone must derive from VehicleScalar and
// PhoneScalar.
constexpr SessionKey kSessionKey = {0x3d, 0xbf, 0x5a, 0xcd, 0x95, 0x75, 0xbc, 0x57,
                                    0x7f, 0xeb, 0x2a, 0x6c, 0xb2, 0x89, 0x60, 0xaf};
struct GcmAnswer {
  uint32_t counter;
  Bytes plaintext, ciphertext, tag;
};
const std::vector<GcmAnswer>& GcmAnswers() {
  // Counter 258 sets two different IV bytes, so a byte-order mistake in building the IV would
  // change these answers.
  static const std::vector<GcmAnswer> kAnswers = {
      {1, Hex("1000"), Hex("3935"), Hex("ea20ea3f972e39eb5b68eeb3b0f7b0e6")},
      {258, Hex("1000"), Hex("ccc9"), Hex("d91918ba0004a130e378b9ee33a74ea8")},
      {7, Hex("1a020802"), Hex("861320a1"), Hex("e79a28e6f3c76af8979a542f7d2ec262")},
  };
  return kAnswers;
}

constexpr char kVin[] = "5YJ3E1EA7KF000001";

// --- The phone's side, written apart from the vehicle's: mbedtls and hand-built messages ---

int BlindingBytes(void*, unsigned char* out, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
  return 0;
}

// The phone's side of the cryptography: a P-256 key pair from a given scalar, a key id from the
// SHA-1 of its public key, and a session key and AES-GCM encryption toward the vehicle.
class TestPhone {
 public:
  explicit TestPhone(const Bytes& scalar) {
    mbedtls_ecp_group_init(&group_);
    mbedtls_mpi_init(&private_);
    mbedtls_ecp_point_init(&public_);
    size_t length = 0;
    public_key_.resize(kPublicKeyLength);
    // The calls stop at the first failure, and ok_ records whether the 65-byte uncompressed public
    // key was written.
    ok_ = mbedtls_ecp_group_load(&group_, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
          mbedtls_mpi_read_binary(&private_, scalar.data(), scalar.size()) == 0 &&
          mbedtls_ecp_mul(&group_, &public_, &private_, &group_.G, BlindingBytes, nullptr) == 0 &&
          mbedtls_ecp_point_write_binary(&group_, &public_, MBEDTLS_ECP_PF_UNCOMPRESSED, &length,
                                         public_key_.data(), public_key_.size()) == 0;
    unsigned char digest[20];
    ok_ = ok_ && mbedtls_sha1_ret(public_key_.data(), public_key_.size(), digest) == 0;
    // Only the first key_id_.size() bytes of the 20-byte digest become the key id.
    std::copy_n(digest, key_id_.size(), key_id_.begin());
  }
  ~TestPhone() {
    mbedtls_ecp_point_free(&public_);
    mbedtls_mpi_free(&private_);
    mbedtls_ecp_group_free(&group_);
  }

  bool ok() const { return ok_; }
  const Bytes& public_key() const { return public_key_; }
  const KeyId& key_id() const { return key_id_; }
  const SessionKey& session_key() const { return session_key_; }

  bool DeriveSessionKey(std::span<const uint8_t> vehicle_key) {
    mbedtls_ecp_point peer;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi_init(&shared);
    unsigned char secret[32], digest[20];
    // ECDH yields the shared x coordinate as 32 big-endian bytes; its SHA-1 digest, cut to the
    // session key's size, is the AES-128 key.
    const bool ok = mbedtls_ecp_point_read_binary(&group_, &peer, vehicle_key.data(),
                                                  vehicle_key.size()) == 0 &&
                    mbedtls_ecdh_compute_shared(&group_, &shared, &peer, &private_, BlindingBytes,
                                                nullptr) == 0 &&
                    mbedtls_mpi_write_binary(&shared, secret, sizeof(secret)) == 0 &&
                    mbedtls_sha1_ret(secret, sizeof(secret), digest) == 0;
    std::copy_n(digest, session_key_.size(), session_key_.begin());
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&peer);
    return ok;
  }

  // AES-128-GCM, IV = counter big-endian in 4 bytes, no additional data, 16-byte tag.
  std::pair<Bytes, Bytes> Encrypt(const Bytes& plaintext, uint32_t counter) const {
    const unsigned char iv[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    Bytes ciphertext(plaintext.size()), tag(kGcmTagLength);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // EXPECT rather than ASSERT, because this function returns a value; a failure is reported and
    // the output bytes are still returned.
    EXPECT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, session_key_.data(), 128), 0);
    EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plaintext.size(), iv, sizeof(iv),
                                        nullptr, 0, plaintext.data(), ciphertext.data(), tag.size(),
                                        tag.data()),
              0);
    mbedtls_gcm_free(&gcm);
    return {ciphertext, tag};
  }

  Bytes EncryptedFrame(const UnsignedMessage& command, uint32_t counter) const;
  Bytes PresentKeyFrame(bool add) const;

 private:
  mbedtls_ecp_group group_;
  mbedtls_mpi private_;
  mbedtls_ecp_point public_;
  bool ok_ = false;
  Bytes public_key_;
  KeyId key_id_{};
  SessionKey session_key_{};
};

// The same framing the vehicle reads: two big-endian length bytes, then the serialized message.
Bytes Frame(const ToZEBRANMessage& message) {
  const std::string body = message.SerializeAsString();
  Bytes frame = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The key id is optional; only some request types carry one.
Bytes InformationRequestFrame(InformationRequestType type, const KeyId* key_id = nullptr) {
  ToZEBRANMessage message;
  InformationRequest* request = message.mutable_unsignedmessage()->mutable_informationrequest();
  request->set_informationrequesttype(type);
  if (key_id != nullptr) request->mutable_keyid()->set_publickeysha1(Str(*key_id));
  return Frame(message);
}

UnsignedMessage Action(RKEAction_E action) {
  UnsignedMessage command;
  command.set_rkeaction(action);
  return command;
}

// Ciphertext, tag, key id and counter go into the signed message just as the vehicle reads them,
// and the counter given here also sets the IV.
Bytes TestPhone::EncryptedFrame(const UnsignedMessage& command, uint32_t counter) const {
  const std::string plain = command.SerializeAsString();
  const auto [ciphertext, tag] = Encrypt(Bytes(plain.begin(), plain.end()), counter);
  ToZEBRANMessage message;
  SignedMessage* signed_message = message.mutable_signedmessage();
  signed_message->set_protobufmessageasbytes(Str(ciphertext));
  signed_message->set_signaturetype(SIGNATURE_TYPE_AES_GCM);
  signed_message->set_signature(Str(tag));
  signed_message->set_keyid(Str(key_id_));
  signed_message->set_counter(counter);
  return Frame(message);
}

Bytes PresentedKeyFrame(const UnsignedMessage& command) {
  ToZEBRANMessage message;
  message.mutable_signedmessage()->set_protobufmessageasbytes(command.SerializeAsString());
  message.mutable_signedmessage()->set_signaturetype(SIGNATURE_TYPE_PRESENT_KEY);
  return Frame(message);
}

// An add asks for the four permissions that OptionsWithPhone grants; a removal carries only the
// public key.
Bytes PresentKeyFrameFor(const Bytes& public_key, bool add) {
  UnsignedMessage command;
  WhitelistOperation* operation = command.mutable_whitelistoperation();
  if (add) {
    PermissionChange* change = operation->mutable_addkeytowhitelistandaddpermissions();
    change->mutable_key()->set_publickeyraw(Str(public_key));
    for (auto p : {WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_LOCAL_DRIVE,
                   WHITELISTKEYPERMISSION_REMOTE_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_DRIVE}) {
      change->add_permission(p);
    }
  } else {
    operation->mutable_removepublickeyfromwhitelist()->set_publickeyraw(Str(public_key));
  }
  return PresentedKeyFrame(command);
}

Bytes TestPhone::PresentKeyFrame(bool add) const { return PresentKeyFrameFor(public_key_, add); }

// --- Cryptography ---

// The endpoints' names hash the VIN with the vehicle's own SHA-1: every length, so that each
// padding case (the length in the last block or in one more) is met, and a long text.
TEST(VehicleCryptoTest, Sha1MatchesAnIndependentOne) {
  // The text grows by one letter each round, so round n hashes exactly n bytes.
  std::string text;
  for (size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE(length);
    std::array<uint8_t, 20> expected{};
    ASSERT_EQ(mbedtls_sha1_ret(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               expected.data()),
              0);
    EXPECT_EQ(sim::Sha1(text), expected);
    text.push_back(static_cast<char>('a' + length % 26));
  }
  const std::array<uint8_t, 20> abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                       0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(sim::Sha1("abc"), abc);
}

TEST(VehicleCryptoTest, MatchesIndependentKnownAnswers) {
  // With a fixed scalar the vehicle's key, the phone's key id and the session key must all equal
  // the stored answers.
  auto vehicle_key = EphemeralKey::FromPrivateKey(VehicleScalar());
  ASSERT_NE(vehicle_key, nullptr);
  EXPECT_EQ(vehicle_key->public_key(), VehiclePublic());
  EXPECT_EQ(KeyIdOf(PhonePublic()), kPhoneKeyId);
  EXPECT_EQ(vehicle_key->DeriveSessionKey(PhonePublic()), kSessionKey);

  // The test's phone agrees too, so the tests below check the vehicle against known-good bytes.
  TestPhone phone(PhoneScalar());
  ASSERT_TRUE(phone.ok());
  EXPECT_EQ(phone.public_key(), PhonePublic());
  EXPECT_EQ(phone.key_id(), kPhoneKeyId);
  ASSERT_TRUE(phone.DeriveSessionKey(VehiclePublic()));
  EXPECT_EQ(phone.session_key(), kSessionKey);

  for (const GcmAnswer& answer : GcmAnswers()) {
    SCOPED_TRACE(answer.counter);
    EXPECT_EQ(DecryptAesGcm(kSessionKey, answer.counter, answer.ciphertext, answer.tag),
              answer.plaintext);
    // The phone's encryption must give the same bytes in both directions, so frames it builds
    // later decrypt on the vehicle only if both sides agree.
    EXPECT_EQ(phone.Encrypt(answer.plaintext, answer.counter),
              std::make_pair(answer.ciphertext, answer.tag));
  }
}

TEST(VehicleCryptoTest, DecryptionRejectsAnyChange) {
  // The third answer, with counter 7 and a 4-byte plaintext.
  const GcmAnswer& good = GcmAnswers()[2];
  struct Case {
    const char* name;
    std::function<void(SessionKey&, uint32_t&, Bytes&, Bytes&)> change;
  };
  // Each case changes exactly one input, and every change must make decryption fail rather than
  // return altered plaintext.
  const Case cases[] = {
      {"counter", [](SessionKey&, uint32_t& c, Bytes&, Bytes&) { ++c; }},
      {"ciphertext", [](SessionKey&, uint32_t&, Bytes& ct, Bytes&) { ct[0] ^= 1; }},
      {"tag", [](SessionKey&, uint32_t&, Bytes&, Bytes& tag) { tag[15] ^= 0x80; }},
      {"short tag", [](SessionKey&, uint32_t&, Bytes&, Bytes& tag) { tag.pop_back(); }},
      {"key", [](SessionKey& k, uint32_t&, Bytes&, Bytes&) { k[3] ^= 1; }},
      {"truncated", [](SessionKey&, uint32_t&, Bytes& ct, Bytes&) { ct.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionKey key = kSessionKey;
    uint32_t counter = good.counter;
    Bytes ciphertext = good.ciphertext, tag = good.tag;
    c.change(key, counter, ciphertext, tag);
    EXPECT_EQ(DecryptAesGcm(key, counter, ciphertext, tag), std::nullopt);
  }
}

TEST(VehicleCryptoTest, RejectsInvalidKeys) {
  Bytes off_curve = PhonePublic();
  // Flipping the lowest bit of the last y byte puts the point off the curve, which the checks
  // below require to be refused.
  off_curve[64] ^= 1;
  Bytes compressed = PhonePublic();
  compressed[0] = 0x02;
  const std::pair<const char*, Bytes> public_keys[] = {
      {"empty", {}},
      {"64 bytes", Bytes(PhonePublic().begin(), PhonePublic().end() - 1)},
      {"compressed prefix", compressed},
      {"off the curve", off_curve},
      {"zero point", Cat(Hex("04"), Bytes(64, 0))},
  };
  EXPECT_TRUE(IsValidPublicKey(PhonePublic()));
  auto vehicle_key = EphemeralKey::FromPrivateKey(VehicleScalar());
  ASSERT_NE(vehicle_key, nullptr);
  for (const auto& [name, key] : public_keys) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsValidPublicKey(key));
    EXPECT_EQ(vehicle_key->DeriveSessionKey(key), std::nullopt);
  }
  // The group order of P-256: not a valid private scalar, nor is zero or a short one.
  const Bytes order = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // A zero scalar, the order itself and a 31-byte scalar must each be refused.
  for (const Bytes& scalar : {Bytes(32, 0), order, Bytes(31, 1)}) {
    EXPECT_EQ(EphemeralKey::FromPrivateKey(scalar), nullptr);
  }
}

// --- The vehicle, driven as the phone drives it ---

VehicleSimOptions OptionsWithPhone() {
  VehicleSimOptions options;
  options.whitelist.push_back(
      {PhonePublic(),
       {WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_LOCAL_DRIVE,
        WHITELISTKEYPERMISSION_REMOTE_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_DRIVE}});
  // A fixed scalar makes the vehicle's public key VehiclePublic(), so the session key matches
  // kSessionKey.
  options.ephemeral_private_key = VehicleScalar();
  return options;
}

class VehicleSimTest : public ::testing::Test {
 protected:
  void Start(VehicleSimOptions options = OptionsWithPhone()) {
    vehicle_ = VehicleSim::Create(kVin, std::move(options));
    ASSERT_NE(vehicle_, nullptr);
    // The sink only collects chunks; Replies() reassembles them later.
    vehicle_->SetNotificationSink([this](const Bytes& chunk) { chunks_.push_back(chunk); });
    // Clears anything left over from an earlier Start in the same test.
    chunks_.clear();
  }

  // Writes as the phone's transport does, in 20-byte chunks.
  void Send(const Bytes& frame) {
    for (size_t i = 0; i < frame.size(); i += 20) {
      // The last chunk holds whatever remains, so a 34-byte frame goes as 20 bytes and then 14.
      vehicle_->WriteFromPhone(std::span(frame).subspan(i, std::min<size_t>(20, frame.size() - i)));
    }
  }

  // The frames notified since the last call. Every chunk is at most 20 bytes and every frame
  // begins a chunk and ends one, which is how the phone reassembles them.
  std::vector<FromZEBRANMessage> Replies() {
    std::vector<FromZEBRANMessage> replies;
    for (size_t i = 0; i < chunks_.size();) {
      EXPECT_GE(chunks_[i].size(), 2u);
      if (chunks_[i].size() < 2) break;
      // The length is read from the first chunk of each frame; a frame whose chunks run out early
      // fails the check below.
      const size_t length = chunks_[i][0] << 8 | chunks_[i][1];
      Bytes frame;
      while (i < chunks_.size() && frame.size() < length + 2) {
        EXPECT_LE(chunks_[i].size(), VehicleSim::kChunkSize);
        frame.insert(frame.end(), chunks_[i].begin(), chunks_[i].end());
        ++i;
      }
      EXPECT_EQ(frame.size(), length + 2) << "a frame must end where a chunk ends";
      replies.emplace_back();
      EXPECT_TRUE(replies.back().ParseFromArray(frame.data() + 2, static_cast<int>(length)));
    }
    chunks_.clear();
    return replies;
  }

  FromZEBRANMessage OnlyReply() {
    auto replies = Replies();
    EXPECT_EQ(replies.size(), 1u);
    // On a wrong count an empty message is returned, so the checks after it fail without a crash.
    return replies.empty() ? FromZEBRANMessage() : replies[0];
  }

  // The phone's set-up: the vehicle's ephemeral key, then the session key.
  void Handshake() {
    Send(InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY));
    const FromZEBRANMessage reply = OnlyReply();
    ASSERT_TRUE(reply.has_sessioninfo());
    const std::string& key = reply.sessioninfo().publickey();
    // From here on the phone's session key matches the one the vehicle derives for its key, and
    // EncryptedFrame builds frames the vehicle accepts.
    ASSERT_TRUE(phone_.DeriveSessionKey(Bytes(key.begin(), key.end())));
  }

  static void ExpectCommandStatus(const FromZEBRANMessage& reply, OperationStatus_E status,
                                  SignedMessage_information_E information, uint32_t counter) {
    // An OK or error status from a signed message must carry the signed-message status; the
    // counter there is the vehicle's last accepted one.
    ASSERT_TRUE(reply.has_commandstatus());
    EXPECT_EQ(reply.commandstatus().operationstatus(), status);
    ASSERT_TRUE(reply.commandstatus().has_signedmessagestatus());
    EXPECT_EQ(reply.commandstatus().signedmessagestatus().signedmessageinformation(), information);
    EXPECT_EQ(reply.commandstatus().signedmessagestatus().counter(), counter);
  }

  TestPhone phone_{PhoneScalar()};
  std::unique_ptr<VehicleSim> vehicle_;
  std::vector<Bytes> chunks_;
};

TEST_F(VehicleSimTest, CreateRefusesInvalidOptions) {
  VehicleSimOptions bad_key = OptionsWithPhone();
  // Flipping a bit takes the whitelist key off the curve.
  bad_key.whitelist[0].public_key[64] ^= 1;
  VehicleSimOptions bad_scalar;
  bad_scalar.ephemeral_private_key = Bytes(32, 0);
  EXPECT_EQ(VehicleSim::Create(kVin, bad_key), nullptr);
  EXPECT_EQ(VehicleSim::Create(kVin, bad_scalar), nullptr);
  // A random ephemeral key otherwise.
  auto vehicle = VehicleSim::Create(kVin);
  ASSERT_NE(vehicle, nullptr);
  EXPECT_TRUE(IsValidPublicKey(vehicle->ephemeral_public_key()));
}

TEST_F(VehicleSimTest, RandomKeyIsMadeWhenThePhoneFirstNeedsIt) {
  VehicleSimOptions options = OptionsWithPhone();
  options.ephemeral_private_key.clear();
  Start(options);
  EXPECT_FALSE(vehicle_->has_ephemeral_key()) << "made before anything asked for it";
  // The status request is answered without making the ephemeral key.
  Send(Hex("0004 12020A00"));  // a status request needs no key
  ASSERT_EQ(Replies().size(), 1u);
  EXPECT_FALSE(vehicle_->has_ephemeral_key());

  Handshake();
  ASSERT_TRUE(vehicle_->has_ephemeral_key());
  const Bytes key = vehicle_->ephemeral_public_key();
  EXPECT_TRUE(IsValidPublicKey(key));
  Send(InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY));
  // Asking again returns the key already made, not a new one.
  EXPECT_EQ(OnlyReply().sessioninfo().publickey(), Str(key)) << "one key for the session";
  Send(phone_.EncryptedFrame(Action(RKE_ACTION_UNLOCK), 1));
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  ExpectCommandStatus(replies[0], OPERATIONSTATUS_OK, SIGNEDMESSAGE_INFORMATION_NONE, 1);
}

TEST_F(VehicleSimTest, AnswersInformationRequests) {
  VehicleSimOptions options = OptionsWithPhone();
  // A counter of 41 makes every SessionInfo offer 42.
  options.last_accepted_counter = 41;
  options.closures = [](ClosureStatuses& closures) { closures.set_fronttrunk(CLOSURESTATE_AJAR); };
  Start(options);
  const KeyId stranger = {1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes frame;
    std::function<void(const FromZEBRANMessage&)> check;
  };
  // All cases run against one vehicle, in order, each expecting exactly one reply.
  const Case cases[] = {
      {"status", Hex("0004 12020A00"),
       [](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_vehiclestatus());
         EXPECT_EQ(m.vehiclestatus().vehiclelockstate(), VEHICLELOCKSTATE_LOCKED);
         EXPECT_EQ(m.vehiclestatus().closurestatuses().fronttrunk(), CLOSURESTATE_AJAR);
         EXPECT_EQ(m.vehiclestatus().closurestatuses().reartrunk(), CLOSURESTATE_CLOSED);
       }},
      {"ephemeral key", InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY),
       [](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_sessioninfo());
         EXPECT_EQ(m.sessioninfo().publickey(), Str(VehiclePublic()));
         EXPECT_EQ(m.sessioninfo().counter(), 42u);
         EXPECT_THAT(m.sessioninfo().token(), IsEmpty());
       }},
      {"counter", Hex("000E 120C0A0A0802 12060A04 bba73cbe"),
       [](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_sessioninfo());
         EXPECT_EQ(m.sessioninfo().counter(), 42u);
         EXPECT_THAT(m.sessioninfo().publickey(), IsEmpty());
       }},
      {"whitelist", Hex("0006 12040A020805"),
       [](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_whitelistinfo());
         EXPECT_EQ(m.whitelistinfo().numberofentries(), 1u);
         ASSERT_EQ(m.whitelistinfo().whitelistentries_size(), 1);
         EXPECT_EQ(m.whitelistinfo().whitelistentries(0).publickeysha1(), Str(kPhoneKeyId));
       }},
      {"listed entry",
       InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO, &kPhoneKeyId),
       [](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_whitelistentryinfo());
         EXPECT_EQ(m.whitelistentryinfo().keyid().publickeysha1(), Str(kPhoneKeyId));
         EXPECT_EQ(m.whitelistentryinfo().publickey().publickeyraw(), Str(PhonePublic()));
         EXPECT_THAT(m.whitelistentryinfo().permissions(), ElementsAre(1, 2, 3, 4));
       }},
      {"unlisted entry",
       InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO, &stranger),
       [&](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_whitelistentryinfo());
         EXPECT_EQ(m.whitelistentryinfo().keyid().publickeysha1(), Str(stranger));
         // An unlisted id still gets an entry echoing the requested id, with no permissions.
         EXPECT_THAT(m.whitelistentryinfo().permissions(), IsEmpty());
       }},
      {"vehicle info", InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_VEHICLE_INFO),
       [](const FromZEBRANMessage& m) {
         ASSERT_TRUE(m.has_vehicleinfo());
         EXPECT_EQ(m.vehicleinfo().vin(), kVin);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.frame);
    c.check(OnlyReply());
  }
}

TEST_F(VehicleSimTest, AddsPresentedKeyAtOnceOrAfterApproval) {
  for (KeyApproval approval : {KeyApproval::kImmediate, KeyApproval::kOnApproval}) {
    SCOPED_TRACE(approval == KeyApproval::kImmediate ? "immediate" : "on approval");
    // Default options leave the whitelist empty, so the phone's key is new to the vehicle.
    VehicleSimOptions options;
    options.key_approval = approval;
    Start(options);
    const Bytes frame = phone_.PresentKeyFrame(/*add=*/true);
    EXPECT_EQ(frame.size(), 88u);  // what the phone's whitelist addition comes to
    Send(frame);
    if (approval == KeyApproval::kOnApproval) {
      // While the operation waits, the whitelist is unchanged and the reply is WAIT.
      EXPECT_EQ(OnlyReply().commandstatus().operationstatus(), OPERATIONSTATUS_WAIT);
      EXPECT_THAT(vehicle_->WhitelistKeyIds(), IsEmpty());
      EXPECT_TRUE(vehicle_->has_pending_key());
      EXPECT_TRUE(vehicle_->ApprovePendingKey());
      // Approving again finds nothing pending and sends nothing.
      EXPECT_FALSE(vehicle_->ApprovePendingKey());
    }
    // With approval, this is the OK the vehicle sent from ApprovePendingKey; without it, the reply
    // to the frame itself.
    const FromZEBRANMessage reply = OnlyReply();
    ASSERT_TRUE(reply.has_commandstatus());
    EXPECT_EQ(reply.commandstatus().operationstatus(), OPERATIONSTATUS_OK);
    EXPECT_THAT(vehicle_->WhitelistKeyIds(), ElementsAre(kPhoneKeyId));
    const auto entry = vehicle_->FindWhitelistEntry(kPhoneKeyId);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->public_key, PhonePublic());
    EXPECT_THAT(
        entry->permissions,
        ElementsAre(WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_LOCAL_DRIVE,
                    WHITELISTKEYPERMISSION_REMOTE_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_DRIVE));
  }
}

TEST_F(VehicleSimTest, RemovesPresentedKey) {
  Start();
  Send(phone_.PresentKeyFrame(/*add=*/false));
  EXPECT_EQ(OnlyReply().commandstatus().operationstatus(), OPERATIONSTATUS_OK);
  EXPECT_THAT(vehicle_->WhitelistKeyIds(), IsEmpty());
  // A second removal finds nothing to remove and names the fault.
  Send(phone_.PresentKeyFrame(/*add=*/false));
  const FromZEBRANMessage again = OnlyReply();
  EXPECT_EQ(again.commandstatus().operationstatus(), OPERATIONSTATUS_ERROR);
  EXPECT_EQ(again.commandstatus().signedmessagestatus().signedmessageinformation(),
            SIGNEDMESSAGE_INFORMATION_FAULT_NOT_ON_WHITELIST);
}

TEST_F(VehicleSimTest, AppliesEncryptedUnlockAndRejectsFaultyMessages) {
  Start();
  Handshake();
  const Bytes unlock = phone_.EncryptedFrame(Action(RKE_ACTION_UNLOCK), 1);
  EXPECT_EQ(unlock.size(), 34u);  // what the phone's encrypted unlock comes to
  Send(unlock);
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  // Two frames: the OK status reporting counter 1, then the changed vehicle status.
  ExpectCommandStatus(replies[0], OPERATIONSTATUS_OK, SIGNEDMESSAGE_INFORMATION_NONE, 1);
  ASSERT_TRUE(replies[1].has_vehiclestatus());
  EXPECT_EQ(replies[1].vehiclestatus().vehiclelockstate(), VEHICLELOCKSTATE_UNLOCKED);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  EXPECT_EQ(vehicle_->last_accepted_counter(), 1u);
  EXPECT_THAT(vehicle_->actions(), ElementsAre(RKE_ACTION_UNLOCK));

  // Each of these carries a lock, which would show if it were applied.
  TestPhone stranger(Range(0x21, 32));
  // The stranger derives a working session key, but its key id is not listed, so the vehicle
  // rejects the frame before decrypting anything.
  ASSERT_TRUE(stranger.DeriveSessionKey(VehiclePublic()));
  Bytes bad_tag = phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 2);
  bad_tag[20] ^= 1;  // inside the 16-byte signature
  Bytes bad_ciphertext = phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 2);
  bad_ciphertext[6] ^= 1;  // the 2 ciphertext bytes follow 00 20 0A 1E 12 02
  struct Case {
    const char* name;
    Bytes frame;
    SignedMessage_information_E fault;
  };
  const Case cases[] = {
      {"replayed counter", phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 1),
       SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED},
      {"counter 0", phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 0),
       SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED},
      {"wrong tag", bad_tag, SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH},
      {"changed ciphertext", bad_ciphertext, SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH},
      {"unknown key id", stranger.EncryptedFrame(Action(RKE_ACTION_LOCK), 5),
       SIGNEDMESSAGE_INFORMATION_FAULT_NOT_ON_WHITELIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = vehicle_->RejectedCount(c.fault);
    Send(c.frame);
    // Every rejection reports counter 1, since none of these messages spends a counter.
    ExpectCommandStatus(OnlyReply(), OPERATIONSTATUS_ERROR, c.fault, 1);
    EXPECT_EQ(vehicle_->RejectedCount(c.fault), before + 1);
    EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
    EXPECT_EQ(vehicle_->last_accepted_counter(), 1u);
  }
  EXPECT_THAT(vehicle_->actions(), ElementsAre(RKE_ACTION_UNLOCK));

  // The replay did not spend counter 2: the real lock with it goes through.
  Send(phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 2));
  EXPECT_EQ(Replies().size(), 2u);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
}

TEST_F(VehicleSimTest, AppliesEveryKeylessEntryAction) {
  struct Case {
    RKEAction_E action;
    VehicleLockState_E lock;
    ClosureState_E rear_trunk, front_trunk, charge_port;
  };
  constexpr auto kClosed = CLOSURESTATE_CLOSED;
  constexpr auto kOpen = CLOSURESTATE_OPEN;
  const Case cases[] = {
      {RKE_ACTION_UNLOCK, VEHICLELOCKSTATE_UNLOCKED, kClosed, kClosed, kOpen},
      {RKE_ACTION_LOCK, VEHICLELOCKSTATE_LOCKED, kClosed, kClosed, kOpen},
      {RKE_ACTION_OPEN_TRUNK, VEHICLELOCKSTATE_SELECTIVE_UNLOCKED, kOpen, kClosed, kOpen},
      {RKE_ACTION_OPEN_FRUNK, VEHICLELOCKSTATE_SELECTIVE_UNLOCKED, kClosed, kOpen, kOpen},
      {RKE_ACTION_OPEN_CHARGE_PORT, VEHICLELOCKSTATE_SELECTIVE_UNLOCKED, kClosed, kClosed, kOpen},
      {RKE_ACTION_CLOSE_CHARGE_PORT, VEHICLELOCKSTATE_SELECTIVE_UNLOCKED, kClosed, kClosed,
       kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RKEAction_E_Name(c.action));
    VehicleSimOptions options = OptionsWithPhone();
    // The starting state differs from both outcomes of lock and unlock, and the charge port starts
    // open so that closing it shows.
    options.lock_state = VEHICLELOCKSTATE_SELECTIVE_UNLOCKED;
    options.closures = [](ClosureStatuses& closures) {
      closures.set_chargeport(CLOSURESTATE_OPEN);
    };
    // A fresh vehicle for each case, so its counter starts again at 1 and actions() holds only
    // this case's action.
    Start(options);
    Handshake();
    Send(phone_.EncryptedFrame(Action(c.action), 1));
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies[1].has_vehiclestatus());
    const VehicleStatus& status = replies[1].vehiclestatus();
    EXPECT_EQ(status.vehiclelockstate(), c.lock);
    EXPECT_EQ(status.closurestatuses().reartrunk(), c.rear_trunk);
    EXPECT_EQ(status.closurestatuses().fronttrunk(), c.front_trunk);
    EXPECT_EQ(status.closurestatuses().chargeport(), c.charge_port);
    // The notified status must equal the vehicle's own status in every field, not only the ones
    // checked above.
    EXPECT_EQ(status.SerializeAsString(), vehicle_->vehicle_status().SerializeAsString());
    EXPECT_THAT(vehicle_->actions(), ElementsAre(c.action));
  }
}

TEST_F(VehicleSimTest, PassiveEntryRequestAndResponse) {
  Start();
  Handshake();
  vehicle_->SendAuthenticationRequest(kPhoneKeyId, AUTHENTICATION_LEVEL_DRIVE);
  const FromZEBRANMessage request = OnlyReply();
  ASSERT_TRUE(request.has_authenticationrequest());
  EXPECT_EQ(request.authenticationrequest().keyidtoauth().publickeysha1(), Str(kPhoneKeyId));
  EXPECT_EQ(request.authenticationrequest().requestedlevel(), AUTHENTICATION_LEVEL_DRIVE);
  // The request carries the vehicle's ephemeral key, so a phone without a session could derive one
  // from it.
  EXPECT_EQ(request.authenticationrequest().sessioninfo().publickey(), Str(VehiclePublic()));

  UnsignedMessage response;
  response.mutable_authenticationresponse()->set_authenticationlevel(AUTHENTICATION_LEVEL_DRIVE);
  const Bytes frame = phone_.EncryptedFrame(response, 1);
  EXPECT_EQ(frame.size(), 36u);  // what the phone's encrypted response comes to
  Send(frame);
  ExpectCommandStatus(OnlyReply(), OPERATIONSTATUS_OK, SIGNEDMESSAGE_INFORMATION_NONE, 1);
  EXPECT_THAT(vehicle_->auth_responses(), ElementsAre(AUTHENTICATION_LEVEL_DRIVE));
  // An authentication response changes nothing on the vehicle; it stays locked from the default
  // options.
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
}

TEST_F(VehicleSimTest, FaultKnobs) {
  Start();
  Handshake();
  // Ahead on the counter: the phone learns it from SessionInfo, and older counters fail.
  vehicle_->SetLastAcceptedCounter(100);
  Send(InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_COUNTER, &kPhoneKeyId));
  // The phone learns it must go above 100 from the counter the vehicle offers.
  EXPECT_EQ(OnlyReply().sessioninfo().counter(), 101u);
  Send(phone_.EncryptedFrame(Action(RKE_ACTION_UNLOCK), 50));
  // The reply reports 100, the vehicle's last accepted counter, not the 50 that was sent.
  ExpectCommandStatus(OnlyReply(), OPERATIONSTATUS_ERROR,
                      SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED, 100);

  // A forced fault answers a good message once, without applying it or spending its counter.
  vehicle_->FailNextSignedMessage(SIGNEDMESSAGE_INFORMATION_FAULT_INVALID_TOKEN);
  // Counter 101 is the lowest the vehicle now takes; the forced fault leaves it unspent, so this
  // same frame is reused below.
  const Bytes unlock = phone_.EncryptedFrame(Action(RKE_ACTION_UNLOCK), 101);
  Send(unlock);
  ExpectCommandStatus(OnlyReply(), OPERATIONSTATUS_ERROR,
                      SIGNEDMESSAGE_INFORMATION_FAULT_INVALID_TOKEN, 100);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_INVALID_TOKEN), 1);

  // Dropped replies: the command is applied, the phone hears nothing.
  vehicle_->DropNextReplies(2);
  Send(unlock);
  EXPECT_THAT(Replies(), IsEmpty());
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  Send(Hex("0004 12020A00"));
  // The knob is used up, so the next reply goes through.
  EXPECT_TRUE(OnlyReply().has_vehiclestatus());

  // A new ephemeral key: the phone's old session key no longer authenticates.
  ASSERT_TRUE(vehicle_->RotateEphemeralKey());
  EXPECT_NE(vehicle_->ephemeral_public_key(), VehiclePublic());
  Send(phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 102));
  // The old session key no longer authenticates, and counter 102 is not spent by the failure.
  ExpectCommandStatus(OnlyReply(), OPERATIONSTATUS_ERROR,
                      SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH, 101);
  // A fresh handshake gives the phone the new key, and the same counter now works.
  Handshake();
  Send(phone_.EncryptedFrame(Action(RKE_ACTION_LOCK), 102));
  EXPECT_EQ(Replies().size(), 2u);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
}

TEST_F(VehicleSimTest, ReassemblesWritesSplitAtEveryPosition) {
  Start();
  Handshake();
  for (uint32_t split = 1; split < 34; ++split) {
    SCOPED_TRACE(split);
    // The counter equals split, so every frame is new to the vehicle; counters 1 to 33 all encode
    // as one varint byte, so the frame stays 34 bytes.
    const Bytes frame = phone_.EncryptedFrame(Action(RKE_ACTION_UNLOCK), split);
    ASSERT_EQ(frame.size(), 34u);
    vehicle_->WriteFromPhone(std::span(frame).first(split));
    // Nothing is answered until the second part completes the frame.
    EXPECT_THAT(chunks_, IsEmpty());
    vehicle_->WriteFromPhone(std::span(frame).subspan(split));
    EXPECT_EQ(Replies().size(), 2u);
    EXPECT_EQ(vehicle_->last_accepted_counter(), split);
  }
  // Byte by byte, and two frames in one write.
  for (uint8_t byte : InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_VEHICLE_INFO)) {
    vehicle_->WriteFromPhone(std::span(&byte, 1));
  }
  EXPECT_TRUE(OnlyReply().has_vehicleinfo());
  // Two frames in one write are answered in the order they arrive.
  vehicle_->WriteFromPhone(Cat(Hex("0004 12020A00"), Hex("0006 12040A020805")));
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].has_vehiclestatus());
  EXPECT_TRUE(replies[1].has_whitelistinfo());
}

TEST_F(VehicleSimTest, LongNotificationsComeInTwentyByteChunks) {
  Start();
  Send(InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO, &kPhoneKeyId));
  // 2 length bytes + 3 + keyId (2 + 6) + publicKey (2 + 67) + permissions (2 + 4) = 88 bytes.
  ASSERT_EQ(chunks_.size(), 5u);
  EXPECT_EQ(chunks_[4].size(), 8u);
  EXPECT_EQ(OnlyReply().whitelistentryinfo().publickey().publickeyraw(), Str(PhonePublic()));
}

TEST_F(VehicleSimTest, SurvivesMalformedInput) {
  UnsignedMessage clear_unlock = Action(RKE_ACTION_UNLOCK);
  ToZEBRANMessage unsigned_unlock;
  *unsigned_unlock.mutable_unsignedmessage() = clear_unlock;
  ToZEBRANMessage ecdsa;
  ecdsa.mutable_signedmessage()->set_signaturetype(SIGNATURE_TYPE_ECDSA);
  ToZEBRANMessage short_key_id;
  short_key_id.mutable_signedmessage()->set_keyid("ab");
  short_key_id.mutable_signedmessage()->set_counter(9);
  Bytes not_a_point = phone_.public_key();
  not_a_point[64] ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    int malformed;  // frames dropped
    int replies;
  };
  // Each case starts a fresh vehicle, so the malformed count starts at zero and the phone's key is
  // still listed.
  const Case cases[] = {
      {"not a message", Hex("0003 FFFFFF"), 1, 0},
      {"over-announced length", Hex("FFFF 0000"), 1, 0},
      {"empty frame", Hex("0000"), 0, 0},
      {"unlock in the clear", Frame(unsigned_unlock), 0, 1},
      {"ecdsa", Frame(ecdsa), 0, 1},
      {"short key id", Frame(short_key_id), 0, 1},
      {"presented unlock", PresentedKeyFrame(clear_unlock), 0, 1},
      {"presented key off the curve", PresentKeyFrameFor(not_a_point, true), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // The bytes go in one write, so the vehicle sees the whole case at once.
    vehicle_->WriteFromPhone(c.bytes);
    EXPECT_EQ(vehicle_->malformed_frame_count(), c.malformed);
    const auto replies = Replies();
    ASSERT_EQ(static_cast<int>(replies.size()), c.replies);
    if (c.replies == 1) {
      EXPECT_NE(replies[0].commandstatus().operationstatus(), OPERATIONSTATUS_OK);
    }
    EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
    EXPECT_THAT(vehicle_->WhitelistKeyIds(), ElementsAre(kPhoneKeyId));
    Send(Hex("0004 12020A00"));  // still answering
    EXPECT_TRUE(OnlyReply().has_vehiclestatus());
  }
}

TEST_F(VehicleSimTest, NewConnectionDiscardsPartialFrame) {
  Start();
  const Bytes frame = InformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_VEHICLE_INFO);
  // Three bytes: the length and the start of the message.
  vehicle_->WriteFromPhone(std::span(frame).first(3));
  vehicle_->OnPhoneConnected();
  // Without the discard, the whole frame would follow the three stale bytes and be read from the
  // wrong offset.
  Send(frame);
  EXPECT_TRUE(OnlyReply().has_vehicleinfo());
}

TEST_F(VehicleSimTest, WritesFromTheSinkAreHandledInOrder) {
  Start();
  // A phone that answers the authentication request from inside the notification.
  Handshake();
  UnsignedMessage response;
  response.mutable_authenticationresponse()->set_authenticationlevel(AUTHENTICATION_LEVEL_UNLOCK);
  const Bytes answer = phone_.EncryptedFrame(response, 1);
  bool answered = false;
  // The sink answers while the first chunk of the authentication request is still going out. Its
  // writes are handled at once, but their replies wait in the outbox until the request's remaining
  // chunks have been sent.
  vehicle_->SetNotificationSink([&](const Bytes& chunk) {
    chunks_.push_back(chunk);
    if (!answered) {
      answered = true;
      Send(answer);
      Send(Hex("0004 12020A00"));
    }
  });
  vehicle_->SendAuthenticationRequest(kPhoneKeyId, AUTHENTICATION_LEVEL_UNLOCK);
  const auto replies = Replies();
  // The accepted response sends only a command status, so three frames in all: request, status,
  // vehicle status.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].has_authenticationrequest());
  EXPECT_TRUE(replies[1].has_commandstatus());
  EXPECT_TRUE(replies[2].has_vehiclestatus());
  EXPECT_THAT(vehicle_->auth_responses(), ElementsAre(AUTHENTICATION_LEVEL_UNLOCK));
}

}  // namespace
}  // namespace sim
