#include "ble/command_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ble/testing/phone_key_test_values.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/clock.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

enum class Ack { kAcknowledge, kLose, kFail };

using phone_key_test_values::kSuccess;
const json kCommandTimedOut = {{"success", false}, {"error", "PHONE_KEY_COMMAND_TIMEOUT"}};
const json kTransmissionFailed = {{"success", false}, {"error", "PHONE_KEY_TRANSMISSION_FAILURE"}};
const json kNotConnected = {{"success", false}, {"error", "PHONE_KEY_NOT_CONNECTED"}};

constexpr const char* kLink = "6F1C2D3E-0000-4000-8000-00000000000C";

// One outcome as the caller sees it: the command, its result and when (ms after the start).
using WriterOutcome = std::tuple<char, json, long>;

// The writer on its own queue, and a link that acknowledges each chunk on that queue as a radio
// would, after the outcomes scripted for it.
class CommandWriterTest : public ::testing::Test {
 protected:
  CommandWriterTest() {
    writer_ =
        CommandWriter::Create(queue_, [this](std::string_view line) { log_.emplace_back(line); });
    start_ = platform::foundation::MonotonicNow();
  }

  // Sends a frame of `size` bytes, each byte `label`; a label of '-' sends without a completion.
  void Send(char label, size_t size) {
    writer_->Send(
        kLink, Bytes(size, static_cast<uint8_t>(label)),
        [this](const Bytes& chunk) {
          if (!link_up_) return false;
          chunks_.push_back(static_cast<char>(chunk.at(0)));
          sizes_.push_back(chunk.size());
          Ack ack = Ack::kAcknowledge;
          if (!script_.empty()) {
            ack = script_.front();
            script_.pop_front();
          }
          if (ack != Ack::kLose) {
            queue_->Async([writer = writer_, failed = ack == Ack::kFail] {
              writer->DidWrite(kLink, failed);
            });
          }
          return true;
        },
        label == '-' ? CommandWriter::CompletionHandler()
                     : [this, label](const json& result) {
                         outcomes_.emplace_back(
                             label, result,
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 platform::foundation::MonotonicNow() - start_)
                                 .count());
                       });
  }

  std::string Written() const { return std::string(chunks_.begin(), chunks_.end()); }

  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<platform::dispatch::DispatchQueue> queue_ =
      platform::dispatch::DispatchQueue::Create("ble_cbcentral_queue");
  std::shared_ptr<CommandWriter> writer_;
  platform::dispatch::TimePoint start_;
  std::deque<Ack> script_;
  bool link_up_ = true;
  std::vector<char> chunks_;
  std::vector<size_t> sizes_;
  std::vector<WriterOutcome> outcomes_;
  std::vector<std::string> log_;
};

