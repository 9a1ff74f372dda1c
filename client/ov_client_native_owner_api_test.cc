// The owner-service requests of OVClientNative, end to end against the loopback owner service.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/calendar_helper.h"
#include "client/client_test_ids.h"
#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "client/owner_api_answer.h"
#include "client/user_defaults_access_helper.h"
#include "client/web_services_helper.h"
#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/background_refresh.h"
#include "platform/application/bundle.h"
#include "platform/calendar/fake_event_store.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/http/session.h"
#include "platform/keychain/fake_keychain.h"
#include "sim/owner_service/owner_service_sim.h"

namespace {

using platform::foundation::Json;
using sim::Answer;
using sim::HeaderList;
using Text = OVClientNative::Text;

using client_test_ids::kBundleId;
using client_test_ids::kGroup;
using client_test_ids::kPrefix;
// Sent as the bearer token. Later tests also check that it never appears in the log.
constexpr const char* kToken = "owner-token-5f2c9a";
// Above the signed 64-bit range: written as a signed number it would turn negative.
constexpr uint64_t kVehicleID = 9223372036854775809ULL;
// The decimal form the request paths and the snapshot's vehicle ID must show, which proves the ID
// was never treated as signed.
constexpr const char* kVehicleIDText = "9223372036854775809";
// Built from the Info.json versions 3.2.1 and 417, the git hash stored in SetUp, and the system
// version the fake application reports.
constexpr const char* kUserAgent = "OrvaneApp/3.2.1-417/abc123/ios/10.3.1";

// The demo endpoint table, plus one endpoint that carries no token.
Json OwnerApiEndpoints() {
  // SERVICE_STATUS has AUTH false and no vehicle placeholder. It checks that the Authorization
  // header is left out and that a URI without the placeholder is used unchanged.
  Json table = sim::DefaultEndpoints();
  table["SERVICE_STATUS"] = {{"URI", "/owner/v1/status"}, {"TYPE", "GET"}, {"AUTH", false}};
  return table;
}

std::string VehicleAnswer() {
  // The vehicle ID is written as an unsigned JSON number, so the snapshot must read it back above
  // the signed range.
  return Json{{"response", {{"id", kVehicleID}, {"display_name", "Blue"}, {"state", "online"}}}}
      .dump();
}

// What one call reported, and how often its callbacks ran.
struct OwnerApiOutcome {
  // Counts every callback, success or failure, so Await can check that a call reported exactly
  // once.
  int calls = 0;
  std::optional<std::string> error;  // the failure callback's text (or command reason)
  // Set only by the command failure callback. It tells a failure with a nullopt reason apart from
  // a failure that has a text.
  bool failed_without_reason = false;
  std::optional<Json> answer;
  std::optional<SharedVehicleData> snapshot;
  // The repeat count the calendar-sync success handler received.
  std::optional<int64_t> repeats;
  bool command_succeeded = false;
};

class OwnerAPIRequestTest : public ::testing::Test {
 protected:
  // The keychain scope is built from keychain_, which is declared before it and therefore already
  // exists. Helpers set up here use the fake keychain, and the fake calendar store replaces the
  // shared helper's store until the destructor puts the saved one back.
  OwnerAPIRequestTest() : keychain_scope_(keychain_) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(kPrefix, kBundleId);
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(kGroup);
    previous_store_ = CalendarHelper::sharedInstance().eventStore();
    CalendarHelper::sharedInstance().setEventStore(calendar_store_);
    calendar_store_->SetAuthorizationStatus(platform::calendar::kAuthorized);
    // Exactly one calendar, so the full calendar body later has exactly one entry under
    // "calendars".
    calendar_store_->AddCalendar({"work", "Work", {{1.0, 0.0, 0.0, 1.0}}});
  }
  ~OwnerAPIRequestTest() override {
    CalendarHelper::sharedInstance().setEventStore(previous_store_);
  }

  void SetUp() override {
    // The server must be running before MakeClient reads its base URL. Info.json supplies the two
    // versions in kUserAgent, and the stored git hash supplies the hash part.
    ASSERT_TRUE(server_.Start());
    WriteApp("Info.json", Json{{"CFBundleIdentifier", kBundleId},
                               {"CFBundleShortVersionString", "3.2.1"},
                               {"CFBundleVersion", "417"}}
                              .dump());
    // The client reads the same endpoint table the simulated server serves, so paths and methods
    // agree on both sides.
    WriteApp("ownerapi_endpoints.json", OwnerApiEndpoints().dump());
    client_ = MakeClient(server_.base_url());
    StoreKeychainText("OWNERAPI_AUTH_TOKEN", kToken);
    ASSERT_TRUE(UserDefaultsAccessHelper::storeStandardValue(Json("abc123"), "APP_GIT_HASH", true));
  }

