/*
 * Tests of CentralManager's callbacks, ordering and bookkeeping. The BluetoothTest fixture
 * provides a simulated radio, a delegate that records each callback as a text line such as
 * "connect Echo", and an environment whose time the tests advance so that queued work runs. Most
 * tests build echo peripherals on the simulated radio and compare recorded lines. The last two
 * tests swap in ScriptedRadio and feed reports straight to the central's observer, which lets them
 * produce floods of identifiers and timing the simulation does not offer.
 */
#include "platform/bluetooth/central_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/test_fixture.h"

namespace platform::bluetooth::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Events = std::vector<std::string>;

// Adds nothing to the fixture; it names the suite.
class CentralTest : public BluetoothTest {};

// A radio the test speaks for: it reports what the test tells its observer, knows no peripheral
// by identifier, and answers no operation.
class ScriptedRadio : public Radio {
 public:
  // Valid only while the central that started this radio lives, because the radio keeps the
  // observer only weakly.
  RadioObserver& observer() { return *observer_.lock(); }

  // Only a weak reference is kept; the central's events_ owns the observer.
  void Start(std::shared_ptr<RadioObserver> observer) override { observer_ = observer; }
  std::optional<std::string> KnownPeripheralName(const std::string&) override {
    return std::nullopt;
  }
  void SetScanning(bool) override {}
  void Connect(const std::string&) override {}
  void Disconnect(const std::string&) override {}
  void DiscoverServices(const std::string&, const std::vector<Uuid>&) override {}
  void DiscoverCharacteristics(const std::string&, const Uuid&, const std::vector<Uuid>&) override {
  }
  void SetNotify(const std::string&, const Uuid&, const Uuid&, bool) override {}
  void Write(const std::string&, const Uuid&, const Uuid&, const Bytes&) override {}
  void ReadRssi(const std::string&) override {}

 private:
  std::weak_ptr<RadioObserver> observer_;
};

// Each state gets a fresh radio and central, so the first report each central sees carries that
// state.
TEST_F(CentralTest, NothingIsActedOnBeforeTheFirstStateCallback) {
  const CentralState kStates[] = {CentralState::kPoweredOn, CentralState::kPoweredOff,
                                  CentralState::kUnauthorized};
  AddEchoPeripheral("Echo");
  for (CentralState state : kStates) {
    SCOPED_TRACE(static_cast<int>(state));
    radio_ = SimRadio::Create();
    radio_->AddPeripheral(sims_["Echo"]);
    // The power state is set before the central exists, so it is what the radio reports at start.
    radio_->SimulatePowerState(state);
    central_ = CentralManager::Create(radio_, &delegate_, queue_);
    // Asked before the radio reported anything: ignored.
    EXPECT_EQ(central_->state(), CentralState::kUnknown);
    // Ignored because the central is still in the unknown state; no report has been handled yet.
    central_->ScanForPeripherals({});
    EXPECT_FALSE(central_->is_scanning());
    EXPECT_THAT(delegate_.events(), IsEmpty());

    // Advancing time lets the queued state report run, and it produces exactly one state line.
    env_.FastForwardBy(5s);
    EXPECT_THAT(delegate_.Take(), ElementsAre("state " + std::to_string(static_cast<int>(state))));
    EXPECT_EQ(central_->state(), state);
  }
}

// "Short" and "Long" advertise the same service in short and full form. Both match either spelling
// in the filter, and lower-case "abcd" matches ABCD.
TEST_F(CentralTest, ScanReportsPeripheralsAdvertisingAServiceOfTheFilter) {
  AddEchoPeripheral("Short", {Uuid("1122")});
  AddEchoPeripheral("Long", {Uuid("00001122-0000-1000-8000-00805f9b34fb")});
  AddEchoPeripheral("Other", {Uuid("ABCD")});
  AddEchoPeripheral("Silent", {});
  StartCentral();
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {{}, {"Long", "Other", "Short", "Silent"}},
      {{"1122"}, {"Long", "Short"}},
      {{"00001122-0000-1000-8000-00805F9B34FB"}, {"Long", "Short"}},
      {{"abcd", "1122"}, {"Long", "Other", "Short"}},
      {{"FFFF"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.filter));
    std::vector<Uuid> filter;
    for (const std::string& text : c.filter) filter.push_back(Uuid(text));
    central_->ScanForPeripherals(filter);
    // Runs the scan long enough to collect reports. StopScan and a further second follow, so no
    // report from this case leaks into the next.
    env_.RunUntilIdle();
    central_->StopScan();
    env_.FastForwardBy(1s);
    std::vector<std::string> found;
    for (const std::string& event : delegate_.Take()) {
      // "discover " is nine characters. For "discover Long -50", find(' ', 9) is 13, so substr(9,
      // 4) is "Long".
      found.push_back(event.substr(9, event.find(' ', 9) - 9));  // "discover NAME RSSI"
    }
    // The order across peripherals is not asserted; only the set of names is.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.found);
  }
}

