/*
 * Tests the transport against a simulated vehicle, and in the last fixture against a vehicle
 * server in a child process. Manual time drives every report, so exact durations such as 49 ms
 * against 50 ms can be checked. RecordingDelegate captures the "status" and "log" events, and
 * Steps() and LogCount() read them back. The fixture builds a key pair for kEmail and a vehicle
 * that whitelists it, then a phone from session logic and transport. Each test then adjusts the
 * radio through the Simulate* helpers and checks scan answers, command results, log lines and the
 * status record.
 */
#include "ble/ble_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/ble_logic.h"
#include "ble/ov_crypto.h"
#include "ble/phone_key_native_client.h"
#include "ble/testing/phone_key_test_environment.h"
#include "ble/testing/phone_key_test_values.h"
#include "client/keychain_access_helper.h"
#include "client/location_services_helper.h"
#include "client/ov_client_native.h"
#include "client/shared_vehicle_data.h"
#include "client/user_defaults_access_helper.h"
#include "key_protocol/zebran.pb.h"
#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/bundle.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/bluetooth/socket_radio.h"
#include "platform/crashkit/crashkit.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/location/fake_location_services.h"
#include "sim/vehicle/vehicle_endpoints.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::bluetooth::CentralState;
using platform::bluetooth::SimPeripheral;
using platform::bluetooth::SimRadio;
using platform::bluetooth::WriteOutcome;
using sim::VehicleEndpoints;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

using phone_key_test_values::kEmail;
using phone_key_test_values::kOtherEmail;
using phone_key_test_values::kOtherVin;
using phone_key_test_values::kVin;
// The same version is written into the bundle's Info.json and, by StoreLaunchState, stored as the
// previously launched version, so the restored start-up sees no version change.
constexpr const char* kAppVersion = "4.2.0";
using phone_key_test_values::kBeaconUuid;

using phone_key_test_values::Failure;
using phone_key_test_values::kSuccess;

// Everything the transport raises for the script: "status" bodies and "log" lines.
class RecordingDelegate : public BLEHelperDelegate {
 public:
  // Every accessor takes mutex_, so events raised from the transport's queues and reads from the
  // test body never interleave. An unknown event name fails the test without stopping it, and a
  // "log" body must be a JSON string or get<std::string>() throws.
  void shouldTriggerEvent(const std::string& event, const json& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event == "status") {
      statuses_.push_back(params);
    } else if (event == "log") {
      logs_.push_back(params.get<std::string>());
    } else {
      ADD_FAILURE() << "unexpected event " << event;
    }
  }
  std::vector<json> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  json last_status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no status yet the answer is JSON null, so indexing it in an expectation compares
    // against null rather than failing.
    return statuses_.empty() ? json() : statuses_.back();
  }
  std::vector<std::string> logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }
  // Counts lines that contain the text anywhere, so a prefix such as "[DADOD] didDiscoverServices
  // on " counts one line per endpoint it names.
  size_t LogCount(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(logs_.begin(), logs_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // Used right before an action, so later counts see only what that action logged.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.clear();
    logs_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> statuses_;
  std::vector<std::string> logs_;
};

// ---- The fixture: the phone-key test environment (manual time, a temporary home with a fake
// keychain, the simulated radio) with a main bundle, the simulated vehicle as its four endpoints
// on the radio, and a phone (session logic and
// transport) over that radio. The phone's key pair for kEmail is stored and whitelisted.
class BLEHelperTest : public ::testing::Test {
 protected:
  // The order matters: keychain and defaults are set up before the client reads them, and
  // Info.json is written before ScopedMainBundle opens the app directory. The key pair is
  // generated before StartVehicle, whose whitelist reads PhonePoint() and so dereferences
  // phone_public_.
  BLEHelperTest() {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID("group.com.orvanemotors.OrvaneApp");
    EXPECT_TRUE(platform::foundation::WriteFileAtomically(
        app_.path() / "Info.json", json{{"CFBundleIdentifier", "com.orvanemotors.OrvaneApp"},
                                        {"CFBundleShortVersionString", kAppVersion}}
                                       .dump()));
    main_bundle_ = std::make_unique<platform::application::ScopedMainBundle>(app_.path());
    client_native_ = std::make_unique<OVClientNative>(
        std::make_shared<const platform::application::Bundle>(app_.path()));
    location_ = std::make_shared<LocationServicesHelper>();
    location_->createLocationManager();
    client_ = std::make_shared<OVClientNativePhoneKeyClient>(*client_native_, location_);
    EXPECT_EQ(OVCrypto::generateKeyPair(*client_, &phone_public_, &phone_private_, kEmail),
              CryptoError::kSuccess);
    StartVehicle();
    StartPhone();
  }

  // Releases the transport, then the session logic, before any other member of the fixture is
  // destroyed.
  ~BLEHelperTest() override {
    helper_.reset();
    logic_.reset();
  }

  // The raw public point, used both for the simulated vehicle's whitelist and, hex-encoded, for
  // the vehicle server's --whitelist argument.
  Bytes PhonePoint() const {
    return Bytes(phone_public_->public_point().begin(), phone_public_->public_point().end());
  }

  // The vehicle kVin with the phone's key whitelisted, as its endpoints on a new radio.
  void StartVehicle() {
    // The vehicle is made once per fixture, so a later StartVehicle keeps its lock state, keys and
    // action history and only puts its endpoints on a new radio.
    if (!vehicle_) {
      sim::VehicleSimOptions options;
      options.whitelist.push_back(
          {PhonePoint(),
           {WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_LOCAL_DRIVE,
            WHITELISTKEYPERMISSION_REMOTE_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_DRIVE}});
      vehicle_ = sim::VehicleSim::Create(kVin, std::move(options));
      ASSERT_NE(vehicle_, nullptr);
    }
    // The old endpoints are dropped before radio_ is replaced, so they are released while their
    // own radio still exists.
    endpoints_.reset();
    radio_ = SimRadio::Create();
    endpoints_ = std::make_unique<VehicleEndpoints>(vehicle_, kVin, *radio_);
    env_.RunUntilIdle();
  }

  // A new phone process: new queues, session logic and transport (over `radio`, by default the
  // simulated one); the recording delegate unless `with_delegate` is false.
  void StartPhone(std::shared_ptr<platform::bluetooth::Radio> radio = nullptr,
                  bool with_delegate = true) {
    // The previous phone goes first; queues_ is a reference into environment_, so the assignment
    // below replaces the environment's queues as well.
    helper_.reset();
    logic_.reset();
    queues_ = PhoneKeyQueues::Create();
    logic_ = BLELogic::Create(nullptr, client_, queues_);
    BLEHelper::Options options;
    // A null radio means radio_, which StartVehicle last replaced, so StartVehicle must come
    // before StartPhone for the phone to see the vehicle's endpoints.
    options.radio = radio ? radio : radio_;
    options.logic = logic_;
    options.queues = queues_;
    options.client = client_;
    // Read through a lambda on every check, so a test can flip application_active_ while the
    // transport runs.
    options.application_active = [this] { return application_active_.load(); };
    helper_ = BLEHelper::Create(std::move(options));
    // A fresh delegate is made even when it is not set, so a test can still call
    // setDelegate(delegate_) later.
    delegate_ = std::make_shared<RecordingDelegate>();
    if (with_delegate) helper_->setDelegate(delegate_);
    env_.RunUntilIdle();
  }

  // What start-up finds in storage: the launched version, the account and the vehicle snapshot.
  void StoreLaunchState() {
    // The stored value is kAppVersion itself, the same version the bundle reports.
    ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(
        json(kAppVersion), "APP_PREVIOUSLY_LAUNCHED", true));
    ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
        "ACCOUNT_EMAIL", std::optional<std::string>(kEmail), 0, 0));
    // The selected-vehicle snapshot names kVin, which start-up uses to find the stored endpoints.
    SharedVehicleData snapshot =
        SharedVehicleData::initWithSharedDataObject(json{{"vehicle_data", {{"vin", kVin}}}});
    OVClientNative::setSharedSelectedVehicleData(&snapshot);
    env_.RunUntilIdle();
  }

  void StartTransport() {
    helper_->setup();
    env_.RunUntilIdle();
  }
  // The vehicle first: a vehicle change stops the session logic's pending key-pair load.
  void SignIn(const char* email = kEmail, const char* vin = kVin) {
    helper_->setSelectedVIN(vin);
    helper_->setAccountEmail(email);
    env_.RunUntilIdle();
  }
  BLEHelper::ScanCompletionHandler RecordScan(std::string label = "") {
    // The label is captured by value; answers are kept in arrival order with their labels, so a
    // test can tell which scan was answered.
    return [this, label](const json& result) { scans_.emplace_back(label, result); };
  }
  // Set up, signed in, all four endpoints found and the session through its set-up.
  void StartSession() {
    // Asserts one scan answer and a completed session, then empties the scan list, the logs and
    // the vehicle's chunk record, so the test sees only its own traffic.
    StartTransport();
    SignIn();
    helper_->scanForPeripherals(kVin, RecordScan());
    env_.RunUntilIdle();
    ASSERT_EQ(scans_.size(), 1u);
    ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
    scans_.clear();
    delegate_->Clear();
    endpoints_->ClearReceivedChunks();
  }

  PhoneKeyTransport::CompletionHandler Record(std::string label = "") {
    return [this, label](const json& result) { results_.emplace_back(label, result); };
  }
  // Labels are dropped, for tests that care only about outcomes in order.
  std::vector<json> Results() const {
    std::vector<json> results;
    for (const auto& [label, result] : results_) results.push_back(result);
    return results;
  }
  // A frame of `size` bytes that the vehicle reads as one (malformed, so unanswered) message.
  static Bytes Frame(size_t size) {
    // The first two bytes hold the big-endian length of the rest: a 45-byte frame starts 0 and 43.
    // Frames shorter than two bytes get no header and stay all zeros.
    Bytes frame(size, 0);
    if (size >= 2) {
      frame[0] = static_cast<uint8_t>((size - 2) >> 8);
      frame[1] = static_cast<uint8_t>(size - 2);
    }
    return frame;
  }
  std::vector<size_t> ChunkSizes() const {
    std::vector<size_t> sizes;
    // Chunk sizes in the order the vehicle received them.
    for (const Bytes& chunk : endpoints_->received_chunks()) sizes.push_back(chunk.size());
    return sizes;
  }

  // The states the session logic ran steps in, from the log.
  std::vector<std::string> Steps() const {
    static constexpr std::string_view kPrefix = "[DADOD Logic] StateMachine state: ";
    std::vector<std::string> steps;
    for (const std::string& line : delegate_->logs()) {
      // rfind from position 0 is a starts-with test; only the text after the prefix, the state
      // name, is kept.
      if (line.rfind(kPrefix, 0) == 0) steps.push_back(line.substr(kPrefix.size()));
    }
    return steps;
  }
  json Endpoint(char position) {
    // The registry's status is keyed by the one-letter position as a string, such as "C".
    return helper_->registry().getPeripheralStatus()[std::string(1, position)];
  }
  const std::string& Id(char position) const { return endpoints_->identifier(position); }

  // Simulate* verbs: script the radio and run what is due.
  void SimulatePowerState(CentralState state) {
    // Each Simulate* helper runs the queues until idle, so its effects have arrived before the
    // next expectation.
    radio_->SimulatePowerState(state);
    env_.RunUntilIdle();
  }
  void SimulateLinkLoss(char position) {
    radio_->SimulateLinkLoss(Id(position));
    env_.RunUntilIdle();
  }
  void SimulateInRange(char position, bool in_range) {
    radio_->SimulateInRange(Id(position), in_range);
    env_.RunUntilIdle();
  }
  void SimulateAllInRange(bool in_range) {
    for (char position : VehicleEndpoints::kPositions) SimulateInRange(position, in_range);
  }
  void SimulateConnectFailure(char position) {
    radio_->SimulateConnectFailure(Id(position));
    env_.RunUntilIdle();
  }
  void SimulateRssi(char position, int rssi) {
    radio_->SimulateRssi(Id(position), rssi);
    env_.RunUntilIdle();
  }
  void SimulateNextWriteOutcomes(const std::vector<WriteOutcome>& outcomes) {
    // Every outcome goes to the center endpoint, one per call in list order; the helpers for
    // outcomes and acknowledgement delays act only on 'C'.
    for (WriteOutcome outcome : outcomes) radio_->SetNextWriteOutcome(Id('C'), outcome);
    env_.RunUntilIdle();
  }
  void SimulateLatency(platform::dispatch::Duration latency) {
    radio_->SetLatency(latency);
    env_.RunUntilIdle();
  }
  void SimulateWriteAcknowledgementDelay(platform::dispatch::Duration delay) {
    radio_->SetWriteAcknowledgementDelay(Id('C'), delay);
    env_.RunUntilIdle();
  }

  // Declared before the reference members below, which bind to its parts; members are initialised
  // in declaration order, so moving it down would bind them to an object not yet made.
  PhoneKeyTestEnvironment environment_;
  platform::dispatch::ManualTimeEnvironment& env_ = environment_.time;
  std::shared_ptr<platform::keychain::FakeKeychain>& keychain_ = environment_.keychain;
  platform::foundation::LogCapture& system_log_ = environment_.system_log;
  PhoneKeyQueues& queues_ = environment_.queues;
  std::shared_ptr<SimRadio>& radio_ = environment_.radio;
  platform::foundation::TempDirectory app_;
  // Collects crash breadcrumbs, which the identity and log tests search.
  platform::crashkit::Capture crash_;
  platform::application::ScopedFakeApplication application_;
  platform::location::ScopedFakeLocationServices location_services_;
  std::unique_ptr<platform::application::ScopedMainBundle> main_bundle_;
  std::unique_ptr<OVClientNative> client_native_;
  OVCrypto::KeyRef phone_public_;
  OVCrypto::KeyRef phone_private_;
  std::shared_ptr<LocationServicesHelper> location_;
  std::shared_ptr<OVClientNativePhoneKeyClient> client_;
  // Atomic because the transport reads it through options.application_active while the test body
  // writes it.
  std::atomic<bool> application_active_{true};

  std::shared_ptr<sim::VehicleSim> vehicle_;
  std::unique_ptr<VehicleEndpoints> endpoints_;

  std::shared_ptr<BLELogic> logic_;
  std::shared_ptr<BLEHelper> helper_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::vector<std::pair<std::string, json>> scans_;
  std::vector<std::pair<std::string, json>> results_;
};