  void WriteApp(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(app_.path() / name, text));
  }
  // A client of the app directory with `base_url` (none: no base URL) on the test's sender.
  std::unique_ptr<OVClientNative> MakeClient(const std::optional<std::string>& base_url) {
    Json env = {{"DEVICE_TYPE_IOS", "ios"}};
    // With nullopt the key is left out entirely; an empty string is written as is, and the tests
    // show both counting as no base URL.
    if (base_url) env["OWNERAPI_BASE_URL"] = *base_url;
    WriteApp("env.json", env.dump());
    auto client = std::make_unique<OVClientNative>(
        std::make_shared<const platform::application::Bundle>(app_.path()));
    // Routing requests through the fixture's helper lets the tests inspect its pending tasks and
    // cancel them.
    client->setWebServicesHelper(helper_.get());
    return client;
  }
  void StoreKeychainText(const std::string& item, const std::string& text) {
    ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
        item, std::optional<std::string>(text), 0, 0));
  }
  void StoreGroupValue(const std::string& key, const Json& value) {
    ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(value, key, true));
  }

  // Callbacks that record into `outcome`.
  OVClientNative::OwnerAPISuccessHandler OnAnswer(const std::shared_ptr<OwnerApiOutcome>& outcome) {
    // Each handler keeps the outcome alive through its shared pointer, even if the callback
    // arrives after the caller has returned.
    return [outcome](const Json& answer) {
      ++outcome->calls;
      outcome->answer = answer;
    };
  }
  OVClientNative::OwnerAPIFailureHandler OnError(const std::shared_ptr<OwnerApiOutcome>& outcome) {
    return [outcome](const std::string& error) {
      ++outcome->calls;
      outcome->error = error;
    };
  }
  OVClientNative::CommandSuccessHandler OnCommandSuccess(
      const std::shared_ptr<OwnerApiOutcome>& outcome) {
    return [outcome] {
      ++outcome->calls;
      outcome->command_succeeded = true;
    };
  }
  OVClientNative::CommandFailureHandler OnCommandFailure(
      const std::shared_ptr<OwnerApiOutcome>& outcome) {
    return [outcome](const Text& reason) {
      ++outcome->calls;
      outcome->error = reason;
      outcome->failed_without_reason = !reason;
    };
  }

  void StartVehicleData(const std::optional<std::vector<std::string>>& sections, int64_t retries,
                        const std::shared_ptr<OwnerApiOutcome>& outcome) {
    client_->retrieveVehicleData(
        sections, kVehicleID, retries,
        [outcome](const SharedVehicleData& snapshot) {
          ++outcome->calls;
          outcome->snapshot = snapshot;
        },
        OnError(outcome));
  }
  void StartCalendarSync(int64_t retries, const std::shared_ptr<OwnerApiOutcome>& outcome) {
    client_->sendCalendarSyncRequest(
        "background_fetch", kVehicleID, retries,
        [outcome](int64_t repeats) {
          ++outcome->calls;
          outcome->repeats = repeats;
        },
        OnError(outcome));
  }

  // Waits for a call whose answers come at once (no repeats) and checks that it reported once.
  void Await(const std::shared_ptr<OwnerApiOutcome>& outcome) {
    // RunUntil waits for the first report. RunUntilIdle then drains whatever is left, so a second,
    // unwanted report would show up in the count.
    EXPECT_TRUE(env_.RunUntil([&] { return outcome->calls > 0; }));
    env_.RunUntilIdle();
    EXPECT_EQ(outcome->calls, 1);
  }
  // One plain request without retries. Whatever was enqueued for the endpoint decides the outcome.
  OwnerApiOutcome Send(const std::string& endpoint, const Json& data_object = Json()) {
    auto outcome = std::make_shared<OwnerApiOutcome>();
    client_->sendOwnerAPIRequest(data_object, kVehicleID, endpoint, OnAnswer(outcome),
                                 OnError(outcome));
    Await(outcome);
    return *outcome;
  }
  Json CalendarSyncData(const Text& reason) {
    std::optional<Json> body;
    // The body is built on the global queue, so the environment is run until idle before the
    // result is read. A completion that never ran leaves a null Json.
    client_->retrieveCalendarSyncData(reason, [&body](Json built) { body = std::move(built); });
    env_.RunUntilIdle();
    return body.value_or(Json());
  }

  // One run of a retried call: the server's answer, or a transport failure (the request is
  // cancelled while the server holds its answer).
  struct Run {
    // status and body are the server's answer. transport_failure instead makes Drive cancel the
    // held request, which reports REQUEST_FAILED_ERROR.
    int status = 200;
    std::string body;
    bool transport_failure = false;
    bool closed_unanswered = false;  // the server drops the kept connection instead of answering
  };
  // The status and body are unused here, because the request is cancelled before the server
  // answers.
  static Run Transport() { return {0, "", true}; }
  static Run Closed() { return {0, "", false, true}; }

  // Drives a retried call on `endpoint` through `runs`. Every answer is held by the server until
  // the run's request has arrived, so each run starts only when the clock is moved to it, and
  // the manual-clock arrival times show the waits between runs.
  void Drive(const std::string& endpoint, const std::vector<Run>& runs,
             const OwnerApiOutcome& outcome) {
    // The loop stops early once the call has reported, for example after a final code on the first
    // run. Fast-forwarding moves the manual clock through the back-off wait so the next run sends
    // its request. WaitForRequests counts all requests so far, hence i + 1.
    for (size_t i = 0; i < runs.size() && outcome.calls == 0; ++i) {
      env_.FastForwardUntilNoTasksRemain(std::chrono::minutes(1));  // the next run starts
      ASSERT_TRUE(server_.WaitForRequests(i + 1));
      if (runs[i].transport_failure) {
        client_->cancelOwnerAPIRequestWithVehicleID(kVehicleID, endpoint);
      } else {
        server_.ReleaseStalled();
      }
      // Waits until the call has either reported or scheduled its next run, so the next
      // iteration's fast-forward has a wait to move through.
      ASSERT_TRUE(env_.RunUntil([&] { return outcome.calls > 0 || env_.PendingTaskCount() > 0; }));
    }
    env_.RunUntilIdle();
  }
  // Queued before the call starts, one answer per run in order. Every answer is held, so Drive
  // decides when each run ends.
  void Script(const std::string& endpoint, const std::vector<Run>& runs) {
    for (const Run& run : runs) {
      Answer answer(run.status, run.body);
      answer.stall = true;
      answer.close_unanswered = run.closed_unanswered;
      server_.Enqueue(endpoint, answer);
    }
  }
  // The manual-clock waits before each recorded request, the first counting as 0.
  std::vector<int64_t> Waits() const {
    // Arrival times come from the manual clock, so the differences are exactly the back-off waits,
    // free of scheduling noise.
    std::vector<int64_t> waits;
    const auto requests = server_.Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      waits.push_back(i == 0 ? 0
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   requests[i].arrival - requests[i - 1].arrival)
                                   .count());
    }
    return waits;
  }

  // Members are destroyed in reverse order, so client_ goes before helper_, and helper_ before the
  // session it was built from.
  platform::foundation::ScopedTempHome home_;
  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<platform::keychain::FakeKeychain> keychain_ =
      std::make_shared<platform::keychain::FakeKeychain>();
  platform::keychain::ScopedKeychain keychain_scope_;
  platform::application::ScopedFakeApplication application_;
  std::shared_ptr<platform::calendar::FakeEventStore> calendar_store_ =
      std::make_shared<platform::calendar::FakeEventStore>();
  std::shared_ptr<platform::calendar::EventStore> previous_store_;
  sim::OwnerServiceSim server_{OwnerApiEndpoints()};
  std::unique_ptr<platform::http::Session> session_ = std::make_unique<platform::http::Session>();
  // The helper is built on *session_, so session_ must be declared, and therefore constructed,
  // first.
  std::unique_ptr<WebServicesHelper> helper_ = std::make_unique<WebServicesHelper>(*session_);
  platform::foundation::TempDirectory app_;
  std::unique_ptr<OVClientNative> client_;
};

