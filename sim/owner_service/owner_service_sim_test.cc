/*
 * Drives an OwnerServiceSim over real HTTP with httplib clients on the loopback address, checking
 * scripted answers, request recording, stalls, dropped connections and bearer-token checks. Each
 * test gets a fresh server started in SetUp. Answers are scripted per endpoint name: Enqueue adds
 * answers that are used up in order, and SetDefaultAnswer covers every request after the queue is
 * empty. Requests() returns what the server recorded, one entry per request in arrival order, and
 * the checks on it run after the client calls.
 */
#include "sim/owner_service/owner_service_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <memory>

#include "platform/foundation/clock.h"

namespace sim {
namespace {

class OwnerServiceSimTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test before its body runs, so no test body runs against a server
  // that failed to start.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Builds a new client on each call, aimed at the port the started server reports. Connections
  // are therefore not shared between the clients of one test.
  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_.port()); }

  OwnerServiceSim server_;
};

TEST_F(OwnerServiceSimTest, AnswersQueuedAnswersInOrderThenTheDefault) {
  // Two queued answers come back first, in the order they were enqueued. After that the default
  // answers every further VEHICLE_DATA request, as the third and fourth cases show.
  server_.Enqueue("VEHICLE_DATA", Answer(500, R"({"error":"first"})"));
  server_.Enqueue("VEHICLE_DATA", Answer(408, R"({"error":"second"})"));
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, R"({"response":{}})"));
  auto client = Client();
  const struct {
    const char* path;
    int status;
    const char* body;
  } kCases[] = {
      {"/owner/v1/vehicles/7/data", 500, R"({"error":"first"})"},
      {"/owner/v1/vehicles/7/data", 408, R"({"error":"second"})"},
      {"/owner/v1/vehicles/7/data", 200, R"({"response":{}})"},
      {"/owner/v1/vehicles/7/data", 200, R"({"response":{}})"},
      {"/owner/v1/vehicles/7/summary", 404, R"({"error":"not_found"})"},  // no answer scripted
      {"/owner/v1/vehicles/x/data", 404, R"({"error":"not_found"})"},     // no endpoint
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto result = client.Get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
  // Unanswered paths are recorded too. The summary path still resolves to the VEHICLE_SUMMARY
  // endpoint name, while a vehicle id of "x" matches no endpoint URI and leaves the name empty.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].endpoint, "VEHICLE_DATA");
  EXPECT_EQ(requests[4].endpoint, "VEHICLE_SUMMARY");
  EXPECT_EQ(requests[5].endpoint, "");
}

// The answer that closes the kept-open connection instead: the client reads nothing at all, the
// request is recorded, and the next request is served on a new connection.
TEST_F(OwnerServiceSimTest, ClosesTheConnectionWithoutAnAnswer) {
  server_.Enqueue("VEHICLE_DATA", Answer(200, R"({"response":{}})"));
  // A default-constructed Answer only needs close_unanswered set; its status and body never reach
  // the client.
  Answer dropped;
  dropped.close_unanswered = true;
  server_.Enqueue("VEHICLE_DATA", dropped);
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, R"({"response":{}})"));
  auto client = Client();
  // Keep-alive puts the first two requests on one connection. That is why requests 0 and 1 share a
  // remote port and request 2, on the reconnect, does not.
  client.set_keep_alive(true);
  const char* path = "/owner/v1/vehicles/7/data";
  auto first = client.Get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto closed = client.Get(path);
  // The result is empty because the connection closed with no response at all, not because of an
  // error status.
  EXPECT_FALSE(closed);
  auto after = client.Get(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_NE(requests[1].remote_port, requests[2].remote_port);
}

TEST_F(OwnerServiceSimTest, RecordsTheRequestWithItsGunzippedBody) {
  auto clock = std::make_shared<platform::foundation::ManualClock>();
  // With the manual clock installed and advanced by 1500 ms, the recorded arrival time can be
  // compared exactly with clock->Now().
  platform::foundation::InstallClock(clock);
  clock->Advance(std::chrono::milliseconds(1500));

  auto client = Client();
  client.set_compress(true);
  const std::string body(2000, 'x');  // large enough for httplib to compress it
  auto result =
      client.Post("/owner/v1/vehicles/12/calendar-sync?b=2&a=%20x&flag",
                  httplib::Headers{{"Authorization", "Bearer t"}}, body, "application/json");
  // InstallClock(nullptr) comes before the first ASSERT so that an early return cannot skip it.
  platform::foundation::InstallClock(nullptr);
  ASSERT_TRUE(result);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.endpoint, "CALENDAR_SYNC");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/owner/v1/vehicles/12/calendar-sync");
  // query keeps the raw text after '?'. query_items is decoded and keeps its order: "%20x" becomes
  // " x", and "flag", which has no '=', gets an empty value.
  EXPECT_EQ(request.query, "b=2&a=%20x&flag");
  EXPECT_EQ(request.query_items, (HeaderList{{"b", "2"}, {"a", " x"}, {"flag", ""}}));
  // The lowercase name still finds the header sent as "Authorization", so Header lookups ignore
  // case.
  EXPECT_EQ(request.Header("authorization"), "Bearer t");
  // The Content-Encoding header is recorded as sent, while body holds the gunzipped bytes checked
  // below.
  EXPECT_EQ(request.Header("Content-Encoding"), "gzip");
  // httplib adds a REMOTE_PORT header to server-side requests. The recorded headers must not
  // contain it; the port is read from remote_port instead.
  EXPECT_EQ(request.HeaderCount("REMOTE_PORT"), 0u);
  EXPECT_EQ(request.body, body);
  EXPECT_GT(request.remote_port, 0);
  EXPECT_EQ(request.arrival, clock->Now());
}

