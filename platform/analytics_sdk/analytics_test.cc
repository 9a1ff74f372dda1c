/*
 * Exercises the analytics SDK through its shared instance: one tracker per tracking id, tracker
 * fields merged into later hits, the field codes each hit builder writes, the JSON-lines log file
 * and its mode, and one tracker used from several threads. Sent hits are observed through a
 * HitCapture, which keeps what is sent while it lives. The dry-run and opt-out flags belong to the
 * shared instance, so a test that sets one sets it back before ending.
 */
#include "platform/analytics_sdk/analytics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace platform::analytics_sdk {
namespace {

using foundation::Json;

Analytics& Sdk() { return Analytics::SharedInstance(); }

TEST(AnalyticsSdkTest, OneTrackerPerTrackingId) {
  std::shared_ptr<Tracker> a = Sdk().TrackerWithTrackingId("UA-once-1");
  // The same tracking id yields the same tracker object, and a different id yields another.
  EXPECT_EQ(Sdk().TrackerWithTrackingId("UA-once-1"), a);
  EXPECT_NE(Sdk().TrackerWithTrackingId("UA-once-2"), a);
  EXPECT_EQ(a->tracking_id(), "UA-once-1");
  // An empty tracking id gets no tracker.
  EXPECT_EQ(Sdk().TrackerWithTrackingId(""), nullptr);
}

TEST(AnalyticsSdkTest, TrackerFieldsStayAndGoOutWithLaterHits) {
  HitCapture capture;
  std::shared_ptr<Tracker> tracker = Sdk().TrackerWithTrackingId("UA-sticky");
  tracker->Set(kScreenNameField, "Home");
  tracker->Set(kAppVersionField, "1.0-1");
  tracker->Send(HitBuilder::Event("c", "a", std::nullopt, std::nullopt).Build());
  // The hit's own &cd overrides the tracker's "Home" for this hit only, as the next checks show.
  tracker->Send(HitBuilder::ScreenView().Set(kScreenNameField, "Hit only").Build());
  // Setting nullopt removes the field from the tracker, so the third hit carries no &av.
  tracker->Set(kAppVersionField, std::nullopt);
  tracker->Send(HitBuilder::ScreenView().Build());

  std::vector<SentHit> hits = capture.HitsFor("UA-sticky");
  ASSERT_EQ(hits.size(), 3u);
  // The event's own fields come first; &cd and &av come from the tracker; &el and &ev are absent
  // because label and value were nullopt.
  EXPECT_EQ(hits[0].fields,
            (Json{{"&t", "event"}, {"&ec", "c"}, {"&ea", "a"}, {"&cd", "Home"}, {"&av", "1.0-1"}}));
  EXPECT_EQ(hits[1].fields["&cd"], "Hit only") << "the hit's own value wins";
  EXPECT_EQ(tracker->Get(kScreenNameField), "Home") << "but does not change the tracker";
  EXPECT_FALSE(hits[2].fields.contains("&av"));
}

TEST(AnalyticsSdkTest, BuildersPutEachGivenValueUnderItsField) {
  struct Case {
    const char* name;
    Hit hit;
    Json expected;
  };
  // The eight values map in order to &pr1id, nm, ca, br, va, pr, qt and cc. Products are numbered
  // from 1 in the order they are added, so id_only writes only &pr2id.
  Product full{"P1", "Name", "Cat", "Brand", "Var", 9.5, 2.0, "SAVE"};
  Product id_only;
  id_only.id = "P2";
  ProductAction purchase{"purchase", "T1", "Shop", std::nullopt, 19.0, 1.5, std::nullopt};
  // A nullopt value writes no field, as custom dimension 4 shows; the exception's fatal flag true
  // is written as the text "1".
  const Case cases[] = {
      {"screen view", HitBuilder::ScreenView().Build(), {{"&t", "screenview"}}},
      {"event",
       HitBuilder::Event("cat", "act", "lab", 5).Build(),
       {{"&t", "event"}, {"&ec", "cat"}, {"&ea", "act"}, {"&el", "lab"}, {"&ev", 5}}},
      {"event without label and value",
       HitBuilder::Event("cat", "act", std::nullopt, std::nullopt).Build(),
       {{"&t", "event"}, {"&ec", "cat"}, {"&ea", "act"}}},
      {"timing",
       HitBuilder::Timing("ios_native", 2500.0, "fetch", std::nullopt).Build(),
       {{"&t", "timing"}, {"&utc", "ios_native"}, {"&utt", 2500.0}, {"&utv", "fetch"}}},
      {"exception",
       HitBuilder::Exception("boom", true).Build(),
       {{"&t", "exception"}, {"&exd", "boom"}, {"&exf", "1"}}},
      {"social",
       HitBuilder::Social("net", "like", "http://x").Build(),
       {{"&t", "social"}, {"&sn", "net"}, {"&sa", "like"}, {"&st", "http://x"}}},
      {"custom dimensions",
       HitBuilder::ScreenView()
           .SetCustomDimension(3, "v3")
           .SetCustomDimension(4, std::nullopt)
           .Build(),
       {{"&t", "screenview"}, {"&cd3", "v3"}}},
      {"purchase",
       HitBuilder::Event("shop", "buy", std::nullopt, std::nullopt)
           .SetProductAction(purchase)
           .AddProduct(full)
           .AddProduct(id_only)
           .Build(),
       {{"&t", "event"},
        {"&ec", "shop"},
        {"&ea", "buy"},
        {"&pa", "purchase"},
        {"&ti", "T1"},
        {"&ta", "Shop"},
        {"&tr", 19.0},
        {"&tt", 1.5},
        {"&pr1id", "P1"},
        {"&pr1nm", "Name"},
        {"&pr1ca", "Cat"},
        {"&pr1br", "Brand"},
        {"&pr1va", "Var"},
        {"&pr1pr", 9.5},
        {"&pr1qt", 2.0},
        {"&pr1cc", "SAVE"},
        {"&pr2id", "P2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hit, c.expected);
  }
}

TEST(AnalyticsSdkTest, HitsAreWrittenAsPrivateJsonLinesExceptInDryRunOrOptOut) {
  // A fresh temporary home means the log starts absent; value_or("") turns a missing file into no
  // lines.
  foundation::ScopedTempHome home;
  HitCapture capture;
  std::shared_ptr<Tracker> tracker = Sdk().TrackerWithTrackingId("UA-file");
  const std::filesystem::path log = foundation::LibraryDirectory("Logs") / "analytics.jsonl";

  tracker->Send(HitBuilder::Event("c", "one", std::nullopt, std::nullopt).Build());
  Sdk().SetDryRun(true);
  tracker->Send(HitBuilder::Event("c", "dry", std::nullopt, std::nullopt).Build());
  Sdk().SetDryRun(false);
  // An opted-out hit is neither written nor captured: of the four sends, the capture holds three
  // (one, dry, two) and the file holds two.
  Sdk().SetOptOut(true);
  tracker->Send(HitBuilder::Event("c", "opted out", std::nullopt, std::nullopt).Build());
  Sdk().SetOptOut(false);
  tracker->Send(HitBuilder::Event("c", "two", std::nullopt, std::nullopt).Build());

  std::vector<std::string> actions;
  std::istringstream lines(foundation::ReadFile(log).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::optional<Json> record = foundation::ParseJson(line);
    ASSERT_TRUE(record.has_value()) << line;
    EXPECT_EQ((*record)["tracking_id"], "UA-file");
    // "time" is the integer wall time in milliseconds added to each line when it is appended.
    EXPECT_TRUE((*record)["time"].is_number_integer());
    actions.push_back((*record)["fields"]["&ea"].get<std::string>());
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(capture.Hits().size(), 3u) << "a dry-run hit is still sent, just not written";
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AnalyticsSdkTest, TrackersAreSafeToShareBetweenThreads) {
  HitCapture capture;
  // Dry run keeps the 200 hits out of the log file while they still reach the capture.
  Sdk().SetDryRun(true);  // no file traffic needed here
  constexpr int kThreads = 4;
  constexpr int kHitsPerThread = 50;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kHitsPerThread; ++i) {
        std::shared_ptr<Tracker> tracker = Sdk().TrackerWithTrackingId("UA-threads");
        // Each thread sets only its own custom dimension t. Thread 0's last write has i = 49, so
        // the check below reads "49"; 4 threads × 50 hits gives 200 captured hits.
        tracker->Set(CustomDimensionField(t), std::to_string(i));
        tracker->Send(HitBuilder::ScreenView().Build());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Sdk().SetDryRun(false);
  EXPECT_EQ(capture.HitsFor("UA-threads").size(), static_cast<size_t>(kThreads) * kHitsPerThread);
  EXPECT_EQ(Sdk().TrackerWithTrackingId("UA-threads")->Get(CustomDimensionField(0)), "49");
}

}  // namespace
}  // namespace platform::analytics_sdk
