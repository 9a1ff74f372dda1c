// What one record costs in the JSON-lines logs, on a real file system (the temporary directory):
//
// - Breadcrumb: crashkit::Log of a short breadcrumb, as the phone key logs them: formatting, the
//   JSON line, and its append to the kept-open Library/Logs/crashkit.jsonl.
// - LineFileAppend: the append alone, a line of the same length to a kept-open LineFile.
// - AppendLineToFile: the same line opened, written and closed, as the analytics records go.
//
// Each log moves aside at its cap now and then, which the figures include. Target for a
// breadcrumb: a few microseconds.
// Run from the release preset: crashkit_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <string>

#include "platform/crashkit/crashkit.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"

namespace {

// About the length of a breadcrumb's JSON line.
const std::string kLine =
    R"({"line":"-[BLELogic connectionEstablished] line 42 $ Connected to the vehicle",)"
    R"("time":1700000000000,"type":"log"})"
    "\n";

void BM_Breadcrumb(benchmark::State& state) {
  platform::foundation::ScopedTempHome home;
  platform::crashkit::Start();
  for (auto _ : state) {
    platform::crashkit::Log("-[BLELogic connectionEstablished]", 42, "Connected to the vehicle");
  }
}
BENCHMARK(BM_Breadcrumb)->Unit(benchmark::kMicrosecond);

void BM_LineFileAppend(benchmark::State& state) {
  platform::foundation::TempDirectory dir;
  platform::foundation::LineFile log(dir.path() / "log.jsonl", uint64_t{1} << 20);
  for (auto _ : state) {
    if (!log.Append(kLine).ok()) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_LineFileAppend)->Unit(benchmark::kMicrosecond);

void BM_AppendLineToFile(benchmark::State& state) {
  platform::foundation::TempDirectory dir;
  const std::filesystem::path path = dir.path() / "log.jsonl";
  for (auto _ : state) {
    if (!platform::foundation::AppendLineToFile(path, kLine, uint64_t{1} << 20).ok()) {
      state.SkipWithError("append failed");
    }
  }
}
BENCHMARK(BM_AppendLineToFile)->Unit(benchmark::kMicrosecond);

}  // namespace
