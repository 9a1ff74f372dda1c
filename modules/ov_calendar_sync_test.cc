// The calendar-sync module end to end: through the owner-service client to the loopback owner
// service.

#include "modules/ov_calendar_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/calendar_helper.h"
#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "client/user_defaults_access_helper.h"
#include "client/vehicle_id.h"
#include "client/web_services_helper.h"
#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/bundle.h"
#include "platform/bridge/testing.h"
#include "platform/calendar/fake_event_store.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/http/session.h"
#include "platform/keychain/fake_keychain.h"
#include "sim/owner_service/owner_service_sim.h"

namespace {

using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::bridge::testing::ResolvedValue;
using platform::foundation::Json;
using sim::Answer;

// The largest signed 64-bit value, used to check that an id at the top of the range reaches the
// request path unchanged.
constexpr uint64_t kVehicleID = 9223372036854775807ULL;  // the largest an id can be
constexpr const char* kVehicleIDText = "9223372036854775807";
constexpr const char* kCalendarModule = "JSOVCalendarSync";

// The shape every performCalendarSync answer takes.
Json CalendarResult(const char* code) { return {{"result", code}}; }

class OVCalendarSyncTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  // keychain_scope_ is initialised from keychain_, which is declared before it, so the fake
  // keychain is in place before the helpers are set up.
  OVCalendarSyncTest() : keychain_scope_(keychain_) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID("group.com.orvanemotors.OrvaneApp");
    // The previous event store is kept so the destructor can put it back after the fake replaces
    // it.
    previous_store_ = CalendarHelper::sharedInstance().eventStore();
    CalendarHelper::sharedInstance().setEventStore(calendar_store_);
    calendar_store_->SetAuthorizationStatus(platform::calendar::kAuthorized);
    // One calendar named "Work" gives the upload something to send, and lets the test check that
    // the name reaches the body and not the log.
    calendar_store_->AddCalendar({"work", "Work", {{1.0, 0.0, 0.0, 1.0}}});
  }
  ~OVCalendarSyncTest() override {
    CalendarHelper::sharedInstance().setEventStore(previous_store_);
  }

  // Builds the application files the client reads, pointing its base URL at the loopback server.
  // It then stores an auth token, selects vehicle kVehicleID and enables calendar sync, so each
  // test starts from a state that uploads.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    WriteApp("Info.json", R"({"CFBundleShortVersionString": "3.2.1", "CFBundleVersion": "417"})");
    WriteApp("ownerapi_endpoints.json", sim::DefaultEndpoints().dump());
    WriteApp("env.json", Json{{"OWNERAPI_BASE_URL", server_.base_url()}}.dump());
    // client_ is set before the registry is built because the module factory dereferences it.
    client_ = std::make_unique<OVClientNative>(
        std::make_shared<const platform::application::Bundle>(app_.path()));
    client_->setWebServicesHelper(helper_.get());
    ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
        "OWNERAPI_AUTH_TOKEN", std::optional<std::string>("owner-token"), 0, 0));
    SelectProduct(Json{{"type", "VEHICLE"}, {"id", kVehicleID}}.dump());
    ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(
        Json(true), "CALENDAR_SYNC_ENABLED", true));

    ModuleRegistry registry;
    // The factory builds the module over the test's client rather than the process's shared one.
    registry.Add("OVCalendarSync", [this] { return std::make_shared<OVCalendarSync>(*client_); });
    harness_.emplace(registry);
  }

  void WriteApp(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(app_.path() / name, text));
  }
  // nullopt deletes the stored product, which gives the "no selected product" case.
  void SelectProduct(const std::optional<std::string>& text) {
    if (text) {
      ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
          "SELECTED_PRODUCT", std::optional<std::string>(*text), 0, 0));
    } else {
      KeychainAccessHelper::sharedInstance().deleteItemSynchronous("SELECTED_PRODUCT");
    }
  }

  // Calls performCalendarSync and drives the clock through the back-off waits until it answers.
  Json Sync(const Json& args) {
    ModuleHarness::Call call = harness_->Invoke(kCalendarModule, "performCalendarSync", args);
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    auto answered = [&] { return call.answers->Count() > 0; };
    // The 20-step cap bounds the loop when no answer ever comes. Each step runs the queues until
    // the module answers or a task is waiting.
    for (int step = 0; step < 20 && !answered(); ++step) {
      // The owner service's answer, or the wait before the next run.
      EXPECT_TRUE(env_.RunUntil([&] { return answered() || env_.PendingTaskCount() > 0; }));
      // Advancing the manual clock crosses a back-off wait without real time passing. With five
      // 500 answers, each wait between requests is crossed this way.
      if (!answered()) env_.FastForwardUntilNoTasksRemain(std::chrono::minutes(1));
    }
    env_.RunUntilIdle();
    // A missing answer becomes a text value, so the EXPECT_EQ fails and shows it.
    return ResolvedValue(call.answers->Take()).value_or("no single resolve");
  }

  platform::foundation::ScopedTempHome home_;
  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::foundation::LogCapture log_;
  std::shared_ptr<platform::keychain::FakeKeychain> keychain_ =
      std::make_shared<platform::keychain::FakeKeychain>();
  platform::keychain::ScopedKeychain keychain_scope_;
  platform::application::ScopedFakeApplication application_;
  std::shared_ptr<platform::calendar::FakeEventStore> calendar_store_ =
      std::make_shared<platform::calendar::FakeEventStore>();
  std::shared_ptr<platform::calendar::EventStore> previous_store_;
  sim::OwnerServiceSim server_;
  std::unique_ptr<platform::http::Session> session_ = std::make_unique<platform::http::Session>();
  std::unique_ptr<WebServicesHelper> helper_ = std::make_unique<WebServicesHelper>(*session_);
  platform::foundation::TempDirectory app_;
  std::unique_ptr<OVClientNative> client_;
  std::optional<ModuleHarness> harness_;
};