// At a 500ms interval, one second yields three reports of the same peripheral, showing duplicates
// are not filtered.
TEST_F(CentralTest, ScanReportsEveryAdvertisementUntilStopped) {
  auto echo = AddEchoPeripheral("Echo");
  radio_->SimulateRssi(echo->identifier(), -63);
  radio_->SetAdvertisingInterval(500ms);
  StartCentral();

  central_->ScanForPeripherals({kAdvertisedService});
  EXPECT_TRUE(central_->is_scanning());
  env_.FastForwardBy(1s);
  EXPECT_THAT(delegate_.Take(),
              ElementsAre("discover Echo -63", "discover Echo -63", "discover Echo -63"));
  EXPECT_EQ(delegate_.last_advertisement(), (AdvertisementData{"Echo", {kAdvertisedService}}));
  EXPECT_EQ(delegate_.discovered("Echo")->identifier(), echo->identifier());

  // After StopScan, five seconds of advertising produce nothing because HandleAdvertisement checks
  // the cleared flag.
  central_->StopScan();
  EXPECT_FALSE(central_->is_scanning());
  env_.FastForwardBy(5s);
  EXPECT_THAT(delegate_.Take(), IsEmpty());
}

// Walks one link end to end: connect, discover services with a filter, discover characteristics,
// subscribe, write and receive the echo.
TEST_F(CentralTest, ConnectDiscoverSubscribeWriteAndGetTheEcho) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = Discover("Echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);

  central_->Connect(echo);
  EXPECT_EQ(echo->state(), PeripheralState::kConnecting);
  env_.RunUntilIdle();
  EXPECT_EQ(echo->state(), PeripheralState::kConnected);
  EXPECT_FALSE(echo->services().has_value());

  echo->DiscoverServices({kEchoService});  // the filter leaves kOtherService out
  env_.RunUntilIdle();
  echo->DiscoverCharacteristics({}, *echo->FindService(kEchoService));
  env_.RunUntilIdle();
  std::shared_ptr<Characteristic> notify = Find(*echo, kEchoNotify);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->properties(), kPropertyNotify);
  echo->SetNotifyValue(true, *notify);
  env_.RunUntilIdle();
  EXPECT_TRUE(notify->is_notifying());
  Write(*echo, kEchoWrite, {'h', 'i'});
  env_.RunUntilIdle();
  // Values are printed in hex, so the written bytes 'h','i' appear as 6869.
  EXPECT_THAT(delegate_.Take(), ElementsAre("connect Echo", "services Echo [EC00] none",
                                            "characteristics Echo EC00 [EC01,EC02,EC03] none",
                                            "notify-state Echo EC02 on none",
                                            "write-ack Echo EC01 none", "value Echo EC02 6869"));
  EXPECT_EQ(notify->value(), (Bytes{'h', 'i'}));

  // Unsubscribed: the write is acknowledged, the echo no longer arrives.
  echo->SetNotifyValue(false, *notify);
  Write(*echo, kEchoWrite, {1});
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(),
              ElementsAre("notify-state Echo EC02 off none", "write-ack Echo EC01 none"));
}

// Writes to EC03 go to the sink and writes to EC01 are echoed on EC02. received_ therefore holds
// only the sink's {1} and {3}, and the echoed {2} comes back after all three acknowledgements.
TEST_F(CentralTest, EveryWriteIsAcknowledgedOnceInTheOrderOfTheWrites) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = ConnectReady("Echo");
  // A later write meets a shorter latency; its acknowledgement still comes second.
  SimulateLatency(300ms);
  Write(*echo, kSinkWrite, {1});
  radio_->SetLatency(10ms);
  Write(*echo, kEchoWrite, {2});
  Write(*echo, kSinkWrite, {3});
  env_.FastForwardBy(1s);
  EXPECT_THAT(delegate_.Take(), ElementsAre("write-ack Echo EC03 none", "write-ack Echo EC01 none",
                                            "write-ack Echo EC03 none", "value Echo EC02 02"));
  EXPECT_EQ(received_["Echo"], (std::vector<Bytes>{{1}, {3}}));
}

