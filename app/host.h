#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The application host: starts the native layer from an app directory and a home directory, the
// way the application starts on the phone, and serves the script modules in JSON lines
// (docs/host-protocol.md) on an input and an output stream until the input ends.
//
// The phone key talks to a radio: the simulated radio with a simulated vehicle's four
// endpoints in the same process ("sim"), or the socket radio to a peripheral server in another
// process ("unix:PATH", for instance sim/vehicle's vehicle_radio_server).

// The VIN of the simulated vehicle that the "sim" radio carries unless told otherwise.
inline constexpr const char* kSimulatedVehicleVin = "SIMORVANE00000001";

struct HostOptions {
  // The bundle: Info.json, env.json, ownerapi_endpoints.json, main.jsbundle.
  std::filesystem::path app_directory;
  // The sandbox; nullopt keeps the default ($ORVANE_HOME, else ~/.orvane).
  std::optional<std::filesystem::path> home_directory;
  // "sim" or "unix:PATH".
  std::string radio = "sim";
  // The simulated vehicle's VIN ("sim" radio only).
  std::string vehicle_vin = kSimulatedVehicleVin;
};

// $ORVANE_APP_DIR when set, else examples/app of the source tree.
std::filesystem::path DefaultAppDirectory();

// The command line after the program name:
//   --app-dir DIR  --home DIR  --radio sim|unix:PATH  --vehicle-vin VIN
// nullopt with the reason in *error for an unknown option, a missing value or a radio that is
// neither.
std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& args,
                                            std::string* error);
std::string HostUsage();

// Starts the native layer and serves JSON lines from `in` to `out` until the end of input, then
// waits for the calls queued so far and returns the exit status (0). The calling thread runs the
// main run loop meanwhile; `in` is read on a thread of its own. Log lines go to standard error,
// never to `out`. Call it once per process: the services it sets up are the process's.
int RunHost(const HostOptions& options, std::istream& in, std::ostream& out);