TEST_F(OVCalendarSyncTest, ForcedSyncSendsTheCalendarOfTheSelectedVehicle) {
  server_.SetDefaultAnswer("CALENDAR_SYNC", Answer(200, R"({"response":{"result":true}})"));
  // The flags arrive as 0 and 1; forceSync 1 alone is enough to upload.
  EXPECT_EQ(Sync({0, 1, "app_foreground"}), CalendarResult("CALENDAR_SYNC_NO_ERROR"));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].endpoint, "CALENDAR_SYNC");
  // The full id text in the path shows the largest id was not truncated.
  EXPECT_NE(requests[0].path.find(kVehicleIDText), std::string::npos) << requests[0].path;
  const std::optional<Json> body = platform::foundation::ParseJson(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["calendar_data"]["reason"], "app_foreground");
  EXPECT_EQ((*body)["calendar_data"]["calendars"][0]["name"], "Work");
  // The calendar's name is sent but must not appear in the captured log.
  EXPECT_FALSE(log_.Contains("Work"));
}

TEST_F(OVCalendarSyncTest, NeitherFlagSendsNothing) {
  server_.SetDefaultAnswer("CALENDAR_SYNC", Answer(200, R"({"response":{"result":true}})"));
  // With both flags false, the module answers before any request is sent.
  EXPECT_EQ(Sync({false, false, nullptr}), CalendarResult("CALENDAR_SYNC_NOT_REQUIRED"));
  EXPECT_EQ(Sync({1, 0}), CalendarResult("CALENDAR_SYNC_NO_ERROR")) << "the reason may be left out";
  // One request in total, from the second call, shows the first call sent nothing.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(OVCalendarSyncTest, FiveServerErrorsFailAfterExactlyFiveRequests) {
  server_.SetDefaultAnswer("CALENDAR_SYNC", Answer(500, "{}"));
  EXPECT_EQ(Sync({true, false, "background_fetch"}),
            CalendarResult("CALENDAR_SYNC_FAILED_TO_SEND"));
  // Five requests is the first attempt plus kAllowableRetries (4) repeats, each answered 500.
  EXPECT_EQ(server_.Requests().size(), 5u);
}

TEST_F(OVCalendarSyncTest, WithoutAVehicleOrPermissionNothingIsSent) {
  struct Case {
    const char* name;
    std::optional<std::string> product;
    int64_t calendar_permission;
    const char* result;
  } const kCases[] = {
      {"no selected product", std::nullopt, 3, "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"another type", R"({"type": "ENERGY_SITE", "id": 5})", 3,
       "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"no id", R"({"type": "VEHICLE"})", 3, "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"an id that is no number", R"({"type": "VEHICLE", "id": "car"})", 3,
       "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"a negative id", R"({"type": "VEHICLE", "id": -3})", 3, "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"id 0", R"({"type": "VEHICLE", "id": 0})", 3, "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"an id above the signed range", R"({"type": "VEHICLE", "id": 9223372036854775808})", 3,
       "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"decimal text with a leading zero", R"({"type": "VEHICLE", "id": "0042"})", 3,
       "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"negative decimal text", R"({"type": "VEHICLE", "id": "-3"})", 3,
       "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"not json", "{", 3, "CALENDAR_SYNC_NO_SELECTED_VEHICLE"},
      {"permission denied", R"({"type": "VEHICLE", "id": 5})", 2, "CALENDAR_SYNC_PERMISSION_ERROR"},
      {"permission not determined", R"({"type": "VEHICLE", "id": 5})", 0,
       "CALENDAR_SYNC_PERMISSION_ERROR"},
      {"permission before vehicle", std::nullopt, 1, "CALENDAR_SYNC_PERMISSION_ERROR"},
  };
  // Each case resets both the product and the permission, so no case depends on the one before.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SelectProduct(c.product);
    calendar_store_->SetAuthorizationStatus(c.calendar_permission);
    EXPECT_EQ(Sync({true, true, nullptr}), CalendarResult(c.result));
  }
  // No case reaches the server, whatever the mix of product and permission.
  EXPECT_TRUE(server_.Requests().empty());
}

// An id given as plain decimal text, without a leading zero, is accepted.
TEST_F(OVCalendarSyncTest, TheVehicleIdMayBeDecimalText) {
  server_.SetDefaultAnswer("CALENDAR_SYNC", Answer(200, R"({"response":{"result":true}})"));
  SelectProduct(Json{{"type", "VEHICLE"}, {"id", "42"}}.dump());
  EXPECT_EQ(VehicleID::Selected(), 42u);
  EXPECT_EQ(Sync({true, false, nullptr}), CalendarResult("CALENDAR_SYNC_NO_ERROR"));
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The parsed value, 42, appears as its own path segment.
  EXPECT_NE(server_.Requests()[0].path.find("/42/"), std::string::npos)
      << server_.Requests()[0].path;
}

}  // namespace
