/*
 * Drives the DADOD module through a bridge as a script would, using the real transport and session
 * logic over a simulated radio and vehicle, with time advanced by hand. Call and CallVoid invoke
 * exported methods and run the queues until idle; Call also requires exactly one resolution.
 * RecordingListener captures every event the bridge sends. The fixture's helpers start the
 * vehicle, the bridge and a session in that order, and each test then checks promise values,
 * vehicle actions or events.
 */
#include "ble/dadod.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ble/ov_crypto.h"
#include "ble/testing/memory_phone_key_client.h"
#include "ble/testing/phone_key_test_environment.h"
#include "ble/testing/phone_key_test_values.h"
#include "client/keychain_access_helper.h"
#include "key_protocol/zebran.pb.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/bridge/bridge.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "sim/vehicle/vehicle_endpoints.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

using nlohmann::json;
using platform::bridge::Bridge;
using platform::bridge::ModuleRegistry;
using platform::bridge::Replies;

using phone_key_test_values::kEmail;
using phone_key_test_values::kVin;

using phone_key_test_values::kSuccess;

// Every event the bridge sends to the script, in order.
class RecordingListener : public platform::bridge::EventListener {
 public:
  struct Event {
    std::string name;
    json body;
  };
  void OnDeviceEvent(const std::string& name, const json& body) override {
    // Events may arrive from the transport's queues, so appending and taking share a mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({name, body});
  }
  void OnViewEvent(int64_t, const std::string&, const json&) override {}
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty vector is swapped in, so each Take returns only the events since the previous one.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Reduces events to their names so one assertion can compare their order.
std::vector<std::string> Names(const std::vector<RecordingListener::Event>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return names;
}

// The module on a bridge, over the real transport and session logic on the simulated radio,
// with the simulated vehicle's four endpoints in range, in the phone-key test environment.
class DADODTest : public ::testing::Test {
 protected:
  DADODTest() {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
    // Members initialise in declaration order, so environment_, the references into it and client_
    // are ready before this body uses queues_, radio_ and client_.
    logic_ = BLELogic::Create(nullptr, client_, queues_);
    BLEHelper::Options options;
    options.radio = radio_;
    options.logic = logic_;
    options.queues = queues_;
    options.client = client_;
    transport_ = BLEHelper::Create(std::move(options));
  }
  // The module holds the transport, and the transport holds the module as its delegate; clearing
  // the delegate breaks that cycle so both can be freed.
  ~DADODTest() override { transport_->setDelegate(nullptr); }

  // The vehicle; `whitelisted`: the phone's key for kEmail is made now and is on its whitelist.
  void StartVehicle(bool whitelisted) {
    sim::VehicleSimOptions options;
    // The key pair is generated in the client under kEmail, and its public point goes on the
    // vehicle's whitelist with local and remote unlock permission.
    if (whitelisted) {
      OVCrypto::KeyRef public_key;
      OVCrypto::KeyRef private_key;
      ASSERT_EQ(OVCrypto::generateKeyPair(*client_, &public_key, &private_key, kEmail),
                CryptoError::kSuccess);
      const auto& point = public_key->public_point();
      options.whitelist.push_back(
          {sim::Bytes(point.begin(), point.end()),
           {WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_UNLOCK}});
    }
    vehicle_ = sim::VehicleSim::Create(kVin, std::move(options));
    ASSERT_NE(vehicle_, nullptr);
    // The endpoints join the shared simulated radio, where the transport's scan finds them.
    endpoints_ = std::make_unique<sim::VehicleEndpoints>(vehicle_, kVin, *radio_);
  }

  void StartBridge() {
    ModuleRegistry registry;
    // The bridge builds the module through Create, so from here on the module is the transport's
    // delegate and log lines no longer reach the pre-launch buffer.
    registry.Add("DADOD", [this] { return DADOD::Create(transport_, logic_); });
    bridge_ = Bridge::Start(registry);
    bridge_->SetEventListener(listener_);
    // The cast yields null if the name registered as "DADOD" built some other type.
    module_ = std::dynamic_pointer_cast<DADOD>(bridge_->ModuleNamed("DADOD"));
    ASSERT_NE(module_, nullptr);
  }