// ---- Request shape ----

TEST_F(OwnerAPIRequestTest, RequestsFollowTheEndpointTable) {
  // Answers the default vehicle's endpoints, so each case gets its data without scripting.
  server_.ServeDefaultVehicle(kVehicleID);
  server_.SetDefaultAnswer("SERVICE_STATUS", Answer(200, R"({"response":{"ok":true}})"));
  // Sync consent makes the calendar case send the full body. The calendar store was authorized by
  // the constructor.
  StoreGroupValue("CALENDAR_SYNC_ENABLED", true);
  const std::string prefix = std::string("/owner/v1/vehicles/") + kVehicleIDText;
  const struct {
    const char* name;
    std::function<void(const std::shared_ptr<OwnerApiOutcome>&)> start;
    std::string endpoint;
    std::string method;
    std::string path;
    // Sorted so the comparison does not depend on the order in which the sender writes the keys.
    HeaderList query_items;  // sorted
    bool authorized;
  } kCases[] = {
      {"summary alone",
       [&](auto outcome) {
         // A single summary section selects VEHICLE_SUMMARY and sends no query items.
         StartVehicleData(std::vector<std::string>{"vehicle_summary"}, 0, outcome);
       },
       "VEHICLE_SUMMARY",
       "GET",
       prefix + "/summary",
       {},
       true},
      {"summary and drive state",
       [&](auto outcome) {
         // The summary together with another section selects VEHICLE_DATA, and each section
         // becomes an empty query item.
         StartVehicleData(std::vector<std::string>{"vehicle_summary", "drive_state"}, 0, outcome);
       },
       "VEHICLE_DATA",
       "GET",
       prefix + "/data",
       {{"drive_state", ""}, {"vehicle_summary", ""}},
       true},
      {"every section",
       [&](auto outcome) { StartVehicleData(std::nullopt, 0, outcome); },
       "VEHICLE_DATA",
       "GET",
       prefix + "/data",
       {{"charge_state", ""},
        {"climate_state", ""},
        {"drive_state", ""},
        {"gui_settings", ""},
        {"vehicle_config", ""},
        {"vehicle_state", ""},
        {"vehicle_summary", ""}},
       true},
      {"calendar sync",
       [&](auto outcome) { StartCalendarSync(0, outcome); },
       "CALENDAR_SYNC",
       "POST",
       prefix + "/calendar-sync",
       {},
       true},
      {"command",
       [&](auto outcome) {
         client_->sendLockCommand(kVehicleID, OnCommandSuccess(outcome), OnCommandFailure(outcome));
       },
       "LOCK",
       "POST",
       prefix + "/commands/lock",
       {},
       true},
      {"endpoint without AUTH",
       [&](auto outcome) {
         client_->sendOwnerAPIRequest(Json(), kVehicleID, "SERVICE_STATUS", OnAnswer(outcome),
                                      OnError(outcome));
       },
       "SERVICE_STATUS",
       "GET",
       "/owner/v1/status",
       {},
       false},
  };
  // ClearRequests makes each case see only its own single request.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    auto outcome = std::make_shared<OwnerApiOutcome>();
    c.start(outcome);
    Await(outcome);
    EXPECT_FALSE(outcome->error) << *outcome->error;

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const sim::RecordedRequest& seen = requests[0];
    EXPECT_EQ(seen.endpoint, c.endpoint);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    HeaderList items = seen.query_items;
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, c.query_items);
    if (c.authorized) {
      EXPECT_EQ(seen.Header("Authorization"), std::string("Bearer ") + kToken);
    } else {
      EXPECT_EQ(seen.HeaderCount("Authorization"), 0u);
    }
    EXPECT_EQ(seen.Header("X-Orvane-User-Agent"), kUserAgent);
    // Every request claims a JSON body, accepts compressed answers and sends a gzip body, because
    // the client always asks the sender to compress.
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(seen.Header("Content-Encoding"), "gzip");
    if (c.method == "POST") {
      // The recorded body is what the server gunzipped.
      const Json expected =
          c.endpoint == "CALENDAR_SYNC" ? CalendarSyncData("background_fetch") : Json::object();
      EXPECT_EQ(platform::foundation::ParseJson(seen.body), expected);
    } else {
      // GET requests carry their data in the query, so the server records an empty body.
      EXPECT_EQ(seen.body, "");
    }
  }
}

