// What every Radio promises the central, run on the simulated radio and on the socket radio
// (talking to a PeripheralServer over a simulated radio in this process) alike.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth/peripheral_server.h"
#include "platform/bluetooth/socket_radio.h"
#include "platform/bluetooth/test_fixture.h"
#include "platform/foundation/test_support.h"

namespace platform::bluetooth::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class RadioKind { kSimulated, kSocket };

std::string KindName(const ::testing::TestParamInfo<RadioKind>& info) {
  return info.param == RadioKind::kSimulated ? "SimRadio" : "SocketRadio";
}

// The fixture's simulated radio holds the peripherals; the central talks to it directly or
// through a socket. Socket threads post into the queues, so every step waits with RunUntil for
// the lines it expects.
class RadioContractTest : public BluetoothTest, public ::testing::WithParamInterface<RadioKind> {
 protected:
  // Powered on and the first state taken.
  void StartRadio() {
    std::shared_ptr<Radio> radio = radio_;
    if (GetParam() == RadioKind::kSocket) {
      auto server = PeripheralServer::Create(dir_.path() / "radio.sock", radio_);
      ASSERT_TRUE(server) << server.error().message;
      server_ = std::move(*server);
      radio = std::make_shared<SocketRadio>(dir_.path() / "radio.sock");
    }
    central_ = CentralManager::Create(radio, &delegate_, queue_, {});
    EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 5"));
  }

  // Runs until the delegate has written down `count` lines, and takes them.
  std::vector<std::string> TakeWhenSeen(size_t count) {
    EXPECT_TRUE(env_.RunUntil([&] { return delegate_.events().size() >= count; }))
        << ::testing::PrintToString(delegate_.events());
    return delegate_.Take();
  }

  // Found by a scan, connected, the echo service ready with notifications on.
  std::shared_ptr<Peripheral> Connected(const std::string& name) {
    central_->ScanForPeripherals({kAdvertisedService});
    TakeWhenSeen(1);
    central_->StopScan();
    std::shared_ptr<Peripheral> peripheral = delegate_.discovered(name);
    if (!peripheral) return nullptr;
    central_->Connect(peripheral);
    EXPECT_THAT(TakeWhenSeen(1), ElementsAre("connect " + name));
    peripheral->DiscoverServices({kEchoService});
    EXPECT_THAT(TakeWhenSeen(1), ElementsAre("services " + name + " [EC00] none"));
    peripheral->DiscoverCharacteristics({}, *peripheral->FindService(kEchoService));
    EXPECT_THAT(TakeWhenSeen(1),
                ElementsAre("characteristics " + name + " EC00 [EC01,EC02,EC03] none"));
    peripheral->SetNotifyValue(true, *Find(*peripheral, kEchoNotify));
    EXPECT_THAT(TakeWhenSeen(1), ElementsAre("notify-state " + name + " EC02 on none"));
    return peripheral;
  }

  foundation::TempDirectory dir_;
  std::unique_ptr<PeripheralServer> server_;
};

TEST_P(RadioContractTest, AScanFindsTheAdvertisingPeripheralUnderItsOwnIdentifier) {
  std::shared_ptr<SimPeripheral> sim = AddEchoPeripheral("Echo");
  AddEchoPeripheral("Other", {kOtherService});
  StartRadio();
  central_->ScanForPeripherals({kAdvertisedService});
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("discover Echo -50"));
  central_->StopScan();
  ASSERT_TRUE(delegate_.discovered("Echo"));
  EXPECT_EQ(delegate_.discovered("Echo")->identifier(), sim->identifier());
  EXPECT_EQ(delegate_.discovered("Other"), nullptr);
  // Known peripherals are found by identifier without a scan.
  std::vector<std::shared_ptr<Peripheral>> known = central_->RetrievePeripherals({Id("Echo")});
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]->name(), "Echo");
}

TEST_P(RadioContractTest, EachWriteIsAcknowledgedOnceAndNotificationsKeepTheirOrder) {
  AddEchoPeripheral("Echo");
  StartRadio();
  std::shared_ptr<Peripheral> echo = Connected("Echo");
  ASSERT_TRUE(echo);
  Write(*echo, kEchoWrite, {0x00, 0x01, 0xFE});
  Write(*echo, kEchoWrite, {0x42});
  Write(*echo, kSinkWrite, {0x07});
  // Acknowledgements and echoes are two orders of their own.
  std::vector<std::string> acks;
  std::vector<std::string> values;
  for (std::string& event : TakeWhenSeen(5)) {
    (event.starts_with("value") ? values : acks).push_back(std::move(event));
  }
  EXPECT_THAT(acks, ElementsAre("write-ack Echo EC01 none", "write-ack Echo EC01 none",
                                "write-ack Echo EC03 none"));
  EXPECT_THAT(values, ElementsAre("value Echo EC02 0001fe", "value Echo EC02 42"));
  EXPECT_THAT(received_["Echo"], ElementsAre(Bytes{0x07}));
}

TEST_P(RadioContractTest, ScriptedFailuresAndSignalStrengthReachTheCentral) {
  AddEchoPeripheral("Echo");
  StartRadio();
  std::shared_ptr<Peripheral> echo = Connected("Echo");
  ASSERT_TRUE(echo);
  radio_->SetNextWriteOutcome(Id("Echo"), WriteOutcome::kFail);
  Write(*echo, kEchoWrite, {0x01});
  echo->ReadRssi();
  EXPECT_THAT(TakeWhenSeen(2),
              ElementsAre("write-ack Echo EC01 write_failed", "rssi Echo -50 none"));
}

TEST_P(RadioContractTest, ALostLinkIsReportedWithAnError) {
  AddEchoPeripheral("Echo");
  StartRadio();
  std::shared_ptr<Peripheral> echo = Connected("Echo");
  ASSERT_TRUE(echo);
  radio_->SimulateLinkLoss(Id("Echo"));
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("disconnect Echo link_lost"));
  EXPECT_EQ(echo->state(), PeripheralState::kDisconnected);
}

TEST_P(RadioContractTest, CancelEndsTheLinkWithExactlyOneDisconnect) {
  AddEchoPeripheral("Echo");
  StartRadio();
  std::shared_ptr<Peripheral> echo = Connected("Echo");
  ASSERT_TRUE(echo);
  central_->CancelPeripheralConnection(echo);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("disconnect Echo none"));
  env_.RunUntilIdle();
  EXPECT_THAT(delegate_.Take(), IsEmpty());
  // The peripheral connects again.
  central_->Connect(echo);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("connect Echo"));
}

INSTANTIATE_TEST_SUITE_P(BothRadios, RadioContractTest,
                         ::testing::Values(RadioKind::kSimulated, RadioKind::kSocket), KindName);

}  // namespace
}  // namespace platform::bluetooth::testing
