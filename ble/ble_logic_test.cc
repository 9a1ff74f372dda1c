/*
 * Drives BLELogic end to end against a simulated vehicle over a direct in-process link, under
 * manual time, so the two-second reset timer and the endpoint recheck fire only when a test moves
 * the clock. The fixture builds a native client over a fake keychain and stores the phone's key
 * pair for kEmail; each test then starts a vehicle, signs in and connects through helpers that run
 * the queues until idle. Assertions read what the link recorded: the frames written, decoded back
 * into messages, the log lines, and the status reported to the script side. They also read the
 * counters in the keychain, and crash reports and analytics hits captured in-process. The cases
 * cover the account key pair, the set-up chain, what each state allows, the message counter, the
 * reset timer and odd vehicle messages.
 */
#include "ble/ble_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/phone_key_native_client.h"
#include "ble/testing/direct_vehicle_link.h"
#include "ble/testing/phone_key_test_environment.h"
#include "ble/testing/phone_key_test_values.h"
#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "key_protocol/zebran.pb.h"
#include "platform/analytics_sdk/analytics.h"
#include "platform/application/bundle.h"
#include "platform/crashkit/crashkit.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

using nlohmann::json;
using platform::keychain::FakeKeychain;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

using phone_key_test_values::kEmail;
using phone_key_test_values::kOtherEmail;
using phone_key_test_values::kOtherVin;
using phone_key_test_values::kVin;
// Written into env.json as the analytics identifier, so that AnalyticsEvents can pick out the
// client's captured hits by it.
constexpr const char* kTrackingId = "UA-PHONE-KEY-1";
// Bits 1 to 4 give 2 + 4 + 8 + 16 = 30, the same value as kAddToWhitelistPermissionMask, which is
// what a vehicle listing these four permissions reports.
constexpr uint32_t kFullPermissions = 30;  // LOCAL_UNLOCK .. REMOTE_DRIVE

