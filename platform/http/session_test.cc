#include "platform/http/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/sanitizers.h"
#include "platform/foundation/test_support.h"
#include "platform/http/gzip.h"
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

// A gzip member whose deflate stream is one block of fixed Huffman codes: a literal zero, then
// (length 258, distance 1) again and again, 13 bits for every 258 zeros, so that
// `compressed_bytes` of it inflate to about 160 times as much. The trailer is left zero: a
// reader that keeps to its limit never gets that far.
std::string GzipBomb(size_t compressed_bytes) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uint64_t bits = 0;
  int pending = 0;
  const auto put = [&](uint32_t value, int length) {  // least significant bit first
    bits |= static_cast<uint64_t>(value) << pending;
    for (pending += length; pending >= 8; pending -= 8, bits >>= 8) {
      out.push_back(static_cast<char>(bits & 0xFF));
    }
  };
  const auto put_code = [&](uint32_t code, int length) {  // Huffman codes: most significant first
    uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    put(reversed, length);
  };
  put(1, 1);          // the last block
  put(1, 2);          // fixed Huffman codes
  put_code(0x30, 8);  // literal 0
  while (out.size() < compressed_bytes) {
    put_code(0xC5, 8);  // length 258 (symbol 285)
    put_code(0, 5);     // distance 1
  }
  put_code(0, 7);  // end of block
  if (pending > 0) put(0, 8 - pending);
  out.append(8, '\0');
  return out;
}

int64_t PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
    return results_.empty() ? Result(Error{kErrorOther, {}}) : results_.back();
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
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status_code, c.status);
    EXPECT_EQ(result->body, c.body);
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
  ASSERT_TRUE(Send(request).ok());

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
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->body, std::string(10'000, 'y'));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].HeaderCount("Accept-Encoding"), 1u);
  EXPECT_NE(requests[0].Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(SessionTest, KeepsTheConnectionBetweenRequests) {
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  ASSERT_TRUE(Send(Get(Url(kDataPath))).ok());
  ASSERT_TRUE(Send(Get(Url(kDataPath))).ok());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

// A request goes out once. When the server closes a kept-open connection without answering,
// libcurl would send the request again on a new connection; the task fails with the transport
// error instead, whatever the method, and the next request is served on a new connection.
TEST_F(SessionTest, ConnectionClosedWithoutAnAnswerFailsWithoutSendingAgain) {
  const struct {
    const char* method;
    const char* endpoint;
    const char* path;
  } kCases[] = {
      {"GET", "VEHICLE_DATA", kDataPath},
      {"POST", "LOCK", "/owner/v1/vehicles/1/commands/lock"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    server_.ClearRequests();
    server_.SetDefaultAnswer(c.endpoint, Answer(200, "{}"));
    Request request = Get(Url(c.path));
    request.method = c.method;
    request.body = c.method == std::string("POST") ? "{}" : "";
    ASSERT_TRUE(Send(request).ok());  // the connection stays open

    Answer dropped;
    dropped.close_unanswered = true;
    server_.Enqueue(c.endpoint, dropped);
    const Result result = Send(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kErrorOther);
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);  // on the kept connection

    ASSERT_TRUE(Send(request).ok());
    requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].remote_port, requests[1].remote_port);
  }
}

// Handles are kept for the next request, configured: nothing of one request (method, body,
// headers) shows in the next.
TEST_F(SessionTest, NothingOfARequestCarriesOverToTheNext) {
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  server_.SetDefaultAnswer("LOCK", Answer(200, "{}"));
  const std::string lock_path = "/owner/v1/vehicles/1/commands/lock";
  const struct {
    const char* method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } kCases[] = {
      {"POST", lock_path, {{"X-First", "1"}}, "{\"a\":1}"},
      {"GET", kDataPath, {{"X-Second", "2"}}, ""},
      {"DELETE", kDataPath, {{"X-Second", "2"}}, ""},
      {"POST", lock_path, {{"X-Second", "2"}}, ""},
      {"GET", kDataPath, {{"X-Second", "2"}, {"Accept-Encoding", "identity"}}, ""},
      {"GET", kDataPath, {}, ""},
  };
  for (const auto& c : kCases) {
    Request request = Get(Url(c.path));
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    ASSERT_TRUE(Send(request).ok());
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), std::size(kCases));
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, c.method);
    EXPECT_EQ(requests[i].path, c.path);
    EXPECT_EQ(requests[i].body, c.body);
    for (const char* name : {"X-First", "X-Second"}) {
      const bool sent = std::any_of(c.headers.begin(), c.headers.end(),
                                    [name](const auto& header) { return header.first == name; });
      EXPECT_EQ(requests[i].HeaderCount(name), sent ? 1u : 0u) << name;
    }
    EXPECT_EQ(requests[i].Header("Accept-Encoding").value_or("") == "identity", i == 4);
  }
}