// For each operation, nothing arrives at 249ms and the one expected line arrives at exactly 250ms.
TEST_F(CentralTest, ScriptedLatencyIsRespectedExactly) {
  struct Case {
    const char* name;
    bool ready;  // connected and subscribed first; only discovered otherwise
    std::function<void(CentralTest&, const std::shared_ptr<Peripheral>&)> act;
    const char* event;
  };
  const Case cases[] = {
      {"connect", false, [](CentralTest& t, const auto& p) { t.central_->Connect(p); },
       "connect Echo"},
      {"cancel", true,
       [](CentralTest& t, const auto& p) { t.central_->CancelPeripheralConnection(p); },
       "disconnect Echo none"},
      {"discover services", true, [](CentralTest&, const auto& p) { p->DiscoverServices({}); },
       "services Echo [EC00,BEEF] none"},
      {"write", true, [](CentralTest& t, const auto& p) { t.Write(*p, kSinkWrite, {7}); },
       "write-ack Echo EC03 none"},
      {"rssi", true, [](CentralTest&, const auto& p) { p->ReadRssi(); }, "rssi Echo -50 none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    radio_ = SimRadio::Create();
    AddEchoPeripheral("Echo");
    StartCentral();
    std::shared_ptr<Peripheral> echo = c.ready ? ConnectReady("Echo") : Discover("Echo");
    ASSERT_TRUE(echo);
    SimulateLatency(250ms);
    c.act(*this, echo);
    env_.FastForwardBy(249ms);
    EXPECT_THAT(delegate_.Take(), IsEmpty());
    env_.FastForwardBy(1ms);
    EXPECT_THAT(delegate_.Take(), ElementsAre(c.event));
  }
}

// kLoseAcknowledgement delivers the write, so one is handled, but no acknowledgement comes even
// after an hour. kFail reports write_failed and delivers nothing.
TEST_F(CentralTest, ScriptedWriteOutcomes) {
  struct Case {
    WriteOutcome outcome;
    std::vector<std::string> events;
    size_t handled;
  };
  const Case cases[] = {
      {WriteOutcome::kAcknowledge, {"write-ack Echo EC03 none"}, 1},
      {WriteOutcome::kLoseAcknowledgement, {}, 1},
      {WriteOutcome::kFail, {"write-ack Echo EC03 write_failed"}, 0},
  };
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = ConnectReady("Echo");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    received_.clear();
    SimulateNextWriteOutcome("Echo", c.outcome);
    Write(*echo, kSinkWrite, {1});
    env_.FastForwardBy(1h);
    EXPECT_EQ(delegate_.Take(), c.events);
    EXPECT_EQ(received_["Echo"].size(), c.handled);
    // The script covered one write: the next one is acknowledged.
    Write(*echo, kSinkWrite, {2});
    env_.RunUntilIdle();
    EXPECT_THAT(delegate_.Take(), ElementsAre("write-ack Echo EC03 none"));
  }
}

// The notification is produced at once but is delivered only after the acknowledgement held back
// for two seconds. A zero delay then restores immediate acknowledgement.
TEST_F(CentralTest, AHeldBackAcknowledgementComesLateAndHoldsBackTheReportsAfterIt) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = ConnectReady("Echo");
  SimulateWriteAcknowledgementDelay("Echo", 2s);
  Write(*echo, kEchoWrite, {1});  // the echo's notification is made at once, and waits
  env_.FastForwardBy(1999ms);
  EXPECT_THAT(delegate_.Take(), IsEmpty());
  env_.FastForwardBy(1ms);
  EXPECT_THAT(delegate_.Take(), ElementsAre("write-ack Echo EC01 none", "value Echo EC02 01"));

  SimulateWriteAcknowledgementDelay("Echo", 0s);
  Write(*echo, kSinkWrite, {2});
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), ElementsAre("write-ack Echo EC03 none"));
}