// ---- Discovery --------------------------------------------------------------------------------

TEST_F(BLEHelperTest, ScanFindsTheFourEndpointsAndAcceptsNoOtherPeripheral) {
  // Peripherals that advertise "1122" but are not this vehicle's endpoints.
  const std::string identifier = VehicleEndpoints::VinIdentifier(kVin);
  struct Decoy {
    const char* what;
    std::string name;
    std::string local_name;
  };
  // Each decoy breaks exactly one naming rule: another VIN, a wrong last letter, the identifier
  // only in the advertised local name, or no peripheral name at all.
  const Decoy decoys[] = {
      {"another vehicle's center", VehicleEndpoints::EndpointName(kOtherVin, 'C'), ""},
      {"wrong last letter", "S" + identifier + "F", ""},
      {"identifier only in the advertised local name", "Phone",
       VehicleEndpoints::EndpointName(kVin, 'C')},
      {"no name", "", VehicleEndpoints::EndpointName(kVin, 'R')},
  };
  std::map<std::string, int> decoy_connections;
  for (const Decoy& decoy : decoys) {
    auto peripheral = std::make_shared<SimPeripheral>(decoy.name);
    // With no separate local name the decoy advertises its peripheral name, so every decoy
    // advertises the service the transport scans for.
    peripheral->set_advertisement({decoy.local_name.empty() ? decoy.name : decoy.local_name,
                                   {BLEHelper::kAdvertisedService}});
    // Counts connections per decoy; an empty map at the end means no decoy was ever connected.
    peripheral->set_connection_handler([&decoy_connections, what = decoy.what](bool connected) {
      if (connected) ++decoy_connections[what];
    });
    radio_->AddPeripheral(peripheral);
  }
  StartTransport();
  SignIn();

  helper_->scanForPeripherals(kVin, RecordScan());
  env_.RunUntilIdle();

  ASSERT_EQ(scans_.size(), 1u);
  const json& result = scans_[0].second;
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("error"));
  // The found count may include decoys the scan saw, so it lies between the four endpoints and
  // four plus every decoy.
  EXPECT_GE(result["total_found"].get<int>(), 4);
  EXPECT_LE(result["total_found"].get<int>(), 4 + static_cast<int>(std::size(decoys)));
  ASSERT_EQ(result["peripherals"].size(), 4u);
  for (char position : VehicleEndpoints::kPositions) {
    SCOPED_TRACE(position);
    const json& endpoint = result["peripherals"][std::string(1, position)];
    EXPECT_EQ(endpoint["name"], VehicleEndpoints::EndpointName(kVin, position));
    EXPECT_EQ(endpoint["identifier"], Id(position));
    // No signal strength has been read yet, since RSSI monitoring was never started.
    EXPECT_EQ(endpoint["rssi"], RssiMonitor::kNoRssi);
    EXPECT_EQ(Endpoint(position)["connected"], true);
  }
  // Discovery also stores the four identifiers for this VIN and account, keyed by position.
  EXPECT_EQ(OVClientNative::peripheralsForVIN(kVin, kEmail),
            (json{{"C", Id('C')}, {"D", Id('D')}, {"P", Id('P')}, {"R", Id('R')}}));
  EXPECT_EQ(delegate_->LogCount("[DADOD] found all periperhals - stopping scan"), 1u);
  // Only the center endpoint is prepared for the key protocol.
  EXPECT_EQ(delegate_->LogCount("[DADOD] didDiscoverServices on "), 1u);
  EXPECT_EQ(delegate_->LogCount("[DADOD] didDiscoverServices on " + Id('C')), 1u);

  // Ten more seconds confirm that no decoy is connected late and the scan is not answered a second
  // time.
  env_.FastForwardBy(10s);
  EXPECT_THAT(decoy_connections, IsEmpty());
  EXPECT_EQ(scans_.size(), 1u);
}