TEST_F(OwnerServiceSimTest, StalledAnswerWaitsForTheRelease) {
  Answer stalled(200, R"({"response":{"result":true}})");
  stalled.stall = true;
  server_.Enqueue("LOCK", stalled);
  // The Post blocks until the stall is released, so it runs on another thread while this one
  // watches the server.
  auto answer = std::async(std::launch::async, [this] {
    auto client = Client();
    auto result = client.Post("/owner/v1/vehicles/1/commands/lock");
    return result ? result->status : -1;
  });
  ASSERT_TRUE(server_.WaitForStalled(1));
  // A zero wait only checks that the request has not finished yet; it does not block.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  server_.ReleaseStalled();
  EXPECT_EQ(answer.get(), 200);
  // The released request no longer counts as stalled.
  EXPECT_EQ(server_.StalledCount(), 0u);
}

TEST_F(OwnerServiceSimTest, StopEndsStallsAndKeptOpenConnections) {
  Answer stall(200, "{}");
  stall.stall = true;
  server_.Enqueue("UNLOCK", stall);
  auto kept_open = Client();
  kept_open.set_keep_alive(true);
  // No answer is scripted for the summary, so this is a 404. The result is still non-empty, and
  // the connection stays open and idle.
  ASSERT_TRUE(kept_open.Get("/owner/v1/vehicles/1/summary"));
  auto stalled = std::async(std::launch::async, [this] {
    auto client = Client();
    return static_cast<bool>(client.Post("/owner/v1/vehicles/1/commands/unlock"));
  });
  ASSERT_TRUE(server_.WaitForStalled(1));
  server_.Stop();  // returns although a stall and an idle connection were open
  // The client's result is ignored; the test only needs the call to return once Stop has ended the
  // stall.
  stalled.get();
  // Both requests are counted: the idle connection's summary and the stalled unlock.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(OwnerServiceSimTest, DefaultVehicleAnswersEveryEndpoint) {
  server_.ServeDefaultVehicle(42);
  auto client = Client();
  auto summary = client.Get("/owner/v1/vehicles/42/summary");
  ASSERT_TRUE(summary);
  const auto json = nlohmann::json::parse(summary->body);
  EXPECT_EQ(json["response"]["state"], "online");
  EXPECT_FALSE(json["response"].contains("charge_state"));
  // The empty charge_state query item is what adds charge_state, which the summary answer above
  // leaves out.
  auto data = client.Get("/owner/v1/vehicles/42/data?charge_state=");
  ASSERT_TRUE(data);
  EXPECT_TRUE(nlohmann::json::parse(data->body)["response"].contains("charge_state"));
  auto honk = client.Post("/owner/v1/vehicles/42/commands/honk-horn");
  ASSERT_TRUE(honk);
  EXPECT_EQ(nlohmann::json::parse(honk->body)["response"]["result"], true);
}

TEST_F(OwnerServiceSimTest, RequiredTokenGuardsOnlyTheEndpointsThatNeedIt) {
  // Each endpoint entry gives a URI template with a {vehicle_id} slot, an HTTP method and an AUTH
  // flag that decides whether the bearer token is checked.
  OwnerServiceSim server(nlohmann::json::parse(R"({
      "VEHICLE_DATA": {"URI": "/v/{vehicle_id}/data", "TYPE": "GET", "AUTH": true},
      "STATUS": {"URI": "/status", "TYPE": "GET", "AUTH": false}})"));
  ASSERT_TRUE(server.Start());
  server.SetDefaultAnswer("VEHICLE_DATA", Answer(200, R"({"response":{}})"));
  server.SetDefaultAnswer("STATUS", Answer(200, R"({"response":"up"})"));
  // Covers a missing header, a wrong token, the right token without the "Bearer " prefix (all
  // 401), the exact "Bearer right" (200), and STATUS, whose AUTH false lets it through with no
  // header.
  server.RequireBearerToken("right");
  httplib::Client client("127.0.0.1", server.port());
  const struct {
    const char* path;
    const char* authorization;
    int status;
  } kCases[] = {
      {"/v/1/data", nullptr, 401}, {"/v/1/data", "Bearer wrong", 401},
      {"/v/1/data", "right", 401}, {"/v/1/data", "Bearer right", 200},
      {"/status", nullptr, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.authorization ? c.authorization : "-"));
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", c.authorization);
    auto result = client.Get(c.path, headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
  }
  // Requests rejected with 401 are still recorded, giving five entries for five calls.
  EXPECT_EQ(server.Requests().size(), 5u);
}

}  // namespace
}  // namespace sim
