// Serves a simulated vehicle's four endpoints over the socket radio, for a phone key in another
// process (the tests, the demo).
//
//   vehicle_radio_server --socket PATH --vin VIN [--whitelist HEX]... [--latency-ms N]
//
// --whitelist adds a phone key (its 65-byte public point in hexadecimal) with every permission.
// Prints "ready" on its own line once the socket listens, and runs until SIGTERM or SIGINT. Only
// a stale socket at PATH is replaced; anything else there (a live server's socket, a file, a
// folder, a symbolic link) is left alone, and the program says why on standard error and exits 1.
//
// For tests and by-hand runs: SIGUSR1 loses the acknowledgement of the next write to the center
// endpoint (the write itself reaches the vehicle), and prints "acknowledgement lost next" once
// that is arranged.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_protocol/zebran.pb.h"
#include "platform/bluetooth/peripheral_server.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/foundation/hex.h"
#include "sim/vehicle/vehicle_endpoints.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vehicle_radio_server --socket PATH --vin VIN [--whitelist HEX]... "
               "[--latency-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string vin;
  long latency_ms = 0;
  sim::VehicleSimOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--socket") {
      socket_path = value;
    } else if (flag == "--vin") {
      vin = value;
    } else if (flag == "--latency-ms") {
      latency_ms = std::strtol(value, nullptr, 10);
    } else if (flag == "--whitelist") {
      std::optional<std::vector<uint8_t>> key = platform::foundation::HexDecode(value);
      if (!key) return Usage();
      options.whitelist.push_back(
          {*key,
           {WHITELISTKEYPERMISSION_LOCAL_UNLOCK, WHITELISTKEYPERMISSION_LOCAL_DRIVE,
            WHITELISTKEYPERMISSION_REMOTE_UNLOCK, WHITELISTKEYPERMISSION_REMOTE_DRIVE}});
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0 || socket_path.empty() || vin.empty()) return Usage();

  // Signals are taken with sigwait below, not by handlers on other threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<sim::VehicleSim> vehicle = sim::VehicleSim::Create(vin, std::move(options));
  if (!vehicle) {
    std::fprintf(stderr, "vehicle_radio_server: invalid vehicle options\n");
    return 1;
  }
  std::shared_ptr<platform::bluetooth::SimRadio> radio = platform::bluetooth::SimRadio::Create();
  if (latency_ms > 0) radio->SetLatency(std::chrono::milliseconds(latency_ms));
  auto endpoints = std::make_unique<sim::VehicleEndpoints>(vehicle, vin, *radio);
  platform::foundation::Result<std::unique_ptr<platform::bluetooth::PeripheralServer>> made =
      platform::bluetooth::PeripheralServer::Create(socket_path, radio);
  if (!made) {
    std::fprintf(stderr, "vehicle_radio_server: %s\n", made.error().message.c_str());
    return 1;
  }
  std::unique_ptr<platform::bluetooth::PeripheralServer> server = std::move(*made);
  std::printf("ready\n");
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&signals, &signal_number) == 0 && signal_number == SIGUSR1) {
    radio->SetNextWriteOutcome(endpoints->identifier('C'),
                               platform::bluetooth::WriteOutcome::kLoseAcknowledgement);
    std::printf("acknowledgement lost next\n");
    std::fflush(stdout);
  }
  server.reset();  // closes the link and removes the socket file
  // The radio's queue may still be handing a write to the vehicle: leave without tearing down.
  std::_Exit(0);
}