using phone_key_test_values::Failure;
using phone_key_test_values::kSuccess;

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- The fixture: the phone-key test environment (manual time, a temporary home with a fake
// keychain), the simulated vehicle on the direct link, and a fresh session logic. The phone's key
// pair for kEmail is stored up front.
class BLELogicTest : public ::testing::Test {
 protected:
  // The keychain helper is set up before the client that uses it. The pair for kEmail is generated
  // here, before any test runs, so signing in as kEmail loads a stored pair while kOtherEmail has
  // none and makes a new one.
  BLELogicTest() {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
    EXPECT_TRUE(platform::foundation::WriteFileAtomically(
        app_.path() / "env.json", json{{"GOOGLE_ANALYTICS_ID", kTrackingId}}.dump()));
    client_native_ = std::make_unique<OVClientNative>(
        std::make_shared<const platform::application::Bundle>(app_.path()));
    client_native_->setShouldCaptureGAEvents(true);
    client_ = std::make_shared<OVClientNativePhoneKeyClient>(*client_native_, nullptr);
    EXPECT_EQ(OVCrypto::generateKeyPair(*client_, &phone_public_, &phone_private_, kEmail),
              CryptoError::kSuccess);
  }

  // The raw public point of the stored pair. sim::KeyIdOf turns it into the identifier the
  // simulated vehicle lists and BLELogic compares against its own.
  Bytes PhonePoint() const {
    return Bytes(phone_public_->public_point().begin(), phone_public_->public_point().end());
  }
  sim::KeyId PhoneKeyId() const { return sim::KeyIdOf(PhonePoint()); }
  std::string PhoneKeyIdBytes() const {
    const sim::KeyId id = PhoneKeyId();
    return std::string(id.begin(), id.end());
  }

  // A whitelist holding only the phone's key, with the four permissions that make
  // kFullPermissions. The vehicle's last accepted counter defaults to 0; with 41 the set-up stores
  // 42.
  sim::VehicleSimOptions WithPhoneKey(uint32_t last_accepted_counter = 0) const {
    sim::VehicleSimOptions options;
    options.whitelist.push_back(
        {PhonePoint(),
         {WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_LOCAL_DRIVE,
          WHITELISTKEYPERMISSION_REMOTE_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_DRIVE}});
    options.last_accepted_counter = last_accepted_counter;
    return options;
  }

  // A vehicle, the link and a new session logic for kVin; nobody signed in yet.
  void StartVehicle(sim::VehicleSimOptions options) {
    logic_.reset();
    link_.reset();
    vehicle_ = sim::VehicleSim::Create(kVin, std::move(options));
    ASSERT_NE(vehicle_, nullptr);
    link_ = std::make_shared<DirectVehicleLink>(vehicle_, queues_.cbcentral);
    logic_ = BLELogic::Create(link_, client_, queues_);
    link_->Attach(logic_);
    logic_->VINChanged(kVin);
    env_.RunUntilIdle();
  }
  void StartVehicle() { StartVehicle(WithPhoneKey()); }

  void SignIn(const char* email = kEmail) {
    logic_->authDidChange(email);
    env_.RunUntilIdle();
  }
  void Connect() {
    link_->Connect();
    env_.RunUntilIdle();
  }
  // Signed in with the whitelisted key and through the whole set-up.
  void StartSession(uint32_t vehicle_counter = 0) {
    StartVehicle(WithPhoneKey(vehicle_counter));
    SignIn();
    Connect();
    ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
    link_->ClearRecords();
  }

  PhoneKeyTransport::CompletionHandler Record() {
    return [this](const json& result) { results_.push_back(result); };
  }
  // Sends one command and returns its result (each completion must come exactly once).
  json Unlock(int32_t action = RKE_ACTION_UNLOCK) {
    results_.clear();
    logic_->sendRKEAction(action, Record());
    env_.RunUntilIdle();
    EXPECT_EQ(results_.size(), 1u);
    return results_.empty() ? json() : results_.back();
  }

  std::optional<uint32_t> StoredCounter(const char* email = kEmail, const char* vin = kVin) {
    uint32_t counter = 0;  // never stored as a value
    OVClientNative::retrieveCryptoCounter(&counter, vin, email);
    if (counter == 0) return std::nullopt;
    return counter;
  }
  void StoreCounter(uint32_t counter, const char* email = kEmail, const char* vin = kVin) {
    ASSERT_TRUE(OVClientNative::setCryptoCounter(counter, vin, email));
  }

  // The frames the phone wrote since the last ClearRecords, decoded.
  std::vector<ToZEBRANMessage> Sent() const {
    std::vector<ToZEBRANMessage> messages;
    for (const Bytes& frame : link_->frames()) {
      ToZEBRANMessage message;
      EXPECT_GE(frame.size(), 2u);
      EXPECT_EQ(frame.size() - 2, size_t{frame[0]} << 8 | frame[1]);
      EXPECT_TRUE(message.ParseFromArray(frame.data() + 2, static_cast<int>(frame.size() - 2)));
      messages.push_back(message);
    }
    return messages;
  }
  // Only unsigned information requests, in the order they were written.
  std::vector<InformationRequestType> Requests() const {
    std::vector<InformationRequestType> types;
    for (const ToZEBRANMessage& message : Sent()) {
      if (message.unsignedmessage().has_informationrequest()) {
        types.push_back(message.unsignedmessage().informationrequest().informationrequesttype());
      }
    }
    return types;
  }
  // Only AES-GCM signed messages, so presented keys, which use another signature type, are left
  // out.
  std::vector<SignedMessage> Encrypted() const {
    std::vector<SignedMessage> messages;
    for (const ToZEBRANMessage& message : Sent()) {
      if (message.has_signedmessage() &&
          message.signedmessage().signaturetype() == SIGNATURE_TYPE_AES_GCM) {
        messages.push_back(message.signedmessage());
      }
    }
    return messages;
  }
  std::vector<uint32_t> EncryptedCounters() const {
    std::vector<uint32_t> counters;
    for (const SignedMessage& message : Encrypted()) counters.push_back(message.counter());
    return counters;
  }
  // The states that run steps in, from the log.
  std::vector<std::string> Steps() const {
    static constexpr std::string_view kPrefix = "[DADOD Logic] StateMachine state: ";
    std::vector<std::string> steps;
    for (const std::string& line : link_->log_lines()) {
      if (line.rfind(kPrefix, 0) == 0) steps.push_back(line.substr(kPrefix.size()));
    }
    return steps;
  }
  bool Logged(std::string_view text) const { return link_->LogCount(text) > 0; }

  // A message from the vehicle's side, notified in 20-byte chunks on "ble_cbcentral_queue".
  void Notify(const FromZEBRANMessage& message) {
    const std::string body = message.SerializeAsString();
    Bytes frame = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    for (size_t offset = 0; offset < frame.size(); offset += 20) {
      Bytes chunk(frame.begin() + static_cast<long>(offset),
                  frame.begin() + static_cast<long>(std::min(frame.size(), offset + 20)));
      queues_.cbcentral->Async([logic = logic_, chunk] { logic->receiveBytes(chunk); });
    }
    env_.RunUntilIdle();
  }
  // Every hit must carry the category phone_key. The returned list holds the actions in the order
  // they were sent.
  std::vector<std::string> AnalyticsEvents() const {
    std::vector<std::string> events;
    for (const auto& hit : hits_.HitsFor(kTrackingId)) {
      EXPECT_EQ(hit.fields.value("&ec", ""), "phone_key");
      events.push_back(hit.fields.value("&ea", ""));
    }
    return events;
  }

  PhoneKeyTestEnvironment environment_;
  // These references are bound after environment_ has been built, because members are initialised
  // in declaration order.
  platform::dispatch::ManualTimeEnvironment& env_ = environment_.time;
  std::shared_ptr<platform::keychain::FakeKeychain>& keychain_ = environment_.keychain;
  platform::foundation::LogCapture& system_log_ = environment_.system_log;
  PhoneKeyQueues& queues_ = environment_.queues;
  platform::foundation::TempDirectory app_;
  platform::crashkit::Capture crash_;
  platform::analytics_sdk::HitCapture hits_;
  std::unique_ptr<OVClientNative> client_native_;
  std::shared_ptr<OVClientNativePhoneKeyClient> client_;
  OVCrypto::KeyRef phone_public_;
  OVCrypto::KeyRef phone_private_;
  std::shared_ptr<sim::VehicleSim> vehicle_;
  std::shared_ptr<DirectVehicleLink> link_;
  std::shared_ptr<BLELogic> logic_;
  std::vector<json> results_;
};

// ---- Account and key pair ----------------------------------------------------------------------

TEST_F(BLELogicTest, SignInWithoutStoredPairMakesOneAndRestartsTheCounterAtOne) {
  // 9 is stored for kOtherEmail first, so that the restart at 1 for its new pair can be seen.
  StartVehicle();
  StoreCounter(9, kOtherEmail);
  EXPECT_EQ(logic_->getPublicKeyHash(), std::nullopt);

  SignIn(kOtherEmail);

  // Only the key-pair step runs: nothing is connected, so the session stays idle.
  EXPECT_EQ(Steps(), std::vector<std::string>{"LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR"});
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_TRUE(Logged("[DADOD Logic] Resetting IV due to new key pair"));
  EXPECT_EQ(StoredCounter(kOtherEmail), 1u);
  EXPECT_EQ(link_->status()["local_key_pair"], true);
  // The stored pair is the one in use, and its identifier is what the hash shows.
  OVCrypto::KeyRef stored_public, stored_private;
  ASSERT_EQ(OVCrypto::loadKeyPair(*client_, &stored_public, &stored_private, kOtherEmail),
            CryptoError::kSuccess);
  // The hash is the 4-byte identifier of the stored point, written as 8 hexadecimal digits, and it
  // appears in the log line too.
  const std::string hash = BLELogic::formatArray(sim::KeyIdOf(
      Bytes(stored_public->public_point().begin(), stored_public->public_point().end())));
  EXPECT_EQ(logic_->getPublicKeyHash(), hash);
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_TRUE(Logged("[DADOD Logic] SHA1 of pub key " + hash));
  // Nothing was ever written for kEmail, so a new pair for one account leaves other accounts'
  // counters alone.
  EXPECT_EQ(StoredCounter(kEmail), std::nullopt);
}

TEST_F(BLELogicTest, SignInWithStoredPairLoadsItAndKeepsTheCounter) {
  StartVehicle();
  // A stored 7 survives loading an existing pair. Only a newly stored pair restarts the counter.
  StoreCounter(7);
  SignIn();
  EXPECT_EQ(logic_->getPublicKeyHash(), BLELogic::formatArray(PhoneKeyId()));
  EXPECT_EQ(StoredCounter(), 7u);
  EXPECT_FALSE(Logged("Resetting IV"));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
}

TEST_F(BLELogicTest, KeyPairFailuresAreRecordedAndLeaveTheCounterAlone) {
  struct Case {
    const char* name;
    const char* email;
    FakeKeychain::Operation operation;
    platform::keychain::OSStatus status;
    const char* crypto_error;
  };
  // The first case makes reading kEmail's stored pair fail; the second makes storing kOtherEmail's
  // new pair fail. Either way the session stays idle without a key, the counter stays 9, and
  // exactly one crash report with code 100 names the crypto error.
  const Case cases[] = {
      {"stored pair unreadable", kEmail, FakeKeychain::Operation::kCopyMatching,
       platform::keychain::kInteractionNotAllowed, "FAILURE_LOCAL_KEY_PAIR"},
      {"new pair not stored", kOtherEmail, FakeKeychain::Operation::kAdd, platform::keychain::kIO,
       "FAILURE_STORING_KEY_PAIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that each case counts only its own report.
    platform::crashkit::Capture crash;
    StartVehicle();
    StoreCounter(9, c.email);
    keychain_->FailNext(c.operation, c.status);
    SignIn(c.email);

    EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
    EXPECT_EQ(logic_->getPublicKeyHash(), std::nullopt);
    EXPECT_EQ(StoredCounter(c.email), 9u);  // a counter restarts only with a stored new pair
    EXPECT_FALSE(Logged("Resetting IV"));
    EXPECT_TRUE(
        Logged(std::string("[DADOD Logic] Failed to generate key pair: ") + c.crypto_error));
    ASSERT_EQ(crash.Errors().size(), 1u);
    EXPECT_EQ(crash.Errors()[0].domain, "DADOD Logic - Failed to generate key pair");
    EXPECT_EQ(crash.Errors()[0].code, 100);
    EXPECT_EQ(crash.Errors()[0].user_info, (json{{"cryptoError", c.crypto_error}}));
  }
}

TEST_F(BLELogicTest, SameAccountAgainChangesNothingSignOutForgetsTheKeys) {
  StartSession();
  SignIn(kEmail);  // the transport passes the account twice at start-up
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  // The same account again runs no step and keeps the complete session.
  EXPECT_TRUE(Steps().empty());

  logic_->authDidChange(std::nullopt);
  env_.RunUntilIdle();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_EQ(logic_->getPublicKeyHash(), std::nullopt);
  // Signed out, the state is idle, so the wrong-state gate refuses the command before any key is
  // looked at.
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_NOT_ON_WHITELIST"));

  // Back in: the key is loaded again and, with the session key gone, the set-up starts over.
  SignIn(kEmail);
  link_->ClearRecords();
  Connect();
  // The session key was forgotten along with the account, so the whole chain of four requests runs
  // again before the unlock succeeds.
  EXPECT_EQ(Requests(),
            (std::vector<InformationRequestType>{INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY,
                                                 INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO,
                                                 INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO,
                                                 INFORMATION_REQUEST_TYPE_GET_COUNTER}));
  EXPECT_EQ(Unlock(), kSuccess);
}

TEST_F(BLELogicTest, AnotherAccountStartsOverWithItsOwnKeyAndCounter) {
  // The vehicle starts at 20, so the first account's stored counter differs from the 1 that the
  // new account's pair starts at.
  StartSession(/*vehicle_counter=*/20);
  EXPECT_EQ(Unlock(), kSuccess);
  const std::optional<uint32_t> first_account_counter = StoredCounter(kEmail);
  link_->ClearRecords();

  logic_->authDidChange(kOtherEmail);
  env_.RunUntilIdle();
  EXPECT_EQ(Steps(), std::vector<std::string>{"LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR"});
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_NE(logic_->getPublicKeyHash(), BLELogic::formatArray(PhoneKeyId()));
  EXPECT_EQ(StoredCounter(kOtherEmail), 1u);
  EXPECT_EQ(StoredCounter(kEmail), first_account_counter);
  EXPECT_TRUE(Logged("[DADOD Logic] Account changed to REDACTED"));
  // The old session is gone: nothing is encrypted until the new key is on the whitelist.
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_NOT_ON_WHITELIST"));
  EXPECT_TRUE(Encrypted().empty());

  // The vehicle lists only the first account's key, so the new key's set-up stops at the whitelist
  // answer and stays idle.
  Connect();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_EQ(link_->status()["whitelist_has_key"], false);
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_NOT_ON_WHITELIST"));

  // Neither the e-mail nor the VIN reaches a log line.
  std::vector<std::string> lines = link_->log_lines();
  for (const std::string& line : system_log_.Lines()) lines.push_back(line);
  for (const std::string& line : crash_.Breadcrumbs()) lines.push_back(line);
  for (const std::string& line : lines) {
    for (const char* secret : {kEmail, kOtherEmail, kVin}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// ---- Set-up -------------------------------------------------------------------------------------

TEST_F(BLELogicTest, ConnectionRunsTheWholeSetUp) {
  // A vehicle that last accepted 41 expects 42. Nothing is stored yet, which counts as 1, hence
  // the line "42 vs. 1" and a stored 42.
  StartVehicle(WithPhoneKey(/*last_accepted_counter=*/41));
  SignIn();
  link_->ClearRecords();
  Connect();

  EXPECT_EQ(Steps(),
            (std::vector<std::string>{
                "LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED", "LOGIC_MANAGER_STATE_REQUEST_PUB_KEY",
                "LOGIC_MANAGER_STATE_PARSE_PUB_KEY", "LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY",
                "LOGIC_MANAGER_STATE_CHECK_WHITELIST", "LOGIC_MANAGER_STATE_GET_PERMISSIONS",
                "LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER"}));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  EXPECT_EQ(Requests(),
            (std::vector<InformationRequestType>{INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY,
                                                 INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO,
                                                 INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO,
                                                 INFORMATION_REQUEST_TYPE_GET_COUNTER}));
  // The requests that name a key carry the phone's identifier.
  for (const ToZEBRANMessage& message : Sent()) {
    const InformationRequest& request = message.unsignedmessage().informationrequest();
    const bool names_key =
        request.informationrequesttype() == INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO ||
        request.informationrequesttype() == INFORMATION_REQUEST_TYPE_GET_COUNTER;
    // Requests that name no key carry an empty identifier.
    EXPECT_EQ(request.keyid().publickeysha1(), names_key ? PhoneKeyIdBytes() : "");
  }
  // All six flags after a full set-up: both halves of the key exchange, the session key, the 30 of
  // the four permissions, and one listed key that is the phone's own.
  EXPECT_EQ(link_->status(), (json{{"local_key_pair", true},
                                   {"remote_key_pair", true},
                                   {"shared_secret", true},
                                   {"permissions", kFullPermissions},
                                   {"whitelist_key_count", 1},
                                   {"whitelist_has_key", true}}));
  EXPECT_EQ(StoredCounter(), 42u);  // the vehicle's next counter
  EXPECT_TRUE(Logged("[DADOD Logic] Received ephemeral public key from ZEBRAN: REDACTED"));
  EXPECT_TRUE(
      Logged("[DADOD Logic] WARNING: Updating counter because ZEBRAN is further ahead. "
             "42 vs. 1"));
}

TEST_F(BLELogicTest, UnknownKeyEndsIdleUntilAddedAndTheUpdateCompletesTheSetUp) {
  // With kOnApproval the vehicle holds a presented key pending until ApprovePendingKey, so the
  // first set-up ends idle with an empty whitelist.
  sim::VehicleSimOptions options;
  options.key_approval = sim::KeyApproval::kOnApproval;
  StartVehicle(options);
  SignIn();
  Connect();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_EQ(link_->status()["whitelist_has_key"], false);
  EXPECT_EQ(link_->status()["whitelist_key_count"], 0);
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_NOT_ON_WHITELIST"));
  const std::optional<uint32_t> counter = StoredCounter();

  link_->ClearRecords();
  results_.clear();
  // Allowed from idle. It goes out unencrypted in an 88-byte frame with counter 0 and no key
  // identifier, so the stored counter is untouched. The vehicle answers WAIT, which is only
  // logged; the completion reports the write.
  logic_->addToWhitelist(Record());
  env_.RunUntilIdle();
  EXPECT_EQ(results_, std::vector<json>{kSuccess});
  ASSERT_EQ(link_->frames().size(), 1u);
  EXPECT_EQ(link_->frames()[0].size(), 88u);
  const SignedMessage presented = Sent()[0].signedmessage();
  EXPECT_EQ(presented.signaturetype(), SIGNATURE_TYPE_PRESENT_KEY);
  EXPECT_EQ(presented.counter(), 0u);
  EXPECT_TRUE(presented.keyid().empty());
  EXPECT_TRUE(presented.signature().empty());
  EXPECT_TRUE(Logged("[DADOD Logic] Whitelist operation. ADD_TO_WHITELIST. 88 bytes"));
  EXPECT_TRUE(Logged("[DADOD Logic] Command Status: WAIT"));
  EXPECT_TRUE(vehicle_->has_pending_key());
  EXPECT_EQ(StoredCounter(), counter);
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);

  // Not approved yet: the update finds no key and the session stays idle.
  results_.clear();
  // Not yet approved: the whitelist answer does not list the key, so the session ends idle again.
  logic_->getWhitelistUpdate(Record());
  env_.RunUntilIdle();
  EXPECT_EQ(results_, std::vector<json>{kSuccess});
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);

  // After approval the same update finds the key and runs permissions and counter on to the
  // complete state, and an unlock then reaches the vehicle.
  ASSERT_TRUE(vehicle_->ApprovePendingKey());
  logic_->getWhitelistUpdate(Record());
  env_.RunUntilIdle();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  EXPECT_EQ(link_->status()["permissions"], kFullPermissions);
  EXPECT_EQ(vehicle_->WhitelistKeyIds(), std::vector<sim::KeyId>{PhoneKeyId()});
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(vehicle_->actions(), std::vector<RKEAction_E>{RKE_ACTION_UNLOCK});
}

TEST_F(BLELogicTest, ReconnectionAsksOnlyForWhatIsMissing) {
  struct Case {
    const char* name;
    bool phone_on_whitelist;
    bool change_vehicle;
    std::vector<InformationRequestType> requests;
    uint32_t final_state;
  };
  const Case cases[] = {
      {"complete session: status only",
       true,
       false,
       {INFORMATION_REQUEST_TYPE_GET_STATUS},
       LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE},
      {"session key but not listed: whitelist only",
       false,
       false,
       {INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO},
       LOGIC_MANAGER_STATE_IDLE},
      {"vehicle changed: everything again",
       true,
       true,
       {INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY,
        INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO,
        INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO, INFORMATION_REQUEST_TYPE_GET_COUNTER},
       LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartVehicle(c.phone_on_whitelist ? WithPhoneKey() : sim::VehicleSimOptions{});
    SignIn();
    Connect();
    link_->Disconnect();
    // The VIN changes while the phone is disconnected, so the vehicle session is forgotten before
    // the next connection asks again.
    if (c.change_vehicle) logic_->VINChanged(kOtherVin);
    env_.RunUntilIdle();
    link_->ClearRecords();
    Connect();
    EXPECT_EQ(Requests(), c.requests);
    EXPECT_EQ(logic_->state(), c.final_state);
  }
}

TEST_F(BLELogicTest, VehicleSelectedRightAfterSignInKeepsTheQueuedKeyLoad) {
  StartVehicle();
  logic_->authDidChange(kEmail);
  // Queued after the key-pair step that authDidChange queued. Both run in call order, so the key
  // is still loaded.
  logic_->VINChanged(kVin);  // before the queued key-pair step has run
  env_.RunUntilIdle();
  EXPECT_EQ(logic_->getPublicKeyHash(), BLELogic::formatArray(PhoneKeyId()));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  Connect();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
}

TEST_F(BLELogicTest, VehicleChangeForgetsTheVehicleSessionButKeepsKeyAndPermissions) {
  StartSession(/*vehicle_counter=*/5);
  EXPECT_EQ(Unlock(), kSuccess);
  const std::optional<uint32_t> first_vin_counter = StoredCounter();

  // Only the vehicle's half is forgotten: the phone's key and its hash stay, and the state drops
  // to idle.
  logic_->VINChanged(kOtherVin);
  env_.RunUntilIdle();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_TRUE(
      Logged("[DADOD Logic] Forgetting remote ephemeral and derived secret due to VIN "
             "change"));
  EXPECT_EQ(logic_->getPublicKeyHash(), BLELogic::formatArray(PhoneKeyId()));
  logic_->getWhitelistUpdate(nullptr);  // reports the key flags
  env_.RunUntilIdle();
  EXPECT_EQ(link_->status()["remote_key_pair"], false);
  EXPECT_EQ(link_->status()["shared_secret"], false);

  link_->Disconnect();
  // Counters are kept per VIN. The new VIN's counter follows the vehicle's, and the old VIN's
  // keeps what the unlock left.
  Connect();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  EXPECT_EQ(StoredCounter(kEmail, kOtherVin), vehicle_->last_accepted_counter() + 1);
  EXPECT_EQ(StoredCounter(kEmail, kVin), first_vin_counter);
}

// ---- Commands -----------------------------------------------------------------------------------

TEST_F(BLELogicTest, UnlockAndLockAreDecryptedAndAppliedWithConsecutiveCounters) {
  StartSession(/*vehicle_counter=*/41);
  // The counters go up one by one from the vehicle's 41: 42, then 43. The store is written once, a
  // block ahead of 42, and the status shows the last counter sent.
  const std::string key_id = BLELogic::formatArray(PhoneKeyId());

  EXPECT_EQ(Unlock(RKE_ACTION_UNLOCK), kSuccess);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  EXPECT_EQ(link_->status()["locked"], false);
  EXPECT_EQ(Unlock(RKE_ACTION_LOCK), kSuccess);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
  EXPECT_EQ(link_->status()["locked"], true);

  EXPECT_EQ(vehicle_->actions(), (std::vector<RKEAction_E>{RKE_ACTION_UNLOCK, RKE_ACTION_LOCK}));
  EXPECT_EQ(EncryptedCounters(), (std::vector<uint32_t>{42, 43}));
  EXPECT_EQ(vehicle_->last_accepted_counter(), 43u);
  EXPECT_EQ(StoredCounter(), 42u + MessageCounters::kBlockSize) << "stored ahead, once";
  EXPECT_EQ(link_->status()["session_counter"], 43);
  // Each frame carries the phone's identifier, a 16-byte GCM tag as its signature and a 2-byte
  // encrypted payload, 34 bytes in all.
  for (const SignedMessage& message : Encrypted()) {
    EXPECT_EQ(message.keyid(), PhoneKeyIdBytes());
    EXPECT_EQ(message.signature().size(), 16u);
    EXPECT_EQ(message.protobufmessageasbytes().size(), 2u);
  }
  for (const Bytes& frame : link_->frames()) EXPECT_EQ(frame.size(), 34u);
  EXPECT_TRUE(Logged("[DADOD Logic] Signed Protobuf. IV 42. Length 34. KeyID: " + key_id));
  EXPECT_TRUE(Logged("[DADOD Logic] Sending Encrypted RKE Action. 34 bytes"));
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH), 0);
}

TEST_F(BLELogicTest, WhatEachStateAllows) {
  StartSession();
  // 15 lies beyond the enumeration and is treated like any other state that allows nothing.
  for (uint32_t state = 0; state <= 15; ++state) {
    SCOPED_TRACE(BLELogic::printState(state));
    // Mirrors isValidSendingState; whitelist operations also accept idle.
    const bool sending = state == 10 || state == 11 || state == 12 || state == 14;
    const bool whitelist_allowed = sending || state == 0;
    const size_t answers = vehicle_->auth_responses().size();
    results_.clear();
    logic_->setStateForTesting(state);
    // Four operations are queued in call order. The passive-entry answer has no completion, so
    // three results come back, in the order RKE action, add, update.
    logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
    logic_->addToWhitelist(Record());
    logic_->sendAuthenticationResponse(AUTHENTICATION_LEVEL_UNLOCK);
    logic_->getWhitelistUpdate(Record());
    env_.RunUntilIdle();

    EXPECT_EQ(results_, (std::vector<json>{
                            sending ? kSuccess : Failure("PHONE_KEY_NOT_ON_WHITELIST"),
                            whitelist_allowed ? kSuccess : Failure("PHONE_KEY_INVALID_STATE"),
                            whitelist_allowed ? kSuccess : Failure("PHONE_KEY_INVALID_STATE")}));
    EXPECT_EQ(vehicle_->auth_responses().size(), answers + (sending ? 1 : 0));
    if (!sending) {
      EXPECT_TRUE(
          Logged("[DADOD Logic] ERROR. Rejected sendAuthenticationResponse due to wrong "
                 "state: " +
                 std::string(BLELogic::printState(state))));
    }
  }
  // However the states were forced, no message reached the vehicle with a counter below the one it
  // expected.
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED), 0);

  // Signed out: the key is gone.
  logic_->authDidChange(std::nullopt);
  results_.clear();
  logic_->addToWhitelist(Record());
  env_.RunUntilIdle();
  EXPECT_EQ(results_, std::vector<json>{Failure("PHONE_KEY_NO_KEYS_CREATED")});
  EXPECT_TRUE(
      Logged("[DADOD Logic] ERROR: Rejected Whitelist operation due to keys not generated"));
}