// The one test that waits on real time: libcurl's clock runs the time-out.
TEST_F(SessionTest, StalledServerTimesOut) {
  server_.Enqueue("VEHICLE_DATA", Stalled());
  Request request = Get(Url(kDataPath));
  request.timeout = std::chrono::milliseconds(200);
  const Result result = Send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kErrorTimedOut);
}

// Over six connections at most, a burst completes in turn instead of waiting for connections that
// the server cannot serve yet; each task completes once, on the callback queue.
TEST_F(SessionTest, BurstSharesAFewConnectionsAndEveryRequestCompletesOnce) {
  constexpr int kRequests = 100;
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, R"({"response":{}})"));
  std::vector<int> completions(kRequests, 0);
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    session_
        ->CreateDataTask(Get(Url(kDataPath)),
                         [&, i, queue = session_->callback_queue()](const Result& result) {
                           EXPECT_TRUE(queue->IsCurrent());
                           ++completions[i];
                           if (result.ok() && result->status_code == 200) ++answered;
                         })
        ->Resume();
  }
  EXPECT_TRUE(env_.RunUntil([&] { return answered == kRequests; }));
  env_.RunUntilIdle();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(std::count(completions.begin(), completions.end(), 1), kRequests);

  std::set<int> connections;
  for (const sim::RecordedRequest& request : server_.Requests()) {
    connections.insert(request.remote_port);
  }
  EXPECT_LE(connections.size(), static_cast<size_t>(kMaxConnectionsPerHost));
}

// The limit counts the body as decoded, whether it came plain or compressed.
TEST_F(SessionTest, BodyLimitCountsDecodedBytes) {
  constexpr size_t kLimit = 64 * 1024;
  session_->SetMaxBodyBytes(kLimit);
  const struct {
    const char* name;
    size_t size;
    bool compressed;
    bool taken;
  } kCases[] = {
      {"plain, at the limit", kLimit, false, true},
      {"plain, one byte over", kLimit + 1, false, false},
      {"gzip, at the limit", kLimit, true, true},
      {"gzip, one byte over", kLimit + 1, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'z');
    Answer answer(200, body);
    Request request = Get(Url(kDataPath));
    if (c.compressed) {
      answer.body = GzipCompress(body).value();
      answer.content_encoding = "gzip";
      ASSERT_LT(answer.body.size(), kLimit / 10);
    } else {
      request.headers = {{"Accept-Encoding", "identity"}};  // the server sends it plain
    }
    server_.Enqueue("VEHICLE_DATA", answer);
    const Result result = Send(request);
    if (c.taken) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->body.size(), c.size);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, kErrorDataLengthExceedsMaximum);
      EXPECT_EQ(result.error().message, "the answer is larger than 65536 bytes");
    }
  }
}

