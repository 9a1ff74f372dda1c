/*
 * Tests the script module end to end on a test bridge. Each test writes an Info.json into a
 * temporary app directory, makes the module through a registry and calls its methods as a script
 * would. It then compares the hits the SDK captured with the expected fields. Queues run on manual
 * time, so each call is drained before its hits are read, and teardown reports whatever the
 * settlement watch found unsettled.
 */
#include "analytics/jsb_google_analytics_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/analytics_sdk/analytics.h"
#include "platform/application/bundle.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace {

using platform::analytics_sdk::Analytics;
using platform::analytics_sdk::HitCapture;
using platform::analytics_sdk::SentHit;
using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::foundation::Json;

// The name scripts use for the module, which differs from the name Start registers it under.
constexpr const char* kAnalyticsModule = "GoogleAnalyticsBridge";

// The module on a bridge, made over an app directory with the given information values. Each test
// names its own tracker: trackers live for the process.
class AnalyticsModuleTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // Drains queued work first, so faults from work still pending are reported too.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  void Start(const Json& info = Json::object()) {
    // The info file is written before the main bundle is set and the harness made, because the
    // module's constructor reads the bundle's values.
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(app_.path() / "Info.json", info.dump()));
    bundle_.emplace(app_.path());
    ModuleRegistry registry;
    registry.Add<JSBGoogleAnalyticsBridge>("JSBGoogleAnalyticsBridge");
    // Making the harness makes the module, which resets the SDK defaults and the shared tracking
    // id.
    harness_.emplace(registry);
  }

  std::string Id() const {
    return std::string("UA-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Calls a method as the script does; it must be accepted and answer nothing.
  void Call(const char* method, Json args) {
    // The method runs on the module's queue under manual time, so nothing is sent until
    // RunUntilIdle; an empty answer list shows the method answered nothing.
    ModuleHarness::Call call = harness_->Invoke(kAnalyticsModule, method, args);
    ASSERT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    env_.RunUntilIdle();
    EXPECT_TRUE(call.answers->Take().empty()) << method;
  }
  std::vector<Json> Hits() const {
    std::vector<Json> hits;
    // Keeps only the field sets, in send order, for whole-hit comparisons.
    for (const SentHit& hit : capture_.HitsFor(Id())) hits.push_back(hit.fields);
    return hits;
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::foundation::ScopedTempHome home_;
  platform::foundation::TempDirectory app_;
  std::optional<platform::application::ScopedMainBundle> bundle_;
  std::optional<ModuleHarness> harness_;
  HitCapture capture_;
};

// All nineteen methods must be of kind void. The argument lists show how the bridge describes
// optional, plain and integer parameters, e.g. trackTiming's plain category and dictionary.
TEST_F(AnalyticsModuleTest, ExportsNineteenMethodsThatAnswerNothing) {
  Start();
  const Json described = harness_->bridge().Describe()["modules"][kAnalyticsModule];
  const Json& methods = described["methods"];
  ASSERT_EQ(methods.size(), 19u) << methods.dump();
  for (const auto& [name, method] : methods.items()) {
    EXPECT_EQ(method["kind"], "void") << name;
  }
  EXPECT_EQ(methods["trackTiming"]["args"], Json({"text or null", "text", "number", "dictionary"}));
  EXPECT_EQ(methods["setDispatchInterval"]["args"], Json({"integer"}));
  EXPECT_EQ(methods["trackMultiProductsPurchaseEvent"]["args"],
            Json({"text or null", "array or null", "dictionary or null", "text or null",
                  "text or null"}));
}

TEST_F(AnalyticsModuleTest, MakingTheModuleSetsTheSdkDefaultsAndReadsTheInfoValues) {
  // Non-default values are set first, so the checks show that making the module resets them rather
  // than finding defaults.
  Analytics::SharedInstance().SetDispatchInterval(120);
  Analytics::SharedInstance().SetTrackUncaughtExceptions(true);
  Start({{"GoogleAnalyticsTrackingID", "UA-native-1"}, {"GoogleAnalyticsLogLevel", 3}});
  EXPECT_EQ(Analytics::SharedInstance().dispatch_interval(), 20.0);
  EXPECT_FALSE(Analytics::SharedInstance().track_uncaught_exceptions());
  EXPECT_EQ(Analytics::SharedInstance().log_level(), 3);
  EXPECT_EQ(harness_->bridge().Constants(kAnalyticsModule),
            Json({{"nativeTrackerId", "UA-native-1"}}));
}

TEST_F(AnalyticsModuleTest, NativeTrackerIdIsNullWithoutTheInfoValue) {
  // Making a second module without the key must clear the value the first one stored, both in the
  // constants and through nativeTrackingId.
  Start({{"GoogleAnalyticsTrackingID", "UA-earlier"}});  // an earlier module's value is replaced
  // The first harness is dropped before Start makes another.
  harness_.reset();
  Start();
  EXPECT_EQ(harness_->bridge().Constants(kAnalyticsModule), Json({{"nativeTrackerId", nullptr}}));
  EXPECT_EQ(JSBGoogleAnalyticsBridge::nativeTrackingId(), std::nullopt);
}

TEST_F(AnalyticsModuleTest, ScreenNameStaysOnTheTrackerAndDimensionsOnTheOneHit) {
  Start();
  // Of the seven keys only "1" and "3.0" name dimensions. "2.5" is not whole, "abc" and "" do not
  // parse, and "0" and "-1" are below 1.
  Call("trackScreenViewWithCustomDimensionValues", {Id(),
                                                    "Home",
                                                    {{"1", "owner"},
                                                     {"3.0", "three"},
                                                     {"2.5", "x"},
                                                     {"abc", "y"},
                                                     {"", "z"},
                                                     {"0", "zero"},
                                                     {"-1", "minus one"}}});
  // This event carries the screen name left on the tracker by the previous call but only its own
  // dimension 4; the key "four" is skipped.
  Call("trackEventWithCustomDimensionValues",
       {Id(), "nav", "tap", {{"label", "menu"}}, {{"4", "four"}, {"four", "no"}}});
  // A plain event with an empty options dictionary shows that no label, value or earlier dimension
  // is carried over.
  Call("trackEvent", {Id(), "nav", "back", Json::object()});

  const std::vector<Json> hits = Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0],
            Json({{"&t", "screenview"}, {"&cd", "Home"}, {"&cd1", "owner"}, {"&cd3", "three"}}))
      << "keys that are not whole numbers from 1 up name no dimension (none is sent as &cd0)";
  EXPECT_EQ(hits[1], Json({{"&t", "event"},
                           {"&cd", "Home"},
                           {"&ec", "nav"},
                           {"&ea", "tap"},
                           {"&el", "menu"},
                           {"&cd4", "four"}}));
  EXPECT_EQ(hits[2], Json({{"&t", "event"}, {"&cd", "Home"}, {"&ec", "nav"}, {"&ea", "back"}}))
      << "no label or value, and the dimensions did not stay";
}