TEST_F(BLELogicTest, SendingStateWithoutSessionKeyEncryptsNothing) {
  StartSession();
  // After a vehicle change the session key is gone, but a whitelist answer still leads to 14.
  logic_->VINChanged(kVin);
  logic_->getWhitelistUpdate(Record());
  env_.RunUntilIdle();
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  const std::optional<uint32_t> counter = StoredCounter();

  // State 14 passes the first gate; the missing session key stops the command at the second. No
  // counter is spent, and the passive-entry request goes unanswered.
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_NOT_ON_WHITELIST"));
  vehicle_->SendAuthenticationRequest(PhoneKeyId(), AUTHENTICATION_LEVEL_UNLOCK);
  env_.RunUntilIdle();
  EXPECT_TRUE(Encrypted().empty());
  EXPECT_TRUE(vehicle_->auth_responses().empty());
  EXPECT_EQ(StoredCounter(), counter);
  EXPECT_TRUE(
      Logged("[DADOD Logic] ERROR. Rejected sendAuthenticationResponse due to missing "
             "keys. Local Key 1. Derived keys: 0"));
}

TEST_F(BLELogicTest, PassiveEntryIsAnsweredWithTheRequestedLevel) {
  struct Case {
    AuthenticationLevel_E level;
    std::vector<std::string> events;
    size_t frame_length;
  };
  // Unlock and drive answers make 36-byte frames and NONE a 34-byte one. Only unlock and drive
  // produce analytics events.
  const Case cases[] = {
      {AUTHENTICATION_LEVEL_UNLOCK, {"passive_unlock_sent"}, 36},
      {AUTHENTICATION_LEVEL_DRIVE, {"drive_auth_sent"}, 36},
      {AUTHENTICATION_LEVEL_NONE, {}, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    StartSession();
    hits_.Clear();
    vehicle_->SendAuthenticationRequest(PhoneKeyId(), c.level);
    env_.RunUntilIdle();
    EXPECT_EQ(vehicle_->auth_responses(), std::vector<AuthenticationLevel_E>{c.level});
    EXPECT_EQ(AnalyticsEvents(), c.events);
    ASSERT_EQ(link_->frames().size(), 1u);
    EXPECT_EQ(link_->frames()[0].size(), c.frame_length);
    EXPECT_TRUE(Logged("[DADOD Logic] Received auth request with level " + std::to_string(c.level) +
                       ". Trying to reply"));
    EXPECT_TRUE(Logged("[DADOD Logic] Sending Encrypted Auth Response. " +
                       std::to_string(c.frame_length) + " bytes"));
  }
}

// ---- The message counter
// -------------------------------------------------------------------------

TEST_F(BLELogicTest, VehicleAheadRaisesTheStoredCounter) {
  StartVehicle(WithPhoneKey(/*last_accepted_counter=*/100));
  // 5 is stored and the vehicle is at 100, so the vehicle's 101 replaces it during the set-up, as
  // the log line "101 vs. 5" shows.
  StoreCounter(5);
  SignIn();
  Connect();
  EXPECT_EQ(StoredCounter(), 101u);
  EXPECT_TRUE(
      Logged("[DADOD Logic] WARNING: Updating counter because ZEBRAN is further ahead. "
             "101 vs. 5"));
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(vehicle_->actions().size(), 1u);

  // Moved on behind the phone's back: the command is refused by the vehicle (only logged), and
  // the next whitelist round brings the counter up again.
  vehicle_->SetLastAcceptedCounter(200);
  EXPECT_EQ(Unlock(), kSuccess);  // written, which is all the completion reports
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED), 1);
  EXPECT_TRUE(
      Logged("[DADOD Logic] Command Status: ERROR, Counter: 200, Message Information: "
             "FAULT_IV_SMALLER_THAN_EXPECTED"));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  // The whitelist chain ends with a counter request. Its answer raises the store to 201, and the
  // next unlock is accepted.
  logic_->getWhitelistUpdate(nullptr);
  env_.RunUntilIdle();
  EXPECT_EQ(StoredCounter(), 201u);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(vehicle_->actions().size(), 2u);
}