  // Calls a promise method as the script does and runs the queues; the value it resolved with.
  // Each promise must be resolved exactly once, never rejected.
  json Call(const char* method, json args = json::array()) {
    std::vector<std::string> answers;
    Replies replies;
    // Each answer is recorded as text, so a second resolve or any reject shows up in the size
    // check below.
    replies.resolve = [&](const json& value) { answers.push_back("resolve " + value.dump()); };
    replies.reject = [&](const std::string& code, const std::string&) {
      answers.push_back("reject " + code);
    };
    auto accepted = bridge_->Invoke("DADOD", method, args, std::move(replies));
    EXPECT_TRUE(accepted.ok()) << accepted.error().message;
    // Completions run on the simulated queues, so the promise is resolved only after they drain.
    env_.RunUntilIdle();
    EXPECT_EQ(answers.size(), 1u) << method;
    // rfind at position 0 is a starts-with test. A missing, doubled or rejected answer yields the
    // JSON string "no resolve", which no expected dictionary equals.
    if (answers.size() != 1 || answers[0].rfind("resolve ", 0) != 0) return "no resolve";
    // Strips the eight characters of "resolve " and parses the resolved value back.
    return json::parse(answers[0].substr(8));
  }
  // Calls a method that answers nothing and runs the queues.
  void CallVoid(const char* method, json args = json::array()) {
    // Empty replies, since a void method gives no answer.
    auto accepted = bridge_->Invoke("DADOD", method, args, Replies{});
    EXPECT_TRUE(accepted.ok()) << accepted.error().message;
    env_.RunUntilIdle();
  }

  // Signed in, the vehicle selected and found, its center endpoint connected and the session set
  // up as far as the whitelist allows.
  void StartSession() {
    // Set-up runs first because before it the scan fails with the disabled error, as
    // ScanResultAndStatusAreTheTransportsDictionaries shows.
    transport_->setup();
    env_.RunUntilIdle();
    CallVoid("setAccountEmail", {kEmail});
    CallVoid("setSelectedVIN", {kVin});
    const json scan = Call("scanForPeripherals", {kVin});
    ASSERT_EQ(scan["success"], true) << scan;
    // One simulated second lets the transport connect to the center endpoint and the session logic
    // run its set-up with the vehicle.
    env_.FastForwardBy(std::chrono::seconds(1));
  }

  std::string PhoneKeyHash() {
    OVCrypto::KeyRef public_key;
    OVCrypto::KeyRef private_key;
    EXPECT_EQ(OVCrypto::loadKeyPair(*client_, &public_key, &private_key, kEmail),
              CryptoError::kSuccess);
    // An empty string makes the caller's comparison fail instead of dereferencing a null key.
    if (!public_key) return "";
    const sim::KeyId id = sim::KeyIdOf(public_key->public_point());
    // Upper-case hex of the key id derived from the public point, which getPublicKeyHash must
    // match.
    return platform::foundation::HexEncode(id, platform::foundation::HexCase::kUpper);
  }