// The first failure is scripted before connecting. The second is scripted while a connect to an
// out-of-range peripheral is pending. Once back in range, a third connect succeeds.
TEST_F(CentralTest, FailedConnectIsReportedAndTheNextAttemptConnects) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = Discover("Echo");

  SimulateConnectFailure("Echo");
  central_->Connect(echo);
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), ElementsAre("connect-failed Echo connection_failed"));
  EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);

  // A connect waiting for a peripheral out of range fails when told to.
  SimulateInRange("Echo", false);
  central_->Connect(echo);
  env_.RunUntilIdle();
  SimulateConnectFailure("Echo");
  EXPECT_THAT(delegate_.Take(), ElementsAre("connect-failed Echo connection_failed"));

  SimulateInRange("Echo", true);
  central_->Connect(echo);
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), ElementsAre("connect Echo"));
}

// A day of waiting produces no callback and leaves the peripheral connecting. Coming into range
// completes the connection.
TEST_F(CentralTest, ConnectStaysPendingWithoutTimeOutUntilThePeripheralIsInRange) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = Discover("Echo");
  SimulateInRange("Echo", false);
  central_->Connect(echo);
  env_.FastForwardBy(24h);
  EXPECT_THAT(delegate_.Take(), IsEmpty());
  EXPECT_EQ(echo->state(), PeripheralState::kConnecting);

  SimulateInRange("Echo", true);
  EXPECT_THAT(delegate_.Take(), ElementsAre("connect Echo"));
  EXPECT_EQ(echo->state(), PeripheralState::kConnected);
}

// Both ways of losing the link report link_lost and clear the services. Afterwards, a write on the
// old characteristic and a notification from the simulated peripheral produce nothing.
TEST_F(CentralTest, DroppedLinkIsReportedWithAnErrorAndEndsTheLink) {
  const struct {
    const char* name;
    std::function<void(CentralTest&)> drop;
  } cases[] = {
      {"link loss", [](CentralTest& t) { t.SimulateLinkLoss("Echo"); }},
      {"out of range", [](CentralTest& t) { t.SimulateInRange("Echo", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio_ = SimRadio::Create();
    std::shared_ptr<SimPeripheral> sim = AddEchoPeripheral("Echo");
    StartCentral();
    std::shared_ptr<Peripheral> echo = ConnectReady("Echo");
    std::shared_ptr<Characteristic> write = Find(*echo, kEchoWrite);

    c.drop(*this);
    EXPECT_THAT(delegate_.Take(), ElementsAre("disconnect Echo link_lost"));
    EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);
    EXPECT_FALSE(echo->services().has_value());
    // Nothing more of the old link: no write, no notification.
    echo->WriteValue({1}, *write);
    sim->Notify(kEchoService, kEchoNotify, {2});
    env_.FastForwardBy(1s);
    EXPECT_THAT(delegate_.Take(), IsEmpty());
  }
}

// Eight starting states each end with one "disconnect Echo none". Connecting or connected
// peripherals go through the radio's disconnect. A peripheral already disconnected gets the posted
// callback. A connect success or failure arriving while disconnecting is absorbed or turned into
// that disconnect.
TEST_F(CentralTest, CancelIsAlwaysFollowedByExactlyOneDisconnect) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<Peripheral>(CentralTest&)> prepare;
  } cases[] = {
      {"never connected", [](CentralTest& t) { return t.Discover("Echo"); }},
      {"connected", [](CentralTest& t) { return t.ConnectReady("Echo"); }},
      {"connecting out of range",
       [](CentralTest& t) {
         auto p = t.Discover("Echo");
         t.SimulateInRange("Echo", false);
         t.central_->Connect(p);
         return p;
       }},
      {"connect answer in flight",
       [](CentralTest& t) {
         auto p = t.Discover("Echo");
         t.SimulateLatency(100ms);
         t.central_->Connect(p);
         return p;
       }},
      {"connect failure in flight",
       [](CentralTest& t) {
         auto p = t.Discover("Echo");
         t.SimulateConnectFailure("Echo");
         t.SimulateLatency(100ms);
         t.central_->Connect(p);
         return p;
       }},
      {"cancelled before",
       [](CentralTest& t) {
         auto p = t.ConnectReady("Echo");
         // The test's own cancel comes second, and the two cancels together yield one callback.
         t.central_->CancelPeripheralConnection(p);
         return p;
       }},
      {"link already dropped",
       [](CentralTest& t) {
         auto p = t.ConnectReady("Echo");
         t.SimulateLinkLoss("Echo");
         t.delegate_.Take();
         return p;
       }},
      {"drop while cancelling",
       [](CentralTest& t) {
         auto p = t.ConnectReady("Echo");
         // Unlike the fixture helper, this only starts the report. The cancel that follows moves
         // Echo to disconnecting first, so the loss is reported without an error.
         t.radio_->SimulateLinkLoss(t.Id("Echo"));  // the report is on its way
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio_ = SimRadio::Create();
    AddEchoPeripheral("Echo");
    StartCentral();
    std::shared_ptr<Peripheral> echo = c.prepare(*this);
    ASSERT_TRUE(echo);
    central_->CancelPeripheralConnection(echo);
    env_.FastForwardBy(1s);
    EXPECT_THAT(delegate_.Take(), ElementsAre("disconnect Echo none"));
    EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);
  }
}

// Echo is connected, Far is stuck connecting and a scan is running when the radio leaves
// powered-on. The state line must come first, followed by both disconnects in either order.
TEST_F(CentralTest, LeavingPoweredOnReportsTheStateThenEndsEveryLink) {
  const CentralState kStates[] = {CentralState::kPoweredOff, CentralState::kResetting,
                                  CentralState::kUnauthorized};
  for (CentralState state : kStates) {
    const std::string state_line = "state " + std::to_string(static_cast<int>(state));
    SCOPED_TRACE(state_line);
    radio_ = SimRadio::Create();
    AddEchoPeripheral("Echo");
    AddEchoPeripheral("Far");
    StartCentral();
    std::shared_ptr<Peripheral> far = Discover("Far");
    std::shared_ptr<Peripheral> echo = ConnectReady("Echo");
    SimulateInRange("Far", false);
    central_->Connect(far);
    central_->ScanForPeripherals({});
    env_.RunUntilIdle();
    delegate_.Take();

    // Resetting and unauthorized also report powered_off, because HandleStateChanged uses that
    // code for every state other than powered-on.
    SimulatePowerState(state);
    EXPECT_EQ(central_->state(), state);
    EXPECT_FALSE(central_->is_scanning());
    Events events = delegate_.Take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], state_line);
    EXPECT_THAT((Events{events[1], events[2]}),
                ::testing::UnorderedElementsAre("disconnect Echo powered_off",
                                                "disconnect Far powered_off"));
    EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);

    // Off: connecting and scanning are ignored, and nothing arrives.
    central_->Connect(echo);
    central_->ScanForPeripherals({});
    SimulateInRange("Far", true);
    env_.FastForwardBy(5s);
    EXPECT_THAT(delegate_.Take(), IsEmpty());
    EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);

    SimulatePowerState(CentralState::kPoweredOn);
    central_->Connect(echo);
    env_.RunUntilIdle();
    EXPECT_THAT(delegate_.Take(), ElementsAre("state 5", "connect Echo"));
  }
}

