#include "app/host.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/host_startup.h"
#include "app/os_lines.h"
#include "ble/ble_helper.h"
#include "platform/application/bundle.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/bluetooth/socket_radio.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/json_lines_front_end.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "sim/vehicle/vehicle_endpoints.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

using platform::application::Application;
using platform::dispatch::DispatchQueue;
using platform::foundation::Json;
using platform::foundation::SystemLogf;

constexpr std::string_view kUnixRadioPrefix = "unix:";

// The radio under the phone key and, for the simulated one, the vehicle on it.
class Radio {
 public:
  static std::unique_ptr<Radio> Create(const HostOptions& options) {
    auto radio = std::unique_ptr<Radio>(new Radio());
    if (options.radio != "sim") {
      radio->radio_ = std::make_shared<platform::bluetooth::SocketRadio>(
          options.radio.substr(kUnixRadioPrefix.size()));
      return radio;
    }
    std::shared_ptr<sim::VehicleSim> vehicle = sim::VehicleSim::Create(options.vehicle_vin);
    if (!vehicle) return nullptr;
    radio->queue_ = DispatchQueue::Create("sim_radio");
    auto sim_radio = platform::bluetooth::SimRadio::Create(radio->queue_);
    radio->vehicle_ = std::make_unique<sim::VehicleEndpoints>(std::move(vehicle),
                                                              options.vehicle_vin, *sim_radio);
    radio->radio_ = std::move(sim_radio);
    return radio;
  }

  ~Radio() {
    // The vehicle is used on the radio's queue only.
    if (vehicle_) queue_->Sync([this] { vehicle_.reset(); });
  }

  const std::shared_ptr<platform::bluetooth::Radio>& radio() const { return radio_; }

 private:
  Radio() = default;

  std::shared_ptr<platform::bluetooth::Radio> radio_;
  std::shared_ptr<DispatchQueue> queue_;
  std::unique_ptr<sim::VehicleEndpoints> vehicle_;
};

std::string Describe(const HostOptions& options) {
  const std::string radio =
      options.radio == "sim"
          ? "sim (simulated vehicle " + platform::foundation::Redact(options.vehicle_vin) + ")"
          : options.radio;
  return "app directory " + options.app_directory.string() + ", home " +
         platform::foundation::HomeDirectory().string() + ", radio " + radio;
}

}  // namespace

std::filesystem::path DefaultAppDirectory() {
  if (const char* dir = std::getenv("ORVANE_APP_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(ORVANE_SOURCE_DIR) / "examples" / "app";
}

std::string HostUsage() {
  return "usage: orvane_host [--app-dir DIR] [--home DIR] [--radio sim|unix:PATH] "
         "[--vehicle-vin VIN]\n"
         "                   [--launch-options JSON] [--launch-state active|inactive|background]\n"
         "                   [--initial-properties-file PATH] [--background-fetch]\n"
         "  Serves the script modules in JSON lines on stdin/stdout (docs/host-protocol.md).\n"
         "  --app-dir      the app directory (default: $ORVANE_APP_DIR, else examples/app)\n"
         "  --home         the home directory (default: $ORVANE_HOME, else ~/.orvane)\n"
         "  --radio        sim: a simulated vehicle in process (default);\n"
         "                 unix:PATH: the socket radio to a peripheral server at PATH\n"
         "  --vehicle-vin  the simulated vehicle's VIN (default " +
         std::string(kSimulatedVehicleVin) +
         ")\n"
         "  --launch-options  the launch options, a JSON object (default {})\n"
         "  --launch-state    the state during start-up (default inactive)\n"
         "  --initial-properties-file  write the whole initial properties there (mode 0600)\n"
         "  --background-fetch  launch into the background, fetch once, print the result, exit\n";
}

std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& args,
                                            std::string* error) {
  static const std::vector<std::string> kValueFlags = {
      "--app-dir",      "--home",         "--radio", "--vehicle-vin", "--launch-options",
      "--launch-state", "--initial-properties-file"};
  HostOptions options;
  options.app_directory = DefaultAppDirectory();
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag == "--background-fetch") {
      options.background_fetch = true;
      --i;  // takes no value
      continue;
    }
    if (std::find(kValueFlags.begin(), kValueFlags.end(), flag) == kValueFlags.end()) {
      *error = "unknown option \"" + flag + "\"";
      return std::nullopt;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      *error = flag + " needs a value";
      return std::nullopt;
    }
    const std::string& value = args[i + 1];
    if (flag == "--app-dir") {
      options.app_directory = value;
    } else if (flag == "--home") {
      options.home_directory = value;
    } else if (flag == "--vehicle-vin") {
      options.vehicle_vin = value;
    } else if (flag == "--initial-properties-file") {
      options.initial_properties_file = value;
    } else if (flag == "--launch-options") {
      std::optional<Json> launch_options = platform::foundation::ParseJson(value);
      if (!launch_options || !launch_options->is_object()) {
        *error = "--launch-options must be a JSON object";
        return std::nullopt;
      }
      options.launch_options = std::move(*launch_options);
    } else if (flag == "--launch-state") {
      const std::string states[] = {"active", "inactive", "background"};
      auto state = std::find(std::begin(states), std::end(states), value);
      if (state == std::end(states)) {
        *error = "unknown launch state \"" + value + "\": use active, inactive or background";
        return std::nullopt;
      }
      options.launch_state = state - std::begin(states);
    } else if (value == "sim" ||
               (value.rfind(kUnixRadioPrefix, 0) == 0 && value.size() > kUnixRadioPrefix.size())) {
      options.radio = value;
    } else {
      *error = "unknown radio \"" + value + "\": use sim or unix:PATH";
      return std::nullopt;
    }
  }
  if (options.background_fetch) options.launch_state = platform::application::kApplicationStateBackground;
  return options;
}

