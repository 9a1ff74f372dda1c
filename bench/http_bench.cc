// Owner-service requests against the loopback owner service running in another process
// (sim/owner_service's server), so that the CPU time reported (process CPU per request) is the
// client's alone: the caller, the URL session's worker and the dispatch pool.
//
// Each figure through `WebServicesHelper` has its reference beside it, run interleaved with it
// (the two take turns within every iteration, on the same cores): a minimal asynchronous libcurl
// client of the same shape (one worker thread over a multi handle, one reused easy handle per
// request in flight, the completion handed to the one waiting thread), sending the same request
// with the same headers. Targets: a GET, and a POST of a small body, through the helper at most
// 1.1 x the reference's client CPU per request ("ratio"); in a burst of 1,000 GETs at once, the
// slowest answer through the helper at most 1.5 x the reference's slowest ("slowest_ratio").
// The lines after the table say where each figure stands.
//
// The bursts send 100 and 1,000 GETs at once and wait for every answer; each must succeed (the
// benchmark aborts otherwise).
//
// Counters per request, the helper's and the reference's ("ref_"), medians over the iterations:
// "cpu_us" (process CPU, user and system), "user_us", and "sleeps" (the process's voluntary
// context switches: about one for every hand-off between threads); the slowest answer of all
// iterations ("slowest_ms"), and the median over the iterations of the helper's slowest answer
// to the reference's ("slowest_ratio"). Run from the release preset: http_bench 2>/dev/null
//
// On a shared virtual machine, CPU time wanders with the load, most of all with the wake-ups of
// threads on other cores: pinned to one core ("taskset -c 5 http_bench"), the ratios of
// repeated runs agree within a few percent. Instructions do not wander: under callgrind every
// part dumps its instructions (all threads), named "GET|POST|burst <requests> helper|reference".
// Run
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/hb.%p.out http_bench
//       --benchmark_filter=BM_Get --benchmark_min_time=0.1
// (one line), then sum each name's "summary:" lines over its dumps and divide by the requests:
//   awk '/^desc: Trigger/ {n = $5 " " $7; r[n] = $6} /^summary:/ {s[n] += $2; c[n]++}
//        END {for (n in s) printf "%s %.0f\n", n, s[n] / c[n] / r[n]}' /tmp/hb.*.out.*
// gives each client's instructions per request.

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
#include <cstddef>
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

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label)
#endif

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

// Requests one after another, each sent by the completion of the one before, on the thread that
// receives completions: what a caller on the session's callback queue does.
constexpr int kChain = 20;

// One client's share of an interleaved run: per part, its CPU and sleeps per request and its
// slowest answer.
struct Share {
  std::vector<double> cpu_us;
  std::vector<double> user_us;
  std::vector<double> switches;
  std::vector<double> slowest_ms;