TEST_F(BLELogicTest, SessionInfoCounterIsStoredOnlyWhenAhead) {
  struct Case {
    const char* name;
    std::optional<uint32_t> stored;
    uint32_t received;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"ahead", 7, 9, 9},
      {"behind", 7, 5, 7},
      {"equal", 7, 7, 7},
      {"absent counter", 7, 0, 7},
      {"nothing stored counts as 1", std::nullopt, 3, 3},
      {"nothing stored, 1 received", std::nullopt, 1, std::nullopt},
      {"unsigned comparison", 7, 0x80000000u, 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartVehicle();
    SignIn();
    // A VIN of its own for each case, so no stored counter carries over between cases. A received
    // 0 means no counter and writes nothing.
    const std::string vin = std::string("VIN-") + c.name;
    logic_->VINChanged(vin);
    if (c.stored) StoreCounter(*c.stored, kEmail, vin.c_str());
    FromZEBRANMessage message;
    message.mutable_sessioninfo()->set_counter(c.received);
    Notify(message);
    EXPECT_EQ(StoredCounter(kEmail, vin.c_str()), c.expected);
    EXPECT_EQ(Logged("[DADOD Logic] Received counter"), c.received != 0);
  }
}

TEST_F(BLELogicTest, CounterIsNeverUsedTwice) {
  // The next block cannot be stored: nothing goes out, and the counter is still free.
  StartSession(/*vehicle_counter=*/10);
  const uint32_t next = *StoredCounter();
  // The next keychain add fails. The block ahead cannot be reserved, so the command is refused
  // before a frame is written.
  keychain_->FailNext(FakeKeychain::Operation::kAdd, platform::keychain::kIO);
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_TRANSMISSION_FAILURE"));
  EXPECT_TRUE(link_->frames().empty());
  EXPECT_EQ(StoredCounter(), next);
  // The same counter goes out once the store works, and the store moves a block ahead of it.
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters(), std::vector<uint32_t>{next});
  EXPECT_EQ(StoredCounter(), next + MessageCounters::kBlockSize);

  // The store goes back (restored from a backup, say): the process still counts on.
  StoreCounter(1);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters(), (std::vector<uint32_t>{next, next + 1}));
  // The same through the vehicle's answer: a counter equal to one used already is stored as it
  // comes, and still not used again.
  FromZEBRANMessage session_info;
  session_info.mutable_sessioninfo()->set_counter(next + 1);
  // The store is set to next and the vehicle reports next + 1, which is stored as it comes. The
  // counter used is still next + 2.
  StoreCounter(next);
  Notify(session_info);
  EXPECT_EQ(StoredCounter(), next + 1);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters(), (std::vector<uint32_t>{next, next + 1, next + 2}));
  EXPECT_EQ(vehicle_->actions().size(), 3u);
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED), 0);

  // The last counters: 0xFFFFFFFE still goes out, after it nothing (its successor would wrap).
  session_info.mutable_sessioninfo()->set_counter(0xFFFFFFFEu);
  Notify(session_info);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters().back(), 0xFFFFFFFEu);
  EXPECT_EQ(vehicle_->last_accepted_counter(), 0xFFFFFFFEu);
  link_->ClearRecords();
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_TRANSMISSION_FAILURE"));
  // Once the counters are exhausted, lowering the store frees nothing.
  StoreCounter(5);
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_TRANSMISSION_FAILURE"));
  EXPECT_TRUE(link_->frames().empty());
  EXPECT_TRUE(Logged("[DADOD Logic] ERROR: Message counter exhausted. Not sending"));
}

