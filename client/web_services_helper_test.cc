/*
 * Tests WebServicesHelper against a simulated owner service over real HTTP. Each case sends
 * through Begin, whose handlers record outcomes on the session's callback queue, and then drives
 * the manual-time environment until the expected number of outcomes has arrived. The server's
 * recorded requests show what was sent: method, path, raw and decoded query, body and headers.
 * Cases cover GET query building, POST bodies and header merging, error statuses, transport
 * failures, a multi-threaded burst and cancellation.
 */
#include "client/web_services_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/manual_time.h"
#include "sim/owner_service/owner_service_sim.h"

namespace {

using platform::foundation::Json;
using sim::Answer;
using sim::HeaderList;

constexpr char kLockPath[] = "/owner/v1/vehicles/1/commands/lock";

// What one request came back with: an answer or a transport error code.
struct WebServiceOutcome {
  // Set for an answered request, together with body. error_code is set only for a transport
  // failure, so exactly one of the two holds a value.
  std::optional<int> status;
  std::string body;
  std::optional<int> error_code;
};

class WebServicesHelperTest : public ::testing::Test {
 protected:
  // If the server cannot start, the ASSERT stops the test before any case runs.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string Url(const std::string& path) const { return server_.base_url() + path; }

  // Sends through the helper; each outcome lands in `outcomes_`, checked to come on the session's
  // callback queue.
  void Begin(const std::string& method, const std::string& url, const Json& data_object,
             bool compress, WebServicesHelper::Headers headers = {}) {
    auto queue = session_->callback_queue();
    helper_->sendRequest(
        method, url, headers, data_object, compress,
        [this, queue](int status, const std::string& body) {
          EXPECT_TRUE(queue->IsCurrent());
          outcomes_.push_back({status, body, std::nullopt});
        },
        [this, queue](const platform::http::Error& error) {
          EXPECT_TRUE(queue->IsCurrent());
          outcomes_.push_back({std::nullopt, "", error.code});
        });
  }

  // Waits until `count` outcomes in all have come.
  void AwaitOutcomes(size_t count) {
    // RunUntilIdle after the count is reached lets any late extra outcome arrive, so the exact
    // comparison catches a handler that ran twice.
    EXPECT_TRUE(env_.RunUntil([&] { return outcomes_.size() >= count; }));
    env_.RunUntilIdle();
    EXPECT_EQ(outcomes_.size(), count);
  }

  WebServiceOutcome Send(const std::string& method, const std::string& url, const Json& data_object,
                         bool compress, WebServicesHelper::Headers headers = {}) {
    Begin(method, url, data_object, compress, std::move(headers));
    // Waits for one outcome more than those already recorded, so earlier cases' outcomes do no
    // harm. The empty check keeps a failed wait from reading back() of an empty vector.
    AwaitOutcomes(outcomes_.size() + 1);
    return outcomes_.empty() ? WebServiceOutcome{} : outcomes_.back();
  }

