// Owner-service requests against the loopback owner service running in another process
// (sim/owner_service's server), so that the CPU time reported (process CPU per request) is the
// client's alone: the caller, the URL session's worker and the dispatch pool.
//
// Each figure through `WebServicesHelper` has a reference beside it: a minimal asynchronous
// libcurl client of the same shape (one worker thread over a multi handle, one reused easy handle
// per request in flight, the completion handed to the one waiting thread), sending the same
// request with the same headers. Goals: a GET through the helper within 15 us of client CPU of
// the reference's GET; a POST of a small body within 10 us of the helper's GET.
//
// The bursts send 100 and 1,000 GETs at once and wait for every answer; each must succeed (the
// benchmark aborts otherwise), and "slowest_ms" shows that none waited for a time-out (15 s).
//
// Counters per request: "cpu_us" (process CPU, user and system), "user_us", and "sleeps" (the
// process's voluntary context switches: about one for every hand-off between threads).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/web_services_helper.h"
#include "platform/http/gzip.h"

namespace {

using platform::foundation::Json;
using Clock = std::chrono::steady_clock;

// As many connections to one host as the URL session opens.
constexpr long kConnectionsPerHost = 6;

const WebServicesHelper::Headers kHeaders = {
    {"Authorization", "Bearer 0123456789abcdef0123456789abcdef"},
    {"X-Orvane-User-Agent", "OrvaneApp/1.0-100/abc123/ios/17.0"}};

// The owner service in a child process, started on first use and stopped at exit; or, when
// ORVANE_BENCH_OWNER_SERVICE gives the base URL of one already running, that one (to trace the
// client alone).
class PeerProcess {
 public:
  PeerProcess() {
    if (const char* running = std::getenv("ORVANE_BENCH_OWNER_SERVICE")) {
      base_url_ = running;
      return;
    }
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the benchmark, also when it aborts
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(ORVANE_OWNER_SERVICE_SIM, ORVANE_OWNER_SERVICE_SIM, "--port", "0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The server prints its base URL once it listens.
    char line[256] = {};
    size_t length = 0;
    while (length + 1 < sizeof line) {
      const ssize_t got = read(out[0], line + length, 1);
      if (got <= 0 || line[length] == '\n') break;
      length += static_cast<size_t>(got);
    }
    close(out[0]);
    line[length] = '\0';
    base_url_ = line;
    if (base_url_.rfind("http://", 0) != 0) {
      std::fprintf(stderr, "http_bench: the owner service did not start\n");
      std::abort();
    }
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& base_url() const { return base_url_; }

 private:
  pid_t pid_ = -1;
  std::string base_url_;
};

// One peer for the helper and another for the reference: the server serves a kept-open connection
// on one of its eight threads, so the six that one client keeps must not hold up the other's.
enum class Client { kHelper, kReference };

PeerProcess& Peer(Client client) {
  static PeerProcess helper_peer;
  static PeerProcess reference_peer;
  return client == Client::kHelper ? helper_peer : reference_peer;
}

std::string DataUrl(Client client) { return Peer(client).base_url() + "/owner/v1/vehicles/1/data"; }
std::string HonkUrl(Client client) {
  return Peer(client).base_url() + "/owner/v1/vehicles/1/commands/honk-horn";
}
const Json kSections = {{"charge_state", ""}, {"drive_state", ""}};
std::string DataUrlWithQuery() {
  return DataUrl(Client::kReference) + "?charge_state=&drive_state=";
}

// Counts answers and lets one thread wait for a number of them.
class Waiter {
 public:
  void Done(bool ok) {
    std::lock_guard lock(mutex_);
    ++done_;
    failed_ += ok ? 0 : 1;
    slowest_ = std::max(slowest_, Clock::now() - since_);
    cv_.notify_one();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    done_ = failed_ = 0;
    slowest_ = {};
    since_ = Clock::now();
  }
  // Waits for `count` answers; aborts the benchmark when one failed.
  void WaitFor(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_ >= count; });
    if (failed_ != 0) {
      std::fprintf(stderr, "http_bench: %d of %d requests failed\n", failed_, count);
      std::abort();
    }
  }
  double slowest_ms() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(slowest_).count();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
  int failed_ = 0;
  Clock::time_point since_ = Clock::now();
  Clock::duration slowest_{};
};

// What runs when an answer has come: true for a 200 with a body.
using Done = std::function<void(bool ok)>;

void SendThroughHelper(const std::string& method, const std::string& url, const Json& data,
                       const Done* done) {
  WebServicesHelper::sharedInstance().sendRequest(
      method, url, kHeaders, data, true,
      [done](int status, const std::string& body) { (*done)(status == 200 && !body.empty()); },
      [done](const platform::http::Error&) { (*done)(false); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The reference: a minimal asynchronous libcurl client. One worker thread runs a multi handle;
// Send() hands it a request and returns; the worker hands each answer to one callback thread,
// which runs the request's Done.
class MinimalAsyncCurl {
 public:
  MinimalAsyncCurl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& [name, value] : kHeaders) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    worker_ = std::thread([this] { Run(); });
    callback_thread_ = std::thread([this] { RunCallbacks(); });
  }
  ~MinimalAsyncCurl() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    worker_.join();
    {
      std::lock_guard lock(callback_mutex_);
      callbacks_stop_ = true;
      callbacks_cv_.notify_one();
    }
    callback_thread_.join();
    for (Easy& easy : handles_) curl_easy_cleanup(easy.handle);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // `body` null: a GET. The body and `done` must outlive the request.
  void Send(const std::string& url, const std::string* body, const Done* done) {
    {
      std::lock_guard lock(mutex_);
      to_start_.push_back({url, body, done});
    }
    curl_multi_wakeup(multi_);
  }

 private:
  struct Pending {
    std::string url;
    const std::string* body;
    const Done* done;
  };
  struct Easy {
    CURL* handle = nullptr;
    const Done* done = nullptr;
    std::string answer;
  };

  void Start(const Pending& pending) {
    if (idle_.empty()) {
      handles_.emplace_back();
      Easy& easy = handles_.back();
      easy.handle = curl_easy_init();
      curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(easy.handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
      curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &AppendBody);
      curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &easy.answer);
      curl_easy_setopt(easy.handle, CURLOPT_PRIVATE, &easy);
      curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
      idle_.push_back(&easy);
    }
    Easy* easy = idle_.back();
    idle_.pop_back();
    easy->done = pending.done;
    easy->answer.clear();
    curl_easy_setopt(easy->handle, CURLOPT_URL, pending.url.c_str());
    if (pending.body != nullptr) {
      curl_easy_setopt(easy->handle, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(pending.body->size()));
      curl_easy_setopt(easy->handle, CURLOPT_POSTFIELDS, pending.body->data());
    } else {
      curl_easy_setopt(easy->handle, CURLOPT_HTTPGET, 1L);
    }
    curl_multi_add_handle(multi_, easy->handle);
  }

  void Run() {
    std::deque<Pending> starts;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        starts.swap(to_start_);
      }
      for (const Pending& pending : starts) Start(pending);
      starts.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Easy* easy = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &easy);
        long status = 0;
        curl_easy_getinfo(easy->handle, CURLINFO_RESPONSE_CODE, &status);
        const bool ok = message->data.result == CURLE_OK && status == 200 && !easy->answer.empty();
        curl_multi_remove_handle(multi_, easy->handle);
        idle_.push_back(easy);
        std::lock_guard lock(callback_mutex_);
        callbacks_.emplace_back(easy->done, ok);
        callbacks_cv_.notify_one();
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void RunCallbacks() {
    std::deque<std::pair<const Done*, bool>> ready;
    for (;;) {
      {
        std::unique_lock lock(callback_mutex_);
        callbacks_cv_.wait(lock, [&] { return callbacks_stop_ || !callbacks_.empty(); });
        if (callbacks_.empty()) return;
        ready.swap(callbacks_);
      }
      for (const auto& [done, ok] : ready) (*done)(ok);
      ready.clear();
    }
  }

  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::thread worker_;
  std::mutex mutex_;
  bool stop_ = false;
  std::deque<Pending> to_start_;
  // Worker thread only.
  std::deque<Easy> handles_;  // stable addresses
  std::vector<Easy*> idle_;

