#include "platform/bluetooth/socket_radio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth/peripheral_server.h"
#include "platform/bluetooth/radio_protocol.h"
#include "platform/bluetooth/test_fixture.h"
#include "platform/bluetooth/unix_socket.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"

namespace platform::bluetooth::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The central over a SocketRadio; the peripherals on the fixture's SimRadio behind a
// PeripheralServer in this process. Socket threads post into the queues; the test waits with
// RunUntil.
class SocketRadioTest : public BluetoothTest {
 protected:
  std::filesystem::path SocketPath() const { return dir_.path() / "radio.sock"; }

  // Runs until the delegate has written down `count` lines, and takes them.
  std::vector<std::string> TakeWhenSeen(size_t count) {
    EXPECT_TRUE(env_.RunUntil([&] { return delegate_.events().size() >= count; }))
        << ::testing::PrintToString(delegate_.events());
    return delegate_.Take();
  }

  foundation::TempDirectory dir_;
};

TEST_F(SocketRadioTest, RoundTripThroughThePeripheralServer) {
  std::shared_ptr<SimPeripheral> sim = AddEchoPeripheral("Echo");
  auto made = PeripheralServer::Create(SocketPath(), radio_);
  ASSERT_TRUE(made) << made.error().message;
  std::unique_ptr<PeripheralServer> server = std::move(*made);
  StartCentral(std::make_shared<SocketRadio>(SocketPath()));
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 5"));

  // The server's peripherals are known by identifier without a scan.
  ASSERT_EQ(central_->RetrievePeripherals({sim->identifier()}).size(), 1u);

  central_->ScanForPeripherals({Uuid("00001122-0000-1000-8000-00805f9b34fb")});
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("discover Echo -50"));
  central_->StopScan();
  std::shared_ptr<Peripheral> echo = delegate_.discovered("Echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->identifier(), sim->identifier());

  central_->Connect(echo);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("connect Echo"));
  echo->DiscoverServices({kEchoService});
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("services Echo [EC00] none"));
  echo->DiscoverCharacteristics({kEchoWrite, kEchoNotify}, *echo->FindService(kEchoService));
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("characteristics Echo EC00 [EC01,EC02] none"));
  echo->SetNotifyValue(true, *Find(*echo, kEchoNotify));
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("notify-state Echo EC02 on none"));

  // Whether the second write reaches the server before the first echo leaves is up to the
  // threads; each kind keeps its own order.
  Write(*echo, kEchoWrite, {0x00, 0x01, 0xFE});
  Write(*echo, kEchoWrite, {0x42});
  std::vector<std::string> acks;
  std::vector<std::string> values;
  for (std::string& event : TakeWhenSeen(4)) {
    (event.starts_with("value") ? values : acks).push_back(std::move(event));
  }
  EXPECT_THAT(acks, ElementsAre("write-ack Echo EC01 none", "write-ack Echo EC01 none"));
  EXPECT_THAT(values, ElementsAre("value Echo EC02 0001fe", "value Echo EC02 42"));

  // The fault script of the server's radio travels too.
  radio_->SetNextWriteOutcome(sim->identifier(), WriteOutcome::kFail);
  Write(*echo, kEchoWrite, {0x01});
  echo->ReadRssi();
  EXPECT_THAT(TakeWhenSeen(2),
              ElementsAre("write-ack Echo EC01 write_failed", "rssi Echo -50 none"));

  central_->CancelPeripheralConnection(echo);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("disconnect Echo none"));

  // The server goes away: the radio is off.
  central_->Connect(echo);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("connect Echo"));
  server.reset();
  EXPECT_THAT(TakeWhenSeen(2), ElementsAre("state 4", "disconnect Echo powered_off"));
}

TEST_F(SocketRadioTest, WithoutAPeerTheRadioIsPoweredOff) {
  StartCentral(std::make_shared<SocketRadio>(SocketPath()));
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 4"));
}

TEST_F(SocketRadioTest, MalformedLinesAreLoggedAndIgnored) {
  foundation::Result<int> listening = ListenOnUnixSocket(SocketPath());
  ASSERT_TRUE(listening) << listening.error().message;
  const int listen_fd = *listening;
  foundation::LogCapture log;
  StartCentral(std::make_shared<SocketRadio>(SocketPath()));
  int peer = accept(listen_fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const char* kLines[] = {
      "not json",
      "",
      "[1,2]",
      R"({"type":"state","state":9})",
      R"({"type":"connected","peripheral":"car"})",
      (R"({"type":"notification","peripheral":"6F1C2D3E-0000-4000-8000-00000000000A",)"
       R"("service":"EC00","characteristic":"EC02","value":"xyz"})"),
  };
  for (const char* line : kLines) ASSERT_TRUE(WriteLine(peer, line));
  ASSERT_TRUE(WriteLine(peer, R"({"type":"state","state":5})"));
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 5"));
  EXPECT_EQ(log.Count("malformed line ignored"), std::size(kLines));
  CloseSocket(peer);
  CloseSocket(listen_fd);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 4"));
}

// A peer that names peripheral after peripheral: the radio keeps the kMaxKnownPeripherals most
// recently named or looked up.
TEST_F(SocketRadioTest, KnowsABoundedNumberOfPeripheralsLeastRecentlyUsedGoFirst) {
  constexpr size_t kMax = SocketRadio::kMaxKnownPeripherals;
  foundation::Result<int> listening = ListenOnUnixSocket(SocketPath());
  ASSERT_TRUE(listening) << listening.error().message;
  auto radio = std::make_shared<SocketRadio>(SocketPath());
  StartCentral(radio);
  const int peer = accept(*listening, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Records, then a state report: once the central has the report, the radio has the records.
  const auto name = [&](size_t first, size_t count) {
    for (size_t n = first; n < first + count; ++n) {
      ASSERT_TRUE(WriteLine(peer, foundation::ToJsonText(EncodeKnownPeripheral(
                                      FloodIdentifier(n), "P" + std::to_string(n)))));
    }
    ASSERT_TRUE(WriteLine(peer, R"({"type":"state","state":5})"));
    EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 5"));
  };
  const auto known = [&](size_t n) { return radio->KnownPeripheralName(FloodIdentifier(n)); };

  name(0, kMax);
  EXPECT_EQ(known(0), "P0");  // looked up: now the most recently used
  name(kMax, 1);
  EXPECT_EQ(known(0), "P0");
  EXPECT_EQ(known(1), std::nullopt);
  EXPECT_EQ(known(kMax), "P" + std::to_string(kMax));

  name(kMax + 1, kMax);
  size_t kept = 0;
  for (size_t n = 0; n <= 2 * kMax; ++n) kept += known(n).has_value();
  EXPECT_EQ(kept, kMax);
  EXPECT_EQ(known(kMax + 1), "P" + std::to_string(kMax + 1));

  CloseSocket(peer);
  CloseSocket(*listening);
  EXPECT_THAT(TakeWhenSeen(1), ElementsAre("state 4"));
}

}  // namespace
}  // namespace platform::bluetooth::testing