TEST_F(BLEHelperTest, RefusedScansAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    json expected;
  };
  // Each case sets up the state in which the next scan is refused and gives the answer expected
  // for it.
  const Case cases[] = {
      {"before set-up",
       [] {},
       {{"success", false},
        {"error", "PHONE_KEY_BLUETOOTH_DISABLED"},
        {"peripherals", json::object()},
        {"total_found", 0}}},
      {"bluetooth off",
       [this] {
         StartTransport();
         SimulatePowerState(CentralState::kPoweredOff);
       },
       {{"success", false},
        {"error", "PHONE_KEY_BLUETOOTH_DISABLED"},
        {"peripherals", json::object()},
        {"total_found", 0}}},
      {"another scan running",
       [this] {
         StartTransport();
         SignIn();
         SimulateAllInRange(false);
         helper_->scanForPeripherals(kVin, RecordScan("first"));
         // 500 ms into the first scan: its endpoints are out of range, so it is still running when
         // the refused scan arrives.
         env_.FastForwardBy(500ms);
       },
       {{"success", false},
        {"error", "PHONE_KEY_SCAN_IN_PROGRESS"},
        {"peripherals", json::object()},
        {"total_found", 0}}},
  };
  // Every case starts from the same vehicle but on a new radio and a new phone, and with an empty
  // answer list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartVehicle();
    StartPhone();
    scans_.clear();
    c.arrange();
    // No queue is run between the call and the check, so a refused scan is answered inside the
    // call.
    helper_->scanForPeripherals(kVin, RecordScan("refused"));
    ASSERT_FALSE(scans_.empty());
    EXPECT_EQ(scans_.back().first, "refused");
    EXPECT_EQ(scans_.back().second, c.expected);
    // Every handler is answered exactly once.
    env_.FastForwardBy(10s);
    std::map<std::string, int> answers;
    for (const auto& [label, result] : scans_) ++answers[label];
    for (const auto& [label, count] : answers) EXPECT_EQ(count, 1) << label;
  }
  // The running scan ended at its own time-out, with success and nothing found.
  auto first = std::find_if(scans_.begin(), scans_.end(),
                            [](const auto& scan) { return scan.first == "first"; });
  ASSERT_NE(first, scans_.end());
  EXPECT_EQ(first->second,
            (json{{"success", true}, {"peripherals", json::object()}, {"total_found", 0}}));
}

// Timeline: the first scan starts at 0 s, is cleared at 1 s and is displaced by the second at 2 s.
// The second is answered between 5 s and 7 s, and nothing arrives after that.
TEST_F(BLEHelperTest, AScanAfterClearingAnswersTheScanItDisplacesAndKeepsItsOwnTimeOut) {
  StartTransport();
  SignIn();
  SimulateAllInRange(false);
  helper_->scanForPeripherals(kVin, RecordScan("first"));
  env_.FastForwardBy(1s);
  bool cleared = false;
  // The clearing callback runs before clearPeripherals returns; clearing stops the scan but does
  // not answer it.
  helper_->clearPeripherals([&] { cleared = true; });
  EXPECT_TRUE(cleared);
  env_.FastForwardBy(1s);
  EXPECT_THAT(scans_, IsEmpty()) << "a stopped scan waits for its time-out";

  // The displaced scan is answered inside this call, with the in-progress error, before the new
  // scan runs.
  helper_->scanForPeripherals(kVin, RecordScan("second"));
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0].first, "first");
  EXPECT_EQ(scans_[0].second["error"], "PHONE_KEY_SCAN_IN_PROGRESS");

  // The first scan's time-out (5 s after it) falls within the second's first 4 s: ignored.
  env_.FastForwardBy(3s);
  EXPECT_EQ(scans_.size(), 1u);
  env_.FastForwardBy(2s);
  ASSERT_EQ(scans_.size(), 2u);
  EXPECT_EQ(scans_[1].first, "second");
  EXPECT_EQ(scans_[1].second["success"], true);
  env_.FastForwardBy(20s);
  EXPECT_EQ(scans_.size(), 2u);
}

// ---- The session over the radio ---------------------------------------------------------------

TEST_F(BLEHelperTest, CenterEndpointIsPreparedAndTheSessionCompletesWithoutLeakingIdentity) {
  StartTransport();
  SignIn();
  helper_->scanForPeripherals(kVin, RecordScan());
  env_.RunUntilIdle();

  // One scan took the phone through discovery, connection and the whole key set-up.
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  EXPECT_EQ(delegate_->LogCount("[DADOD] Signed up for notification on "
                                "00000211-B2D1-43F0-9B88-960CEBF8B91E on " +
                                Id('C')),
            1u);
  // The live values come from the transport, and the key, whitelist and permission fields from the
  // session logic's reports; the last status event carried the same record.
  json status = helper_->getStatusData();
  EXPECT_EQ(status["is_connected"], true);
  EXPECT_EQ(status["bluetooth_enabled"], true);
  EXPECT_EQ(status["vin"], kVin);
  EXPECT_EQ(status["whitelist_has_key"], true);
  EXPECT_EQ(status["local_key_pair"], true);
  EXPECT_EQ(status["shared_secret"], true);
  EXPECT_EQ(status["permissions"], 30);
  EXPECT_EQ(delegate_->last_status(), status);

  // The account and the VIN appear nowhere in the log.
  EXPECT_EQ(delegate_->LogCount("[DADOD] selected account email REDACTED"), 1u);
  EXPECT_EQ(delegate_->LogCount("[DADOD] selected VIN REDACTED"), 1u);
  for (const std::string& line : delegate_->logs()) {
    EXPECT_EQ(line.find(kEmail), std::string::npos) << line;
    EXPECT_EQ(line.find(kVin), std::string::npos) << line;
  }
  for (const std::string& line : crash_.Breadcrumbs()) {
    EXPECT_EQ(line.find(kEmail), std::string::npos) << line;
    EXPECT_EQ(line.find(kVin), std::string::npos) << line;
  }
}

TEST_F(BLEHelperTest, UnlockTravelsIn20ByteChunksAndSucceedsOnItsAcknowledgement) {
  StartSession();
  // With 50 ms on every report the whole exchange completes at exactly 50 ms: at 49 ms no result
  // has come yet.
  SimulateLatency(50ms);

  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
  env_.FastForwardBy(49ms);
  EXPECT_THAT(results_, IsEmpty());
  env_.FastForwardBy(1ms);
  EXPECT_THAT(Results(), ElementsAre(kSuccess));

  // At least two chunks: every chunk but the last is 20 bytes, and the last is at most 20.
  const std::vector<size_t> sizes = ChunkSizes();
  ASSERT_GE(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 20u);
  EXPECT_LE(sizes.back(), 20u);
  env_.FastForwardBy(1s);
  // The vehicle's lock report reaches the status record within the second that follows.
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  EXPECT_EQ(delegate_->last_status()["locked"], false);
}

