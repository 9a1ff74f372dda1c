/*
 * Tests the tag manager's container values, the device container opener, the fake opener and the
 * data layer record. RecordingNotifier stands in for the notifier that every open answers. It
 * counts answers and keeps the last container, so each case can check both that exactly one answer
 * came and what it carried. The device test installs a temporary main bundle with a containers
 * directory and runs the manual-time queue until idle, because answers are expected only after
 * queued work runs. The fake-opener test answers pending opens one at a time, in the order they
 * were made.
 */
#include "platform/analytics_sdk/tag_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/analytics_sdk/analytics_sdk_testing.h"
#include "platform/application/bundle.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace platform::analytics_sdk {
namespace {

using foundation::Json;

// Keeps the answers a notifier hears.
class RecordingNotifier : public ContainerOpenerNotifier {
 public:
  // Counts every answer, a null container included, so a test can tell an open answered with
  // nothing from one not answered yet.
  void containerAvailable(std::shared_ptr<const Container> opened) override {
    ++answers;
    container = std::move(opened);
  }
  int answers = 0;
  std::shared_ptr<const Container> container;
};

// Each case pairs a stored JSON value with the text, boolean and number the container is expected
// to give for it. The string "TRUE" reads as boolean true yet number 0, while "-7.25" reads as
// number -7.25 but boolean false. Arrays and absent keys give empty text, false and 0.
TEST(TagManagerTest, ContainerValuesByKind) {
  const Container container("GTM-1", {{"text", "hello"},
                                      {"yes", true},
                                      {"no", false},
                                      {"number", 2.5},
                                      {"zero", 0},
                                      {"true text", "TRUE"},
                                      {"number text", "-7.25"},
                                      {"list", Json::array({1})}});
  struct Case {
    const char* key;
    const char* text;
    bool boolean;
    double number;
  } const kCases[] = {
      {"text", "hello", false, 0},
      {"yes", "true", true, 1},
      {"no", "false", false, 0},
      {"number", "2.5", true, 2.5},
      {"zero", "0", false, 0},
      {"true text", "TRUE", true, 0},
      {"number text", "-7.25", false, -7.25},
      {"list", "", false, 0},
      {"absent", "", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(container.StringForKey(c.key), c.text);
    EXPECT_EQ(container.BooleanForKey(c.key), c.boolean);
    EXPECT_EQ(container.DoubleForKey(c.key), c.number);
  }
  // A container built from a JSON array rather than an object is expected to answer empty text,
  // even for a key that looks like an index.
  EXPECT_EQ(Container("GTM-2", Json::array()).StringForKey("0"), "");
}

TEST(TagManagerTest, DeviceOpensTheAppDirectorysContainerFileOnItsOwnQueue) {
  dispatch::ManualTimeEnvironment env;
  foundation::TempDirectory app;
  application::ScopedMainBundle bundle(app.path());
  ASSERT_TRUE(foundation::EnsureDirectory(app.path() / "containers"));
  ASSERT_TRUE(foundation::WriteFileAtomically(app.path() / "containers" / "GTM-OK.json",
                                              R"({"greeting": "hi"})"));
  // A malformed file ("[1") is expected to open nothing rather than an empty container.
  ASSERT_TRUE(foundation::WriteFileAtomically(app.path() / "containers" / "GTM-BAD.json", "[1"));
  // This file sits beside the containers directory, so the "../env" case can check that ids
  // climbing out of that directory open nothing.
  ASSERT_TRUE(foundation::WriteFileAtomically(app.path() / "env.json", R"({"secret": "s"})"));

  struct Case {
    const char* id;
    std::optional<std::string> greeting;  // nullopt: nothing opens
  } const kCases[] = {
      {"GTM-OK", "hi"},         {"GTM-BAD", std::nullopt}, {"GTM-NONE", std::nullopt},
      {"../env", std::nullopt}, {"..", std::nullopt},      {"", std::nullopt},
  };
  DeviceContainerOpener opener;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto notifier = std::make_shared<RecordingNotifier>();
    opener.OpenContainer(c.id, TagManager::Instance(), 1, std::nullopt, notifier);
    EXPECT_EQ(notifier->answers, 0);  // never inside the call
    // Running the manual-time queue until idle lets the opener's queued work finish; each case,
    // found or not, expects exactly one answer afterwards.
    env.RunUntilIdle();
    EXPECT_EQ(notifier->answers, 1);
    if (c.greeting) {
      ASSERT_NE(notifier->container, nullptr);
      EXPECT_EQ(notifier->container->container_id(), c.id);
      EXPECT_EQ(notifier->container->StringForKey("greeting"), *c.greeting);
    } else {
      EXPECT_EQ(notifier->container, nullptr);
    }
  }
}

TEST(TagManagerTest, FakeOpensWaitForTheTest) {
  ScopedFakeContainerOpener opener;
  auto first = std::make_shared<RecordingNotifier>();
  auto second = std::make_shared<RecordingNotifier>();
  ContainerOpener::Shared()->OpenContainer("GTM-A", TagManager::Instance(), 1, std::nullopt, first);
  ContainerOpener::Shared()->OpenContainer("GTM-B", TagManager::Instance(), 0, 2.0, second);
  // Neither open is answered yet: the fake only records them, keeping the timeout passed to the
  // second (2.0 seconds).
  EXPECT_EQ(opener->pending_count(), 2u);
  ASSERT_EQ(opener->opens().size(), 2u);
  EXPECT_EQ(opener->opens()[1].container_id, "GTM-B");
  EXPECT_EQ(opener->opens()[1].timeout_seconds, 2.0);

  auto container = std::make_shared<const Container>("GTM-A", Json::object());
  // AnswerNext answers the oldest pending open, so this container reaches the first notifier while
  // the second stays unanswered.
  EXPECT_TRUE(opener->AnswerNext(container));
  EXPECT_EQ(first->container, container);
  EXPECT_EQ(second->answers, 0);
  EXPECT_TRUE(opener->AnswerNext(nullptr));
  EXPECT_EQ(second->answers, 1);
  // With no open left pending, AnswerNext returns false.
  EXPECT_FALSE(opener->AnswerNext(nullptr));
}

TEST(TagManagerTest, DataLayerPushesAndDispatchesAreRecordedInOrder) {
  // Gives this test its own home, so the log file read below is expected to hold only this test's
  // two lines.
  foundation::ScopedTempHome home;
  DataLayerCapture capture;
  TagManager::Instance()->PushToDataLayer({{"event", "opened"}, {"screen", "Home"}});
  TagManager::Instance()->Dispatch();

  const std::vector<DataLayerRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "push");
  EXPECT_EQ(records[0].data, Json({{"event", "opened"}, {"screen", "Home"}}));
  EXPECT_EQ(records[1].kind, "dispatch");

  const std::optional<std::string> file =
      foundation::ReadFile(foundation::LibraryDirectory("Logs") / "tag_manager.jsonl");
  ASSERT_TRUE(file);
  std::vector<Json> lines;
  size_t start = 0;
  // Splits the file at each newline and parses every piece as JSON; text after the last newline is
  // not parsed, so only finished lines count.
  for (size_t end; (end = file->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(Json::parse(file->substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["push"]["event"], "opened");
  // Each line carries an integer time beside its push or dispatch entry.
  EXPECT_TRUE(lines[0]["time"].is_number_integer());
  EXPECT_EQ(lines[1]["dispatch"], true);
}

}  // namespace
}  // namespace platform::analytics_sdk
