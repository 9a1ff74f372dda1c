// The script bridge of the host: one call, line in and answer out, against the floor program
// (bridge_floor_main.cc), which reads the same JSON lines with the same JSON library and writes
// an answer with nothing in between. Both run as their own processes, side by side, interleaved.
// Target: the host at most 2x the floor's CPU per call, in both modes.
//
// BM_BridgeOneCallAtATime: the next call is written once the answer to the last one is read.
// BM_BridgePipedCalls: 10,000 calls written at once while their answers are read.
//
// Counters: host_cpu_us and floor_cpu_us (CPU per call of the whole process, every thread),
// host_wall_us and floor_wall_us (per call), cpu_ratio (host over floor).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/test_support.h"

extern char** environ;

namespace {

const std::filesystem::path kBridgeBenchAppDir =
    std::filesystem::path(ORVANE_SOURCE_DIR) / "examples/app";

std::string CallLine(int64_t id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"module":"OVProximitySensorNotifier","method":"setProximitySensorMonitoringEnabled",)"
         R"("args":[1]})"
         "\n";
}

// A program that reads calls on its standard input and answers on its standard output.
class LineProgram {
 public:
  explicit LineProgram(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  ~LineProgram() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;

  bool running() const { return pid_ > 0; }

  // True when all of `text` reached its input; a program that has ended fails the write, which
  // does not end the benchmark.
  bool Write(const std::string& text) const { return platform::foundation::WriteToPeer(to_, text); }

  // The next line that contains `marker`; false at the end of output.
  bool ReadLineWith(const std::string& marker) {
    for (;;) {
      size_t end;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        const size_t at = buffer_.find(marker);
        const bool found = at != std::string::npos && at < end;
        buffer_.erase(0, end + 1);
        if (found) return true;
      }
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The CPU time of the process so far, in microseconds: every thread's, those that have ended
  // included, up to this instant (the process's CPU clock; a thread's figures under /proc lag
  // behind while it runs and are gone once it ends).
  double CpuMicros() const {
    clockid_t clock;
    timespec now{};
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

struct BridgePair {
  platform::foundation::TempDirectory home;
  LineProgram host{
      {ORVANE_HOST_PATH, "--app-dir", kBridgeBenchAppDir.string(), "--home", home.path().string()}};
  LineProgram floor{{ORVANE_BRIDGE_FLOOR_PATH}};

  bool Ready() { return host.running() && floor.running() && host.ReadLineWith("\"rootView\""); }
};

struct Tally {
  double cpu_us = 0;
  double wall_us = 0;
};

// Runs `calls` calls through `program`, `batch` at a time (1: one at a time), and adds the CPU
// and wall time they took to `tally`.
bool RunCalls(LineProgram& program, int64_t* next_id, int calls, int batch, Tally* tally) {
  const double cpu_before = program.CpuMicros();
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int done = 0; ok && done < calls; done += batch) {
    std::string lines;
    for (int i = 0; i < batch; ++i) lines += CallLine((*next_id)++);
    std::thread writer;
    if (batch == 1) {
      ok = program.Write(lines);
    } else {
      writer = std::thread([&program, lines = std::move(lines)] { program.Write(lines); });
    }
    for (int i = 0; ok && i < batch; ++i) ok = program.ReadLineWith("\"resolve\"");
    if (writer.joinable()) writer.join();
  }
  tally->wall_us +=
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  tally->cpu_us += program.CpuMicros() - cpu_before;
  return ok;
}

void RunBridgeBench(benchmark::State& state, int calls_per_round, int batch) {
  BridgePair pair;
  if (!pair.Ready()) {
    state.SkipWithError("the host or the floor did not start");
    return;
  }
  int64_t next_id = 1;
  Tally warm_up;
  if (!RunCalls(pair.host, &next_id, batch, batch, &warm_up) ||
      !RunCalls(pair.floor, &next_id, batch, batch, &warm_up)) {
    state.SkipWithError("no answer");
    return;
  }
  Tally host;
  Tally floor;
  int64_t calls = 0;
  for (auto _ : state) {
    // Interleaved: each round runs the host's calls, then the floor's.
    if (!RunCalls(pair.host, &next_id, calls_per_round, batch, &host) ||
        !RunCalls(pair.floor, &next_id, calls_per_round, batch, &floor)) {
      state.SkipWithError("no answer");
      return;
    }
    calls += calls_per_round;
  }
  const double n = static_cast<double>(calls);
  state.counters["host_cpu_us"] = host.cpu_us / n;
  state.counters["floor_cpu_us"] = floor.cpu_us / n;
  state.counters["host_wall_us"] = host.wall_us / n;
  state.counters["floor_wall_us"] = floor.wall_us / n;
  state.counters["cpu_ratio"] = floor.cpu_us > 0 ? host.cpu_us / floor.cpu_us : 0;
}

void BM_BridgeOneCallAtATime(benchmark::State& state) { RunBridgeBench(state, 500, 1); }
BENCHMARK(BM_BridgeOneCallAtATime)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_BridgePipedCalls(benchmark::State& state) { RunBridgeBench(state, 10000, 10000); }
BENCHMARK(BM_BridgePipedCalls)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
