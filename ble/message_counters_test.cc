/*
 * Drives MessageCounters against CounterStore, an in-memory store that holds one counter, to check
 * block reservation. Counters must be handed out consecutively from memory, with one store write
 * per block and the store always above the last counter used. A restart may skip at most one
 * block, and a failed read or write hands out nothing. The vehicle's expected counter and a
 * rewritten store may only raise the count. Tests take counters through a helper that stops at the
 * first outcome other than kOk.
 */
#include "ble/message_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/testing/memory_phone_key_client.h"
#include "ble/testing/phone_key_test_values.h"

namespace {

using phone_key_test_values::kEmail;
using phone_key_test_values::kVin;

using Outcome = MessageCounters::Outcome;

// One stored counter, with scripted read and write failures and a count of writes.
class CounterStore final : public MemoryPhoneKeyClient {
 public:
  // VIN and e-mail are ignored, so every account and vehicle share this one counter. An empty
  // optional leaves *counter at the caller's default.
  bool retrieveCryptoCounter(uint32_t* counter, std::string_view, std::string_view) override {
    if (fail_reads) return false;
    if (stored) *counter = *stored;
    return true;
  }
  // writes counts only successful stores, so a scripted failure leaves both stored and writes
  // unchanged.
  bool setCryptoCounter(uint32_t counter, std::string_view, std::string_view) override {
    if (fail_writes) return false;
    stored = counter;
    ++writes;
    return true;
  }

  std::optional<uint32_t> stored;
  bool fail_reads = false;
  bool fail_writes = false;
  int writes = 0;
};

class MessageCountersTest : public ::testing::Test {
 protected:
  // Takes `count` counters; the last outcome, the counters handed out.
  Outcome Take(int count, std::vector<uint32_t>* taken) {
    Outcome outcome = Outcome::kOk;
    for (int i = 0; i < count && outcome == Outcome::kOk; ++i) {
      uint32_t counter = 0;
      outcome = counters_.Take(kVin, kEmail, &counter);
      if (outcome == Outcome::kOk) taken->push_back(counter);
    }
    return outcome;
  }

  // store_ is declared before counters_, so it already exists when counters_ is built from it.
  std::shared_ptr<CounterStore> store_ = std::make_shared<CounterStore>();
  MessageCounters counters_{store_};
};

TEST_F(MessageCountersTest, CountersComeFromMemoryWithOneWriteABlock) {
  struct Case {
    const char* name;
    std::optional<uint32_t> stored;
    int take;
    uint32_t first;
    uint32_t stored_after;
    int writes;
  };
  // With 7 stored and 33 taken, the first block hands out 7 to 38 and stores 39. The 33rd Take
  // finds next 39 at reserved 39, reads 39 back and stores 71, a second write. The last case caps
  // 0xFFFFFFF0 + 32 at the largest value.
  const Case cases[] = {
      {"nothing stored starts at 1", std::nullopt, 1, 1, 33, 1},
      {"a whole block, one write", 7, 32, 7, 39, 1},
      {"one more, the next block", 7, 33, 7, 71, 2},
      {"0 stored counts from 1", 0, 1, 1, 33, 1},
      {"near the end the block is cut short", 0xFFFFFFF0u, 1, 0xFFFFFFF0u, 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<CounterStore>();
    store_->stored = c.stored;
    // Each case needs a fresh MessageCounters, or the previous case's in-memory state would keep
    // handing out from its old block.
    counters_ = MessageCounters(store_);
    std::vector<uint32_t> taken;
    EXPECT_EQ(Take(c.take, &taken), Outcome::kOk);
    ASSERT_EQ(taken.size(), static_cast<size_t>(c.take));
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], c.first + i);
    EXPECT_EQ(store_->stored, c.stored_after);
    EXPECT_EQ(store_->writes, c.writes);
    EXPECT_GT(*store_->stored, taken.back()) << "the store stays above every counter used";
  }
}