TEST_F(AnalyticsModuleTest, FacadeMethodsAndTrackerFields) {
  Start();
  // Four tracker fields are set before any hit, and every later hit must carry them.
  Call("setCustomDimensionValue", {Id(), 2, "beta"});
  Call("setUser", {Id(), "user-1"});
  Call("setAppName", {Id(), "Orvane"});
  Call("setAppVersion", {Id(), "3.2.1-417"});
  Call("setAnonymizeIp", {Id(), true});
  Call("trackTiming", {Id(), "net", 250, {{"name", "login"}}});
  // Flipping anonymize-ip between the timing and the screen view shows each hit takes the field's
  // value at send time: "1" for the timing, "0" afterwards.
  Call("setAnonymizeIp", {Id(), false});
  Call("trackScreenView", {Id(), "Map"});
  Call("trackException", {Id(), "boom", true});
  Call("trackSocialInteraction", {Id(), "mail", "share", "https://example.com/x"});

  const Json fields = {
      {"&cd2", "beta"}, {"&uid", "user-1"}, {"&an", "Orvane"}, {"&av", "3.2.1-417"}};
  // Builds an expected hit from the persistent fields and the anonymize-ip value. For hits sent
  // after trackScreenView, it also adds the screen name left on the tracker.
  auto with = [&](Json hit, const char* aip, bool screen) {
    hit.update(fields);
    hit["&aip"] = aip;
    if (screen) hit["&cd"] = "Map";
    return hit;
  };
  const std::vector<Json> hits = Hits();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0], with({{"&t", "timing"}, {"&utc", "net"}, {"&utt", 250.0}, {"&utv", "login"}},
                          "1", false));
  EXPECT_EQ(hits[1], with({{"&t", "screenview"}}, "0", true));
  EXPECT_EQ(hits[2], with({{"&t", "exception"}, {"&exd", "boom"}, {"&exf", "1"}}, "0", true));
  EXPECT_EQ(
      hits[3],
      with({{"&t", "social"}, {"&sn", "mail"}, {"&sa", "share"}, {"&st", "https://example.com/x"}},
           "0", true));

  // Checked on the tracker itself rather than in a hit.
  Call("allowIDFA", {Id(), true});
  EXPECT_TRUE(Analytics::SharedInstance().TrackerWithTrackingId(Id())->allow_idfa_collection());
}