TEST_F(BLELogicTest, ACounterThatCannotBeReadRefusesTheCommandAndStoresNothing) {
  StartSession(/*vehicle_counter=*/10);
  const uint32_t stored = *StoredCounter();
  // A failed read refuses the command instead of counting from 1.
  keychain_->FailNext(FakeKeychain::Operation::kCopyMatching, platform::keychain::kIO);
  EXPECT_EQ(Unlock(), Failure("PHONE_KEY_TRANSMISSION_FAILURE"));
  EXPECT_TRUE(link_->frames().empty());
  EXPECT_EQ(StoredCounter(), stored) << "a read error is not 'nothing stored': nothing rewinds";
  EXPECT_TRUE(
      Logged("[DADOD Logic] ERROR: Could not read the stored message counter. Not sending"));
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters(), std::vector<uint32_t>{stored});

  // The vehicle reports its counter while the store cannot be read: nothing is stored, but no
  // counter below the vehicle's goes out.
  keychain_->FailNext(FakeKeychain::Operation::kCopyMatching, platform::keychain::kIO);
  FromZEBRANMessage session_info;
  // 1000 ahead of the store: it is not written, but the next message still uses stored + 1000.
  session_info.mutable_sessioninfo()->set_counter(stored + 1000);
  Notify(session_info);
  EXPECT_TRUE(
      Logged("[DADOD Logic] ERROR: Could not read the stored message counter. Not "
             "updating it"));
  EXPECT_EQ(StoredCounter(), stored + MessageCounters::kBlockSize);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters().back(), stored + 1000);
  EXPECT_EQ(vehicle_->actions().size(), 2u);
}

