// One owner-service request to the loopback server, sent through WebServicesHelper (URL session
// worker, callback queue, query and gzip body) and the same request through bare libcurl with one
// reused easy handle. Process CPU time per request is compared (the server runs in this process
// too, equally for both); the target is under 20 us of extra CPU per request.
//
// BM_ThreadHandOffs is the floor under that difference: the three thread hand-offs of a request
// through the helper (caller to the session's worker, worker to the callback queue, callback
// queue back to the waiting caller) with no HTTP at all.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "client/web_services_helper.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/http/gzip.h"
#include "sim/owner_service/owner_service_sim.h"

namespace {

using platform::foundation::Json;

constexpr char kAnswer[] = R"({"response":{"result":true,"reason":""}})";
const WebServicesHelper::Headers kHeaders = {
    {"Authorization", "Bearer 0123456789abcdef0123456789abcdef"},
    {"X-Orvane-User-Agent", "OrvaneApp/1.0-100/abc123/ios/17.0"}};

sim::OwnerServiceSim& Server() {
  static sim::OwnerServiceSim* server = [] {
    auto* s = new sim::OwnerServiceSim();
    s->SetDefaultAnswer("VEHICLE_DATA", sim::Answer(200, kAnswer));
    s->SetDefaultAnswer("HONK_HORN", sim::Answer(200, kAnswer));
    if (!s->Start()) std::abort();
    return s;
  }();
  return *server;
}

std::string DataUrl() { return Server().base_url() + "/owner/v1/vehicles/1/data"; }
std::string HonkUrl() { return Server().base_url() + "/owner/v1/vehicles/1/commands/honk-horn"; }

// Sends one request through the shared helper and waits for its answer.
void SendThroughHelper(const std::string& method, const std::string& url, const Json& data) {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  int status = 0;
  const auto finish = [&](int code) {
    std::lock_guard lock(mutex);
    status = code;
    done = true;
    answered.notify_one();
  };
  WebServicesHelper::sharedInstance().sendRequest(
      method, url, kHeaders, data, true, [&](int code, const std::string&) { finish(code); },
      [&](const platform::http::Error&) { finish(-1); });
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return done; });
  if (status != 200) std::abort();
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// A reused easy handle set up with the helper's wire headers.
struct BareCurl {
  BareCurl() {
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : kHeaders) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    headers = curl_slist_append(headers, "Content-Encoding: gzip");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  ~BareCurl() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  void Perform() {
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) std::abort();
  }

  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
};

void BM_GetThroughHelper(benchmark::State& state) {
  const std::string url = DataUrl();
  const Json sections = {{"charge_state", ""}, {"drive_state", ""}};
  for (auto _ : state) SendThroughHelper("GET", url, sections);
}

void BM_GetThroughBareCurl(benchmark::State& state) {
  BareCurl curl;
  const std::string url = DataUrl() + "?charge_state=&drive_state=";
  curl_easy_setopt(curl.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.easy, CURLOPT_HTTPGET, 1L);
  for (auto _ : state) curl.Perform();
}

void BM_PostThroughHelper(benchmark::State& state) {
  const std::string url = HonkUrl();
  for (auto _ : state) SendThroughHelper("POST", url, Json());
}

void BM_PostThroughBareCurl(benchmark::State& state) {
  BareCurl curl;
  const std::string url = HonkUrl();
  const std::string body = platform::http::GzipCompress("{}").value();
  curl_easy_setopt(curl.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDS, body.data());
  for (auto _ : state) curl.Perform();
}

void BM_ThreadHandOffs(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  auto queue = platform::dispatch::DispatchQueue::Create("hand_off_callback_queue");
  std::mutex mutex;
  std::condition_variable answered;
  int posted = 0;
  int done = 0;
  bool stop = false;
  std::thread worker([&] {
    int seen = 0;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        for (; seen < posted; ++seen) {
          queue->Async([&] {
            std::lock_guard inner(mutex);
            ++done;
            answered.notify_one();
          });
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  });
  for (auto _ : state) {
    int target;
    {
      std::lock_guard lock(mutex);
      target = ++posted;
    }
    curl_multi_wakeup(multi);
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return done >= target; });
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  curl_multi_wakeup(multi);
  worker.join();
  curl_multi_cleanup(multi);
}

BENCHMARK(BM_GetThroughHelper)->MeasureProcessCPUTime();
BENCHMARK(BM_GetThroughBareCurl)->MeasureProcessCPUTime();
BENCHMARK(BM_PostThroughHelper)->MeasureProcessCPUTime();
BENCHMARK(BM_PostThroughBareCurl)->MeasureProcessCPUTime();
BENCHMARK(BM_ThreadHandOffs)->MeasureProcessCPUTime();

}  // namespace
