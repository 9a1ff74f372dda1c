// Application start-up with a warm home directory (keychain, defaults and device key made by an
// earlier launch). Target: at most 50 ms of CPU from the host's main to the rootView line.
//
// BM_HostProcessToRootView: the host program as a whole process, from exec to its rootView line
//   (real time), and the CPU it used until then (user + system, counter "cpu_ms"; the process is
//   killed on the line, so nothing after it counts).
// BM_HostAgainstTrivialProgram: exec to the rootView line, the host and a trivial C++ program
//   that prints one line (startup_floor_main.cc), run alternately; counters host_ms and
//   trivial_ms (median wall time from spawn to the line) and ratio (their quotient; target: at
//   most 3).
// BM_DelegateStartUp: the sixteen steps of start-up alone, in this process, with the root view
//   made into its line; the phone key and the bridge are left out.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/host_startup.h"
#include "client/keychain_access_helper.h"
#include "client/user_defaults_access_helper.h"
#include "platform/application/bundle.h"
#include "platform/bridge/json_lines_front_end.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

extern char** environ;

namespace {

const std::filesystem::path kAppDir = std::filesystem::path(ORVANE_SOURCE_DIR) / "examples/app";

// Runs `args` until it prints the rootView line; the CPU it used (ms), or a negative value on
// failure. `wall_ms`, when given, receives the time from spawn to the line.
double RunToRootView(const std::vector<std::string>& arg_texts, double* wall_ms = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : arg_texts) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  std::string output;
  while (spawned == 0 && output.find("\"rootView\"") == std::string::npos) {
    char buffer[65536];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  if (wall_ms != nullptr) {
    *wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  if (spawned == 0) kill(pid, SIGKILL);
  close(in[1]);
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (output.find("\"rootView\"") == std::string::npos) return -1;
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::vector<std::string> HostArgs(const std::filesystem::path& home) {
  return {ORVANE_HOST_PATH, "--app-dir", kAppDir.string(), "--home", home.string()};
}

double RunHostToRootView(const std::filesystem::path& home, double* wall_ms = nullptr) {
  return RunToRootView(HostArgs(home), wall_ms);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_HostAgainstTrivialProgram(benchmark::State& state) {
  platform::foundation::TempDirectory home;
  if (RunHostToRootView(home.path()) < 0) {  // the first launch warms the home directory
    state.SkipWithError("the host did not print its rootView line");
    return;
  }
  std::vector<double> host_ms;
  std::vector<double> trivial_ms;
  for (auto _ : state) {
    double host = 0;
    double trivial = 0;
    if (RunHostToRootView(home.path(), &host) < 0 ||
        RunToRootView({ORVANE_STARTUP_FLOOR_PATH}, &trivial) < 0) {
      state.SkipWithError("no rootView line");
      return;
    }
    host_ms.push_back(host);
    trivial_ms.push_back(trivial);
  }
  state.counters["host_ms"] = Median(host_ms);
  state.counters["trivial_ms"] = Median(trivial_ms);
  state.counters["ratio"] = Median(host_ms) / Median(trivial_ms);
}
BENCHMARK(BM_HostAgainstTrivialProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(60);

void BM_HostProcessToRootView(benchmark::State& state) {
  platform::foundation::TempDirectory home;
  if (RunHostToRootView(home.path()) < 0) {  // the first launch warms the home directory
    state.SkipWithError("the host did not print its rootView line");
    return;
  }
  double cpu_ms = 0;
  for (auto _ : state) {
    const double used = RunHostToRootView(home.path());
    if (used < 0) {
      state.SkipWithError("the host did not print its rootView line");
      return;
    }
    cpu_ms += used;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HostProcessToRootView)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_DelegateStartUp(benchmark::State& state) {
  platform::foundation::ScopedTempHome home;
  platform::application::Bundle::Install(
      std::make_shared<const platform::application::Bundle>(kAppDir));
  auto launch = [] {
    AppDelegate::Environment environment;
    std::string line;
    environment.create_root_view = [&line](const RootView& view) {
      line = platform::bridge::JsonLinesFrontEnd::FormatLine("rootView", RootViewLineMembers(view));
    };
    std::shared_ptr<AppDelegate> delegate = AppDelegate::Create(std::move(environment));
    delegate->didFinishLaunchingWithOptions(platform::foundation::Json::object());
    delegate->applicationWillTerminate();
    benchmark::DoNotOptimize(line);
  };
  launch();  // warms the home directory
  for (auto _ : state) launch();
}
BENCHMARK(BM_DelegateStartUp)->Unit(benchmark::kMillisecond);

}  // namespace
