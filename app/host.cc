#include "app/host.h"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "ble/ble_helper.h"
#include "ble/ble_logic.h"
#include "ble/dadod.h"
#include "ble/phone_key_client.h"
#include "ble/phone_key_queues.h"
#include "client/keychain_access_helper.h"
#include "client/location_services_helper.h"
#include "client/ov_client_native.h"
#include "client/user_defaults_access_helper.h"
#include "platform/application/bundle.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/bluetooth/socket_radio.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/json_lines_front_end.h"
#include "platform/crashkit/crashkit.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "sim/vehicle/vehicle_endpoints.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

using platform::dispatch::DispatchQueue;
using platform::foundation::SystemLogf;

// The application's identity: the keychain's service and access group, and the app group shared
// with the widget.
constexpr const char* kAppIdentifierPrefix = "R4W7N2K9TZ";
constexpr const char* kBundleIdentifier = "com.orvanemotors.OrvaneApp";
constexpr const char* kAppGroupIdentifier = "group.com.orvanemotors.OrvaneApp";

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
         "  Serves the script modules in JSON lines on stdin/stdout (docs/host-protocol.md).\n"
         "  --app-dir      the app directory (default: $ORVANE_APP_DIR, else examples/app)\n"
         "  --home         the home directory (default: $ORVANE_HOME, else ~/.orvane)\n"
         "  --radio        sim: a simulated vehicle in process (default);\n"
         "                 unix:PATH: the socket radio to a peripheral server at PATH\n"
         "  --vehicle-vin  the simulated vehicle's VIN (default " +
         std::string(kSimulatedVehicleVin) + ")\n";
}

std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& args,
                                            std::string* error) {
  HostOptions options;
  options.app_directory = DefaultAppDirectory();
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag != "--app-dir" && flag != "--home" && flag != "--radio" && flag != "--vehicle-vin") {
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
    } else if (value == "sim" ||
               (value.rfind(kUnixRadioPrefix, 0) == 0 && value.size() > kUnixRadioPrefix.size())) {
      options.radio = value;
    } else {
      *error = "unknown radio \"" + value + "\": use sim or unix:PATH";
      return std::nullopt;
    }
  }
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

  // The start-up order of the application.
  platform::crashkit::Start();
  platform::application::Bundle::SetMain(
      std::make_shared<const platform::application::Bundle>(options.app_directory));
  KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(kAppIdentifierPrefix,
                                                            kBundleIdentifier);
  UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(kAppGroupIdentifier);
  // The native client's first use reads env.json and ownerapi_endpoints.json.
  OVClientNative& client = OVClientNative::sharedInstance();
  client.setUpWormholeWithGroupID(kAppGroupIdentifier);

  // The phone key: its session logic and the Bluetooth transport over the chosen radio.
  std::unique_ptr<Radio> radio = Radio::Create(options);
  if (!radio) {
    SystemLogf("[host] cannot make the simulated vehicle");
    return 1;
  }
  std::shared_ptr<BLELogic> logic = BLELogic::Create(
      nullptr, std::make_shared<OVClientNativePhoneKeyClient>(client), PhoneKeyQueues::Shared());
  BLEHelper::Options transport_options;
  transport_options.radio = radio->radio();
  transport_options.logic = logic;
  transport_options.queues = PhoneKeyQueues::Shared();
  transport_options.location = LocationServicesHelper::sharedInstance().shared_from_this();
  std::shared_ptr<BLEHelper> transport = BLEHelper::Create(std::move(transport_options));
  transport->setup();

  // The script modules that exist so far.
  platform::bridge::ModuleRegistry registry;
  registry.Add("DADOD", [&] { return DADOD::Create(transport, logic); });
  std::shared_ptr<platform::bridge::Bridge> bridge = platform::bridge::Bridge::Start(registry);

  // The main run loop runs here; the script's side is read on a thread of its own, since calls
  // wait for main-queue work (views, timers) that this thread runs.
  std::thread reader([&] {
    platform::bridge::JsonLinesFrontEnd(bridge, in, out).Run();
    platform::dispatch::RunLoop::Main().Stop();
  });
  platform::dispatch::RunLoop::Main().Run();
  reader.join();
  SystemLogf("[host] end of input: stopping");

  // The calls are in (the front end waited for them). The transport stops and answers what it
  // holds; the work already queued runs out, delayed work is dropped and every dispatch thread is
  // joined; only then are the objects destroyed, the radio (and its vehicle) last.
  transport->shutdown();
  platform::dispatch::RunLoop::Main().ShutDown();
  transport->setDelegate(nullptr);  // the transport holds the module: let both go
  bridge.reset();
  transport.reset();
  logic.reset();
  radio.reset();
  SystemLogf("[host] stopped");
  return 0;
}