// About 1 MB that inflates to about 160 MB is cut off at the default limit, holding no more than
// that limit's worth of memory.
TEST_F(SessionTest, GzipBombIsCutOffAtTheLimit) {
  Answer bomb(200, GzipBomb(1 << 20));
  bomb.content_encoding = "gzip";
  server_.Enqueue("VEHICLE_DATA", bomb);
  const int64_t peak_before = PeakResidentKilobytes();
  const Result result = Send(Get(Url(kDataPath)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kErrorDataLengthExceedsMaximum);
  EXPECT_LT(PeakResidentKilobytes() - peak_before, 64 * 1024);
}

// Memory that runs out as a body grows on the worker's thread (a small gzip answer that inflates
// past the memory left) fails that request alone with kErrorOther, is reported once, and the
// worker serves the next request. In a child process with little address space to spare;
// the child's own session, so that its worker is the child's.
TEST_F(SessionTest, MemoryRunningOutForABodyFailsThatRequestAndTheNextIsServed) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit the limit";
#endif
  Answer bomb(200, GzipBomb(512 << 10));  // about 80 MiB decoded
  bomb.content_encoding = "gzip";
  server_.Enqueue("VEHICLE_DATA", bomb);
  server_.SetDefaultAnswer("VEHICLE_DATA", Answer(200, "{}"));
  static std::atomic<int> reports{0};
  const int status = foundation::RunWithAddressSpaceHeadroom(16 << 20, [&] {
    dispatch::SetOutOfMemoryHandler([] { ++reports; });
    Session session;
    session.SetMaxBodyBytes(size_t{1} << 30);
    std::vector<Result> results;
    const auto fetch = [&]() -> std::optional<Result> {
      const size_t before = results.size();
      session.CreateDataTask(Get(Url(kDataPath)), [&](const Result& r) { results.push_back(r); })
          ->Resume();
      if (!env_.RunUntil([&] { return results.size() > before; })) return std::nullopt;
      return results.back();
    };
    const std::optional<Result> starved = fetch();
    if (!starved || starved->ok()) _exit(3);
    if (starved->error().code != kErrorOther || starved->error().message != "out of memory") {
      _exit(4);
    }
    if (reports != 1) _exit(5);
    const std::optional<Result> next = fetch();
    if (!next || !next->ok() || (*next)->body != "{}") _exit(6);
  });
  EXPECT_EQ(status, 0) << "-1: the child did not exit (as on an abort); 3: the request was served; "
                          "4: another error; 5: not reported once; 6: the next request failed";
}

// The time-out bounds the whole answer: bytes that come once it has passed end the request, even
// while libcurl's own timer (on real time) has not run out.
TEST_F(SessionTest, AnswerArrivingAfterTheTimeOutTimesOut) {
  server_.Enqueue("VEHICLE_DATA", Stalled());
  Begin(Get(Url(kDataPath)));
  ASSERT_TRUE(server_.WaitForStalled(1));
  env_.FastForwardBy(kDefaultTimeout);
  server_.ReleaseStalled();
  const Result result = Await();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kErrorTimedOut);
}

TEST_F(SessionTest, RefusedConnectionIsAnotherError) {
  sim::OwnerServiceSim closed;
  ASSERT_TRUE(closed.Start());
  const std::string url = closed.base_url() + kDataPath;
  closed.Stop();
  const Result result = Send(Get(url));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kErrorOther);
}

TEST_F(SessionTest, CancelEndsTheTaskOnce) {
  server_.Enqueue("VEHICLE_DATA", Stalled());
  auto running = Begin(Get(Url(kDataPath)));
  ASSERT_TRUE(server_.WaitForStalled(1));
  running->Cancel();
  Result result = Await();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kErrorCancelled);
  running->Cancel();  // ended already: nothing more

  auto suspended = session_->CreateDataTask(Get(Url(kDataPath)),
                                            [this](const Result& r) { results_.push_back(r); });
  suspended->Cancel();
  suspended->Resume();  // ended already: not sent
  result = Await();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kErrorCancelled);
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
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kErrorCancelled);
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
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status_code, 200);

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
      {"credentials to a remote host named after a loopback user",
       "GET",
       "http://127.0.0.1@192.0.2.1/api",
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
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kErrorOther);
    EXPECT_EQ(result.error().message.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace platform::http