  std::thread callback_thread_;
  std::mutex callback_mutex_;
  std::condition_variable callbacks_cv_;
  bool callbacks_stop_ = false;
  std::deque<std::pair<const Done*, bool>> callbacks_;
};

// The process's CPU time so far, in microseconds: user and system apart, and its voluntary
// context switches (a thread going to sleep: one per hand-off between threads, roughly).
struct CpuUse {
  static CpuUse Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {micros(usage.ru_utime), micros(usage.ru_stime), static_cast<double>(usage.ru_nvcsw)};
  }
  double user_us = 0;
  double system_us = 0;
  double switches = 0;
};

void ReportPerRequest(benchmark::State& state, const CpuUse& at_start, int per_iteration) {
  const CpuUse now = CpuUse::Now();
  const double requests = static_cast<double>(state.iterations() * per_iteration);
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["cpu_us"] =
      (now.user_us + now.system_us - at_start.user_us - at_start.system_us) / requests;
  state.counters["user_us"] = (now.user_us - at_start.user_us) / requests;
  state.counters["sleeps"] = (now.switches - at_start.switches) / requests;
}

// Requests one after another, each sent by the completion of the one before, on the thread that
// receives completions: what a caller on the session's callback queue does.
constexpr int kChain = 50;

template <typename SendOne>
void Chained(benchmark::State& state, SendOne send_one) {
  Waiter waiter;
  int remaining = 0;
  Done next = [&](bool ok) {
    if (!ok || --remaining == 0) {
      waiter.Done(ok);
    } else {
      send_one(&next);
    }
  };
  const CpuUse cpu_at_start = CpuUse::Now();
  for (auto _ : state) {
    waiter.Reset();
    remaining = kChain;
    send_one(&next);
    waiter.WaitFor(1);
  }
  ReportPerRequest(state, cpu_at_start, kChain);
}