  sim::OwnerServiceSim server_;
  platform::dispatch::ManualTimeEnvironment env_;
  std::unique_ptr<platform::http::Session> session_ = std::make_unique<platform::http::Session>();
  // Members are built in declaration order and destroyed in reverse. Since the helper holds a
  // reference to the session, it is made after the session and destroyed before it.
  std::unique_ptr<WebServicesHelper> helper_ = std::make_unique<WebServicesHelper>(*session_);
  std::vector<WebServiceOutcome> outcomes_;
};

TEST_F(WebServicesHelperTest, GetSendsTheDataObjectAsTheQuery) {
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  // Each case gives the URL as passed, the data object, the raw query the server must see, and
  // that query's decoded items.
  const struct {
    const char* name;
    std::string url;
    Json data_object;
    std::string query;
    HeaderList items;
  } kCases[] = {
      {"one section",
       Url("/owner/v1/vehicles/1/data"),
       Json{{"vehicle_summary", ""}},
       "vehicle_summary=",
       {{"vehicle_summary", ""}}},
      {"two sections",
       Url("/owner/v1/vehicles/1/data"),
       Json{{"drive_state", ""}, {"charge_state", ""}},
       "charge_state=&drive_state=",
       {{"charge_state", ""}, {"drive_state", ""}}},
      {"empty object empties the query",
       Url("/owner/v1/vehicles/1/data?old=1"),
       Json::object(),
       "",
       {}},
      {"replaces the query and encodes",
       Url("/owner/v1/vehicles/1/data?old=1#top"),
       Json{{"a b", "c&d=e"}},
       "a%20b=c%26d%3De",
       {{"a b", "c&d=e"}}},
      {"no data object keeps the query",
       Url("/owner/v1/vehicles/1/data?keep=1"),
       Json(),
       "keep=1",
       {{"keep", "1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // compress is true, yet a GET has no body, so the recorded body stays empty.
    const WebServiceOutcome outcome = Send("GET", c.url, c.data_object, true);
    EXPECT_EQ(outcome.status, 200);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The path is the same in every case: the old query is replaced and the "#top" fragment does
    // not reach the server.
    EXPECT_EQ(requests[0].path, "/owner/v1/vehicles/1/data");
    // The raw query checks the encoding, "a%20b=c%26d%3De", while query_items checks that it
    // decodes back to the original key and value.
    EXPECT_EQ(requests[0].query, c.query);
    EXPECT_EQ(requests[0].query_items, c.items);
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST_F(WebServicesHelperTest, PostSendsTheDataObjectAsJsonWithTheHeaders) {
  server_.SetDefaultAnswer("LOCK", Answer(200, "{}"));
  const struct {
    const char* name;
    Json data_object;
    bool compress;
    std::string body;
  } kCases[] = {
      {"no data object, compressed", Json(), true, "{}"},
      {"no data object, plain", Json(), false, "{}"},
      {"data object, compressed", Json{{"calendar_data", {{"access_disabled", 0}}}}, true,
       R"({"calendar_data":{"access_disabled":0}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    const WebServiceOutcome outcome =
        Send("POST", Url(kLockPath), c.data_object, c.compress,
             {{"Authorization", "Bearer token"}, {"content-type", "text/plain"}});
    EXPECT_EQ(outcome.status, 200);  // 400 had the server failed to gunzip the body
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const sim::RecordedRequest& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    // A null data object arrives as "{}" whether or not it was compressed.
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("Authorization"), "Bearer token");
    EXPECT_EQ(seen.HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.HeaderCount("Accept-Encoding"), 1u);  // without compression: the session's
    // Content-Encoding appears only when compressing, while Accept-Encoding appears exactly once
    // either way.
    EXPECT_EQ(seen.HeaderCount("Content-Encoding"), c.compress ? 1u : 0u);
    if (c.compress) {
      EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip, deflate");
      EXPECT_EQ(seen.Header("Content-Encoding"), "gzip");
    }
  }
}

TEST_F(WebServicesHelperTest, ErrorStatusGoesToTheCompletionWithItsBody) {
  server_.Enqueue("LOCK", Answer(404, R"({"error":"not_found"})"));
  const WebServiceOutcome outcome = Send("POST", Url(kLockPath), Json(), true);
  // A 404 is an answer, so it goes to the completion handler with its body and the failure handler
  // stays silent.
  EXPECT_EQ(outcome.status, 404);
  EXPECT_EQ(outcome.body, R"({"error":"not_found"})");
  EXPECT_FALSE(outcome.error_code.has_value());
}

TEST_F(WebServicesHelperTest, TransportFailuresGoToTheFailureHandler) {
  // Real time here: libcurl runs the 200 ms time-out.
  helper_->SetRequestTimeoutForTesting(std::chrono::milliseconds(200));
  Answer stall(200, "{}");
  // A stalled answer never arrives, so the 200 ms timeout is what ends the request.
  stall.stall = true;
  server_.Enqueue("LOCK", stall);
  EXPECT_EQ(Send("POST", Url(kLockPath), Json(), true).error_code, platform::http::kErrorTimedOut);

  sim::OwnerServiceSim closed;
  ASSERT_TRUE(closed.Start());
  const std::string refused_url = closed.base_url() + kLockPath;
  // Starting and then stopping a server gives a URL where nothing listens. The refused connection
  // maps to kErrorOther, not a timeout or a cancellation.
  closed.Stop();
  EXPECT_EQ(Send("POST", refused_url, Json(), true).error_code, platform::http::kErrorOther);
  // Failed tasks also leave the pending list, through the same completion path as answered ones.
  EXPECT_TRUE(helper_->pendingRequestTasks().empty());
}

// A burst of compressed POSTs from several callers at once: every request is answered once, on
// the callback queue, and none is left pending.
TEST_F(WebServicesHelperTest, BurstFromSeveralThreadsIsAnsweredOnceEach) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  server_.SetDefaultAnswer("LOCK", Answer(200, R"({"response":{"result":true}})"));
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // Begin runs concurrently on four threads, while the handlers write to outcomes_ only on the
    // serial callback queue.
    callers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) Begin("POST", Url(kLockPath), Json{{"n", i}}, true);
    });
  }
  for (std::thread& caller : callers) caller.join();
  // 4 × 25 = 100 outcomes are expected, and AwaitOutcomes fails if any request is answered twice.
  AwaitOutcomes(kThreads * kPerThread);
  EXPECT_EQ(std::count_if(outcomes_.begin(), outcomes_.end(),
                          [](const WebServiceOutcome& o) { return o.status == 200; }),
            kThreads * kPerThread);
  EXPECT_TRUE(helper_->pendingRequestTasks().empty());
  // The server saw exactly 100 requests, so no send was lost or repeated.
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(WebServicesHelperTest, CancelRequestsToURLCancelsTheFirstMatchOnly) {
  Answer stall(200, "{}");
  stall.stall = true;
  server_.Enqueue("LOCK", stall);
  // Two stalled answers keep both requests in flight until ReleaseStalled.
  server_.Enqueue("LOCK", stall);
  Begin("POST", Url(kLockPath), Json(), true);
  Begin("POST", Url(kLockPath), Json(), true);
  // Both requests reach the server before any cancellation, so two pending tasks share the same
  // URL.
  ASSERT_TRUE(server_.WaitForStalled(2));
  ASSERT_EQ(helper_->pendingRequestTasks().size(), 2u);

  // The URL names a different vehicle, so the exact comparison finds nothing; the single outcome
  // awaited next confirms that nothing was cancelled.
  helper_->cancelRequestsToURL(Url("/owner/v1/vehicles/2/commands/lock"));  // matches none
  helper_->cancelRequestsToURL(Url(kLockPath));
  AwaitOutcomes(1);
  // The oldest matching task is the one cancelled, and it reports kErrorCancelled.
  EXPECT_EQ(outcomes_[0].error_code, platform::http::kErrorCancelled);
  EXPECT_EQ(helper_->pendingRequestTasks().size(), 1u);

  server_.ReleaseStalled();
  AwaitOutcomes(2);
  // Once released, the request that was not cancelled still gets its 200 answer.
  EXPECT_EQ(outcomes_[1].status, 200);
  EXPECT_TRUE(helper_->pendingRequestTasks().empty());
}

}  // namespace