// Only the lower-cased known identifier is found. The valid but unknown UUID is unknown to the
// radio, and "not a uuid" fails the UUID check.
TEST_F(CentralTest, RetrievesKnownPeripheralsByIdentifier) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::string lower = Id("Echo");
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  std::vector<std::shared_ptr<Peripheral>> found =
      central_->RetrievePeripherals({lower, "00000000-0000-4000-8000-000000000000", "not a uuid"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->identifier(), Id("Echo"));
  EXPECT_EQ(found[0]->name(), "Echo");
  // One object per identifier: discovery hands out the same one.
  EXPECT_EQ(Discover("Echo"), found[0]);

  // A retrieved peripheral connects without a scan.
  central_->Connect(central_->RetrievePeripherals({Id("Echo")}).at(0));
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), ElementsAre("connect Echo"));
}

// The first read returns the simulated radio's default RSSI; the second returns the value set in
// between.
TEST_F(CentralTest, ReadsRssiOfAConnectedPeripheral) {
  AddEchoPeripheral("Echo");
  StartCentral();
  std::shared_ptr<Peripheral> echo = ConnectReady("Echo");
  echo->ReadRssi();
  env_.RunUntilIdle();
  SimulateRssi("Echo", -71);
  echo->ReadRssi();
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), ElementsAre("rssi Echo -50 none", "rssi Echo -71 none"));
}

// The first central has no restore identifier, so RestoreState only logs. The second, made with
// one, delivers the restored peripheral.
TEST_F(CentralTest, StateRestorationNeedsARestoreIdentifier) {
  AddEchoPeripheral("Echo");
  StartCentral();
  central_->RestoreState({Id("Echo")});
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), IsEmpty());

  StartCentral(nullptr, CentralOptions{"centralManagerID"});
  central_->RestoreState({Id("Echo")});
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), ElementsAre("restore [Echo]"));
}

