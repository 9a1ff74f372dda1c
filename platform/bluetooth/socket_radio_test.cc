#include "platform/bluetooth/socket_radio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bluetooth/peripheral_server.h"
#include "platform/bluetooth/radio_protocol.h"
#include "platform/bluetooth/test_fixture.h"
#include "platform/bluetooth/unix_socket.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/file.h"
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

// A server that stops removes its own socket file, and only that: a file put at its path while
// it ran, or the socket of a newer server that replaced it there, stays (and the newer server
// stays reachable).
TEST_F(SocketRadioTest, AStoppingServerRemovesOnlyTheSocketItBound) {
  enum class There { kItsOwnSocket, kARegularFile, kANewerServer };
  for (There there : {There::kItsOwnSocket, There::kARegularFile, There::kANewerServer}) {
    SCOPED_TRACE(static_cast<int>(there));
    auto made = PeripheralServer::Create(SocketPath(), SimRadio::Create());
    ASSERT_TRUE(made.ok()) << made.error().message;
    std::unique_ptr<PeripheralServer> newer;
    if (there != There::kItsOwnSocket) {
      ASSERT_TRUE(std::filesystem::remove(SocketPath()));
    }
    if (there == There::kARegularFile) {
      ASSERT_TRUE(foundation::WriteFileAtomically(SocketPath(), "someone's file"));
    } else if (there == There::kANewerServer) {
      auto second = PeripheralServer::Create(SocketPath(), SimRadio::Create());
      ASSERT_TRUE(second.ok()) << second.error().message;
      newer = std::move(*second);
    }
    made->reset();
    switch (there) {
      case There::kItsOwnSocket:
        EXPECT_FALSE(std::filesystem::exists(SocketPath()));
        break;
      case There::kARegularFile:
        EXPECT_EQ(foundation::ReadFile(SocketPath()), "someone's file");
        ASSERT_TRUE(std::filesystem::remove(SocketPath()));
        break;
      case There::kANewerServer: {
        const int central = ConnectToUnixSocket(SocketPath());
        EXPECT_GE(central, 0) << "the newer server's socket went";
        if (central >= 0) CloseSocket(central);
        newer.reset();
        EXPECT_FALSE(std::filesystem::exists(SocketPath()));
        break;
      }
    }
  }
}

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

// An observer that runs out of memory as it takes the first advertisement, and writes down the
// other reports.
class StarvedObserver : public EventEncoder {
 public:
  StarvedObserver() : EventEncoder([this](const foundation::Json& event) { Report(event); }) {}

  std::vector<std::string> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  void Report(const foundation::Json& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.value("type", "") == "advertisement" && !starved_) {
      starved_ = true;
      throw std::bad_alloc();
    }
    reports_.push_back(foundation::ToJsonText(event));
  }

  mutable std::mutex mutex_;
  bool starved_ = false;
  std::vector<std::string> reports_;
};

std::atomic<int> out_of_memory_reports{0};

// Memory that runs out on the reader (here as it hands a report on) ends the link as when the
// peer goes away, not the process: the peer sees the end of the stream, the observer hears that
// the radio is off, the log says why, and it is reported once.
TEST_F(SocketRadioTest, MemoryRunningOutOnTheReaderEndsTheLinkAsWhenThePeerGoes) {
  dispatch::SetOutOfMemoryHandler([] { ++out_of_memory_reports; });
  struct ResetHandler {
    ~ResetHandler() { dispatch::SetOutOfMemoryHandler(nullptr); }
  } reset_handler;
  out_of_memory_reports = 0;
  foundation::Result<int> listening = ListenOnUnixSocket(SocketPath());
  ASSERT_TRUE(listening) << listening.error().message;
  auto observer = std::make_shared<StarvedObserver>();
  auto radio = std::make_shared<SocketRadio>(SocketPath());
  foundation::LogCapture log;
  radio->Start(observer);
  const int peer = accept(*listening, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(WriteLine(peer, R"({"type":"state","state":5})"));
  ASSERT_TRUE(WriteLine(peer, R"({"type":"advertisement","peripheral":")" + FloodIdentifier(0) +
                                  R"(","name":"Starved","services":[],"rssi":-50})"));
  char byte = 0;
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
  radio->Stop();  // the reader has ended: this joins it
  EXPECT_EQ(out_of_memory_reports, 1);
  EXPECT_THAT(observer->reports(),
              ElementsAre(R"({"state":5,"type":"state"})", R"({"state":4,"type":"state"})"));
  EXPECT_EQ(log.Count("socket radio: out of memory: link ended"), 1u);
  EXPECT_EQ(log.Count("peer went away"), 0u);
  CloseSocket(peer);
  CloseSocket(*listening);
}

// An observer that counts the reports the radio gives it and holds the WhenHandled callbacks
// until the test runs them, noting at each report how many reports are not yet covered by a
// callback that ran. The radio's reader reports; the test waits and runs the callbacks.
class HoldingObserver : public EventEncoder {
 public:
  HoldingObserver() : EventEncoder([this](const foundation::Json& event) { Report(event); }) {}