TEST_F(BLEHelperTest, FramesAreWrittenInChunksOfTwentyBytes) {
  StartSession();
  const struct {
    size_t size;
    std::vector<size_t> chunks;
    json result;
  } cases[] = {
      {20, {20}, kSuccess},
      {21, {20, 1}, kSuccess},
      {45, {20, 20, 5}, kSuccess},
      {0, {}, Failure("PHONE_KEY_TRANSMISSION_FAILURE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    results_.clear();
    endpoints_->ClearReceivedChunks();
    const Bytes frame = Frame(c.size);
    helper_->sendBLECommandNSData(frame, 0, Record());
    env_.RunUntilIdle();
    EXPECT_EQ(ChunkSizes(), c.chunks);
    EXPECT_THAT(Results(), ElementsAre(c.result));
  }
  env_.FastForwardBy(10s);
  // results_ was cleared before each case, so one result means the earlier frames' time-outs added
  // nothing.
  EXPECT_EQ(results_.size(), 1u) << "time-outs of acknowledged frames change nothing";
}

TEST_F(BLEHelperTest, WithheldAcknowledgementTimesOutAfterSixSeconds) {
  StartSession();
  // The unlock frame's first chunk is acknowledged and its second loses its acknowledgement, so
  // the frame never completes.
  SimulateNextWriteOutcomes({WriteOutcome::kAcknowledge, WriteOutcome::kLoseAcknowledgement});
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
  // The time-out falls at exactly 6 s: nothing at 5999 ms, the failure at 6000 ms.
  env_.FastForwardBy(5999ms);
  EXPECT_THAT(results_, IsEmpty());
  env_.FastForwardBy(1ms);
  EXPECT_THAT(Results(), ElementsAre(Failure("PHONE_KEY_COMMAND_TIMEOUT")));
  // The outcome reports the link: the vehicle carried the command out all the same.
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
}

TEST_F(BLEHelperTest, EachAcknowledgementCountsForTheFrameItBelongsTo) {
  StartSession();
  struct Send {
    const char* label;  // "" sends without a completion
    size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends;
    std::vector<WriteOutcome> outcomes;
    std::vector<std::pair<std::string, json>> at_once;
    std::vector<std::pair<std::string, json>> after_time_out;
    bool drops_link;  // a frame ran out of time while written
  };
  // Short names for the outcomes, one per chunk written to the center endpoint in order; chunks
  // beyond the list are acknowledged.
  const auto kAck = WriteOutcome::kAcknowledge;
  const auto kLose = WriteOutcome::kLoseAcknowledgement;
  const auto kFail = WriteOutcome::kFail;
  const json kFailed = Failure("PHONE_KEY_TRANSMISSION_FAILURE");
  const json kTimeout = Failure("PHONE_KEY_COMMAND_TIMEOUT");
  const Case cases[] = {
      {"a failed write", {{"A", 10}}, {kFail}, {{"A", kFailed}}, {{"A", kFailed}}, false},
      {"one failed chunk of three",
       {{"A", 45}},
       {kAck, kFail, kAck},
       {{"A", kFailed}},
       {{"A", kFailed}},
       false},
      {"the last chunk unacknowledged",
       {{"A", 45}},
       {kAck, kAck, kLose},
       {},
       {{"A", kTimeout}},
       true},
      {"a frame without completion is counted",
       {{"", 30}, {"A", 10}},
       {kAck, kAck, kLose},
       {},
       {{"A", kTimeout}},
       true},
      // Acknowledgements name no frame: the next frame waits until the one before is answered,
      // so a lost acknowledgement never completes another command. B, sent together with A,
      // runs out of time with it and is never written (a later B: the test after this one).
      {"a lost acknowledgement",
       {{"A", 10}, {"B", 10}},
       {kLose, kAck},
       {},
       {{"A", kTimeout}, {"B", kTimeout}},
       true},
      {"the next command after a time-out",
       {{"A", 10}},
       {},
       {{"A", kSuccess}},
       {{"A", kSuccess}},
       false},
  };
  // Each case starts on the live session that the previous case's reconnection restored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    delegate_->Clear();
    SimulateNextWriteOutcomes(c.outcomes);
    for (const Send& send : c.sends) {
      const Bytes frame = Frame(send.size);
      // An empty label sends the frame with no completion at all; only the first character is
      // checked.
      helper_->sendBLECommandNSData(frame, 0, *send.label ? Record(send.label) : nullptr);
    }
    env_.RunUntilIdle();
    EXPECT_EQ(results_, c.at_once);
    // BLEHelper::kCommandTimeout is the same 6 s that the earlier test measured.
    env_.FastForwardBy(BLEHelper::kCommandTimeout);
    EXPECT_EQ(results_, c.after_time_out);
    // A written frame that ran out of time takes its link with it (its acknowledgements might
    // still come); the link is made again a second later.
    EXPECT_EQ(delegate_->LogCount("went unacknowledged - disconnecting"), c.drops_link ? 1u : 0u);
    EXPECT_EQ(delegate_->LogCount("[DADOD] didDisconnectPeripheral"), c.drops_link ? 1u : 0u);
    // Waits for the reconnection, so every case leaves a connected, completed session for the next
    // one.
    env_.FastForwardBy(BLEHelper::kReconnectDelay);
    ASSERT_EQ(Endpoint('C')["connected"], true);
    ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  }
}

TEST_F(BLEHelperTest, ALostAcknowledgementNeverAnswersTheNextCommand) {
  // A lock whose last acknowledgement is lost, and an unlock 1 second later. The unlock waits for
  // the lock's frame, which runs out of time and takes the link with it: the unlock is never
  // written. Each caller hears about its own frame, and the link is back a second later.
  StartSession();
  // The lock is two chunks; the second one's acknowledgement is lost, so the vehicle has the lock
  // but the phone is never told.
  SimulateNextWriteOutcomes({WriteOutcome::kAcknowledge, WriteOutcome::kLoseAcknowledgement});
  logic_->sendRKEAction(RKE_ACTION_LOCK, Record("lock"));
  env_.FastForwardBy(1s);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_LOCKED);
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("unlock"));
  // 1 s plus 4999 ms is one millisecond short of the lock's 6 s time-out; at 6 s the lock fails
  // and the waiting unlock is refused as not connected.
  env_.FastForwardBy(4999ms);
  EXPECT_THAT(results_, IsEmpty()) << "the unlock waits for the lock's frame";
  env_.FastForwardBy(1ms);
  EXPECT_EQ(results_, (std::vector<std::pair<std::string, json>>{
                          {"lock", Failure("PHONE_KEY_COMMAND_TIMEOUT")},
                          {"unlock", Failure("PHONE_KEY_NOT_CONNECTED")}}));
  EXPECT_EQ(Endpoint('C')["connected"], false);

  env_.FastForwardBy(BLEHelper::kReconnectDelay);
  ASSERT_EQ(Endpoint('C')["connected"], true);
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("unlock again"));
  env_.FastForwardBy(20s);
  EXPECT_EQ(results_, (std::vector<std::pair<std::string, json>>{
                          {"lock", Failure("PHONE_KEY_COMMAND_TIMEOUT")},
                          {"unlock", Failure("PHONE_KEY_NOT_CONNECTED")},
                          {"unlock again", kSuccess}}));
  // The first unlock never reached the vehicle, so only the lock and the final unlock appear among
  // its actions.
  EXPECT_EQ(vehicle_->actions(), (std::vector<RKEAction_E>{RKE_ACTION_LOCK, RKE_ACTION_UNLOCK}));
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  EXPECT_EQ(delegate_->last_status()["locked"], false);
}

TEST_F(BLEHelperTest, ALateAcknowledgementAnswersNoOtherCommand) {
  // The vehicle holds back its acknowledgements for 7.5 seconds: the lock runs out of time at 6,
  // and its acknowledgements, when they come, are not taken for the unlock sent after it.
  StartSession();
  // The vehicle delivers its acknowledgements 7.5 s after each write, later than the 6 s time-out.
  SimulateWriteAcknowledgementDelay(7500ms);
  logic_->sendRKEAction(RKE_ACTION_LOCK, Record("lock"));
  env_.FastForwardBy(2s);
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("unlock"));
  env_.FastForwardBy(4s);
  EXPECT_EQ(
      results_,
      (std::vector<std::pair<std::string, json>>{{"lock", Failure("PHONE_KEY_COMMAND_TIMEOUT")}}));
  // With the delay removed, the held acknowledgements arrive within the next 1.5 s, and the link
  // drops after them.
  SimulateWriteAcknowledgementDelay(0ms);
  env_.FastForwardBy(1500ms);  // the lock's acknowledgements come, then the disconnection
  EXPECT_EQ(results_, (std::vector<std::pair<std::string, json>>{
                          {"lock", Failure("PHONE_KEY_COMMAND_TIMEOUT")},
                          {"unlock", Failure("PHONE_KEY_NOT_CONNECTED")}}));
  EXPECT_EQ(vehicle_->actions(), std::vector<RKEAction_E>{RKE_ACTION_LOCK})
      << "the unlock never reached the vehicle";

  // On the link made again: a command whose acknowledgement never comes is no success...
  env_.FastForwardBy(BLEHelper::kReconnectDelay);
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  // A single lost acknowledgement on a one-chunk frame, on the link made again.
  SimulateNextWriteOutcomes({WriteOutcome::kLoseAcknowledgement});
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("never acknowledged"));
  env_.FastForwardBy(BLEHelper::kCommandTimeout);
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(results_.back(), (std::pair<std::string, json>{"never acknowledged",
                                                           Failure("PHONE_KEY_COMMAND_TIMEOUT")}));

  // ... and one acknowledged late, but in time, succeeds with its own acknowledgement, not before.
  env_.FastForwardBy(BLEHelper::kReconnectDelay);
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  // A 2 s delay is within the time-out: the success comes at exactly 2 s, not at 1999 ms.
  SimulateWriteAcknowledgementDelay(2s);
  logic_->sendRKEAction(RKE_ACTION_LOCK, Record("acknowledged late"));
  env_.FastForwardBy(1999ms);
  EXPECT_EQ(results_.size(), 3u);
  env_.FastForwardBy(1ms);
  ASSERT_EQ(results_.size(), 4u);
  EXPECT_EQ(results_.back(), (std::pair<std::string, json>{"acknowledged late", kSuccess}));
  env_.FastForwardBy(20s);
  EXPECT_EQ(results_.size(), 4u);
  // Neither the refused unlock nor the never-acknowledged one reached the vehicle as an action, by
  // the recorded list.
  EXPECT_EQ(vehicle_->actions(),
            (std::vector<RKEAction_E>{RKE_ACTION_LOCK, RKE_ACTION_UNLOCK, RKE_ACTION_LOCK}));
}