// ---- Answer judgement ----

TEST_F(OwnerAPIRequestTest, AnswersAreJudgedByStatusAndBody) {
  // Traced through Send, which goes without retries. The expected codes show that a non-null
  // "response" replaces the whole answer, that the error texts are matched without regard to case,
  // that a 200 status can still fail on certain error texts, and that a 503 without JSON means
  // maintenance while a 502 does not.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> error;  // nullopt: success with `answer`
    Json answer;
  } kCases[] = {
      {"inner response", 200, R"({"response":{"a":1}})", std::nullopt, {{"a", 1}}},
      {"null response",
       200,
       R"({"response":null,"x":1})",
       std::nullopt,
       {{"response", nullptr}, {"x", 1}}},
      {"no response", 201, R"({"x":1})", std::nullopt, {{"x", 1}}},
      {"unmatched error text",
       200,
       R"({"response":{"a":1},"error":"stale"})",
       std::nullopt,
       {{"a", 1}}},
      {"401 mobile access disabled", 401, R"({"error":"Mobile_Access_Disabled for user"})",
       "MOBILE_ACCESS_DISABLED", nullptr},
      {"401 other error", 401, R"({"error":"invalid bearer token"})", "UNAUTHORIZED", nullptr},
      {"mobile access text needs 401", 403, R"({"error":"mobile_access_disabled"})", "BAD_RESPONSE",
       nullptr},
      {"unable to connect in capitals", 500, R"({"error":"UNABLE To Connect to vehicle"})",
       "VEHICLE_UNAVAILABLE", nullptr},
      {"timeout in request on success", 200, R"({"error":"vehicle: Timeout in request"})",
       "VEHICLE_UNAVAILABLE", nullptr},
      {"502 not JSON", 502, "<html>bad gateway</html>", "BAD_RESPONSE", nullptr},
      {"503 not JSON", 503, "<html>maintenance</html>", "SERVICE_MAINTENANCE", nullptr},
      {"200 empty", 200, "", "EMPTY_RESPONSE", nullptr},
      {"404 empty", 404, "", "EMPTY_RESPONSE", nullptr},
      {"200 not JSON", 200, "{oops", "BAD_RESPONSE", nullptr},
      {"200 JSON null", 200, "null", "BAD_RESPONSE", nullptr},
      {"401", 401, "{}", "UNAUTHORIZED", nullptr},
      {"404", 404, "{}", "NOT_FOUND", nullptr},
      {"405", 405, "{}", "MOBILE_ACCESS_DISABLED", nullptr},
      {"408", 408, "{}", "VEHICLE_UNAVAILABLE", nullptr},
      {"423", 423, "{}", "ACCOUNT_LOCKED", nullptr},
      {"429", 429, "{}", "TOO_MANY_REQUESTS", nullptr},
      {"500", 500, "{}", "SERVER_ERROR", nullptr},
      {"503", 503, "{}", "SERVICE_MAINTENANCE", nullptr},
      // An error status is never a success, JSON body or not.
      {"400 with JSON", 400, R"({"error":"bad request"})", "BAD_RESPONSE", nullptr},
      {"403 with JSON", 403, R"({"response":{"a":1}})", "BAD_RESPONSE", nullptr},
      {"502 with JSON", 502, R"({"error":"upstream"})", "BAD_RESPONSE", nullptr},
      // An "error" that is not text is ignored; an answer that is not an object has none.
      {"error number", 200, R"({"error":7,"response":{"a":1}})", std::nullopt, {{"a", 1}}},
      {"error object on 401", 401, R"({"error":{"mobile_access_disabled":true}})", "UNAUTHORIZED",
       nullptr},
      {"top-level array", 200, R"(["timeout in request"])", std::nullopt,
       Json::array({"timeout in request"})},
  };
  // Each case enqueues one answer and sends once, so every answer is consumed by its own case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("VEHICLE_DATA", Answer(c.status, c.body));
    const OwnerApiOutcome outcome = Send("VEHICLE_DATA");
    EXPECT_EQ(outcome.error, c.error);
    if (!c.error) {
      EXPECT_EQ(outcome.answer, c.answer);
    }
  }
}

