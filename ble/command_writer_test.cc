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

// What the link does with a written chunk's acknowledgement: delivers it, loses it, delivers it
// as failed, or holds it back until the test releases it.
enum class Ack { kAcknowledge, kLose, kFail, kHold };

using phone_key_test_values::kSuccess;
const json kCommandTimedOut = {{"success", false}, {"error", "PHONE_KEY_COMMAND_TIMEOUT"}};
const json kTransmissionFailed = {{"success", false}, {"error", "PHONE_KEY_TRANSMISSION_FAILURE"}};
const json kNotConnected = {{"success", false}, {"error", "PHONE_KEY_NOT_CONNECTED"}};

constexpr const char* kLink = "6F1C2D3E-0000-4000-8000-00000000000C";

// One outcome as the caller sees it: the command, its result and when (ms after the start).
using WriterOutcome = std::tuple<char, json, long>;

// The writer on its own queue, and a link that acknowledges each chunk on that queue as a radio
// would, after the outcomes scripted for it. A link the writer drops ends when the test says.
class CommandWriterTest : public ::testing::Test {
 protected:
  CommandWriterTest() {
    writer_ = CommandWriter::Create(
        queue_, [this](std::string_view line) { log_.emplace_back(line); },
        [this](const std::string& link) {
          dropped_.push_back(link);
          if (end_when_dropped_) writer_->LinkEnded(link);
        });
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
          if (ack == Ack::kHold) {
            ++held_;
          } else if (ack != Ack::kLose) {
            Acknowledge(ack == Ack::kFail);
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

  // An acknowledgement from the link, on the writer's queue.
  void Acknowledge(bool failed) {
    queue_->Async([writer = writer_, failed] { writer->DidWrite(kLink, failed); });
  }
  // The acknowledgements held back so far arrive now, late.
  void ReleaseHeld(bool failed) {
    for (; held_ > 0; --held_) Acknowledge(failed);
  }
  void EndLink() {
    queue_->Async([writer = writer_] { writer->LinkEnded(kLink); });
  }

  std::string Written() const { return std::string(chunks_.begin(), chunks_.end()); }

  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<platform::dispatch::DispatchQueue> queue_ =
      platform::dispatch::DispatchQueue::Create("ble_cbcentral_queue");
  std::shared_ptr<CommandWriter> writer_;
  platform::dispatch::TimePoint start_;
  std::deque<Ack> script_;
  size_t held_ = 0;
  bool link_up_ = true;
  std::vector<char> chunks_;
  std::vector<size_t> sizes_;
  std::vector<WriterOutcome> outcomes_;
  std::vector<std::string> log_;
  std::vector<std::string> dropped_;  // links the writer asked to end
  bool end_when_dropped_ = false;     // the link ends inside the request
};

TEST_F(CommandWriterTest, OneFrameInFlightGivesEachCommandItsOwnOutcome) {
  enum class Do {
    kSend,         // a frame of `size` bytes labelled `label` ('-' without a completion)
    kReleaseHeld,  // the held acknowledgements arrive
    kFailHeld,     // the held acknowledgements arrive, carrying an error
    kEndLink,      // the link ends (a disconnection)
  };
  struct WriterStep {
    long at_ms;
    Do what;
    char label = 0;
    size_t size = 0;
  };
  struct Case {
    const char* name;
    std::vector<WriterStep> steps;
    std::vector<Ack> acks;
    std::string written;  // the label of each chunk, in write order
    std::vector<WriterOutcome> outcomes;
    size_t drops;  // times the writer gave up on the link
  };
  const auto kSend = Do::kSend;
  const auto kAck = Ack::kAcknowledge;
  const auto kLose = Ack::kLose;
  const auto kFail = Ack::kFail;
  const auto kHold = Ack::kHold;
  const Case cases[] = {
      {"frames keep their order",
       {{0, kSend, 'A', 45}, {0, kSend, 'B', 10}, {0, kSend, 'C', 21}},
       {},
       "AAABCC",
       {{'A', kSuccess, 0}, {'B', kSuccess, 0}, {'C', kSuccess, 0}},
       0},
      {"a chunk acknowledged with an error fails its frame only",
       {{0, kSend, 'A', 30}, {0, kSend, 'B', 10}},
       {kFail, kAck, kAck},
       "AAB",
       {{'A', kTransmissionFailed, 0}, {'B', kSuccess, 0}},
       0},
      // A frame that runs out of time on its link may still be acknowledged: the writer drops the
      // link, writes nothing more to it until it ends, and the frames waiting for it are then
      // answered unwritten. The next link starts afresh.
      {"lost acknowledgement of the first chunk",
       {{0, kSend, 'A', 30}, {1000, kSend, 'B', 10}, {6000, Do::kEndLink}, {6500, kSend, 'C', 10}},
       {kLose, kAck, kAck},
       "AAC",
       {{'A', kCommandTimedOut, 6000}, {'B', kNotConnected, 6000}, {'C', kSuccess, 6500}},
       1},
      {"lost acknowledgement of the last chunk, and the link stays",
       {{0, kSend, 'A', 45}, {2000, kSend, 'B', 10}},
       {kAck, kAck, kLose},
       "AAA",
       {{'A', kCommandTimedOut, 6000}, {'B', kCommandTimedOut, 8000}},
       1},
      {"lost acknowledgement of a frame without completion",
       {{0, kSend, '-', 10}, {1000, kSend, 'A', 10}, {6000, Do::kEndLink}, {6000, kSend, 'B', 10}},
       {kLose, kAck},
       "-B",
       {{'A', kNotConnected, 6000}, {'B', kSuccess, 6000}},
       1},
      {"a waiting command's time-out counts from its call",
       {{0, kSend, 'A', 10}, {3000, kSend, 'B', 10}},
       {kLose},
       "A",
       {{'A', kCommandTimedOut, 6000}, {'B', kCommandTimedOut, 9000}},
       1},
      {"a command whose time runs out while it waits is never written",
       {{0, kSend, 'A', 10},
        {0, kSend, 'B', 10},
        {500, kSend, 'C', 10},
        {6000, Do::kEndLink},
        {7000, kSend, 'D', 10}},
       {kLose},
       "AD",
       {{'A', kCommandTimedOut, 6000},
        {'B', kCommandTimedOut, 6000},
        {'C', kNotConnected, 6000},
        {'D', kSuccess, 7000}},
       1},
      // Acknowledgements come in write order: those of a frame that ran out of time arrive before
      // any of a later frame's, and must not be counted for it.
      {"late acknowledgements of a timed-out frame answer no later frame",
       {{0, kSend, 'A', 30},
        {6500, kSend, 'B', 10},
        {7500, Do::kReleaseHeld},
        {8000, Do::kEndLink},
        {8500, kSend, 'C', 10},
        {9000, Do::kReleaseHeld}},
       {kHold, kHold, kHold},
       "AAC",
       {{'A', kCommandTimedOut, 6000}, {'B', kNotConnected, 8000}, {'C', kSuccess, 9000}},
       1},
      {"a late acknowledgement, and the next frame's own never comes",
       {{0, kSend, 'A', 10}, {6500, kSend, 'B', 10}, {7500, Do::kReleaseHeld}},
       {kHold, kLose},
       "A",
       {{'A', kCommandTimedOut, 6000}, {'B', kCommandTimedOut, 12500}},
       1},
      {"a late acknowledgement with an error fails no later frame",
       {{0, kSend, 'A', 10},
        {6500, kSend, 'B', 10},
        {7500, Do::kFailHeld},
        {8000, Do::kEndLink},
        {8500, kSend, 'C', 10},
        {9000, Do::kReleaseHeld}},
       {kHold, kHold},
       "AC",
       {{'A', kCommandTimedOut, 6000}, {'B', kNotConnected, 8000}, {'C', kSuccess, 9000}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunks_.clear();
    outcomes_.clear();
    held_ = 0;
    script_.assign(c.acks.begin(), c.acks.end());
    start_ = platform::foundation::MonotonicNow();
    long now = 0;
    for (const WriterStep& step : c.steps) {
      env_.FastForwardBy(std::chrono::milliseconds(step.at_ms - now));
      now = step.at_ms;
      switch (step.what) {
        case Do::kSend:
          Send(step.label, step.size);
          break;
        case Do::kReleaseHeld:
        case Do::kFailHeld:
          ReleaseHeld(step.what == Do::kFailHeld);
          break;
        case Do::kEndLink:
          EndLink();
          break;
      }
    }
    env_.FastForwardBy(20s);
    EXPECT_EQ(Written(), c.written);
    // Each command once, with its own outcome.
    EXPECT_EQ(outcomes_, c.outcomes);
    EXPECT_EQ(writer_->PendingCountForTesting(), 0u);
    EXPECT_EQ(dropped_, std::vector<std::string>(c.drops, kLink));
    // The next case starts on a new link.
    dropped_.clear();
    EndLink();
    env_.RunUntilIdle();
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
  // A's time-out came after its link had ended: the link made since is not given up.
  EXPECT_THAT(dropped_, ::testing::IsEmpty());
}

TEST_F(CommandWriterTest, ALinkThatEndsAsItIsDroppedFreesTheWayAtOnce) {
  end_when_dropped_ = true;
  script_ = {Ack::kLose};
  Send('A', 10);
  env_.FastForwardBy(1s);
  Send('B', 10);
  env_.FastForwardBy(5s);
  Send('C', 10);
  env_.RunUntilIdle();
  EXPECT_EQ(Written(), "AC");
  EXPECT_EQ(outcomes_,
            (std::vector<WriterOutcome>{
                {'A', kCommandTimedOut, 6000}, {'B', kNotConnected, 6000}, {'C', kSuccess, 6000}}));
  EXPECT_EQ(dropped_, std::vector<std::string>{kLink});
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
