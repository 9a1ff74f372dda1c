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
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/standard_streams.h"
#include "sim/host/simulated_host_radio.h"

namespace {

// Address space kept aside and given back when an allocation first fails, which then fails as
// ever: what unwinds from it frees as it goes, and some of that (a JSON tree's destructor)
// allocates to do so, which past the end of the memory would end the process.
constexpr size_t kMemoryReserveBytes = size_t{1} << 20;
std::atomic<char*> memory_reserve{nullptr};

void GiveBackTheMemoryReserve() {
  delete[] memory_reserve.exchange(nullptr);
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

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
    memory_reserve = new (std::nothrow) char[kMemoryReserveBytes];
    std::set_new_handler(GiveBackTheMemoryReserve);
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
  return RunHost(*options, sim::MakeSimulatedHostRadio,
                 HostStreams{in, out, [&input_buffer] { input_buffer.Interrupt(); },
                             [&output_buffer] { return output_buffer.error(); }});
}