TEST_F(BLEHelperTest, AVehicleRestartIsRecoveredWithoutTheScript) {
  StartSession();
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("first"));
  env_.RunUntilIdle();
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);

  // The vehicle restarts: a new ephemeral key, and the link drops and comes back.
  ASSERT_TRUE(vehicle_->RotateEphemeralKey());
  vehicle_->SetVehicleStatus([] {
    VehicleStatus status;
    status.set_vehiclelockstate(VEHICLELOCKSTATE_LOCKED);
    return status;
  }());
  // The center link drops and comes back within one second, and the session logic runs only its
  // quick reconnection path.
  SimulateLinkLoss('C');
  env_.FastForwardBy(1s);
  ASSERT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
  delegate_->Clear();

  // The old session key is of no use: the vehicle answers the fault, which completes nothing
  // but sends the phone through the set-up again.
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("into the old session"));
  env_.FastForwardBy(1s);
  // The vehicle rejected the command once with the decryption fault, and the session logic then
  // ran the whole key set-up again.
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH), 1);
  EXPECT_EQ(delegate_->LogCount("Message Information: FAULT_AES_DECRYPT_AUTH"), 1u);
  EXPECT_EQ(Steps(),
            (std::vector<std::string>{
                "LOGIC_MANAGER_STATE_REQUEST_PUB_KEY", "LOGIC_MANAGER_STATE_PARSE_PUB_KEY",
                "LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY", "LOGIC_MANAGER_STATE_CHECK_WHITELIST",
                "LOGIC_MANAGER_STATE_GET_PERMISSIONS", "LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER"}));
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);

  // The next command works, with nothing done by the script.
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("next"));
  env_.FastForwardBy(1s);
  EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  // The rejected command does not count as an action: there is one unlock from before the restart
  // and one from after.
  EXPECT_EQ(vehicle_->actions(), (std::vector<RKEAction_E>{RKE_ACTION_UNLOCK, RKE_ACTION_UNLOCK}));
  // Each command answered once, by the link.
  EXPECT_EQ(results_,
            (std::vector<std::pair<std::string, json>>{
                {"first", kSuccess}, {"into the old session", kSuccess}, {"next", kSuccess}}));
  EXPECT_EQ(vehicle_->RejectedCount(SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH), 1);
}

TEST_F(BLEHelperTest, ANotificationThatCarriesAnErrorNeverReachesTheSessionLogic) {
  StartSession();
  // The notify characteristic still holds the vehicle's last one-chunk answer (its counter).
  BLEHelper::PeripheralPtr center = helper_->registry().getCommandPeripheral();
  ASSERT_NE(center, nullptr);
  const auto services = center->services();
  ASSERT_TRUE(services.has_value());
  std::shared_ptr<platform::bluetooth::Characteristic> notify;
  for (const auto& service : *services) {
    if (service->uuid() == BLEHelper::kPhoneKeyService) {
      notify = service->FindCharacteristic(BLEHelper::kNotifyCharacteristic);
    }
  }
  ASSERT_NE(notify, nullptr);
  // The characteristic still holds a value, so the case without an error has something to hand to
  // the session logic.
  ASSERT_FALSE(notify->value().empty());
  const struct {
    const char* name;
    std::optional<platform::bluetooth::Error> error;
    size_t received;
  } cases[] = {
      {"with an error", platform::bluetooth::Error{platform::bluetooth::ErrorCode::kUnknown, "x"},
       0},
      {"without", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_->Clear();
    // The same characteristic value is delivered twice, once with an error and once without; only
    // the one without reaches the session logic.
    queues_.cbcentral->Async([&] { helper_->DidUpdateValue(*center, *notify, c.error); });
    env_.RunUntilIdle();
    EXPECT_EQ(delegate_->LogCount("[DADOD] RX: didUpdateValueForCharacteristic"), 1u);
    EXPECT_EQ(delegate_->LogCount("[DADOD Logic] fromZEBRANMessage: "), c.received);
  }
}

TEST_F(BLEHelperTest, EachTimeOutFindsItsOwnCommand) {
  StartSession();
  // A is acknowledged at once; its 6 s time-out at 6 s finds A already answered and leaves B,
  // which was sent at 3 s, alone.
  helper_->sendBLECommandNSData(Frame(10), 0, Record("A"));
  env_.FastForwardBy(3s);
  SimulateNextWriteOutcomes({WriteOutcome::kLoseAcknowledgement});
  helper_->sendBLECommandNSData(Frame(10), 0, Record("B"));
  env_.FastForwardBy(3s);  // A's time-out: A completed long ago, B is not its business
  EXPECT_EQ(results_, (std::vector<std::pair<std::string, json>>{{"A", kSuccess}}));
  // B's own time-out is 6 s after its send, at 9 s: nothing at 8.999 s, the failure at 9 s.
  env_.FastForwardBy(2999ms);
  EXPECT_EQ(results_.size(), 1u);
  env_.FastForwardBy(1ms);
  EXPECT_EQ(results_, (std::vector<std::pair<std::string, json>>{
                          {"A", kSuccess}, {"B", Failure("PHONE_KEY_COMMAND_TIMEOUT")}}));
}

TEST_F(BLEHelperTest, FramesThatCannotBeWrittenAreAnsweredAtOnce) {
  // With 100 ms on every report: the center endpoint is discovered at 100 ms, connected at
  // 200 ms, its services found at 300 ms and its characteristics at 400 ms.
  StartTransport();
  SignIn();
  SimulateLatency(100ms);
  helper_->scanForPeripherals(kVin, RecordScan());
  const struct {
    platform::dispatch::Duration until;
    const char* stage;
    const char* error;
  } stages[] = {
      {50ms, "nothing registered", "PHONE_KEY_NO_PERIPHERALS"},
      {150ms, "registered, connecting", "PHONE_KEY_NOT_CONNECTED"},
      {250ms, "connected, services not yet discovered", "PHONE_KEY_NOT_CONNECTED"},
      {350ms, "service found, characteristics not yet", "PHONE_KEY_TRANSMISSION_FAILURE"},
  };
  // The stage times are absolute, so only the difference is fast-forwarded each round: 50 ms, then
  // three steps of 100 ms.
  platform::dispatch::Duration now{0};
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    env_.FastForwardBy(stage.until - now);
    now = stage.until;
    results_.clear();
    const Bytes frame = Frame(10);
    // Nothing is run between the send and the check, so each refusal is given inside the call.
    helper_->sendBLECommandNSData(frame, 0, Record());
    EXPECT_THAT(Results(), ElementsAre(Failure(stage.error)));
  }
  // No refused frame was written; three seconds later discovery has finished and the session has
  // completed.
  EXPECT_THAT(endpoints_->received_chunks(), IsEmpty());
  env_.FastForwardBy(3s);
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
}

// ---- Connections ------------------------------------------------------------------------------

TEST_F(BLEHelperTest, DroppedLinksReconnectAfterOneSecondAndOnlyAskForTheStatus) {
  struct Case {
    const char* name;
    char position;
    std::function<void()> drop;
    std::vector<std::string> steps;
  };
  // Each case drops one link and names the session-logic steps expected on the way back: the
  // center runs one step, the rear none.
  const Case cases[] = {
      {"center link lost",
       'C',
       [this] { SimulateLinkLoss('C'); },
       {"LOGIC_MANAGER_STATE_GET_STATUS"}},
      {"center reset",
       'C',
       [this] {
         helper_->resetCentralPeripheral();
         env_.RunUntilIdle();
       },
       {"LOGIC_MANAGER_STATE_GET_STATUS"}},
      {"rear link lost", 'R', [this] { SimulateLinkLoss('R'); }, {}},
  };
  // Every case starts a fresh vehicle, phone and session, so logs and steps are counted per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartVehicle();
    StartPhone();
    StartSession();
    c.drop();
    EXPECT_EQ(Endpoint(c.position)["connected"], false);
    // The reconnection comes at exactly 1 s: still disconnected at 999 ms, connected at 1000 ms.
    env_.FastForwardBy(999ms);
    EXPECT_EQ(Endpoint(c.position)["connected"], false);
    env_.FastForwardBy(1ms);
    EXPECT_EQ(Endpoint(c.position)["connected"], true);
    EXPECT_EQ(Steps(), c.steps);
    EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
    // The dropped endpoint stays registered, so all four are still present.
    EXPECT_EQ(helper_->registry().getPeripheralCount(), 4);
  }
}

TEST_F(BLEHelperTest, AFailedSubscriptionDropsTheLinkInsteadOfAnnouncingIt) {
  // A center endpoint whose notify characteristic does not notify.
  auto radio = SimRadio::Create();
  const std::string name = VehicleEndpoints::EndpointName(kVin, 'C');
  auto center = std::make_shared<SimPeripheral>(name);
  center->set_advertisement({name, {BLEHelper::kAdvertisedService}});
  VehicleEndpoints::AddPhoneKeyService(*center, nullptr, platform::bluetooth::kPropertyRead);
  radio->AddPeripheral(center);
  // Stored endpoints for kVin and kEmail, which the transport recovers once account and vehicle
  // are set, without a scan.
  OVClientNative::setPeripheralsForVIN(kVin, kEmail, json{{"C", center->identifier()}});
  StartPhone(radio);
  StartTransport();
  helper_->setAccountEmail(std::string(kEmail));
  helper_->setSelectedVIN(std::string(kVin));  // recovers the stored endpoint and connects to it
  env_.RunUntilIdle();

  EXPECT_EQ(
      delegate_->LogCount("[DADOD] could not subscribe on peripheral " + center->identifier()), 1u);
  EXPECT_EQ(delegate_->LogCount("LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED"), 0u);
  // A failed subscription leaves the center endpoint in state 0, and no connection-established
  // step is logged.
  EXPECT_EQ(helper_->getCenterEndpointPeripheralState(), 0);
  // The reconnection path tries again.
  env_.FastForwardBy(1s);
  // One second later a second connection fails the same way, and the session logic is still idle.
  EXPECT_EQ(delegate_->LogCount("[DADOD] didConnectPeripheral " + center->identifier()), 2u);
  EXPECT_EQ(delegate_->LogCount("[DADOD] could not subscribe on peripheral"), 2u);
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_IDLE);
}