  PhoneKeyTestEnvironment environment_;
  // These references bind to environment_ only because it is declared above them.
  platform::dispatch::ManualTimeEnvironment& env_ = environment_.time;
  std::shared_ptr<platform::keychain::FakeKeychain>& keychain_ = environment_.keychain;
  platform::foundation::LogCapture& system_log_ = environment_.system_log;
  PhoneKeyQueues& queues_ = environment_.queues;
  std::shared_ptr<platform::bluetooth::SimRadio>& radio_ = environment_.radio;
  std::shared_ptr<MemoryPhoneKeyClient> client_ = std::make_shared<MemoryPhoneKeyClient>();
  std::shared_ptr<sim::VehicleSim> vehicle_;
  std::unique_ptr<sim::VehicleEndpoints> endpoints_;
  std::shared_ptr<BLELogic> logic_;
  std::shared_ptr<BLEHelper> transport_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<DADOD> module_;
};

// ---- The script's view of the module ----

TEST_F(DADODTest, ExportsTwentyOneMethodsByFirstKeywordEightOfThemVoid) {
  StartBridge();
  struct Expected {
    const char* name;
    const char* kind;
    json args;
  };
  // Twenty-one methods. Kind is "promise" for those taking Resolver and Rejecter and "void"
  // otherwise, and args lists only the script's own arguments.
  const Expected expected[] = {
      {"markEventSubscriptionsReady", "void", {"boolean"}},
      {"scanForPeripherals", "promise", {"text or null"}},
      {"resetCentralPeripheral", "promise", json::array()},
      {"clearPeripherals", "promise", json::array()},
      {"getPublicKeyHash", "promise", json::array()},
      {"getStatus", "promise", json::array()},
      {"startMonitoringForRegion", "void", {"dictionary or null"}},
      {"stopMonitoringForRegions", "void", json::array()},
      {"startMonitoringRSSI", "void", json::array()},
      {"stopMonitoringRSSI", "void", json::array()},
      {"startUpdatingLocation", "void", json::array()},
      {"setAccountEmail", "void", {"text or null"}},
      {"setSelectedVIN", "void", {"text or null"}},
      {"commandUnlock", "promise", json::array()},
      {"commandLock", "promise", json::array()},
      {"commandFrunk", "promise", json::array()},
      {"commandTrunk", "promise", json::array()},
      {"commandChargePort", "promise", json::array()},
      {"updateWhitelist", "promise", json::array()},
      {"addToWhitelist", "promise", json::array()},
      {"removeFromWhitelist", "promise", json::array()},
  };
  const json described = bridge_->Describe()["modules"]["DADOD"];
  // The size check catches any exported method this list does not name.
  EXPECT_EQ(described["methods"].size(), std::size(expected));
  for (const Expected& method : expected) {
    SCOPED_TRACE(method.name);
    EXPECT_EQ(described["methods"][method.name],
              (json{{"kind", method.kind}, {"args", method.args}}));
  }
  // The module exports no constants.
  EXPECT_EQ(described["constants"], json::object());
}

TEST_F(DADODTest, PublicKeyHashBeforeAndAfterTheKeyPairIsLoaded) {
  StartVehicle(/*whitelisted=*/true);
  StartBridge();
  // Whole-object equality, so the failure must carry no public_key key.
  EXPECT_EQ(Call("getPublicKeyHash"),
            (json{{"success", false}, {"error", "PHONE_KEY_PUBLIC_KEY_NOT_FOUND"}}));

  // Gives the session logic the account whose key pair StartVehicle generated; after that a hash
  // is available.
  CallVoid("setAccountEmail", {kEmail});
  const json hash = Call("getPublicKeyHash");
  // Exactly success, public_key and error, with error present as null.
  ASSERT_EQ(hash.size(), 3u) << hash;
  EXPECT_EQ(hash["success"], true);
  EXPECT_TRUE(hash["error"].is_null());
  ASSERT_TRUE(hash["public_key"].is_string());
  EXPECT_TRUE(std::regex_match(hash["public_key"].get<std::string>(), std::regex("[0-9A-F]{8}")));
  // The hash must equal the one derived here from the same stored key pair.
  EXPECT_EQ(hash["public_key"], PhoneKeyHash());
}

// ---- Keyless entry ----

struct CommandCase {
  const char* method;
  RKEAction_E action;
};
// Each exported command method paired with the action the vehicle should record for it.
const CommandCase kCommands[] = {
    {"commandUnlock", RKE_ACTION_UNLOCK},
    {"commandLock", RKE_ACTION_LOCK},
    {"commandTrunk", RKE_ACTION_OPEN_TRUNK},
    {"commandFrunk", RKE_ACTION_OPEN_FRUNK},
    {"commandChargePort", RKE_ACTION_OPEN_CHARGE_PORT},
};

TEST_F(DADODTest, CommandsOutsideASendingStateResolveAtOnceNotOnWhitelist) {
  StartVehicle(/*whitelisted=*/true);
  StartBridge();
  // The key is on the vehicle's whitelist, but no session has run, so the logic refuses every
  // command.
  CallVoid("setAccountEmail", {kEmail});  // a key, but no session
  for (const CommandCase& command : kCommands) {
    SCOPED_TRACE(command.method);
    EXPECT_EQ(Call(command.method),
              (json{{"success", false}, {"error", "PHONE_KEY_NOT_ON_WHITELIST"}}));
  }
  // Nothing was sent over the radio to the vehicle.
  EXPECT_TRUE(endpoints_->received_chunks().empty());
}

TEST_F(DADODTest, EachCommandSendsItsActionAndResolvesWithTheResult) {
  StartVehicle(/*whitelisted=*/true);
  StartBridge();
  StartSession();
  // The session has finished its crypto, the state in which commands are sent.
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  for (const CommandCase& command : kCommands) {
    SCOPED_TRACE(command.method);
    EXPECT_EQ(Call(command.method), kSuccess);
    // The promise resolves before the vehicle applies the action; 100 ms of simulated time lets
    // the action arrive.
    env_.FastForwardBy(std::chrono::milliseconds(100));
    ASSERT_FALSE(vehicle_->actions().empty());
    EXPECT_EQ(vehicle_->actions().back(), command.action);
  }
  // Exactly one vehicle action per command, so no command was sent twice.
  EXPECT_EQ(vehicle_->actions().size(), std::size(kCommands));
}

// ---- Whitelist ----

TEST_F(DADODTest, WhitelistOperationsResolveWithTheCommandResult) {
  StartVehicle(/*whitelisted=*/false);
  StartBridge();
  StartSession();
  // Opening the gate lets the status event after updateWhitelist reach the listener; Take clears
  // anything recorded so far, so only later events are searched.
  CallVoid("markEventSubscriptionsReady", {true});
  listener_->Take();
  // The vehicle lacks the key, so session set-up stops in idle.
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);  // checked: not on the whitelist
  EXPECT_EQ(Call("commandUnlock"),
            (json{{"success", false}, {"error", "PHONE_KEY_NOT_ON_WHITELIST"}}));

