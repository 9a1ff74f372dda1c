// The application's entry point: the application host over standard input and output.
//
//   orvane_host [--app-dir DIR] [--home DIR] [--radio sim|unix:PATH] [--vehicle-vin VIN]

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/host.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << HostUsage();
      return 0;
    }
  }
  std::string error;
  std::optional<HostOptions> options = ParseHostOptions(args, &error);
  if (!options) {
    std::cerr << "orvane_host: " << error << "\n" << HostUsage();
    return 2;
  }
  return RunHost(*options, std::cin, std::cout);
}