TEST_F(BLEHelperTest, FailedConnectsAreRetriedOnlyForTheSelectedVehiclesEndpoints) {
  StartSession();
  const std::string failed = "[DADOD] didFailToConnectPeripheral with error code: ";

  // An endpoint of the selected vehicle: tried again after 1 second.
  SimulateConnectFailure('C');
  SimulateLinkLoss('C');
  env_.FastForwardBy(1s);
  EXPECT_EQ(delegate_->LogCount(failed), 1u);
  EXPECT_EQ(delegate_->LogCount(". Connecting again"), 1u);
  env_.FastForwardBy(1s);
  EXPECT_EQ(Endpoint('C')["connected"], true);

  // The vehicle changes while a retry waits: the old endpoint is not tried again and again.
  delegate_->Clear();
  // Two armed failures: the first reconnection fails and schedules a retry, and the vehicle
  // changes while that retry waits.
  SimulateConnectFailure('C');
  SimulateConnectFailure('C');
  SimulateLinkLoss('C');
  env_.FastForwardBy(1s);
  EXPECT_EQ(delegate_->LogCount(". Connecting again"), 1u);
  helper_->setSelectedVIN(std::string(kOtherVin));
  env_.FastForwardBy(30s);
  // Over 30 s only two failures in total, the retry refused for the old endpoint, and no
  // connection to it.
  EXPECT_EQ(delegate_->LogCount(failed), 2u);
  EXPECT_EQ(delegate_->LogCount(". Not connecting again to " + Id('C')), 1u);
  EXPECT_EQ(delegate_->LogCount("[DADOD] didConnectPeripheral " + Id('C')), 0u);
}

TEST_F(BLEHelperTest, EndpointsAreRestoredFromStorageAfterARestart) {
  StartSession();
  // The phone starts again, with the account and vehicle in storage; the vehicle is where it was.
  StoreLaunchState();
  StartVehicle();
  StartPhone();
  StartTransport();

  // All four endpoints were recovered from storage, and the account and VIN from the stored launch
  // state.
  EXPECT_EQ(delegate_->LogCount("[DADOD] recovered peripheral "), 4u);
  EXPECT_EQ(helper_->accountEmail(), kEmail);
  EXPECT_EQ(helper_->selectedVIN(), kVin);
  for (char position : VehicleEndpoints::kPositions) {
    SCOPED_TRACE(position);
    EXPECT_EQ(Endpoint(position)["connected"], true);
  }
  // The center endpoint was prepared again and the session logic told.
  EXPECT_EQ(helper_->getStatusData()["is_connected"], true);
  EXPECT_EQ(delegate_->LogCount("[DADOD] Signed up for notification on "), 1u);
  EXPECT_EQ(delegate_->LogCount("LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED"), 1u);
  EXPECT_THAT(scans_, IsEmpty());
}

TEST_F(BLEHelperTest, TheCentralComingBackOnReconnectsEveryEndpoint) {
  struct Case {
    const char* name;
    CentralState away;
    int64_t registered_while_away;
    const char* on_power_on;  // a log line of the way back
  };
  // Each case takes the central away in another state and names the registry size while away and a
  // log line of the way back.
  const Case cases[] = {
      // Resetting drops every endpoint; powered on recovers them from storage.
      {"resetting", CentralState::kResetting, 0, "[DADOD] recovered peripheral "},
      // Off keeps the registry; powered on connects what is registered.
      {"powered off", CentralState::kPoweredOff, 4,
       "[DADOD] skipping peripheral recovery since a peripherals are already referenced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartVehicle();
    StartPhone();
    StartSession();
    SimulatePowerState(c.away);
    // While away the status shows neither connection nor Bluetooth, and the lock and door keys are
    // gone from the record.
    EXPECT_EQ(helper_->registry().getPeripheralCount(), c.registered_while_away);
    EXPECT_EQ(helper_->getStatusData()["is_connected"], false);
    EXPECT_EQ(helper_->getStatusData()["bluetooth_enabled"], false);
    EXPECT_FALSE(helper_->getStatusData().contains("locked"));
    delegate_->Clear();

    SimulatePowerState(CentralState::kPoweredOn);
    EXPECT_GE(delegate_->LogCount(c.on_power_on), 1u);
    // Both ways back end with a connect for each of the four registered endpoints and a working
    // unlock.
    EXPECT_EQ(delegate_->LogCount("[DADOD] did update state - connecting to peripheral: "), 4u);
    EXPECT_EQ(helper_->registry().getPeripheralCount(), 4);
    for (char position : VehicleEndpoints::kPositions) {
      SCOPED_TRACE(position);
      EXPECT_EQ(Endpoint(position)["connected"], true);
    }
    EXPECT_EQ(delegate_->last_status()["bluetooth_enabled"], true);
    EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
    results_.clear();
    logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
    env_.RunUntilIdle();
    EXPECT_THAT(Results(), ElementsAre(kSuccess));
    EXPECT_EQ(vehicle_->lock_state(), VEHICLELOCKSTATE_UNLOCKED);
  }
}

TEST_F(BLEHelperTest, StateRestorationTakesOverOnlyKnownEndpoints) {
  // Nothing registered yet: the restored peripherals are not taken over.
  StartTransport();
  SignIn();
  // Before any endpoint is registered, no restored peripheral is taken over and the registry stays
  // empty.
  helper_->centralManager()->RestoreState({Id('C'), Id('R')});
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->LogCount(
                "[DADOD] no previously-connected peripherals. Must scan to associate a device."),
            1u);
  EXPECT_EQ(helper_->registry().getPeripheralCount(), 0);

  // With the endpoints registered and the rear one out of reach: it is connected again.
  StartVehicle();
  StartPhone();
  StartSession();
  SimulateInRange('R', false);
  delegate_->Clear();
  // The rear endpoint is out of reach and is connected again; the center endpoint, still
  // connected, is only registered.
  helper_->centralManager()->RestoreState({Id('R'), Id('C')});
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->LogCount(
                "[DADOD] attempting to reconnect to previously-connected peripheral: " + Id('R')),
            1u);
  EXPECT_EQ(delegate_->LogCount("[DADOD] skipping connect because we're still not yet powered on"),
            1u)
      << "the connected center endpoint is only registered";
  // The pending reconnection of the rear endpoint completes once it is back in range.
  SimulateInRange('R', true);
  EXPECT_EQ(Endpoint('R')["connected"], true);
  EXPECT_EQ(helper_->registry().getPeripheralCount(), 4);

  // Restored while Bluetooth is off: registered, connected at the next power-on.
  SimulatePowerState(CentralState::kPoweredOff);
  delegate_->Clear();
  // Restored while powered off, the endpoint is registered without a connect, which comes with the
  // next power-on.
  helper_->centralManager()->RestoreState({Id('D')});
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->LogCount("[DADOD] skipping connect because we're still not yet powered on"),
            1u);
  SimulatePowerState(CentralState::kPoweredOn);
  EXPECT_EQ(Endpoint('D')["connected"], true);
  EXPECT_EQ(logic_->state(), LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE);
}

TEST_F(BLEHelperTest, AnAccountChangeDropsTheRegisteredEndpointsForGood) {
  StartSession();
  // The account change drops every endpoint as an intentional disconnection, so none of the four
  // is reconnected within 5 s.
  helper_->setAccountEmail(std::string(kOtherEmail));
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->LogCount("[DADOD] auth changed, disconnecting from peripherals"), 1u);
  EXPECT_EQ(helper_->registry().getPeripheralCount(), 0);
  EXPECT_EQ(delegate_->LogCount("intentional disconnection; not reconnecting"), 4u);
  env_.FastForwardBy(5s);
  EXPECT_EQ(helper_->getStatusData()["peripherals"], json::object());
  EXPECT_EQ(helper_->getStatusData()["is_connected"], false);
  EXPECT_EQ(delegate_->LogCount("[DADOD] didConnectPeripheral "), 0u);
  // The other account has a key of its own, not on the vehicle's whitelist, and no endpoints.
  EXPECT_EQ(logic_->accountEmail(), kOtherEmail);
  results_.clear();
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
  env_.RunUntilIdle();
  // The other account's key is not on the vehicle's whitelist, so the session logic refuses the
  // unlock without a link.
  EXPECT_THAT(Results(), ElementsAre(Failure("PHONE_KEY_NOT_ON_WHITELIST")));
  // Endpoints are stored per account: none for the other account, and kEmail's four are kept.
  EXPECT_EQ(OVClientNative::peripheralsForVIN(kVin, kOtherEmail), std::nullopt);
  EXPECT_EQ(OVClientNative::peripheralsForVIN(kVin, kEmail).value_or(json()).size(), 4u);
}

