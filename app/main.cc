// The application's entry point: the application host over standard input and output, with
// the simulated vehicle (sim/host) as its built-in "sim" radio.
//
//   orvane_host [--app-dir DIR] [--home DIR] [--radio sim|unix:PATH] [--vehicle-vin VIN]

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/host.h"
#include "sim/host/simulated_host_radio.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write fails with EFBIG (the logs take it back) instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);
  // The JSON lines go through the C++ streams only, so these need not keep step with C's stdio;
  // and the reading of calls must not flush the answers, which their own writer does.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << HostUsage();
      return 0;
    }
  }
  platform::foundation::Result<HostOptions> options = ParseHostOptions(args);
  if (!options) {
    std::cerr << "orvane_host: " << options.error().message << "\n" << HostUsage();
    return 2;
  }
  return RunHost(*options, sim::MakeSimulatedHostRadio, std::cin, std::cout);
}