TEST_F(BLELogicTest, CommandsOfASessionGoneBeforeTheyRunAreAnsweredNotConnected) {
  StartSession();
  results_.clear();
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
  logic_->getWhitelistUpdate(Record());
  logic_->addToWhitelist(Record());
  // The last reference goes before the queue runs, so every queued command is answered instead of
  // running.
  logic_.reset();
  env_.RunUntilIdle();
  EXPECT_EQ(results_, std::vector<json>(3, Failure("PHONE_KEY_NOT_CONNECTED")));
  EXPECT_TRUE(link_->frames().empty());
}

TEST_F(BLELogicTest, OnlyADecryptFaultStartsTheSetUpAgainAndNoFaultCompletesACommand) {
  const struct {
    SignedMessage_information_E fault;
    std::vector<std::string> steps;
  } cases[] = {
      {SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH,
       {"LOGIC_MANAGER_STATE_REQUEST_PUB_KEY", "LOGIC_MANAGER_STATE_PARSE_PUB_KEY",
        "LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY", "LOGIC_MANAGER_STATE_CHECK_WHITELIST",
        "LOGIC_MANAGER_STATE_GET_PERMISSIONS", "LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER"}},
      {SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED, {}},
      {SIGNEDMESSAGE_INFORMATION_FAULT_NOT_ON_WHITELIST, {}},
      {SIGNEDMESSAGE_INFORMATION_FAULT_UNKNOWN, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(BLELogic::getSignedMessageInformation(c.fault));
    StartSession();
    vehicle_->FailNextSignedMessage(c.fault);
    EXPECT_EQ(Unlock(), kSuccess);  // written: the fault answers no command
    // Ten seconds let the set-up that follows a decrypt fault finish and any armed timer fire.
    // Still only one result comes back.
    env_.FastForwardBy(seconds(10));
    EXPECT_EQ(results_.size(), 1u);
    EXPECT_EQ(Steps(), c.steps);
    EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
    EXPECT_EQ(Unlock(), kSuccess);
    // One action only: the vehicle refused the faulted first message and applied the second.
    EXPECT_EQ(vehicle_->actions(), std::vector<RKEAction_E>{RKE_ACTION_UNLOCK});
  }
}

TEST_F(BLELogicTest, AWhitelistCountBeyondTheSigned32BitRangeIsClamped) {
  // Every count at or above 2^31 - 1 is reported as 2147483647.
  for (uint32_t count : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    StartSession();
    FromZEBRANMessage message;
    message.mutable_whitelistinfo()->set_numberofentries(count);
    Notify(message);
    EXPECT_EQ(link_->status()["whitelist_key_count"], 2147483647);
    EXPECT_TRUE(Logged("[DADOD Logic] # Whitelist entries: 2147483647"));
  }
}

// ---- Reset timer and endpoint -------------------------------------------------------------------

TEST_F(BLELogicTest, UnansweredRequestIsRepeatedEveryTwoSecondsWhileConnected) {
  StartVehicle();
  SignIn();
  // The first two key requests go unanswered; the third, two seconds after the second, completes
  // the set-up.
  vehicle_->DropNextReplies(2);
  link_->ClearRecords();
  Connect();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY);
  EXPECT_EQ(Requests().size(), 1u);

  // At 1999 ms the timer has not fired; 1 ms more and the key request goes out again.
  env_.FastForwardBy(milliseconds(1999));
  EXPECT_EQ(Requests().size(), 1u);
  env_.FastForwardBy(milliseconds(1));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(link_->LogCount("[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting public "
                            "key again"),
            1u);
  env_.FastForwardBy(seconds(2));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  EXPECT_EQ(Requests()[2], INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY);
  EXPECT_EQ(link_->LogCount("[DADODLogic] Setting reset timer"), 3u);
}

TEST_F(BLELogicTest, TimeoutFallsBackFromEachWaitingState) {
  struct Case {
    uint32_t state;
    std::optional<InformationRequestType> request;
    const char* line;
  };
  // States 5, 8, 10 and 12 each repeat their own request. 13 and idle report no timeout and keep
  // their state.
  const Case cases[] = {
      {5, INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY,
       "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting public key again"},
      {8, INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO,
       "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting whitelist again"},
      {10, INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO,
       "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting permissions again"},
      {12, INFORMATION_REQUEST_TYPE_GET_STATUS,
       "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting status again"},
      {13, std::nullopt,
       "[DADOD Logic] checkStateMachineForTimeouts. No timeout. State : "
       "LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER"},
      {0, std::nullopt,
       "[DADOD Logic] checkStateMachineForTimeouts. No timeout. State : LOGIC_MANAGER_STATE_IDLE"},
  };
  StartSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    link_->ClearRecords();
    logic_->setStateForTesting(c.state);
    logic_->checkStateMachineForTimeouts();
    env_.RunUntilIdle();
    EXPECT_TRUE(Logged(c.line));
    if (c.request) {
      ASSERT_FALSE(Requests().empty());
      EXPECT_EQ(Requests()[0], *c.request);
    } else {
      EXPECT_TRUE(Requests().empty());
      EXPECT_EQ(logic_->state(), c.state);
    }
    env_.FastForwardBy(seconds(2));  // the timer armed by the repeated request
  }
}

TEST_F(BLELogicTest, TimeoutWithTheEndpointGoneEndsTheSession) {
  StartVehicle();
  SignIn();
  vehicle_->DropNextReplies(1);
  Connect();
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY);
  link_->Disconnect();
  link_->ClearRecords();
  // The timer fires with the endpoint gone: the session goes idle, and no request or further timer
  // follows.
  env_.FastForwardBy(seconds(2));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
  EXPECT_TRUE(
      Logged("[DADOD Logic] Timeout fired in state LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY "
             "but center endpoint not connected. Cancelling retries"));
  env_.FastForwardBy(seconds(10));
  EXPECT_TRUE(link_->frames().empty());
  EXPECT_EQ(env_.PendingTaskCount(), 0u);
}