TEST(OwnerAPIErrorCodeTest, TransportErrorsAreTimeoutOrRequestFailed) {
  EXPECT_EQ(OwnerAPIErrorCode::ForTransportError(platform::http::kErrorTimedOut), "TIMEOUT");
  // A cancel counts as a plain failed request, not as a timeout.
  EXPECT_EQ(OwnerAPIErrorCode::ForTransportError(platform::http::kErrorCancelled),
            "REQUEST_FAILED_ERROR");
  EXPECT_EQ(OwnerAPIErrorCode::ForTransportError(platform::http::kErrorOther),
            "REQUEST_FAILED_ERROR");
}

TEST_F(OwnerAPIRequestTest, VehicleDataBecomesASnapshotOnlyFromAnObject) {
  // A body that passes judgement can still fail in retrieveVehicleData: only an object result
  // becomes a snapshot. A top-level array or a response holding text or an array gives
  // BAD_RESPONSE.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> error;
  } kCases[] = {
      {"object", VehicleAnswer(), std::nullopt},
      {"top-level array", R"([{"display_name":"Blue"}])", "BAD_RESPONSE"},
      {"response text", R"({"response":"online"})", "BAD_RESPONSE"},
      {"response array", R"({"response":[1]})", "BAD_RESPONSE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("VEHICLE_DATA", Answer(200, c.body));
    auto outcome = std::make_shared<OwnerApiOutcome>();
    // Zero retries, so the BAD_RESPONSE cases report after their single run.
    StartVehicleData(std::nullopt, 0, outcome);
    Await(outcome);
    EXPECT_EQ(outcome->error, c.error);
    if (!c.error) {
      ASSERT_TRUE(outcome->snapshot);
      // The ID is compared as text, in the decimal form above the signed range.
      EXPECT_EQ(outcome->snapshot->vehicleID(), kVehicleIDText);
      EXPECT_EQ(outcome->snapshot->displayName(), "Blue");
      EXPECT_TRUE(outcome->snapshot->hasFullVehicleData());
    }
  }
}

// ---- Retries on the manual clock ----