TEST_F(CommandWriterTest, OneFrameInFlightGivesEachCommandItsOwnOutcome) {
  struct Call {
    long at_ms;
    char label;  // '-' without a completion
    size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Call> sends;
    std::vector<Ack> acks;
    std::string written;  // the label of each chunk, in write order
    std::vector<WriterOutcome> outcomes;
  };
  const auto kAck = Ack::kAcknowledge;
  const auto kLose = Ack::kLose;
  const auto kFail = Ack::kFail;
  const Case cases[] = {
      {"frames keep their order",
       {{0, 'A', 45}, {0, 'B', 10}, {0, 'C', 21}},
       {},
       "AAABCC",
       {{'A', kSuccess, 0}, {'B', kSuccess, 0}, {'C', kSuccess, 0}}},
      {"lost acknowledgement of the first chunk",
       {{0, 'A', 30}, {1000, 'B', 10}},
       {kLose, kAck, kAck},
       "AAB",
       {{'A', kCommandTimedOut, 6000}, {'B', kSuccess, 6000}}},
      {"lost acknowledgement of the last chunk",
       {{0, 'A', 45}, {2000, 'B', 10}},
       {kAck, kAck, kLose, kAck},
       "AAAB",
       {{'A', kCommandTimedOut, 6000}, {'B', kSuccess, 6000}}},
      {"lost acknowledgement of a frame without completion",
       {{0, '-', 10}, {1000, 'A', 10}},
       {kLose, kAck},
       "-A",
       {{'A', kSuccess, 6000}}},
      {"a waiting command's time-out counts from its call",
       {{0, 'A', 10}, {3000, 'B', 10}},
       {kLose, kLose},
       "AB",
       {{'A', kCommandTimedOut, 6000}, {'B', kCommandTimedOut, 9000}}},
      {"a command whose time runs out while it waits is never written",
       {{0, 'A', 10}, {0, 'B', 10}, {500, 'C', 10}},
       {kLose, kAck},
       "AC",
       {{'A', kCommandTimedOut, 6000}, {'B', kCommandTimedOut, 6000}, {'C', kSuccess, 6000}}},
      {"a chunk acknowledged with an error fails its frame only",
       {{0, 'A', 30}, {0, 'B', 10}},
       {kFail, kAck, kAck},
       "AAB",
       {{'A', kTransmissionFailed, 0}, {'B', kSuccess, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunks_.clear();
    outcomes_.clear();
    script_.assign(c.acks.begin(), c.acks.end());
    start_ = platform::foundation::MonotonicNow();
    long now = 0;
    for (const Call& send : c.sends) {
      env_.FastForwardBy(std::chrono::milliseconds(send.at_ms - now));
      now = send.at_ms;
      Send(send.label, send.size);
    }
    env_.FastForwardBy(20s);
    EXPECT_EQ(Written(), c.written);
    // Each command once, with its own outcome.
    EXPECT_EQ(outcomes_, c.outcomes);
    EXPECT_EQ(writer_->PendingCountForTesting(), 0u);
  }
}

TEST_F(CommandWriterTest, FramesGoOutInChunksOfTwentyBytes) {
  Send('A', 45);
  Send('B', 20);
  Send('C', 1);
  env_.RunUntilIdle();
  EXPECT_THAT(sizes_, ::testing::ElementsAre(20u, 20u, 5u, 20u, 1u));
}

TEST_F(CommandWriterTest, AnEndedLinkAnswersUnwrittenFramesAndFreesTheWay) {
  script_ = {Ack::kLose};
  Send('A', 10);
  Send('B', 10);
  Send('-', 10);
  env_.FastForwardBy(1s);
  EXPECT_EQ(Written(), "A");

  queue_->Async([this] { writer_->LinkEnded(kLink); });
  env_.RunUntilIdle();
  // B never reached the vehicle; A may have, so it keeps waiting for its time-out.
  EXPECT_EQ(outcomes_, (std::vector<WriterOutcome>{{'B', kNotConnected, 1000}}));

  // The link is back: the next frame goes out at once.
  Send('C', 10);
  env_.FastForwardBy(1s);
  EXPECT_EQ(Written(), "AC");
  env_.FastForwardBy(10s);
  EXPECT_EQ(outcomes_,
            (std::vector<WriterOutcome>{
                {'B', kNotConnected, 1000}, {'C', kSuccess, 1000}, {'A', kCommandTimedOut, 6000}}));

  // A frame whose link went away while it waited is answered, not written.
  link_up_ = false;
  Send('D', 10);
  env_.RunUntilIdle();
  EXPECT_EQ(std::get<1>(outcomes_.back()), kNotConnected);
  EXPECT_EQ(writer_->PendingCountForTesting(), 0u);
}

TEST_F(CommandWriterTest, ALateAcknowledgementOfAnAnsweredFrameIsIgnored) {
  Send('A', 10);
  env_.RunUntilIdle();
  ASSERT_EQ(outcomes_.size(), 1u);
  queue_->Async([this] { writer_->DidWrite(kLink, false); });
  queue_->Async([this] { writer_->DidWrite("another link", false); });
  env_.FastForwardBy(10s);
  EXPECT_EQ(outcomes_.size(), 1u);
}

TEST_F(CommandWriterTest, StoppingHandsBackEveryUnansweredCommandOnce) {
  script_ = {Ack::kLose, Ack::kLose};
  Send('A', 10);  // in flight, then its link ends: waits for its time-out
  env_.RunUntilIdle();
  queue_->Async([this] { writer_->LinkEnded(kLink); });
  Send('B', 10);  // in flight
  Send('C', 10);  // waiting
  Send('-', 10);
  env_.RunUntilIdle();
  std::vector<CommandWriter::CompletionHandler> unanswered;
  queue_->Async([&] { unanswered = writer_->Stop(); });
  env_.RunUntilIdle();
  EXPECT_EQ(unanswered.size(), 3u);
  for (auto& completion : unanswered) completion(kCommandTimedOut);
  Send('D', 10);
  env_.FastForwardBy(20s);
  EXPECT_EQ(Written(), "AB") << "nothing is written once stopped";
  ASSERT_EQ(outcomes_.size(), 4u);
  EXPECT_EQ(outcomes_.back(), (WriterOutcome{'D', kNotConnected, 0}));
  EXPECT_EQ(writer_->PendingCountForTesting(), 0u);
}

}  // namespace