TEST_F(BLELogicTest, OneTimerAtATimeAndItFiresInWhateverStateIsReached) {
  // Answers at once: one timer for the whole set-up, firing later in the complete state.
  StartVehicle();
  SignIn();
  Connect();
  // The answers arrive before two seconds pass: one timer for the whole set-up, and two later
  // attempts to arm it find it running.
  EXPECT_EQ(link_->LogCount("[DADODLogic] Setting reset timer"), 1u);
  EXPECT_EQ(link_->LogCount("[DADOD Logic] Reset timer already active"), 2u);
  env_.FastForwardBy(seconds(2));
  EXPECT_TRUE(
      Logged("[DADOD Logic] checkStateMachineForTimeouts. No timeout. State : "
             "LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE"));

  // 0.6 s each way: the timer armed for the key fires while the whitelist answer is on its way,
  // and the whitelist is asked for again; the set-up still ends complete.
  StartVehicle();
  SignIn();
  link_->SetLatency(milliseconds(600));
  link_->ClearRecords();
  // With 600 ms each way, the key is asked at 0 and answered at 1200, and the whitelist asked at
  // 1200 and answered at 2400. The timer armed at 0 therefore fires at 2000 in state 8 and asks
  // again.
  Connect();
  env_.FastForwardBy(milliseconds(1999));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_WAITING_FOR_WHITELIST);
  env_.FastForwardBy(milliseconds(1));
  EXPECT_TRUE(
      Logged("[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting whitelist "
             "again"));
  env_.FastForwardBy(seconds(10));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  const std::vector<InformationRequestType> requests = Requests();
  EXPECT_EQ(
      std::count(requests.begin(), requests.end(), INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO), 2);
  EXPECT_EQ(link_->status()["permissions"], kFullPermissions);
  link_->SetLatency(milliseconds(0));
  EXPECT_EQ(Unlock(), kSuccess);
}

TEST_F(BLELogicTest, ConnectionStepWaitsForTheEndpointWithoutSpinning) {
  StartVehicle();
  SignIn();
  link_->ClearRecords();
  logic_->connectionEstablished();  // the endpoint is not connected
  // Nothing re-queues itself at once: without moving the clock there is one step only.
  ASSERT_FALSE(env_.RunUntil([&] { return Steps().size() > 1; }, milliseconds(1)));
  EXPECT_EQ(Steps().size(), 1u);
  env_.FastForwardBy(seconds(1));
  EXPECT_LE(Steps().size(), 11u);
  EXPECT_TRUE(link_->frames().empty());
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED);

  // Once the endpoint connects, the next recheck, 100 ms on, runs the whole set-up.
  link_->SetEndpointConnected(true);
  env_.FastForwardBy(BLELogic::kEndpointRecheckInterval);
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
}

// ---- Vehicle messages ---------------------------------------------------------------------------