TEST_F(OwnerAPIRequestTest, RetriesFollowTheRulesOfEachCall) {
  // A calendar success body. Its result is a non-null object, which counts as success with nothing
  // else checked.
  const std::string ok_calendar = R"({"response":{"result":true}})";
  const struct {
    const char* name;
    bool calendar;  // else vehicle data
    // Allowable repeats after the first run; a call never runs more than retries + 1 times.
    int64_t retries;
    std::vector<Run> runs;
    std::optional<std::string> error;  // nullopt: success
    // The manual-clock gap before each request, from Waits; the first is always 0.
    std::vector<int64_t> waits;        // one per run
    // Used only for calendar successes: the number of failed runs before the one that succeeded.
    int64_t repeats = 0;               // calendar success
  } kCases[] = {
      {"final UNAUTHORIZED", false, 5, {{401, "{}"}}, "UNAUTHORIZED", {0}},
      {"final ACCOUNT_LOCKED", false, 5, {{423, "{}"}}, "ACCOUNT_LOCKED", {0}},
      {"final SERVICE_MAINTENANCE", false, 5, {{503, "{}"}}, "SERVICE_MAINTENANCE", {0}},
      {"final MOBILE_ACCESS_DISABLED",
       false,
       5,
       {{401, R"({"error":"mobile_access_disabled"})"}},
       "MOBILE_ACCESS_DISABLED",
       {0}},
      {"final NOT_FOUND", false, 5, {{404, "{}"}}, "NOT_FOUND", {0}},
      {"final TOO_MANY_REQUESTS", false, 5, {{429, "{}"}}, "TOO_MANY_REQUESTS", {0}},
      {"three transport failures",
       false,
       5,
       {Transport(), Transport(), Transport()},
       "REQUEST_FAILED_ERROR",
       {0, 1000, 2000}},
      {"unavailable after a transport failure is repeated",
       false,
       5,
       {Transport(), {408, "{}"}, {200, VehicleAnswer()}},
       std::nullopt,
       {0, 1000, 2000}},
      {"two transport repeats in all",
       false,
       5,
       {Transport(), {500, "{}"}, Transport(), Transport()},
       "REQUEST_FAILED_ERROR",
       {0, 1000, 2000, 2000}},
      {"bad response is repeated",
       false,
       5,
       {{200, "[1]"}, {200, VehicleAnswer()}},
       std::nullopt,
       {0, 1000}},
      {"two repeats run three times",
       false,
       2,
       {{500, "{}"}, {500, "{}"}, {500, "{}"}},
       "SERVER_ERROR",
       {0, 1000, 2000}},
      {"no repeats run once", false, 0, {{500, "{}"}}, "SERVER_ERROR", {0}},
      {"calendar four repeats run five times",
       true,
       4,
       {{500, "{}"}, {500, "{}"}, {500, "{}"}, {500, "{}"}, {500, "{}"}},
       "SERVER_ERROR",
       {0, 500, 1000, 2000, 2000}},
      {"calendar success at once", true, 4, {{200, ok_calendar}}, std::nullopt, {0}, 0},
      {"calendar repeats transport failures",
       true,
       4,
       {Transport(), Transport(), Transport(), {200, ok_calendar}},
       std::nullopt,
       {0, 500, 1000, 2000},
       3},
      {"calendar final code", true, 4, {{503, "{}"}}, "SERVICE_MAINTENANCE", {0}},
      // One send per run: a kept connection closed without an answer fails its run, and the
      // back-off waits before the next.
      {"calendar repeats a connection closed unanswered",
       true,
       4,
       {{500, "{}"}, Closed(), {200, ok_calendar}},
       std::nullopt,
       {0, 500, 1000},
       2},
      {"vehicle data repeats a connection closed unanswered",
       false,
       5,
       {{500, "{}"}, Closed(), Closed(), {200, VehicleAnswer()}},
       std::nullopt,
       {0, 1000, 2000, 2000}},
  };
  // The final-code cases end after one request, even with five retries allowed. Vehicle data gives
  // up on its third transport failure while calendar sync keeps going, and the waits cap at 2000
  // ms.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing the requests makes Waits measure only this case's arrivals.
    server_.ClearRequests();
    const std::string endpoint = c.calendar ? "CALENDAR_SYNC" : "VEHICLE_DATA";
    // Scripted before the call starts, so the first run already finds its held answer.
    Script(endpoint, c.runs);
    auto outcome = std::make_shared<OwnerApiOutcome>();
    if (c.calendar) {
      StartCalendarSync(c.retries, outcome);
    } else {
      StartVehicleData(std::nullopt, c.retries, outcome);
    }
    Drive(endpoint, c.runs, *outcome);

    // Retried calls must also report exactly once, whether they succeed or fail.
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error, c.error);
    EXPECT_EQ(Waits(), c.waits);
    if (!c.error && c.calendar) {
      EXPECT_EQ(outcome->repeats, c.repeats);
    } else if (!c.error) {
      EXPECT_TRUE(outcome->snapshot);
    }
  }
}

// ---- Calendar-sync body ----

TEST_F(OwnerAPIRequestTest, CalendarBodyHasTheShortOrTheFullForm) {
  // The calendars the fake store exposes, taken through the same helper the client uses, so the
  // full-form body can be compared whole.
  const Json calendars = CalendarHelper::sharedInstance().calendarData()["calendars"];
  ASSERT_EQ(calendars.size(), 1u);
  const struct {
    const char* name;
    // nullopt deletes the stored value, and the client then treats sync as disabled.
    std::optional<bool> sync_enabled;  // nullopt: not stored
    platform::calendar::AuthorizationStatus permission;
    // When false, both keychain items are deleted, so the body must leave out the uuid and the
    // device token.
    bool stored;  // push token and application UUID
    Text reason;
    bool notifications;
    platform::application::BackgroundRefreshStatus background;
    Json body;
  } kCases[] = {
      {"sync not enabled",
       std::nullopt,
       platform::calendar::kAuthorized,
       true,
       "login",
       true,
       platform::application::kBackgroundRefreshAvailable,
       {{"calendar_data",
         {{"access_disabled", 1},
          {"phone_name", "Alex's phone"},
          {"notification_disabled", 0},
          {"background_disabled", 0},
          {"reason", "login"},
          {"uuid", "6F1C2E3A-AB12-4C0D"}}}}},
      {"permission denied",
       true,
       platform::calendar::kDenied,
       true,
       std::nullopt,
       false,
       platform::application::kBackgroundRefreshDenied,
       {{"calendar_data",
         {{"access_disabled", 0},
          {"phone_name", "Alex's phone"},
          {"notification_disabled", 1},
          {"background_disabled", 1},
          {"uuid", "6F1C2E3A-AB12-4C0D"}}}}},
      {"full form",
       true,
       platform::calendar::kAuthorized,
       true,
       "background_fetch",
       true,
       platform::application::kBackgroundRefreshAvailable,
       {{"calendar_data",
         {{"access_disabled", 0},
          {"phone_name", "Alex's phone"},
          {"notification_disabled", 0},
          {"background_disabled", 0},
          {"reason", "background_fetch"},
          {"uuid", "6F1C2E3A-AB12-4C0D"},
          {"calendars", calendars}}},
        {"device_type", "ios"},
        {"device_token", "a1b2c3"}}},
      {"full form without stored values",
       true,
       platform::calendar::kAuthorized,
       false,
       std::nullopt,
       true,
       platform::application::kBackgroundRefreshRestricted,
       {{"calendar_data",
         {{"access_disabled", 0},
          {"phone_name", "Alex's phone"},
          {"notification_disabled", 0},
          {"background_disabled", 1},
          {"calendars", calendars}}},
        {"device_type", "ios"}}},
  };
  // One device name for every case; each body expects it as phone_name.
  application_->SetDeviceName("Alex's phone");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stored consent controls both access_disabled and whether the full form is possible.
    if (c.sync_enabled) {
      StoreGroupValue("CALENDAR_SYNC_ENABLED", *c.sync_enabled);
    } else {
      UserDefaultsAccessHelper::sharedInstance().deleteSharedValueWithIdentifier(
          "CALENDAR_SYNC_ENABLED", true);
    }
    calendar_store_->SetAuthorizationStatus(c.permission);
    // Deleted in every case so that the items stored by an earlier case cannot leak into a case
    // without stored values.
    KeychainAccessHelper::sharedInstance().deleteItemSynchronous("REMOTE_NOTIFICATION_TOKEN");
    KeychainAccessHelper::sharedInstance().deleteItemSynchronous("APP_UUID");
    if (c.stored) {
      StoreKeychainText("REMOTE_NOTIFICATION_TOKEN", "a1b2c3");
      StoreKeychainText("APP_UUID", "6f1c2e3a-ab12-4c0d");
    }
    application_->SetRegisteredForRemoteNotifications(c.notifications);
    // The scoped status applies only to this iteration and is undone when the loop body ends.
    platform::application::ScopedBackgroundRefreshStatus background(c.background);
    EXPECT_EQ(CalendarSyncData(c.reason), c.body);
  }
}

