// The application's entry point: the application host over standard input and output, with
// the simulated vehicle (sim/host) as its built-in "sim" radio.
//
//   orvane_host [--app-dir DIR] [--home DIR] [--radio sim|unix:PATH] [--vehicle-vin VIN]

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/standard_streams.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/sanitizers.h"
#include "sim/host/simulated_host_radio.h"

namespace {

// Address space kept aside, under a finite address-space limit, for when allocations fail: what
// stops the host in order, and what unwinds and frees as it goes, must still have small blocks.
// Some of it allocates where nothing may throw (a JSON tree's destructor allocates while it
// frees), so a small request that fails is not failed: a chunk of the reserve goes back, the
// request is tried again, and the host is told that memory ran short (it stops in order, as when
// a block runs out of memory). A large request fails where it was made (std::bad_alloc), as does a
// small one once the reserve is spent.
constexpr size_t kReserveChunkBytes = size_t{64} << 10;
std::array<std::atomic<char*>, 32> reserve{};

bool GiveBackAChunk() {
  for (std::atomic<char*>& chunk : reserve) {
    if (char* taken = chunk.exchange(nullptr)) {
      std::free(taken);
      return true;
    }
  }
  return false;
}

void KeepMemoryAside() {
  for (std::atomic<char*>& chunk : reserve) {
    chunk = static_cast<char*>(std::malloc(kReserveChunkBytes));
  }
#ifdef ORVANE_SANITIZED
  // The sanitizers serve operator new themselves: a failure gives back a chunk and fails.
  std::set_new_handler([] {
    platform::dispatch::NoteMemoryShort();
    GiveBackAChunk();
    throw std::bad_alloc();
  });
#endif
}

}  // namespace

#ifndef ORVANE_SANITIZED
// The process's operator new (its other forms, and operator delete, are the library's, which
// call this one and free): malloc, and when that fails, the reserve above for a small request.
void* operator new(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    platform::dispatch::NoteMemoryShort();
    if (size > kReserveChunkBytes || !GiveBackAChunk()) throw std::bad_alloc();
  }
}
#endif

int main(int argc, char** argv) {
  // Before anything opens a file: a standard descriptor left closed gets /dev/null, so that no
  // file of the home takes its number.
  const std::array<bool, 3> closed = OpenClosedStandardDescriptors();
  if (closed[STDOUT_FILENO]) {
    std::fputs("orvane_host: standard output is closed: there is nowhere to write the answers\n",
               stderr);
    return 1;
  }
  // In a limited address space the threads share one arena: the allocator reserves 64 MiB of
  // address space for each further arena, and a thread that cannot have one maps each block of
  // its own, a page for a few bytes, so that memory would run out long before the limit. And
  // memory running out fails an allocation rather than end the process: the host stops in order.
  if (rlimit address_space{};
      getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
    KeepMemoryAside();
  }
  // Past a file-size limit a write fails with EFBIG (the logs take it back) instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);
  // The JSON lines go through streams of the descriptors themselves: input that would block is
  // waited for, and a write that fails says why.
  DescriptorInput input_buffer(STDIN_FILENO);
  DescriptorOutput output_buffer(STDOUT_FILENO);
  std::istream in(&input_buffer);
  std::ostream out(&output_buffer);
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << HostUsage() << std::flush;
      if (out) return 0;
      std::fprintf(stderr, "orvane_host: cannot write to standard output: %s\n",
                   output_buffer.error().c_str());
      return kExitOutputFailed;
    }
  }
  platform::foundation::Result<HostOptions> options = ParseHostOptions(args);
  if (!options) {
    std::fprintf(stderr, "orvane_host: %s\n%s", options.error().message.c_str(),
                 HostUsage().c_str());
    return 2;
  }
  if (!input_buffer.error().empty()) {
    std::fprintf(stderr, "orvane_host: cannot start: %s\n", input_buffer.error().c_str());
    return 1;
  }
  try {
    return RunHost(*options, sim::MakeSimulatedHostRadio,
                   HostStreams{in, out, [&input_buffer] { input_buffer.Interrupt(); },
                               [&output_buffer] { return output_buffer.error(); }});
  } catch (const std::bad_alloc&) {
    // Past every stop in order (the host's threads stop it when memory runs out): its objects
    // may still be reached by threads that run, so none is destroyed.
    static const char kOutOfMemory[] = "orvane_host: out of memory\n";
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, kOutOfMemory, sizeof kOutOfMemory - 1);
    _exit(1);
  }
}