TEST_F(BLELogicTest, WhitelistInfoComparesOnlyTheEntriesItCounts) {
  const std::string mine = PhoneKeyIdBytes();
  const std::string mine_long = mine + std::string(16, '\x5A');  // a full SHA-1 that begins so
  struct Case {
    const char* name;
    uint32_t count;
    std::vector<std::string> entries;
    bool listed;
  };
  // The phone's key is compared only among the first count entries, and as a prefix; a 3-byte
  // entry is too short to match.
  const Case cases[] = {
      {"second of three", 3, {"\x01\x02\x03\x04", mine, "\x09\x09\x09\x09"}, true},
      {"full digest", 1, {mine_long}, true},
      {"count above the entries", 5, {"\x01\x02\x03\x04", mine}, true},
      {"listed beyond the count", 1, {"\x01\x02\x03\x04", mine}, false},
      {"short entry", 1, {mine.substr(0, 3)}, false},
      {"not listed", 2, {"\x01\x02\x03\x04", "\x05\x06\x07\x08"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSession();
    FromZEBRANMessage message;
    message.mutable_whitelistinfo()->set_numberofentries(c.count);
    for (const std::string& entry : c.entries) {
      message.mutable_whitelistinfo()->add_whitelistentries()->set_publickeysha1(entry);
    }
    Notify(message);
    EXPECT_EQ(link_->status()["whitelist_key_count"], c.count);
    EXPECT_EQ(link_->status()["whitelist_has_key"], c.listed);
    if (c.listed) {
      EXPECT_EQ(Requests(), (std::vector<InformationRequestType>{
                                INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO,
                                INFORMATION_REQUEST_TYPE_GET_COUNTER}));
      EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
    } else {
      EXPECT_TRUE(Requests().empty());
      EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
      // Not listed also clears the permissions to 0.
      EXPECT_EQ(link_->status()["permissions"], 0);
    }
  }
}

TEST_F(BLELogicTest, WhitelistEntryInfoSetsPermissionsOnlyForThePhonesKey) {
  const std::string mine = PhoneKeyIdBytes();
  struct Case {
    const char* name;
    std::optional<std::string> key_id;
    std::vector<int> permissions;
    uint32_t expected;
    const char* line;
  };
  // Permissions 1 to 4 give 30, and 31 alone gives bit 31. The last three cases leave the 30 from
  // the set-up in place.
  const Case cases[] = {
      {"four permissions", mine, {1, 2, 3, 4}, 30, "[DADOD Logic] Permission 3: REMOTE_DRIVE"},
      {"unknown permission is bit 31",
       mine,
       {31},
       0x80000000u,
       "[DADOD Logic] Permission 0: UNKNOWN"},
      {"values beyond 31 ignored",
       mine,
       {1, 32, -1, 40},
       2,
       "[DADOD Logic] Whitelist Entry Information. 4 permissions found for key"},
      {"no permissions",
       mine,
       {},
       kFullPermissions,
       "[DADOD Logic] WARNING. Whitelist Entry Information without permissions"},
      {"no key id",
       std::nullopt,
       {1},
       kFullPermissions,
       "[DADOD Logic] ERROR: Whitelist Entry Information with permissions but missing keyID"},
      {"another key",
       std::string("\x0A\x0B\x0C\x0D"),
       {0, 5, 6, 7},
       kFullPermissions,
       "[DADOD Logic] Whitelist Entry Information. 4 permissions found for key [0A0B0C0D]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSession();
    FromZEBRANMessage message;
    WhitelistEntryInfo* info = message.mutable_whitelistentryinfo();
    if (c.key_id) info->mutable_keyid()->set_publickeysha1(*c.key_id);
    for (int permission : c.permissions) {
      info->add_permissions(static_cast<WhitelistKeyPermission_E>(permission));
    }
    Notify(message);
    EXPECT_EQ(link_->status()["permissions"], c.expected);
    EXPECT_TRUE(Logged(c.line));
    // Whatever it held, the session moves on to the counter.
    EXPECT_EQ(Requests(),
              std::vector<InformationRequestType>{INFORMATION_REQUEST_TYPE_GET_COUNTER});
    EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  }
}

TEST_F(BLELogicTest, VehicleStatusIsReportedAndCompletesAStatusRequest) {
  struct Case {
    const char* name;
    VehicleLockState_E lock;
    std::optional<ClosureStatuses> closures;
    json expected;
  };
  ClosureStatuses frunk_ajar;
  frunk_ajar.set_fronttrunk(CLOSURESTATE_AJAR);
  ClosureStatuses doors;
  doors.set_frontdriverdoor(CLOSURESTATE_OPEN);
  doors.set_rearpassengerdoor(CLOSURESTATE_UNKNOWN);
  doors.set_reartrunk(CLOSURESTATE_OPEN);
  doors.set_chargeport(CLOSURESTATE_OPEN);
  const json all_closed = {{"df", false}, {"pf", false}, {"dr", false},
                           {"pr", false}, {"ft", false}, {"rt", false}};
  auto with = [](json base, json changes) {
    base.update(changes);
    return base;
  };
  const Case cases[] = {
      {"selective unlock is not locked", VEHICLELOCKSTATE_SELECTIVE_UNLOCKED, ClosureStatuses(),
       with(all_closed, {{"locked", false}})},
      {"internal lock, frunk ajar", VEHICLELOCKSTATE_INTERNAL_LOCKED, frunk_ajar,
       with(all_closed, {{"locked", true}, {"ft", true}})},
      {"no closures: all closed", VEHICLELOCKSTATE_LOCKED, std::nullopt,
       with(all_closed, {{"locked", true}})},
      {"open and unknown are open; the charge port is not reported", VEHICLELOCKSTATE_UNLOCKED,
       doors, with(all_closed, {{"locked", false}, {"df", true}, {"pr", true}, {"rt", true}})},
  };
  StartSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice: in state 12 the status ends the request with 14, and in idle it is
    // only reported.
    for (uint32_t state : {12u, 0u}) {
      logic_->setStateForTesting(state);
      FromZEBRANMessage message;
      message.mutable_vehiclestatus()->set_vehiclelockstate(c.lock);
      if (c.closures) *message.mutable_vehiclestatus()->mutable_closurestatuses() = *c.closures;
      Notify(message);
      json reported = link_->status();
      for (const char* key : {"locked", "df", "pf", "dr", "pr", "ft", "rt"}) {
        EXPECT_EQ(reported[key], c.expected[key]) << key;
      }
      EXPECT_EQ(logic_->state(), state == 12 ? LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE : 0u);
    }
  }
}

TEST_F(BLELogicTest, EphemeralKeyIsTakenOnlyAsAnUncompressedPointWhileWaitingForIt) {
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> key;  // from the vehicle's key
    bool waiting;                     // in state 5, or with the session complete
    uint32_t expected_state;
    bool parse_error;
  };
  // A wrong size or prefix is ignored and the state stays 5. A key of the right shape that is not
  // on the curve fails parsing, is reported as a crash, and leaves the session idle. Outside state
  // 5 the key changes nothing.
  const Case cases[] = {
      {"vehicle's key", [](Bytes key) { return key; }, true,
       LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE, false},
      {"64 bytes", [](Bytes key) { return Bytes(key.begin(), key.end() - 1); }, true, 5, false},
      {"150 bytes", [](Bytes) { return Bytes(150, 0x04); }, true, 5, false},
      {"prefix 05",
       [](Bytes key) {
         key[0] = 0x05;
         return key;
       },
       true, 5, false},
      {"not on the curve",
       [](Bytes key) {
         key[64] ^= 0x01;
         return key;
       },
       true, LOGIC_MANAGER_STATE_IDLE, true},
      {"outside state 5", [](Bytes key) { return key; }, false,
       LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::crashkit::Capture crash;
    if (c.waiting) {
      StartVehicle();
      SignIn();
      vehicle_->DropNextReplies(1);
      Connect();
      ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY);
    } else {
      StartSession();
    }
    FromZEBRANMessage message;
    message.mutable_sessioninfo()->set_publickey(AsString(c.key(vehicle_->ephemeral_public_key())));
    Notify(message);
    EXPECT_EQ(logic_->state(), c.expected_state);
    EXPECT_TRUE(Logged("[DADOD Logic] Received ephemeral public key from ZEBRAN: REDACTED"));
    if (c.parse_error) {
      ASSERT_EQ(crash.Errors().size(), 1u);
      EXPECT_EQ(crash.Errors()[0].domain, "DADOD Logic - Failed to parse pub key");
      EXPECT_EQ(crash.Errors()[0].user_info, (json{{"cryptoError", "PARSING_CERTIFICATE"}}));
      EXPECT_TRUE(
          Logged("[DADOD Logic] ERROR: parseCertificateToRetrievePublicKey failed: "
                 "PARSING_CERTIFICATE"));
    } else {
      EXPECT_TRUE(crash.Errors().empty());
    }
  }
}

TEST_F(BLELogicTest, OddNotificationsAreLoggedAndChangeNothing) {
  StartSession(/*vehicle_counter=*/10);
  const std::optional<uint32_t> counter = StoredCounter();

  // Longer than the chunk buffer: dropped whole; the next frame is still read.
  logic_->receiveBytes(Bytes(201, 0x00));
  FromZEBRANMessage vehicle_info;
  vehicle_info.mutable_vehicleinfo()->set_vin(kVin);
  Notify(vehicle_info);
  EXPECT_TRUE(Logged("[DADOD Logic] ERROR: Dropping a notification of 201 bytes; at most 200 fit"));
  EXPECT_TRUE(Logged("[DADOD Logic] fromZEBRANMessage: kVehicleInfo"));

  // An empty frame, and a command status without the signed-message part.
  logic_->receiveBytes(Bytes{0x00, 0x00});
  FromZEBRANMessage status;
  status.mutable_commandstatus()->set_operationstatus(OPERATIONSTATUS_OK);
  Notify(status);
  env_.RunUntilIdle();
  EXPECT_TRUE(Logged("[DADOD Logic] fromZEBRANMessage: NOT FOUND"));
  EXPECT_TRUE(Logged("[DADOD Logic] Command Status: OK"));

  // A rejected command is only logged (a decrypt fault also sets up again, below); its counter
  // is spent.
  vehicle_->FailNextSignedMessage(SIGNEDMESSAGE_INFORMATION_FAULT_UNKNOWN);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_TRUE(
      Logged("[DADOD Logic] Command Status: ERROR, Counter: 10, Message Information: "
             "FAULT_UNKNOWN"));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  // The refused command still spent its counter: the next one uses counter + 1.
  EXPECT_EQ(StoredCounter(), *counter + MessageCounters::kBlockSize);
  EXPECT_EQ(Unlock(), kSuccess);
  EXPECT_EQ(EncryptedCounters(), (std::vector<uint32_t>{*counter, *counter + 1}));
  EXPECT_EQ(vehicle_->actions(), std::vector<RKEAction_E>{RKE_ACTION_UNLOCK});
}

TEST_F(BLELogicTest, DerivingAgainWithASessionKeyIsRecordedAndStays) {
  StartSession();
  // Deriving again with keys already present is refused: the state stays at 6, and a crash report
  // lists the three key flags.
  logic_->setStateForTesting(LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY);
  logic_->runStateMachine();
  env_.RunUntilIdle();
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY);
  ASSERT_EQ(crash_.Errors().size(), 1u);
  EXPECT_EQ(crash_.Errors()[0].domain, "DADOD Logic - Could not derive shared keys");
  EXPECT_EQ(crash_.Errors()[0].code, 100);
  EXPECT_EQ(crash_.Errors()[0].user_info,
            (json{{"derivedKey", true}, {"localKey", true}, {"remoteKey", true}}));
  EXPECT_TRUE(
      Logged("[DADOD Logic] ERROR: Could not derieve shared keys. Derived keys: 1. Remote "
             "Key: 1. Local Key 1"));
}

}  // namespace