// ---- Commands ----

TEST_F(OwnerAPIRequestTest, CommandsSucceedOnlyWithATrueResult) {
  // A command succeeds only on a true "result". Otherwise the failure text is the answer's reason,
  // or nothing, or for a failed request the error code. An empty reason next to a true result
  // still counts as success.
  const struct {
    const char* name;
    Answer answer;
    bool succeeds;
    Text failure;  // the failure callback's text
  } kCases[] = {
      {"result true", Answer(200, R"({"response":{"result":true,"reason":""}})"), true, {}},
      {"result false with reason",
       Answer(200, R"({"response":{"result":false,"reason":"vehicle_asleep"}})"), false,
       "vehicle_asleep"},
      {"result false without reason", Answer(200, R"({"response":{"result":false}})"), false,
       std::nullopt},
      {"no result", Answer(200, R"({"response":{"reason":"busy"}})"), false, "busy"},
      {"request failure", Answer(408, "{}"), false, "VEHICLE_UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One answer for HONK_HORN per case, consumed by that case's single command.
    server_.Enqueue("HONK_HORN", c.answer);
    auto outcome = std::make_shared<OwnerApiOutcome>();
    client_->sendHonkHornCommand(kVehicleID, OnCommandSuccess(outcome), OnCommandFailure(outcome));
    Await(outcome);
    EXPECT_EQ(outcome->command_succeeded, c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(outcome->error, c.failure);
      // Checks that a missing reason reaches the caller as nullopt rather than as an empty string.
      EXPECT_EQ(outcome->failed_without_reason, !c.failure);
    }
  }
}

TEST_F(OwnerAPIRequestTest, EachCommandGoesToItsEndpoint) {
  using Command = void (OVClientNative::*)(uint64_t, OVClientNative::CommandSuccessHandler,
                                           OVClientNative::CommandFailureHandler);
  const struct {
    Command command;
    const char* endpoint;
  } kCases[] = {
      {&OVClientNative::sendHonkHornCommand, "HONK_HORN"},
      {&OVClientNative::sendFlashLightsCommand, "FLASH_LIGHTS"},
      {&OVClientNative::sendUnlockCommand, "UNLOCK"},
      {&OVClientNative::sendLockCommand, "LOCK"},
      {&OVClientNative::sendClimateOnCommand, "CLIMATE_ON"},
      {&OVClientNative::sendClimateOffCommand, "CLIMATE_OFF"},
  };
  // The default answers give every command endpoint a true result, so each command succeeds.
  server_.ServeDefaultVehicle(kVehicleID);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    server_.ClearRequests();
    auto outcome = std::make_shared<OwnerApiOutcome>();
    (client_.get()->*c.command)(kVehicleID, OnCommandSuccess(outcome), OnCommandFailure(outcome));
    Await(outcome);
    EXPECT_TRUE(outcome->command_succeeded);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].endpoint, c.endpoint);
    // The null data object of a command arrives as an empty JSON object.
    EXPECT_EQ(requests[0].body, "{}");
  }
}

// ---- Cancel ----