TEST_F(AnalyticsModuleTest, PurchasesCarryTheActionThenTheirProducts) {
  Start();
  // Numeric transaction members come back as doubles, so tax 1 is expected as 1.0 and shipping 0
  // as 0.0.
  const Json transaction = {{"id", "T-1"}, {"affiliation", "web"}, {"revenue", 10.5},
                            {"tax", 1},    {"shipping", 0},        {"couponCode", "SAVE"}};
  const Json action = {{"&t", "event"}, {"&ec", "shop"}, {"&ea", "buy"}, {"&pa", "purchase"},
                       {"&ti", "T-1"},  {"&ta", "web"},  {"&tr", 10.5},  {"&tt", 1.0},
                       {"&ts", 0.0},    {"&tcc", "SAVE"}};
  // An empty product array sends the action fields alone.
  Call("trackMultiProductsPurchaseEvent", {Id(), Json::array(), transaction, "shop", "buy"});
  // The text element is skipped and takes no position, so the second dictionary's fields are
  // numbered &pr2.
  Call("trackMultiProductsPurchaseEvent",
       {Id(),
        {{{"id", "P-1"}, {"price", 2}, {"quantity", 3}, {"couponCode", "C1"}},
         "not a product",
         {{"name", "Cable"}, {"brand", "Orvane"}, {"category", "parts"}, {"variant", "red"}}},
        transaction,
        "shop",
        "buy"});
  // Null product and transaction still send a purchase event, with only the category, the action
  // and "purchase".
  Call("trackPurchaseEvent", {Id(), nullptr, nullptr, "shop", "buy"});

  const std::vector<Json> hits = Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], action) << "no products: the action alone";
  Json two = action;
  two.update(Json{{"&pr1id", "P-1"},
                  {"&pr1pr", 2.0},
                  {"&pr1qt", 3.0},
                  {"&pr1cc", "C1"},
                  {"&pr2nm", "Cable"},
                  {"&pr2br", "Orvane"},
                  {"&pr2ca", "parts"},
                  {"&pr2va", "red"}});
  EXPECT_EQ(hits[1], two);
  EXPECT_EQ(hits[2], Json({{"&t", "event"}, {"&ec", "shop"}, {"&ea", "buy"}, {"&pa", "purchase"}}));
}

TEST_F(AnalyticsModuleTest, SdkFlags) {
  Start();
  Analytics& sdk = Analytics::SharedInstance();
  // These flags live on the shared SDK instance, so the test switches opt-out, dry run and
  // uncaught-exception tracking back off at its end. The dispatch interval stays at 45 until the
  // next module is made.
  Call("setDryRun", {true});
  Call("setDispatchInterval", {45});
  Call("setTrackUncaughtExceptions", {true});
  EXPECT_TRUE(sdk.dry_run());
  EXPECT_EQ(sdk.dispatch_interval(), 45.0);
  EXPECT_TRUE(sdk.track_uncaught_exceptions());
  Call("setOptOut", {true});
  EXPECT_TRUE(sdk.opt_out());
  // While opted out, a screen view reaches no capture.
  Call("trackScreenView", {Id(), "Hidden"});
  EXPECT_TRUE(Hits().empty()) << "opted out";

  Call("setOptOut", {false});
  Call("setDryRun", {false});
  Call("setTrackUncaughtExceptions", {false});
  EXPECT_FALSE(sdk.opt_out());
  EXPECT_FALSE(sdk.dry_run());
}

}  // namespace
