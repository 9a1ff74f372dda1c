// Markers put on a map by the script: n markers, made beforehand with a coordinate each, go onto
// a laid-out 390 × 844 map one "insertChild" call at a time, as the script's renderer puts them.
// Each call runs through the bridge and its queues as the host's would. Targets: 20,000 inserts
// within 2 s on one core, and twice the markers at most about twice the time (each insert costs
// the same whatever the map holds already). The counters give the time per insert and the heap
// that the markers hold once on the map (made and inserted), per marker.
// Run from the release preset: map_markers_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker_manager.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"

namespace {

using platform::bridge::Json;

// The bytes the heap has handed out, large blocks (mapped on their own) included.
size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A map made by the script under manual time (this thread runs the queues).
struct World {
  platform::dispatch::ManualTimeEnvironment env;
  platform::foundation::ScopedTempHome home;
  std::unique_ptr<platform::bridge::testing::ModuleHarness> harness;
  int64_t map = 0;

  World() {
    platform::bridge::ModuleRegistry registry;
    registry.Add<NAVMapManager>("NAVMapManager");
    registry.Add<NAVMapMarkerManager>("NAVMapMarkerManager");
    harness = std::make_unique<platform::bridge::testing::ModuleHarness>(registry);
    map = Create("NAVMap", nullptr);
    Call("UIManager", "setFrame", {map, 0, 0, 390, 844});
    Call("UIManager", "updateView",
         {map,
          {{"region",
            {{"latitude", 48}, {"longitude", 11}, {"latitudeDelta", 2}, {"longitudeDelta", 2}}}}});
  }
  void Call(const std::string& module, const std::string& method, const Json& args) {
    auto call = harness->Invoke(module, method, args);
    env.RunUntilIdle();
    std::vector<std::string> answers = call.answers->Take();
    if (!call.accepted.ok() || answers.size() != 1 || answers[0].rfind("resolve", 0) != 0) {
      std::fprintf(stderr, "%s refused: %s\n", method.c_str(),
                   answers.empty() ? call.accepted.error().message.c_str() : answers[0].c_str());
      std::abort();
    }
  }
  int64_t Create(const std::string& component, const Json& props) {
    auto call = harness->Invoke("UIManager", "createView", {component, props});
    env.RunUntilIdle();
    auto value = platform::bridge::testing::ResolvedValue(call.answers->Take());
    if (!value) std::abort();
    return value->get<int64_t>();
  }
};

void BM_MarkerInserts(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  double insert_seconds = 0;
  double heap_per_marker = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>();
    const size_t heap_before = HeapInUse();
    std::vector<int64_t> markers;
    markers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Spread over the region on a lattice of 200 columns.
      markers.push_back(world->Create(
          "NAVMapMarker",
          {{"identifier", "m" + std::to_string(i)},
           {"coordinate",
            {{"latitude", 47.2 + (i / 200) * 0.016}, {"longitude", 10.2 + (i % 200) * 0.008}}}}));
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      world->Call("UIManager", "insertChild", {world->map, markers[static_cast<size_t>(i)], i});
    }
    insert_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    heap_per_marker = static_cast<double>(HeapInUse() - heap_before) / count;
    world.reset();
    state.ResumeTiming();
  }
  state.counters["us_per_insert"] =
      insert_seconds * 1e6 / (static_cast<double>(state.iterations()) * count);
  state.counters["heap_kb_per_marker"] = heap_per_marker / 1024;
}
BENCHMARK(BM_MarkerInserts)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