TEST_F(BLEHelperTest, StoredEndpointsLoadWithoutTheFrontEndpointOrIdentifiersThatAreNotUuids) {
  // UUID-shaped identifiers for the C and F positions.
  const std::string c = "6F1C2D3E-0000-4000-8000-00000000000C";
  const std::string f = "6F1C2D3E-0000-4000-8000-00000000000F";
  const struct {
    const char* name;
    json stored;
    std::vector<std::string> loaded;
    json stored_after;
    std::vector<std::string> log_lines;
  } cases[] = {
      {"front endpoint",
       json{{"F", f}, {"C", c}},
       {c},
       json{{"C", c}},
       {"[DADOD] removing front endpoint from persistent storage"}},
      {"not UUIDs",
       json{{"C", c}, {"R", "not-a-uuid"}, {"D", 7}},
       {c},
       json{{"C", c}, {"R", "not-a-uuid"}, {"D", 7}},
       {"[DADOD] skipping stored peripheral D - its identifier is not a UUID",
        "[DADOD] skipping stored peripheral R - its identifier is not a UUID"}},
  };
  // Account and vehicle are set but the transport is not set up; loadPeripherals reads storage for
  // that pair only.
  helper_->setAccountEmail(std::string(kEmail));
  helper_->setSelectedVIN(std::string(kVin));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    OVClientNative::setPeripheralsForVIN(kVin, kEmail, test.stored);
    delegate_->Clear();
    EXPECT_EQ(helper_->loadPeripherals(), test.loaded);
    EXPECT_EQ(OVClientNative::peripheralsForVIN(kVin, kEmail), test.stored_after);
    for (const std::string& line : test.log_lines) EXPECT_EQ(delegate_->LogCount(line), 1u);
  }
}

// ---- Status -----------------------------------------------------------------------------------

TEST_F(BLEHelperTest, StatusRecordIsFilledByTheReportsAndClearedByItsRules) {
  std::optional<json> answered;
  helper_->getStatus([&](const json& status) { answered = status; });
  // getStatus answers even before set-up, with JSON null, so the optional holds a null value
  // rather than staying empty.
  EXPECT_EQ(answered, json(nullptr)) << "no record before set-up";

  StartTransport();
  helper_->setSelectedVIN(std::string(kVin));
  // Right after set-up and a VIN change the record holds only local_key_pair false; the other
  // fields are the live values that getStatusData adds.
  EXPECT_EQ(helper_->getStatusData(), (json{{"local_key_pair", false},
                                            {"vin", kVin},
                                            {"bluetooth_enabled", true},
                                            {"peripherals", json::object()},
                                            {"is_connected", false}}));

  const size_t statuses_before = delegate_->statuses().size();
  helper_->sendCryptoKeyUpdate(true, true, true, 30);
  helper_->sendWhiteListUpdate(3, true);
  helper_->sendCryptoInitializationVectorUpdate(7);
  helper_->sendProtobufStatusUpdate(true, false, false, false, false, true, false);
  // Each of the four reports raises one status event.
  EXPECT_EQ(delegate_->statuses().size(), statuses_before + 4);
  // Equal to the stamps the reports wrote only because the manual clock did not move between them.
  const double now = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
  const json reported = {{"local_key_pair", true},
                         {"remote_key_pair", true},
                         {"shared_secret", true},
                         {"permissions", 30},
                         {"whitelist_key_count", 3},
                         {"whitelist_has_key", true},
                         {"session_counter", 7},
                         {"vin", kVin},
                         {"timestamp", now},
                         {"locked", true},
                         {"df", false},
                         {"pf", false},
                         {"dr", false},
                         {"pr", false},
                         {"ft", true},
                         {"rt", false},
                         {"bluetooth_enabled", true},
                         {"peripherals", json::object()},
                         {"is_connected", false}};
  EXPECT_EQ(delegate_->last_status(), reported);

  // Powering off removes the seven lock and door keys, and Bluetooth shows as disabled.
  SimulatePowerState(CentralState::kPoweredOff);
  json off = reported;
  for (const char* key : {"locked", "df", "pf", "dr", "pr", "ft", "rt"}) off.erase(key);
  off["bluetooth_enabled"] = false;
  EXPECT_EQ(helper_->getStatusData(), off);

  SimulatePowerState(CentralState::kPoweredOn);
  // A vehicle change keeps only the key-pair flag in the record and puts in the new VIN.
  helper_->setSelectedVIN(std::string(kOtherVin));
  EXPECT_EQ(helper_->getStatusData(), (json{{"local_key_pair", true},
                                            {"vin", kOtherVin},
                                            {"bluetooth_enabled", true},
                                            {"peripherals", json::object()},
                                            {"is_connected", false}}));
  // The status that the change sends, before the session logic reports again.
  helper_->setAccountEmail(std::string(kOtherEmail));
  EXPECT_EQ(delegate_->last_status(), (json{{"vin", kOtherVin},
                                            {"bluetooth_enabled", true},
                                            {"peripherals", json::object()},
                                            {"is_connected", false}}));
}

TEST_F(BLEHelperTest, SignalStrengthsShowOnePassLaterAndOnlyWhileActive) {
  StartSession();
  // Strengths are set on two endpoints before monitoring starts.
  SimulateRssi('C', -61);
  SimulateRssi('R', -70);
  helper_->rssiMonitor().startMonitoringRSSI();
  // A pass only sends the reads; their results appear in the status the next pass sends, at 2 s.
  env_.FastForwardBy(1s);  // first pass: the reads go out, the status has nothing yet
  EXPECT_EQ(delegate_->last_status()["peripherals"]["C"]["rssi"], RssiMonitor::kNoRssi);
  env_.FastForwardBy(1s);
  EXPECT_EQ(delegate_->last_status()["peripherals"]["C"]["rssi"], -61);
  EXPECT_EQ(delegate_->last_status()["peripherals"]["R"]["rssi"], -70);
  // An endpoint out of range shows no strength and is no longer connected.
  SimulateInRange('R', false);
  env_.FastForwardBy(1s);
  EXPECT_EQ(delegate_->last_status()["peripherals"]["R"]["rssi"], RssiMonitor::kNoRssi);
  EXPECT_EQ(delegate_->last_status()["peripherals"]["R"]["connected"], false);

  // Requested while the application is in the background: no pass until a later check finds it
  // active.
  helper_->rssiMonitor().stopMonitoringRSSI();
  // Monitoring is restarted while the application is inactive, so no pass runs and C keeps its old
  // -61.
  application_active_ = false;
  SimulateRssi('C', -50);
  helper_->rssiMonitor().startMonitoringRSSI();
  env_.FastForwardBy(3s);
  EXPECT_EQ(Endpoint('C')["rssi"], -61);
  application_active_ = true;
  env_.FastForwardBy(3s);
  EXPECT_EQ(Endpoint('C')["rssi"], -61) << "a change of the application's state alone";
  // A disconnection makes the transport check the application's state again, and C's new strength
  // shows within 2 s.
  SimulateLinkLoss('D');  // a disconnection checks again
  env_.FastForwardBy(2s);
  EXPECT_EQ(Endpoint('C')["rssi"], -50);
}

// ---- Beacon regions ---------------------------------------------------------------------------

