#include "platform/http/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/manual_time.h"
#include "sim/owner_service/owner_service_sim.h"

namespace platform::http {
namespace {

using sim::Answer;

constexpr char kDataPath[] = "/owner/v1/vehicles/1/data";

Answer Stalled() {
  Answer answer(200, "{}");
  answer.stall = true;
  return answer;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string Url(const std::string& path) const { return server_.base_url() + path; }

  // Starts `request`; its one completion lands in `results_`.
  std::shared_ptr<DataTask> Begin(Request request) {
    auto task = session_->CreateDataTask(
        std::move(request), [this, queue = session_->callback_queue()](const Result& result) {
          EXPECT_TRUE(queue->IsCurrent());
          results_.push_back(result);
        });
    task->Resume();
    return task;
  }

  // Waits for the next completion, then checks that no second one follows.
  Result Await() {
    const size_t before = done_;
    EXPECT_TRUE(env_.RunUntil([&] { return results_.size() > before; }));
    env_.RunUntilIdle();
    EXPECT_EQ(results_.size(), before + 1);
    done_ = results_.size();
    return results_.empty() ? Result(Error{}) : results_.back();
  }

  Result Send(Request request) {
    Begin(std::move(request));
    return Await();
  }

  static Request Get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
  }

  // Declared first, so it stops after the session has closed its connections.
  sim::OwnerServiceSim server_;
  dispatch::ManualTimeEnvironment env_;
  std::unique_ptr<Session> session_ = std::make_unique<Session>();
  std::vector<Result> results_;
  size_t done_ = 0;
};

TEST_F(SessionTest, EveryAnswerReachesTheCompletionWithStatusAndBody) {
  const struct {
    int status;
    std::string body;
  } kCases[] = {
      {200, R"({"response":{"state":"online"}})"},
      {404, R"({"error":"not_found"})"},
      {500, ""},
      {200, std::string(50'000, 'x')},  // compressed by the server; arrives decoded
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    server_.Enqueue("VEHICLE_DATA", Answer(c.status, c.body));
    const Result result = Send(Get(Url(kDataPath)));
    ASSERT_TRUE(std::holds_alternative<Response>(result));
    EXPECT_EQ(std::get<Response>(result).status_code, c.status);
    EXPECT_EQ(std::get<Response>(result).body, c.body);
  }
}

TEST_F(SessionTest, SendsMethodHeadersAndBodyAsGiven) {
  server_.SetDefaultAnswer("LOCK", Answer(200, "{}"));
  Request request;
  request.method = "POST";
  request.url = Url("/owner/v1/vehicles/1/commands/lock");
  request.headers = {{"Authorization", "Bearer token"},
                     {"Accept-Encoding", "gzip, deflate"},
                     {"Content-Type", "application/json"}};
  request.body = std::string(5000, 'b');  // large enough that libcurl would ask for 100-continue
  ASSERT_TRUE(std::holds_alternative<Response>(Send(request)));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const sim::RecordedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.Header("Authorization"), "Bearer token");
  EXPECT_EQ(seen.HeaderCount("Accept-Encoding"), 1u);
  EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(seen.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
}

TEST_F(SessionTest, WithoutAcceptEncodingOffersWhatItCanDecode) {
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, std::string(10'000, 'y')));
  const Result result = Send(Get(Url(kDataPath)));
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  EXPECT_EQ(std::get<Response>(result).body, std::string(10'000, 'y'));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].HeaderCount("Accept-Encoding"), 1u);
  EXPECT_NE(requests[0].Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(SessionTest, KeepsTheConnectionBetweenRequests) {
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  Send(Get(Url(kDataPath)));
  Send(Get(Url(kDataPath)));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

// The one test that waits on real time: libcurl's clock runs the time-out.
TEST_F(SessionTest, StalledServerTimesOut) {
  server_.Enqueue("VEHICLE_DATA", Stalled());
  Request request = Get(Url(kDataPath));
  request.timeout = std::chrono::milliseconds(200);
  const Result result = Send(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code, kErrorTimedOut);
}

TEST_F(SessionTest, RefusedConnectionIsAnotherError) {
  sim::OwnerServiceSim closed;
  ASSERT_TRUE(closed.Start());
  const std::string url = closed.base_url() + kDataPath;
  closed.Stop();
  const Result result = Send(Get(url));
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code, kErrorOther);
}

TEST_F(SessionTest, CancelEndsTheTaskOnce) {
  server_.Enqueue("VEHICLE_DATA", Stalled());
  auto running = Begin(Get(Url(kDataPath)));
  ASSERT_TRUE(server_.WaitForStalled(1));
  running->Cancel();
  Result result = Await();
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code, kErrorCancelled);
  running->Cancel();  // ended already: nothing more

  auto suspended = session_->CreateDataTask(Get(Url(kDataPath)),
                                            [this](const Result& r) { results_.push_back(r); });
  suspended->Cancel();
  suspended->Resume();  // ended already: not sent
  result = Await();
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code, kErrorCancelled);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SessionTest, EndingTheSessionCancelsTasksInFlight) {
  server_.Enqueue("VEHICLE_DATA", Stalled());
  Begin(Get(Url(kDataPath)));
  ASSERT_TRUE(server_.WaitForStalled(1));
  auto late = session_->CreateDataTask(Get(Url(kDataPath)),
                                       [this](const Result& r) { results_.push_back(r); });
  session_.reset();
  late->Resume();  // the session is gone: ends at once
  EXPECT_TRUE(env_.RunUntil([&] { return results_.size() == 2; }));
  env_.RunUntilIdle();
  ASSERT_EQ(results_.size(), 2u);
  for (const Result& result : results_) {
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result).code, kErrorCancelled);
  }
}

TEST_F(SessionTest, AuthorizationIsNotForwardedToAnotherHost) {
  sim::OwnerServiceSim other;
  ASSERT_TRUE(other.Start());
  other.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  const struct {
    const char* name;
    std::string location;
    sim::OwnerServiceSim* target;
    bool keeps_authorization;
  } kCases[] = {
      {"same host and port", Url(kDataPath), &server_, true},
      {"another port", other.base_url() + kDataPath, &other, false},
      {"another host name", "http://localhost:" + std::to_string(server_.port()) + kDataPath,
       &server_, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    other.ClearRequests();
    Answer redirect(302, "");
    redirect.headers = {{"Location", c.location}};
    server_.Enqueue("VEHICLE_SUMMARY", redirect);
    Request request = Get(Url("/owner/v1/vehicles/1/summary"));
    request.headers = {{"Authorization", "Bearer secret"}, {"X-Orvane-User-Agent", "agent"}};
    const Result result = Send(request);
    ASSERT_TRUE(std::holds_alternative<Response>(result));
    EXPECT_EQ(std::get<Response>(result).status_code, 200);

    const auto requests = c.target->Requests();
    ASSERT_FALSE(requests.empty());
    const sim::RecordedRequest& redirected = requests.back();
    EXPECT_EQ(redirected.path, kDataPath);
    EXPECT_EQ(redirected.HeaderCount("Authorization"), c.keeps_authorization ? 1u : 0u);
    EXPECT_EQ(redirected.Header("X-Orvane-User-Agent"), "agent");
  }
}

TEST_F(SessionTest, RefusesRequestsThatMustNotBeSent) {
  const struct {
    const char* name;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  } kCases[] = {
      {"credentials over plain http to a remote host",
       "GET",
       "http://192.0.2.1/api",
       {{"Authorization", "Bearer secret"}}},
      {"credentials to a URL without a scheme",
       "GET",
       "192.0.2.1/api",
       {{"authorization", "Bearer secret"}}},
      {"line break in a header value", "GET", Url(kDataPath), {{"X-Token", "a\r\nX-Evil: 1"}}},
      {"header name with a space", "GET", Url(kDataPath), {{"X Token", "a"}}},
      {"method with a space", "GET /x", Url(kDataPath), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    const Result result = Send(request);
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result).code, kErrorOther);
    EXPECT_EQ(std::get<Error>(result).message.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace platform::http