int RunHost(const HostOptions& options, std::istream& in, std::ostream& out) {
  if (options.home_directory) {
    std::error_code error;
    std::filesystem::create_directories(*options.home_directory, error);
    if (error) {
      SystemLogf("[host] cannot make the home directory %s: %s", options.home_directory->c_str(),
                 error.message().c_str());
      return 1;
    }
    platform::foundation::SetHomeDirectory(*options.home_directory);
  }
  SystemLogf("[host] starting: %s", Describe(options).c_str());

  platform::application::Bundle::SetMain(
      std::make_shared<const platform::application::Bundle>(options.app_directory));
  Application::Shared()->SetApplicationState(options.launch_state);
  std::unique_ptr<Radio> radio = Radio::Create(options);
  if (!radio) {
    SystemLogf("[host] cannot make the simulated vehicle");
    return 1;
  }

  // The application's start-up; its root view starts the bridge with the script modules.
  HostStart start;
  if (!StartApplication(options, radio->radio(), &start)) return 1;
  std::shared_ptr<BLEHelper> transport = start.phone_key_transport;
  if (options.background_fetch) {
    RunBackgroundFetch(*start.delegate, start.root_view, out);
  } else {
    // The script's side, and the operating system's "os" lines, in JSON lines.
    platform::bridge::JsonLinesFrontEnd front_end(start.bridge, in, out);
    OsLines os_lines(start.delegate, front_end.LineWriterFunction(),
                     [bridge = start.bridge](int64_t tag) { return bridge->ViewForTag(tag); });
    front_end.SetAfterReady(
        [&] { front_end.WriteLine("rootView", RootViewLineMembers(start.root_view)); });
    front_end.SetLineHandler("os", [&os_lines](const Json& line, std::function<void()> answered) {
      os_lines.Handle(line, std::move(answered));
    });

    // The main run loop runs here; the script's side is read on a thread of its own, since calls
    // wait for main-queue work (views, timers) that this thread runs.
    std::thread reader([&] {
      front_end.Run();
      platform::dispatch::RunLoop::Main().Stop();
    });
    platform::dispatch::RunLoop::Main().Run();
    reader.join();
    SystemLogf("[host] end of input: stopping");
  }

  // The calls are in (the front end waited for them). The transport stops and answers what it
  // holds; the work already queued runs out, delayed work is dropped and every dispatch thread is
  // joined; only then are the objects destroyed, the radio (and its vehicle) last.
  transport->shutdown();
  platform::dispatch::RunLoop::Main().ShutDown();
  transport->setDelegate(nullptr);  // the transport holds the module: let both go
  platform::application::Application::Shared()->SetDelegate(nullptr);
  start = HostStart();
  transport.reset();
  radio.reset();
  SystemLogf("[host] stopped");
  return 0;
}