  void WhenHandled(std::function<void()> handled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(reports_, std::move(handled));
    changed_.notify_all();
  }

  // Waits until `held` callbacks are held or `reports` reports came; false after 10 s.
  bool WaitForHeldOrReports(size_t held, size_t reports) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return held_.size() >= held || reports_ >= reports; });
  }
  // Runs the oldest held callback, if any: the reports before it count as handled.
  void RunOldest() {
    std::function<void()> handled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) return;
      handled_ = held_.front().first;
      handled = std::move(held_.front().second);
      held_.pop_front();
    }
    handled();
  }

  size_t held() const { return Locked(held_.size()); }
  size_t reports() const { return Locked(reports_); }
  size_t most_unhandled() const { return Locked(most_unhandled_); }
  size_t state_reports() const { return Locked(state_reports_); }

 private:
  void Report(const foundation::Json& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_;
    most_unhandled_ = std::max(most_unhandled_, reports_ - handled_);
    if (event.value("type", "") == "state") ++state_reports_;
    changed_.notify_all();
  }
  size_t Locked(const size_t& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<size_t, std::function<void()>>> held_;  // reports before it, callback
  size_t reports_ = 0;
  size_t handled_ = 0;
  size_t most_unhandled_ = 0;
  size_t state_reports_ = 0;
};

// A peer flooding the radio with advertisements of new peripherals from a thread of its own, up
// to `limit` lines or until the link ends.
class AdvertisementFlood {
 public:
  AdvertisementFlood(int peer, size_t limit) : peer_(peer) {
    writer_ = std::thread([this, limit] {
      for (size_t n = 0; n < limit; ++n) {
        if (!WriteLine(peer_, foundation::StringPrintf(
                                  R"({"type":"advertisement","peripheral":"%s","name":"Flood",)"
                                  R"("services":["1122"],"rssi":-50})",
                                  FloodIdentifier(n).c_str()))) {
          return;
        }
        written_ = n + 1;
      }
    });
  }
  // Ends the link from the peer's side if still open, and waits for the writer.
  ~AdvertisementFlood() {
    ShutdownSocket(peer_);
    Join();
  }
  void Join() {
    if (writer_.joinable()) writer_.join();
  }
  size_t written() const { return written_; }

 private:
  const int peer_;
  std::atomic<size_t> written_{0};
  std::thread writer_;
};

class SocketRadioFlowTest : public SocketRadioTest {
 protected:
  void SetUp() override {
    foundation::Result<int> listening = ListenOnUnixSocket(SocketPath());
    ASSERT_TRUE(listening) << listening.error().message;
    listen_fd_ = *listening;
    radio_under_test_ = std::make_shared<SocketRadio>(SocketPath());
    radio_under_test_->Start(observer_);
    peer_ = accept(listen_fd_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    radio_under_test_.reset();
    CloseSocket(peer_);
    CloseSocket(listen_fd_);
  }

  static constexpr size_t kWindow = SocketRadio::kReportsPerBatch * SocketRadio::kBatchesInFlight;
  int listen_fd_ = -1;
  int peer_ = -1;
  std::shared_ptr<HoldingObserver> observer_ = std::make_shared<HoldingObserver>();
  std::shared_ptr<SocketRadio> radio_under_test_;
};

// However fast the peer sends, the reader hands on at most a window of reports that the observer
// has not handled: a flood waits on the socket instead of filling the central's queue, so work
// queued behind it (a time-out's hop onto that queue) is not held back.
TEST_F(SocketRadioFlowTest, TheReaderRunsAtMostAWindowAheadOfItsObserver) {
  constexpr size_t kFlood = 10 * kWindow;
  AdvertisementFlood flood(peer_, kFlood);
  while (observer_->reports() < kFlood) {
    ASSERT_TRUE(observer_->WaitForHeldOrReports(1, kFlood)) << observer_->reports();
    observer_->RunOldest();
  }
  flood.Join();
  EXPECT_EQ(observer_->reports(), kFlood);
  EXPECT_LE(observer_->most_unhandled(), kWindow);
}

// Stop ends the link at once, even while the reader waits for its observer and the peer is still
// sending: the peer sees the end, the observer hears nothing more (no "powered off"), and the
// callbacks still held may run after the radio is gone.
TEST_F(SocketRadioFlowTest, StopEndsTheLinkWhileTheReaderWaitsForItsObserver) {
  constexpr size_t kLimit = 1000 * kWindow;
  AdvertisementFlood flood(peer_, kLimit);
  ASSERT_TRUE(observer_->WaitForHeldOrReports(SocketRadio::kBatchesInFlight, kLimit));
  radio_under_test_->Stop();
  char byte = 0;
  EXPECT_EQ(recv(peer_, &byte, 1, 0), 0);  // the end of the stream
  flood.Join();
  EXPECT_LT(flood.written(), kLimit);
  EXPECT_EQ(observer_->reports(), kWindow);
  EXPECT_EQ(observer_->state_reports(), 0u);
  radio_under_test_.reset();
  while (observer_->held() > 0) observer_->RunOldest();
}

}  // namespace
}  // namespace platform::bluetooth::testing