TEST_F(OwnerAPIRequestTest, CancelStopsTheNamedRequestWhateverItsQuery) {
  // The held answer keeps the request pending until it is cancelled.
  Answer held(200, VehicleAnswer());
  held.stall = true;
  server_.Enqueue("VEHICLE_DATA", held);
  auto outcome = std::make_shared<OwnerApiOutcome>();
  // Two sections without the summary use VEHICLE_DATA and carry a query, which the cancel has to
  // ignore when matching.
  StartVehicleData(std::vector<std::string>{"drive_state", "charge_state"}, 0, outcome);
  env_.RunUntilIdle();
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_EQ(server_.Requests()[0].query_items.size(), 2u);

  // A different vehicle ID and a different endpoint build other URLs, so neither call may cancel
  // the pending request.
  client_->cancelOwnerAPIRequestWithVehicleID(kVehicleID + 1, "VEHICLE_DATA");  // another vehicle
  client_->cancelOwnerAPIRequestWithVehicleID(kVehicleID, "VEHICLE_SUMMARY");   // another endpoint
  env_.RunUntilIdle();
  EXPECT_EQ(outcome->calls, 0);
  // The request is still pending and nothing has been reported.
  EXPECT_EQ(helper_->pendingRequestTasks().size(), 1u);

  client_->cancelOwnerAPIRequestWithVehicleID(kVehicleID, "VEHICLE_DATA");
  Await(outcome);
  // With zero retries the cancelled run reports at once, as the transport failure
  // REQUEST_FAILED_ERROR.
  EXPECT_EQ(outcome->error, "REQUEST_FAILED_ERROR");
}

// ---- Safe forms ----

TEST_F(OwnerAPIRequestTest, RequestsThatMustNotGoOutFailAtOnceWithOneLogLine) {
  // Each case is stopped before sending: no base URL, an empty base URL, an endpoint missing from
  // the table, or a token bound for plain http on a host that is not loopback. All of them report
  // REQUEST_FAILED_ERROR with one log line.
  const struct {
    const char* name;
    std::optional<std::string> base_url;
    std::string endpoint;
    const char* log_text;
  } kCases[] = {
      {"no base URL", std::nullopt, "VEHICLE_DATA", "no base URL is configured"},
      {"empty base URL", "", "VEHICLE_DATA", "no base URL is configured"},
      {"endpoint not configured", server_.base_url(), "WAKE_UP", "the endpoint is not configured"},
      {"token to plain http off the loopback", "http://192.0.2.10:8765", "VEHICLE_DATA",
       "the access token goes only over https or to a loopback host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // A new client per case, so each case has its own base URL; env.json is rewritten for it.
    client_ = MakeClient(c.base_url);
    // The capture starts just before the call, so it holds only this case's log lines.
    platform::foundation::LogCapture log;
    auto outcome = std::make_shared<OwnerApiOutcome>();
    client_->sendOwnerAPIRequest(Json(), kVehicleID, c.endpoint, OnAnswer(outcome),
                                 OnError(outcome));
    // The failure is posted to the callback queue, so nothing has reported before the environment
    // runs.
    EXPECT_EQ(outcome->calls, 0) << "the failure comes later, not inside the call";
    env_.RunUntilIdle();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error, "REQUEST_FAILED_ERROR");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains(c.log_text)) << log.Lines()[0];
    EXPECT_FALSE(log.Contains(kToken));
    // No task was ever created, so nothing is left pending in the helper.
    EXPECT_TRUE(helper_->pendingRequestTasks().empty());
  }
  // None of the cases may reach the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(OwnerAPIRequestTest, WithoutATokenNoAuthorizationIsSent) {
  // Without a stored token the request still goes out, but with no Authorization header.
  KeychainAccessHelper::sharedInstance().deleteItemSynchronous("OWNERAPI_AUTH_TOKEN");
  server_.Enqueue("VEHICLE_SUMMARY", Answer(401, R"({"error":"authorization_required"})"));
  auto outcome = std::make_shared<OwnerApiOutcome>();
  // Three retries are allowed, yet UNAUTHORIZED is a final code, so exactly one request is made.
  StartVehicleData(std::vector<std::string>{"vehicle_summary"}, 3, outcome);
  Await(outcome);
  EXPECT_EQ(outcome->error, "UNAUTHORIZED");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].HeaderCount("Authorization"), 0u);
}

TEST_F(OwnerAPIRequestTest, NeitherTokenNorBodiesReachTheLog) {
  // The default answers serve calendar sync; the enqueued UNLOCK answer fails the command with a
  // distinctive reason.
  server_.ServeDefaultVehicle(kVehicleID);
  server_.Enqueue("UNLOCK", Answer(200, R"({"response":{"result":false,"reason":"r-7d1e"}})"));
  // Consent and a stored push token make the calendar request carry the full body, including the
  // token.
  StoreGroupValue("CALENDAR_SYNC_ENABLED", true);
  StoreKeychainText("REMOTE_NOTIFICATION_TOKEN", "push-9c3b");
  platform::foundation::LogCapture log;
  auto calendar = std::make_shared<OwnerApiOutcome>();
  StartCalendarSync(0, calendar);
  auto command = std::make_shared<OwnerApiOutcome>();
  client_->sendUnlockCommand(kVehicleID, OnCommandSuccess(command), OnCommandFailure(command));
  // Both calls run at the same time, so the log covers both of their paths.
  EXPECT_TRUE(env_.RunUntil([&] { return calendar->calls > 0 && command->calls > 0; }));
  EXPECT_EQ(command->error, "r-7d1e");
  EXPECT_EQ(server_.Requests().size(), 2u);
  // The bearer token, the sync reason, the push token and the vehicle's reason all reach the
  // server or the caller, but none may appear in the log.
  for (const char* secret : {kToken, "background_fetch", "push-9c3b", "r-7d1e"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

}  // namespace