  EXPECT_EQ(Call("addToWhitelist"), kSuccess);
  env_.FastForwardBy(std::chrono::milliseconds(100));
  EXPECT_EQ(vehicle_->WhitelistKeyIds().size(), 1u);

  EXPECT_EQ(Call("updateWhitelist"), kSuccess);
  env_.FastForwardBy(std::chrono::milliseconds(100));
  bool reported_on_whitelist = false;
  for (const auto& event : listener_->Take()) {
    // value() defaults to false, so a status without the field does not count.
    if (event.name == "status" && event.body.value("whitelist_has_key", false)) {
      reported_on_whitelist = true;
    }
  }
  EXPECT_TRUE(reported_on_whitelist);
  // After the update, the command refused earlier succeeds and unlocks the vehicle.
  EXPECT_EQ(Call("commandUnlock"), kSuccess);
  env_.FastForwardBy(std::chrono::milliseconds(100));
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);

  EXPECT_EQ(Call("removeFromWhitelist"), kSuccess);
  env_.FastForwardBy(std::chrono::milliseconds(100));
  EXPECT_TRUE(vehicle_->WhitelistKeyIds().empty());
}

// ---- Endpoints and status ----

TEST_F(DADODTest, ResetAndClearResolveWithNothingToResetAndInASession) {
  StartVehicle(/*whitelisted=*/true);
  StartBridge();
  // First without a session, then inside one; the two calls resolve the same way in both cases.
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in a session" : "before set-up");
    if (in_session) StartSession();
    EXPECT_EQ(Call("resetCentralPeripheral"), json::object());
    EXPECT_EQ(Call("clearPeripherals"), kSuccess);
  }
  // After clearPeripherals the registry holds no endpoints.
  EXPECT_EQ(transport_->registry().getPeripheralCount(), 0);
}