TEST_F(MessageCountersTest, ARestartSkipsAtMostOneBlock) {
  store_->stored = 10;
  std::vector<uint32_t> taken;
  ASSERT_EQ(Take(5, &taken), Outcome::kOk);
  MessageCounters restarted(store_);
  uint32_t counter = 0;
  ASSERT_EQ(restarted.Take(kVin, kEmail, &counter), Outcome::kOk);
  // Taking 10 to 14 left 42 stored. The restarted instance has no state, so it reads 42 and skips
  // 15 to 41.
  EXPECT_EQ(counter, 10u + MessageCounters::kBlockSize);
}

TEST_F(MessageCountersTest, NothingIsHandedOutOrStoredWhenTheStoreFails) {
  store_->stored = 5;
  uint32_t counter = 0;
  store_->fail_reads = true;
  EXPECT_EQ(counters_.Take(kVin, kEmail, &counter), Outcome::kReadFailed);
  EXPECT_EQ(store_->stored, 5u);
  EXPECT_EQ(store_->writes, 0);
  store_->fail_reads = false;
  store_->fail_writes = true;
  // The read succeeds but the block write fails, and Take updates its state only after a
  // successful write, so the next Take starts over from 5.
  EXPECT_EQ(counters_.Take(kVin, kEmail, &counter), Outcome::kStoreFailed);
  store_->fail_writes = false;
  EXPECT_EQ(counters_.Take(kVin, kEmail, &counter), Outcome::kOk);
  EXPECT_EQ(counter, 5u) << "a refused command used up no counter";
}

TEST_F(MessageCountersTest, TheVehiclesCounterIsALowerBound) {
  store_->stored = 5;
  std::vector<uint32_t> taken;
  ASSERT_EQ(Take(2, &taken), Outcome::kOk);  // 5, 6; 37 stored
  counters_.VehicleExpects(kVin, kEmail, 20);
  ASSERT_EQ(Take(1, &taken), Outcome::kOk);
  EXPECT_EQ(taken.back(), 20u) << "within the block, without a write";
  EXPECT_EQ(store_->writes, 1);
  counters_.VehicleExpects(kVin, kEmail, 10);  // behind: changes nothing
  ASSERT_EQ(Take(1, &taken), Outcome::kOk);
  EXPECT_EQ(taken.back(), 21u);
  // 100 is past reserved 37, so Take reads 37, takes max(100, 37, 1) = 100 and stores 132.
  counters_.VehicleExpects(kVin, kEmail, 100);  // beyond the block: a new one from there
  ASSERT_EQ(Take(1, &taken), Outcome::kOk);
  EXPECT_EQ(taken.back(), 100u);
  EXPECT_EQ(store_->stored, 132u);
}

TEST_F(MessageCountersTest, ARewrittenStoreIsReadAgainButNeverTakesTheCountBack) {
  store_->stored = 50;
  std::vector<uint32_t> taken;
  ASSERT_EQ(Take(1, &taken), Outcome::kOk);
  store_->stored = 1;  // a new key pair starts a new count
  counters_.StoreChanged(kVin, kEmail);
  ASSERT_EQ(Take(1, &taken), Outcome::kOk);
  EXPECT_EQ(taken.back(), 51u);
  EXPECT_EQ(store_->stored, 83u);
}

TEST_F(MessageCountersTest, TheLargestCounterIsNeverUsed) {
  store_->stored = std::numeric_limits<uint32_t>::max() - 1;
  std::vector<uint32_t> taken;
  // max - 1 is handed out and reserves the largest value. The second Take finds next equal to
  // reserved, reads the largest back and stops with kExhausted.
  EXPECT_EQ(Take(3, &taken), Outcome::kExhausted);
  EXPECT_EQ(taken, std::vector<uint32_t>{std::numeric_limits<uint32_t>::max() - 1});
}

}  // namespace