  // Runs `part` (which sends `count` requests and returns when all are answered) and records what
  // the process spent meanwhile: the other client is idle then, so it is this client's alone.
  template <typename Part>
  void Measure(Part part, int count, const std::string& label) {
    CALLGRIND_ZERO_STATS;
    const CpuUse before = CpuUse::Now();
    const double slowest = part();
    const CpuUse after = CpuUse::Now();
    CALLGRIND_DUMP_STATS_AT(label.c_str());
    cpu_us.push_back((after.user_us + after.system_us - before.user_us - before.system_us) / count);
    user_us.push_back((after.user_us - before.user_us) / count);
    switches.push_back((after.switches - before.switches) / count);
    slowest_ms.push_back(slowest);
  }
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Runs the helper's part and the reference's in turn in every iteration, the first of the two
// alternating, and reports medians over the iterations: each one's CPU per request, and the ratio
// of the two within an iteration. CPU time on a shared virtual machine takes in bursts of time
// stolen from the machine; the median of the pairs leaves the pairs they hit aside.
template <typename HelperPart, typename ReferencePart>
void Interleaved(benchmark::State& state, const std::string& what, int per_part,
                 HelperPart helper_part, ReferencePart reference_part) {
  Share helper;
  Share reference;
  const std::string name = what + " " + std::to_string(per_part) + " ";
  const std::string helper_label = name + "helper";
  const std::string reference_label = name + "reference";
  bool helper_first = true;
  for (auto _ : state) {
    if (helper_first) helper.Measure(helper_part, per_part, helper_label);
    reference.Measure(reference_part, per_part, reference_label);
    if (!helper_first) helper.Measure(helper_part, per_part, helper_label);
    helper_first = !helper_first;
  }
  std::vector<double> ratios;
  std::vector<double> slowest_ratios;
  for (size_t i = 0; i < helper.cpu_us.size(); ++i) {
    ratios.push_back(helper.cpu_us[i] / reference.cpu_us[i]);
    slowest_ratios.push_back(helper.slowest_ms[i] / reference.slowest_ms[i]);
  }
  const auto max_of = [](const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
  };
  state.SetItemsProcessed(state.iterations() * per_part * 2);
  state.counters["cpu_us"] = Median(helper.cpu_us);
  state.counters["ref_cpu_us"] = Median(reference.cpu_us);
  state.counters["ratio"] = Median(ratios);
  state.counters["user_us"] = Median(helper.user_us);
  state.counters["ref_user_us"] = Median(reference.user_us);
  state.counters["sleeps"] = Median(helper.switches);
  state.counters["ref_sleeps"] = Median(reference.switches);
  state.counters["slowest_ms"] = max_of(helper.slowest_ms);
  state.counters["ref_slowest_ms"] = max_of(reference.slowest_ms);
  state.counters["slowest_ratio"] = Median(slowest_ratios);
}

// A chain of kChain requests; returns the time the whole chain took, in milliseconds.
template <typename SendOne>
double Chain(SendOne send_one) {
  Waiter waiter;
  int remaining = kChain;
  Done next = [&](bool ok) {
    if (!ok || --remaining == 0) {
      waiter.Done(ok);
    } else {
      send_one(&next);
    }
  };
  waiter.Reset();
  send_one(&next);
  waiter.WaitFor(1);
  return waiter.slowest_ms();
}

// `burst` requests at once, then wait for all; returns the slowest answer's time in milliseconds.
template <typename SendOne>
double Burst(int burst, SendOne send_one) {
  Waiter waiter;
  const Done done = [&waiter](bool ok) { waiter.Done(ok); };
  waiter.Reset();
  for (int i = 0; i < burst; ++i) send_one(&done);
  waiter.WaitFor(burst);
  return waiter.slowest_ms();
}

void BM_Get(benchmark::State& state) {
  MinimalAsyncCurl curl;
  const std::string helper_url = DataUrl(Client::kHelper);
  const std::string reference_url = DataUrlWithQuery();
  Interleaved(
      state, "GET", kChain,
      [&] {
        return Chain(
            [&](const Done* done) { SendThroughHelper("GET", helper_url, kSections, done); });
      },
      [&] { return Chain([&](const Done* done) { curl.Send(reference_url, nullptr, done); }); });
}

// The reference sends a body compressed once beforehand.
void BM_Post(benchmark::State& state) {
  MinimalAsyncCurl curl;
  const std::string helper_url = HonkUrl(Client::kHelper);
  const std::string reference_url = HonkUrl(Client::kReference);
  const std::string body = platform::http::GzipCompress("{}").value();
  Interleaved(
      state, "POST", kChain,
      [&] {
        return Chain(
            [&](const Done* done) { SendThroughHelper("POST", helper_url, Json(), done); });
      },
      [&] { return Chain([&](const Done* done) { curl.Send(reference_url, &body, done); }); });
}

void BM_Burst(benchmark::State& state) {
  MinimalAsyncCurl curl;
  const int burst = static_cast<int>(state.range(0));
  const std::string helper_url = DataUrl(Client::kHelper);
  const std::string reference_url = DataUrlWithQuery();
  Interleaved(
      state, "burst", burst,
      [&] {
        return Burst(burst, [&](const Done* done) {
          SendThroughHelper("GET", helper_url, kSections, done);
        });
      },
      [&] {
        return Burst(burst, [&](const Done* done) { curl.Send(reference_url, nullptr, done); });
      });
}

// Process CPU is the client's alone: the peer is another process, and the two clients take turns.
BENCHMARK(BM_Get)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Post)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
// 100 and 1,000 at once: the cost per request stays flat as the burst grows.
BENCHMARK(BM_Burst)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The console table, then one line per target.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the median of them; else the one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto counter = [&run](const char* name) {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
      };
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_Get", 0) == 0) get_ratio_ = counter("ratio");
      if (name.rfind("BM_Post", 0) == 0) post_ratio_ = counter("ratio");
      if (name.rfind("BM_Burst/1000", 0) == 0) burst_ratio_ = counter("slowest_ratio");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    const auto line = [](const char* what, double ratio, double target) {
      std::printf("%s: %.3f x bare libcurl (target <= %.2f) %s\n", what, ratio, target,
                  ratio <= target ? "ok" : "OVER");
    };
    line("GET, client CPU per request", get_ratio_, 1.1);
    line("POST of a small body, client CPU per request", post_ratio_, 1.1);
    line("burst of 1,000, slowest answer", burst_ratio_, 1.5);
  }

 private:
  double get_ratio_ = 0;
  double post_ratio_ = 0;
  double burst_ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
