/*
 * Drives the module through a harness that invokes its exported methods by module name and
 * collects each call's answers as text lines, "resolve <value>" or "reject <code> <message>". A
 * fake opener records each open request and answers the oldest one on demand from a separate
 * thread. The manual-time environment runs the queued tasks until idle after every step. The tests
 * walk through the open states, the push checks, and a failed open followed by a retry, and
 * teardown reports any fault the settlement watch found.
 */
#include "analytics/jsb_google_tag_manager_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/analytics_sdk/analytics_sdk_testing.h"
#include "platform/analytics_sdk/tag_manager.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace {

using platform::analytics_sdk::Container;
using platform::analytics_sdk::DataLayerCapture;
using platform::analytics_sdk::ScopedFakeContainerOpener;
using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::foundation::Json;
using Lines = std::vector<std::string>;

constexpr const char* kTagManagerModule = "GoogleTagManagerBridge";
// The exact line that every call made before a container is kept should produce.
const std::string kNotOpened =
    "reject E_CONTAINER_NOT_OPENED The container has not been opened. You must call "
    "openContainerWithId(..)";

class TagManagerModuleTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // Queued tasks run first, so an answer posted late still counts before the settlement faults
    // are read.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  TagManagerModuleTest() {
    ModuleRegistry registry;
    registry.Add<JSBGoogleTagManagerBridge>("JSBGoogleTagManagerBridge");
    // The harness is built after the other members and, being declared last, is destroyed before
    // them, so the opener and queues outlive the module.
    harness_.emplace(registry);
  }

  // Starts a call; its answers so far after the queues ran.
  ModuleHarness::Call Start(const char* method, const Json& args) {
    ModuleHarness::Call call = harness_->Invoke(kTagManagerModule, method, args);
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    env_.RunUntilIdle();
    return call;
  }
  Lines Answers(const char* method, const Json& args) {
    return Start(method, args).answers->Take();
  }
  // The SDK answers the oldest open from a thread of its own.
  void Deliver(std::shared_ptr<const Container> container) {
    // Answering from another thread goes through containerAvailable's hop onto the module queue.
    // join makes sure the task is queued before RunUntilIdle runs it.
    std::thread sdk([&] { EXPECT_TRUE(opener_->AnswerNext(container)); });
    sdk.join();
    env_.RunUntilIdle();
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::foundation::ScopedTempHome home_;
  ScopedFakeContainerOpener opener_;
  std::optional<ModuleHarness> harness_;
};

TEST_F(TagManagerModuleTest, OpeningMovesFromNoContainerThroughOpeningToOpen) {
  EXPECT_EQ(Answers("stringForKey", {"greeting"}), Lines{kNotOpened});
  EXPECT_EQ(Answers("pushDataLayerEvent", {{{"screen", "Home"}}}), Lines{kNotOpened})
      << "the container test comes before the event test";

  ModuleHarness::Call first = Start("openContainerWithId", {"GTM-1"});
  EXPECT_TRUE(first.answers->Take().empty()) << "pending until the SDK answers";
  // The open reached the opener once, with open type 1 and no timeout.
  ASSERT_EQ(opener_->opens().size(), 1u);
  EXPECT_EQ(opener_->opens()[0].container_id, "GTM-1");
  EXPECT_EQ(opener_->opens()[0].open_type, 1);
  EXPECT_EQ(opener_->opens()[0].timeout_seconds, std::nullopt);

  EXPECT_EQ(Answers("openContainerWithId", {"GTM-1"}),
            Lines{"reject E_ONGOING_OPEN_OPERATION Container open-operation already in progress."});
  // Reads during the open still reject, because the container is kept only when it arrives.
  EXPECT_EQ(Answers("booleanForKey", {"flag"}), Lines{kNotOpened});

  Deliver(std::make_shared<const Container>(
      "GTM-1", Json{{"greeting", "hi"}, {"flag", true}, {"ratio", 0.25}}));
  EXPECT_EQ(first.answers->Take(), Lines{"resolve true"});
  EXPECT_EQ(Answers("openContainerWithId", {"GTM-2"}),
            Lines{"reject E_CONTAINER_ALREADY_OPEN The container is already open."});
  // The already-open rejection never reaches the opener.
  EXPECT_EQ(opener_->opens().size(), 1u);

  EXPECT_EQ(Answers("stringForKey", {"greeting"}), Lines{"resolve \"hi\""});
  EXPECT_EQ(Answers("booleanForKey", {"flag"}), Lines{"resolve true"});
  // Values for absent keys come from the container, here false and 0.0.
  EXPECT_EQ(Answers("booleanForKey", {"missing"}), Lines{"resolve false"});
  EXPECT_EQ(Answers("doubleForKey", {"ratio"}), Lines{"resolve 0.25"});
  EXPECT_EQ(Answers("doubleForKey", {"missing"}), Lines{"resolve 0.0"})
      << "a floating-point number, also for a key the container lacks";
}

TEST_F(TagManagerModuleTest, PushesNeedAnOpenContainerAndAnEvent) {
  DataLayerCapture pushes;
  ModuleHarness::Call open = Start("openContainerWithId", {"GTM-1"});
  Deliver(std::make_shared<const Container>("GTM-1", Json::object()));
  ASSERT_EQ(open.answers->Take(), Lines{"resolve true"});

  EXPECT_EQ(Answers("pushDataLayerEvent", {{{"screen", "Home"}}}),
            Lines{"reject E_PUSH_EVENT_FAILED Validation error, data must have a key \"event\" "
                  "with valid event name"});
  // The event check runs before anything reaches the data layer.
  EXPECT_TRUE(pushes.Records().empty());

  EXPECT_EQ(Answers("pushDataLayerEvent", {{{"event", "opened"}, {"screen", "Home"}}}),
            Lines{"resolve true"});
  const auto records = pushes.Records();
  // One accepted push gives two records: the data, then the dispatch.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "push");
  EXPECT_EQ(records[0].data, Json({{"event", "opened"}, {"screen", "Home"}}));
  EXPECT_EQ(records[1].kind, "dispatch");
}

TEST_F(TagManagerModuleTest, AnOpenThatEndsWithoutAContainerIsRejectedAndMayBeRetried) {
  ModuleHarness::Call first = Start("openContainerWithId", {"GTM-missing"});
  // A null container takes the no-container branch and rejects the kept promise.
  Deliver(nullptr);
  EXPECT_EQ(first.answers->Take(), Lines{kNotOpened});
  EXPECT_EQ(Answers("stringForKey", {"greeting"}), Lines{kNotOpened});

  ModuleHarness::Call again = Start("openContainerWithId", {"GTM-1"});
  // A second open request reached the opener, since the failed one freed the pending slot.
  EXPECT_EQ(opener_->opens().size(), 2u) << "the failed open is no longer in progress";
  Deliver(std::make_shared<const Container>("GTM-1", Json{{"greeting", "hi"}}));
  EXPECT_EQ(again.answers->Take(), Lines{"resolve true"});
}

}  // namespace