// `state.range(0)` requests at once, then wait for all.
template <typename SendOne>
void Burst(benchmark::State& state, SendOne send_one) {
  const int burst = static_cast<int>(state.range(0));
  Waiter waiter;
  const Done done = [&waiter](bool ok) { waiter.Done(ok); };
  double slowest_ms = 0;
  const CpuUse cpu_at_start = CpuUse::Now();
  for (auto _ : state) {
    waiter.Reset();
    for (int i = 0; i < burst; ++i) send_one(&done);
    waiter.WaitFor(burst);
    slowest_ms = std::max(slowest_ms, waiter.slowest_ms());
  }
  ReportPerRequest(state, cpu_at_start, burst);
  state.counters["slowest_ms"] = slowest_ms;
}

void BM_GetThroughHelper(benchmark::State& state) {
  const std::string url = DataUrl(Client::kHelper);
  Chained(state, [&](const Done* done) { SendThroughHelper("GET", url, kSections, done); });
}

void BM_GetReference(benchmark::State& state) {
  MinimalAsyncCurl curl;
  const std::string url = DataUrlWithQuery();
  Chained(state, [&](const Done* done) { curl.Send(url, nullptr, done); });
}

void BM_PostThroughHelper(benchmark::State& state) {
  const std::string url = HonkUrl(Client::kHelper);
  Chained(state, [&](const Done* done) { SendThroughHelper("POST", url, Json(), done); });
}

// The reference sends a body compressed once beforehand.
void BM_PostReference(benchmark::State& state) {
  MinimalAsyncCurl curl;
  const std::string url = HonkUrl(Client::kReference);
  const std::string body = platform::http::GzipCompress("{}").value();
  Chained(state, [&](const Done* done) { curl.Send(url, &body, done); });
}

void BM_BurstThroughHelper(benchmark::State& state) {
  const std::string url = DataUrl(Client::kHelper);
  Burst(state, [&](const Done* done) { SendThroughHelper("GET", url, kSections, done); });
}

void BM_BurstReference(benchmark::State& state) {
  MinimalAsyncCurl curl;
  const std::string url = DataUrlWithQuery();
  Burst(state, [&](const Done* done) { curl.Send(url, nullptr, done); });
}

// Process CPU is the client's alone: the peer is another process. Pairs run one after the other.
BENCHMARK(BM_GetReference)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetThroughHelper)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostReference)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostThroughHelper)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// 100 and 1,000 at once: the cost per request stays flat as the burst grows.
BENCHMARK(BM_BurstReference)
    ->Arg(100)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstThroughHelper)
    ->Arg(100)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
