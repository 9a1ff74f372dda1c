// Serves the default vehicle on 127.0.0.1 for the demo until interrupted.
//
//   owner_service_sim [--port N] [--endpoints ownerapi_endpoints.json] [--vehicle-id ID]
//                     [--token TOKEN]
//
// With --token, requests to endpoints that need the account's token are answered 401 unless they
// carry "Authorization: Bearer TOKEN".

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "sim/owner_service/owner_service_sim.h"

int main(int argc, char** argv) {
  int port = 0;
  uint64_t vehicle_id = 1;
  nlohmann::json endpoints = sim::DefaultEndpoints();
  std::optional<std::string> token;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--port") {
      port = std::atoi(value.c_str());
    } else if (option == "--vehicle-id") {
      vehicle_id = std::strtoull(value.c_str(), nullptr, 10);
    } else if (option == "--token") {
      token = value;
    } else if (option == "--endpoints") {
      std::optional<nlohmann::json> loaded = sim::LoadEndpoints(value);
      if (!loaded) {
        std::fprintf(stderr, "owner_service_sim: %s is not an endpoint table\n", value.c_str());
        return 2;
      }
      endpoints = std::move(*loaded);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port N] [--endpoints FILE] [--vehicle-id ID] [--token TOKEN]\n",
                   argv[0]);
      return 2;
    }
  }

  // Block the stop signals before the server's threads start, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  sim::OwnerServiceSim server(std::move(endpoints));
  server.ServeDefaultVehicle(vehicle_id);
  if (token) server.RequireBearerToken(*token);
  if (!server.Start(port)) {
    std::fprintf(stderr, "owner_service_sim: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  return 0;
}