TEST_F(DADODTest, ScanResultAndStatusAreTheTransportsDictionaries) {
  StartVehicle(/*whitelisted=*/true);
  StartBridge();
  // Before the transport's set-up: no status, and Bluetooth is not on.
  EXPECT_EQ(Call("getStatus"), json());
  // Without set-up the scan fails, yet it still carries an empty peripherals object and a zero
  // count.
  EXPECT_EQ(Call("scanForPeripherals", {kVin}), (json{{"success", false},
                                                      {"error", "PHONE_KEY_BLUETOOTH_DISABLED"},
                                                      {"peripherals", json::object()},
                                                      {"total_found", 0}}));

  transport_->setup();
  env_.RunUntilIdle();
  CallVoid("setAccountEmail", {kEmail});
  CallVoid("setSelectedVIN", {kVin});
  const json scan = Call("scanForPeripherals", {kVin});
  EXPECT_EQ(scan["success"], true);
  // A successful scan leaves out the error key rather than setting it to null.
  EXPECT_FALSE(scan.contains("error"));
  for (const char* position : {"R", "D", "P", "C"}) {
    SCOPED_TRACE(position);
    // position[0] is the letter as a char, the form identifier takes.
    EXPECT_EQ(scan["peripherals"][position]["identifier"], endpoints_->identifier(position[0]));
  }
  // The promise passes on the transport's own status dictionary.
  EXPECT_EQ(Call("getStatus"), transport_->getStatusData());
}

// ---- Events ----

TEST_F(DADODTest, EventsBeforeTheScriptListensAreDroppedNotDeliveredLater) {
  StartBridge();
  transport_->sendStatus();
  transport_->log("[DADOD] before");
  // With the module as delegate the line is not buffered, and because the script is not listening
  // it is dropped.
  EXPECT_TRUE(transport_->preLaunchLogBuffer().empty());  // the module is the delegate
  EXPECT_TRUE(listener_->Take().empty());

  // Nothing is buffered, so markEventSubscriptionsReady returns early and sends not even a status
  // event.
  CallVoid("markEventSubscriptionsReady", {true});  // an empty buffer: nothing to replay
  EXPECT_TRUE(listener_->Take().empty());

  transport_->log("[DADOD] after");
  transport_->sendStatus();
  const auto events = listener_->Take();
  ASSERT_EQ(Names(events), (std::vector<std::string>{"log", "status"}));
  // A live log line arrives exactly as it was logged, without the date the pre-launch buffer adds.
  EXPECT_EQ(events[0].body, "[DADOD] after");

  // 0 is read as false, which closes the gate again, so both events below are dropped.
  CallVoid("markEventSubscriptionsReady", {0});  // a number, read as a boolean
  transport_->sendStatus();
  transport_->log("[DADOD] stopped");
  EXPECT_TRUE(listener_->Take().empty());
}

TEST_F(DADODTest, PreLaunchLinesAreSentOnceAsLogEventsThenTheStatus) {
  const std::vector<std::string> lines = {"[DADOD] one", "[DADOD] two", "[DADOD] three"};
  // Before StartBridge the transport has no delegate, so these lines go to its pre-launch buffer.
  for (const std::string& line : lines) transport_->log(line);
  // Each line as the transport buffered it: "<date> <line>".
  const std::vector<std::string> buffered = transport_->preLaunchLogBuffer();
  ASSERT_EQ(buffered.size(), 3u);
  StartBridge();

  CallVoid("markEventSubscriptionsReady", {true});
  const auto events = listener_->Take();
  // The three lines in order, then the status the module requests after replaying them.
  ASSERT_EQ(Names(events), (std::vector<std::string>{"log", "log", "log", "status"}));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(events[i].body, "PRE-LAUNCH - " + buffered[i]);
    // Each buffered entry ends with the logged line; only the part before it differs.
    EXPECT_EQ(buffered[i].substr(buffered[i].size() - lines[i].size()), lines[i]);
  }
  EXPECT_TRUE(transport_->preLaunchLogBuffer().empty());

  // The first replay emptied the buffer, so a second true sends nothing.
  CallVoid("markEventSubscriptionsReady", {true});
  EXPECT_TRUE(listener_->Take().empty());
}

}  // namespace