// A radio that reports a new peripheral in every advertisement: the central keeps
// kMaxPeripherals of them, the least recently seen going first, but never one in use (held by
// its user, or connected).
TEST_F(CentralTest, KeepsABoundedNumberOfPeripheralsAndNeverOneInUse) {
  // ScriptedRadio knows no identifiers, so retrieving a trimmed peripheral returns nullptr rather
  // than adding it back.
  constexpr size_t kMax = CentralManager::kMaxPeripherals;
  auto radio = std::make_shared<ScriptedRadio>();
  // No delegate: nothing but the test holds a peripheral.
  central_ = CentralManager::Create(radio, nullptr, queue_);
  radio->observer().OnStateChanged(CentralState::kPoweredOn);
  env_.RunUntilIdle();
  central_->ScanForPeripherals({});
  // Each batch is queued by Events and then run to idle, so every advertisement has been handled
  // before the next step.
  const auto advertise = [&](size_t first, size_t count) {
    for (size_t n = first; n < first + count; ++n) {
      radio->observer().OnAdvertisement(FloodIdentifier(n), "Flood", {}, -50);
    }
    env_.RunUntilIdle();
  };
  // Retrieving counts as a use.
  const auto retrieve = [&](size_t n) {
    std::vector<std::shared_ptr<Peripheral>> found =
        central_->RetrievePeripherals({FloodIdentifier(n)});
    return found.empty() ? nullptr : found[0];
  };

  // The oldest two are in use: 0 held, 1 connected and let go. Then the central is full, and
  // 2 is seen again.
  advertise(0, 2);
  // Keeping this pointer lifts the use count of peripheral 0 above one.
  const std::shared_ptr<Peripheral> held = retrieve(0);
  // The retrieved pointer is released at the end of the statement. Only the connected state,
  // reached once OnConnected is handled, protects peripheral 1.
  central_->Connect(retrieve(1));
  radio->observer().OnConnected(FloodIdentifier(1));
  // Peripherals 0 through kMax-1 now fill the map; advertising 2 again makes it the most recently
  // seen.
  advertise(2, kMax - 2);
  advertise(2, 1);

  // One past the bound: the least recently seen that is not in use goes.
  advertise(kMax, 1);
  EXPECT_EQ(retrieve(3), nullptr);
  EXPECT_NE(retrieve(2), nullptr);
  EXPECT_NE(retrieve(kMax), nullptr);
  EXPECT_EQ(retrieve(0), held);
  const std::shared_ptr<Peripheral> connected = retrieve(1);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->state(), PeripheralState::kConnected);

  // A flood as long again leaves the newest and those in use, the same objects.
  advertise(kMax + 1, kMax);
  EXPECT_EQ(retrieve(0), held);
  EXPECT_EQ(retrieve(1), connected);
  size_t kept = 0;
  // Counts over 2 through 2·kMax; with 0 and 1 kept in use, kMax−2 of the others fit.
  for (size_t n = 2; n <= 2 * kMax; ++n) kept += retrieve(n) != nullptr;
  EXPECT_EQ(kept, kMax - 2);
  EXPECT_NE(retrieve(2 * kMax), nullptr);
}

// A radio that waits for WhenHandled before reading on is held back only as far as the central's
// queue has run: the callback comes behind the reports made before it, not at once.
TEST_F(CentralTest, WhenHandledComesBehindTheReportsBeforeIt) {
  // Reports are fed on the test's thread and only queued; nothing runs until the environment is
  // run to idle.
  auto radio = std::make_shared<ScriptedRadio>();
  central_ = CentralManager::Create(radio, &delegate_, queue_);
  radio->observer().OnStateChanged(CentralState::kPoweredOn);
  env_.RunUntilIdle();
  central_->ScanForPeripherals({});
  radio->observer().OnAdvertisement(FloodIdentifier(0), "A", {}, -50);
  radio->observer().OnAdvertisement(FloodIdentifier(1), "B", {}, -50);
  std::optional<Events> seen_when_handled;
  // The callback is queued behind the state report and the two advertisements. When it runs, it
  // sees all three recorded lines.
  radio->observer().WhenHandled([&] { seen_when_handled = delegate_.events(); });
  EXPECT_EQ(seen_when_handled, std::nullopt);
  env_.RunUntilIdle();
  EXPECT_EQ(seen_when_handled, (Events{"state 5", "discover A -50", "discover B -50"}));
}

}  // namespace
}  // namespace platform::bluetooth::testing
