#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/application/application.h"
#include "platform/bluetooth/host_radio.h"
#include "platform/foundation/json.h"
#include "platform/foundation/result.h"

// The application host: starts the native layer from an app directory and a home directory, the
// way the application starts on the phone, and serves the script modules in JSON lines
// (docs/host-protocol.md) on an input and an output stream until the input ends.
//
// The phone key talks to a radio: the simulated radio with a simulated vehicle's four
// endpoints in the same process ("sim", which the host program supplies through a
// SimulatedRadioFactory), or the socket radio to a peripheral server in another process
// ("unix:PATH", for instance sim/vehicle's vehicle_radio_server).

// Makes the simulated radio, carrying a simulated vehicle with `vehicle_vin`, that the host's
// "sim" radio stands for; null when it cannot. The host program supplies it; the application's own
// code carries none.
using SimulatedRadioFactory =
    std::function<std::unique_ptr<platform::bluetooth::HostRadio>(const std::string& vehicle_vin)>;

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
  // The launch options (an object: "remoteNotification", "localNotification", "url").
  platform::foundation::Json launch_options = platform::foundation::Json::object();
  // The application's state during start-up; after it the application becomes active unless it
  // was launched into the background.
  platform::application::ApplicationState launch_state =
      platform::application::kApplicationStateInactive;
  // Where the whole initial properties (the client secret included) are written for a script
  // side that needs them, readable by the owner only; none: not written.
  std::optional<std::filesystem::path> initial_properties_file;
  // One background fetch: launched into the background, fetch once, print the result, exit.
  bool background_fetch = false;
};

// The error codes of the host's fallible calls.
inline constexpr int kHostBadCommandLine = 1;  // ParseHostOptions
inline constexpr int kHostCannotStart = 2;     // the radio or the application's start-up

// The host program's exit statuses: 0 at the end of input, 1 when it cannot start, 2 for a bad
// command line, and this one when a write to its output failed (it then stopped in order).
inline constexpr int kExitOutputFailed = 3;

// What the host serves on, with what it needs of the streams' owner at their edges.
struct HostStreams {
  std::istream& in;
  std::ostream& out;
  // Ends a read of `in` that waits (any thread): the output failed, so the host reads no more.
  // Empty: reads of `in` never wait long (a string stream).
  std::function<void()> interrupt_input;
  // Why the write to `out` failed, for the log line ("No space left on device"); may be empty.
  std::function<std::string()> output_error;
};

// The text that stands for the client secret in the rootView line.
inline constexpr const char* kRedactedSecret = "REDACTED";

// Where the app directory is installed, from the directory above the program's: bin/orvane_host
// and share/orvane/app. The build tree has the same shape (its share/orvane/app is the demo).
inline constexpr const char* kInstalledAppDirectory = "share/orvane/app";

// $ORVANE_APP_DIR when set, else the installed app directory of the running program.
std::filesystem::path DefaultAppDirectory();

// The command line after the program name:
//   --app-dir DIR  --home DIR  --radio sim|unix:PATH  --vehicle-vin VIN
//   --launch-options JSON  --launch-state active|inactive|background
//   --initial-properties-file PATH  --background-fetch
// An error (kHostBadCommandLine) whose message says why for an unknown option, a missing or
// malformed value or a radio that is neither.
platform::foundation::Result<HostOptions> ParseHostOptions(const std::vector<std::string>& args);
std::string HostUsage();

// Starts the native layer (the application's start-up, then the root view) and serves JSON lines
// from `in` to `out` until the end of input: the ready line, the rootView line, then answers,
// events and the outcomes of "os" lines. At the end of input every call and "os" line taken that
// answers gets exactly one answer: what answers within the grace (JsonLinesFrontEnd) answers by
// itself; then what waits on something outside is settled in its own way (the background time
// ends, the phone key's transport stops, owner-service requests are cut), the process's work
// runs out, and what is left is answered as stopped. Returns the exit status: 0; 1 when it
// cannot start; kExitOutputFailed when a write to `out` failed, at any time up to its close
// (after which it read no more input and stopped the same way). The "sim" radio comes from
// `make_simulated_radio` (none: only "unix:PATH" radios). With background_fetch it instead writes
// the rootView line, performs one background fetch and writes its fetchResult line, without reading
// `in`. The calling thread runs the main run loop meanwhile; `in` is read on a thread of its own.
// Log lines go to standard error, never to `out`. Call it once per process: the services it sets up
// are the process's.
int RunHost(const HostOptions& options, const SimulatedRadioFactory& make_simulated_radio,
            const HostStreams& streams);
// The same over streams that never wait long (string streams in tests).
int RunHost(const HostOptions& options, const SimulatedRadioFactory& make_simulated_radio,
            std::istream& in, std::ostream& out);