TEST_F(BLEHelperTest, RegionMonitoringKeepsExactlyOneRegion) {
  // Runs the main queue so the location manager that the fixture requested exists before it is
  // read.
  env_.RunUntilIdle();  // the location manager is made on the main queue
  std::shared_ptr<platform::location::LocationManager> manager = location_->locationManager();
  ASSERT_NE(manager, nullptr);
  const json car = {{"identifier", "car"}, {"uuid", kBeaconUuid}, {"major", 1}, {"minor", 2}};
  struct Case {
    const char* name;
    json description;
    std::string monitored;  // the description of the one region monitored afterwards
    const char* log_line;
  };
  // Each case starts from the "car" region only and gives a description and the single region
  // expected afterwards.
  const Case cases[] = {
      {"same beacons under another name",
       {{"identifier", "car2"}, {"uuid", kBeaconUuid}, {"major", 1}, {"minor", 2}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:1, "
       "minor:2)",
       "[DADOD] is already monitoring BeaconRegion (identifier:'car'"},
      {"another minor",
       {{"identifier", "car"}, {"uuid", kBeaconUuid}, {"major", 1}, {"minor", 3}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:1, "
       "minor:3)",
       "[DADOD] is monitoring BeaconRegion (identifier:'car'"},
      {"major only, its lowest 16 bits",
       {{"identifier", "door"}, {"uuid", kBeaconUuid}, {"major", 65537}},
       "BeaconRegion (identifier:'door', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:1, "
       "minor:none)",
       "[DADOD] starting to monitor for BeaconRegion (identifier:'door'"},
      {"a minor alone is ignored",
       {{"identifier", "door"}, {"uuid", kBeaconUuid}, {"minor", 5}},
       "BeaconRegion (identifier:'door', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:none, "
       "minor:none)",
       "[DADOD] starting to monitor for BeaconRegion (identifier:'door'"},
      {"not a UUID",
       {{"identifier", "x"}, {"uuid", "nope"}, {"major", 1}, {"minor", 2}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:1, "
       "minor:2)",
       "[DADOD] startMonitoringForRegion - the description makes no beacon region; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper_->regionMonitor().stopMonitoringForRegions();
    helper_->regionMonitor().startMonitoringForRegion(car);
    delegate_->Clear();
    helper_->regionMonitor().startMonitoringForRegion(c.description);
    std::vector<platform::location::BeaconRegion> regions = manager->MonitoredRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].Description(), c.monitored);
    // Every region kept notifies on entry and exit and on the display's entry state.
    EXPECT_TRUE(regions[0].notify_on_entry && regions[0].notify_on_exit &&
                regions[0].notify_entry_state_on_display);
    EXPECT_EQ(delegate_->LogCount(c.log_line), 1u);
  }
  helper_->regionMonitor().stopMonitoringForRegions();
  EXPECT_THAT(manager->MonitoredRegions(), IsEmpty());
  helper_->regionMonitor().startUpdatingLocation();
  EXPECT_TRUE(manager->updating_location());
}

// ---- Log --------------------------------------------------------------------------------------

TEST_F(BLEHelperTest, LogLinesWaitInThePreLaunchBufferWithTheirCalendarDate) {
  // TZ is saved, set to UTC so local time equals the UTC date below, and restored at the end.
  const char* previous_tz = std::getenv("TZ");
  const std::string saved_tz = previous_tz ? previous_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 30 December 2024 belongs to the first week of 2025.
  std::tm date{};
  date.tm_year = 2024 - 1900;
  date.tm_mon = 11;
  date.tm_mday = 30;
  date.tm_hour = 23;
  date.tm_min = 59;
  date.tm_sec = 58;
  // The manual wall clock, in milliseconds, is 23:59:58.123 UTC on that date; the expected text
  // uses the calendar year, 24.
  env_.clock().SetWallMillis(static_cast<int64_t>(timegm(&date)) * 1000 + 123);

  // A phone without a delegate, so log lines go into the pre-launch buffer.
  StartPhone(nullptr, /*with_delegate=*/false);
  helper_->log("first line");
  helper_->log("second line");
  EXPECT_THAT(helper_->preLaunchLogBuffer(),
              ElementsAre("12/30/24 23:59:58.123 first line", "12/30/24 23:59:58.123 second line"));
  // The crash log gets each line as a breadcrumb even without a delegate.
  EXPECT_TRUE(crash_.HasBreadcrumbContaining("$ first line"));
  for (const std::string& line : crash_.Breadcrumbs()) {
    if (line.find("first line") != std::string::npos) {
      EXPECT_EQ(line.rfind("log line ", 0), 0u);
    }
  }

  // Once a delegate is set, new lines reach it without a date, and the two buffered lines stay
  // until the buffer is reset.
  helper_->setDelegate(delegate_);
  helper_->log("third line");
  EXPECT_THAT(delegate_->logs(), ElementsAre("third line"));
  EXPECT_EQ(helper_->preLaunchLogBuffer().size(), 2u);
  helper_->resetPreLaunchLogBuffer();
  EXPECT_THAT(helper_->preLaunchLogBuffer(), IsEmpty());

  if (previous_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(BLEHelperTest, StateNamesFollowTheSystemVersion) {
  const struct {
    const char* version;
    int64_t state;
    const char* name;
  } cases[] = {
      {"10.3.1", 5, "CBManagerStatePoweredOn"},
      {"10.0", 0, "CBManagerStateUnknown"},
      {"9.3.5", 4, "CBCentralManagerStatePoweredOff"},
      {"10.3.1", 6, "UNKNOWN STATE"},
      {"9.3.5", -1, "UNKNOWN STATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    application_->SetSystemVersion(c.version);
    EXPECT_EQ(BLEHelper::centralStateName(c.state), c.name);
    EXPECT_EQ(BLEHelper::bluetoothStateName(c.state), c.name);
  }
}

// ---- Over the socket radio, against the vehicle in its own process -----------------------------

class BLEHelperSocketTest : public BLEHelperTest {
 protected:
  // Stops the vehicle process and joins the reader before the base fixture's phone and radio go.
  ~BLEHelperSocketTest() override { StopServer(); }

  // Runs the vehicle server for kVin with the phone's key whitelisted, and waits for "ready".
  void StartServer() {
    // The child's standard output goes into this pipe, and the reader thread reads the other end.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string socket = SocketPath().string();
    const std::string key = platform::foundation::HexEncode(PhonePoint());
    std::vector<std::string> args = {
        VEHICLE_RADIO_SERVER_PATH, "--socket", socket, "--vin", kVin, "--whitelist", key};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      // The child gets SIGTERM when the test process dies, so the server does not outlive it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      // Reached only when execv fails; _exit leaves the forked copy of the test process without
      // running its destructors or exit handlers.
      _exit(127);
    }
    // The parent closes its write end, so the reader sees end of file once the child's output
    // closes.
    close(out[1]);
    // Every line the server prints, handed to the main queue (which wakes the test's RunUntil).
    reader_ = std::thread([fd = out[0], lines = server_lines_] {
      char c;
      std::string line;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        platform::dispatch::DispatchQueue::Main()->Async([lines, line] { lines->push_back(line); });
        line.clear();
      }
      close(fd);
    });
    // Waits on the main queue until the server has printed "ready".
    ASSERT_TRUE(env_.RunUntil([&] { return ServerPrinted("ready"); }));
  }

  // The vehicle process, and a phone over the socket radio through its whole set-up.
  void StartSocketSession() {
    StartServer();
    StartPhone(std::make_shared<platform::bluetooth::SocketRadio>(SocketPath()));
    helper_->setup();
    // The socket radio reports its power state through the socket, so the test waits for Bluetooth
    // to show as enabled before signing in.
    ASSERT_TRUE(
        env_.RunUntil([&] { return helper_->getStatusData()["bluetooth_enabled"] == true; }));
    SignIn();
    helper_->scanForPeripherals(kVin, RecordScan());
    ASSERT_TRUE(
        env_.RunUntil([&] { return logic_->state() == LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE; }));
  }

  bool ServerPrinted(const std::string& line) const {
    // True when any whole line printed so far equals the text.
    return std::count(server_lines_->begin(), server_lines_->end(), line) > 0;
  }

  // Can run more than once: server_ is set to -1 after the wait, and the thread is joined only
  // while joinable.
  void StopServer() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      int status = 0;
      waitpid(server_, &status, 0);
      server_ = -1;
    }
    if (reader_.joinable()) reader_.join();  // ends with the server's output
  }

  std::filesystem::path SocketPath() const { return dir_.path() / "vehicle.sock"; }

  platform::foundation::TempDirectory dir_;
  pid_t server_ = -1;
  std::thread reader_;
  // On the main queue (the test thread) only.
  std::shared_ptr<std::vector<std::string>> server_lines_ =
      std::make_shared<std::vector<std::string>>();
};

TEST_F(BLEHelperSocketTest, ALostAcknowledgementOverTheSocketLeavesEachCommandItsOwnOutcome) {
  StartSocketSession();

  // The vehicle process loses the acknowledgement of the lock's first chunk; the unlock follows
  // 1 second later, within the lock's time-out, and waits for it. The lock runs out of time and
  // takes the link with it, so the unlock is never written.
  kill(server_, SIGUSR1);
  ASSERT_TRUE(env_.RunUntil([&] { return ServerPrinted("acknowledgement lost next"); }));
  logic_->sendRKEAction(RKE_ACTION_LOCK, Record("lock"));
  env_.FastForwardBy(1s);
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("unlock"));
  delegate_->Clear();
  env_.FastForwardBy(5s);
  // The outcomes come from another process over the socket, so the test runs until both have
  // arrived instead of counting on the manual clock alone.
  ASSERT_TRUE(env_.RunUntil([&] { return results_.size() == 2; }));
  EXPECT_EQ(results_, (std::vector<std::pair<std::string, json>>{
                          {"lock", Failure("PHONE_KEY_COMMAND_TIMEOUT")},
                          {"unlock", Failure("PHONE_KEY_NOT_CONNECTED")}}));

  // The link is made again a second later, and the next unlock goes through.
  env_.FastForwardBy(BLEHelper::kReconnectDelay);
  // The notification state is updated again once the link is back, and only then is the next
  // unlock sent.
  ASSERT_TRUE(env_.RunUntil(
      [&] { return delegate_->LogCount("[DADOD] Updated notification state") == 1; }));
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record("unlock again"));
  ASSERT_TRUE(env_.RunUntil([&] { return results_.size() == 3; }));
  EXPECT_EQ(results_.back(), (std::pair<std::string, json>{"unlock again", kSuccess}));
  // Waits for a status whose "locked" is false; while the key is missing the default true keeps
  // the wait going.
  ASSERT_TRUE(
      env_.RunUntil([&] { return delegate_->last_status().value("locked", true) == false; }));
  env_.FastForwardBy(10s);
  EXPECT_EQ(results_.size(), 3u);
  StopServer();
}

TEST_F(BLEHelperSocketTest, SessionAndUnlockRunAgainstTheVehicleProcess) {
  StartSocketSession();
  // One scan answer with four endpoints, and all four stored for the account.
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0].second["success"], true);
  EXPECT_EQ(scans_[0].second["peripherals"].size(), 4u);
  EXPECT_EQ(OVClientNative::peripheralsForVIN(kVin, kEmail).value_or(json()).size(), 4u);

  // The unlock goes through the vehicle process, and its lock report reaches the status.
  logic_->sendRKEAction(RKE_ACTION_UNLOCK, Record());
  ASSERT_TRUE(env_.RunUntil([&] { return !results_.empty(); }));
  EXPECT_THAT(Results(), ElementsAre(kSuccess));
  ASSERT_TRUE(
      env_.RunUntil([&] { return delegate_->last_status().value("locked", true) == false; }));
  StopServer();
}

}  // namespace
