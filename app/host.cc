#include "app/host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/host_startup.h"
#include "app/os_lines.h"
#include "ble/ble_helper.h"
#include "client/exponential_backoff.h"
#include "client/web_services_helper.h"
#include "platform/application/bundle.h"
#include "platform/bluetooth/socket_radio.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/json_lines_front_end.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/http/session.h"

namespace {

using platform::application::Application;
using platform::bluetooth::HostRadio;
using platform::foundation::HomeLock;
using platform::foundation::Json;
using platform::foundation::SystemLog;
using platform::foundation::SystemLogf;

constexpr std::string_view kUnixRadioPrefix = "unix:";

// The socket radio to a peripheral server in another process.
class SocketHostRadio : public HostRadio {
 public:
  explicit SocketHostRadio(const std::string& socket_path)
      : radio_(std::make_shared<platform::bluetooth::SocketRadio>(socket_path)) {}

  std::shared_ptr<platform::bluetooth::Radio> radio() const override { return radio_; }
  void Stop() override { radio_->Stop(); }

 private:
  const std::shared_ptr<platform::bluetooth::SocketRadio> radio_;
};

// The radio that the options name, or why it cannot be made (kHostCannotStart).
platform::foundation::Result<std::unique_ptr<HostRadio>> MakeRadio(
    const HostOptions& options, const SimulatedRadioFactory& make_simulated_radio) {
  if (options.radio != "sim") {
    return std::unique_ptr<HostRadio>(
        std::make_unique<SocketHostRadio>(options.radio.substr(kUnixRadioPrefix.size())));
  }
  if (!make_simulated_radio) {
    return platform::foundation::Error{
        kHostCannotStart, "this program has no simulated radio: use --radio unix:PATH"};
  }
  std::unique_ptr<HostRadio> radio = make_simulated_radio(options.vehicle_vin);
  if (!radio) {
    return platform::foundation::Error{kHostCannotStart, "cannot make the simulated vehicle"};
  }
  return radio;
}

std::string Describe(const HostOptions& options) {
  const std::string radio =
      options.radio == "sim"
          ? "sim (simulated vehicle " + platform::foundation::Redact(options.vehicle_vin) + ")"
          : options.radio;
  return "app directory " + options.app_directory.string() + ", home " +
         platform::foundation::HomeDirectory().string() + ", radio " + radio;
}

// The end of input, past the answers' grace: what still waits on the owner service is settled
// now, each the way its own code settles a failure, while the application still runs (the phone
// key's transport is stopped with the rest, after).
void SettleWhatWaitsOutside(AppDelegate& delegate) {
  // A background fetch still running: its background time ends, its handlers get 2 (failed).
  // First, as owner-service failures would give 0.
  platform::dispatch::DispatchQueue::Main()->Sync(
      [&delegate] { delegate.endBackgroundTimeAtExit(); });
  // The owner service: a request repeated under back-off ends as aborted ("ABORTED", whether it
  // waits for its next run or for an answer), on the queue where its answers run; then the
  // requests in flight are cut, and their senders get a failed send.
  WebServicesHelper* sender = WebServicesHelper::sharedInstanceIfMade();
  if (sender == nullptr) return ExponentialBackoffFunction::abortAll();  // nothing was sent
  sender->callbackQueue()->Sync([] { ExponentialBackoffFunction::abortAll(); });
  for (const std::shared_ptr<platform::http::DataTask>& task : sender->pendingRequestTasks()) {
    task->Cancel();
  }
}

platform::foundation::Error BadCommandLine(std::string message) {
  return {kHostBadCommandLine, std::move(message)};
}

// Memory that runs out on any of the host's threads (dispatch::ReportOutOfMemory): said once, the
// front end takes no more calls and the input is no longer read, so the host stops in order, as
// at the end of input, and exits 1. Process-wide, as the dispatch handler is; what it reaches of
// the host's objects is set while they live, under its mutex (a thread of the session may report
// as late as the host's end).
struct OutOfMemoryStop {
  std::atomic<bool> ran_out{false};
  std::atomic<bool> serving{false};  // the ready and rootView lines are written
  std::mutex mutex;
  platform::bridge::JsonLinesFrontEnd* front_end = nullptr;
  const std::function<void()>* interrupt_input = nullptr;

  void Reach(platform::bridge::JsonLinesFrontEnd* serving_front_end,
             const std::function<void()>* interrupt) {
    std::lock_guard<std::mutex> lock(mutex);
    front_end = serving_front_end;
    interrupt_input = interrupt;
  }
};
OutOfMemoryStop out_of_memory_stop;

void StopForLackOfMemory() {
  OutOfMemoryStop& stop = out_of_memory_stop;
  if (stop.ran_out.exchange(true)) return;
  try {
    SystemLog(stop.serving ? "[host] out of memory: taking no more calls, stopping"
                           : "[host] cannot start: out of memory");
  } catch (const std::bad_alloc&) {
    // The line is lost with the memory; the stop goes on.
  }
  std::lock_guard<std::mutex> lock(stop.mutex);
  if (stop.front_end != nullptr) stop.front_end->Stop();
  if (stop.interrupt_input != nullptr && *stop.interrupt_input) (*stop.interrupt_input)();
}

// Runs a step of the host's own threads; memory that runs out in it stops the host.
template <typename Step>
void StepOrStop(Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    platform::dispatch::ReportOutOfMemory();
  }
}

}  // namespace

std::filesystem::path DefaultAppDirectory() {
  if (const char* dir = std::getenv("ORVANE_APP_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return program.parent_path().parent_path() / kInstalledAppDirectory;
}

std::string HostUsage() {
  return "usage: orvane_host [--app-dir DIR] [--home DIR] [--radio sim|unix:PATH] "
         "[--vehicle-vin VIN]\n"
         "                   [--launch-options JSON] [--launch-state active|inactive|background]\n"
         "                   [--initial-properties-file PATH] [--background-fetch]\n"
         "  Serves the script modules in JSON lines on stdin/stdout (docs/host-protocol.md).\n"
         "  --app-dir      the app directory (default: $ORVANE_APP_DIR, else " +
         std::string(kInstalledAppDirectory) +
         " in the directory above the program's)\n"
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

platform::foundation::Result<HostOptions> ParseHostOptions(const std::vector<std::string>& args) {
  static const std::vector<std::string> kValueFlags = {"--app-dir",
                                                       "--home",
                                                       "--radio",
                                                       "--vehicle-vin",
                                                       "--launch-options",
                                                       "--launch-state",
                                                       "--initial-properties-file"};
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
      return BadCommandLine("unknown option \"" + flag + "\"");
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      return BadCommandLine(flag + " needs a value");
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
        return BadCommandLine("--launch-options must be a JSON object");
      }
      options.launch_options = std::move(*launch_options);
    } else if (flag == "--launch-state") {
      const std::string states[] = {"active", "inactive", "background"};
      auto state = std::find(std::begin(states), std::end(states), value);
      if (state == std::end(states)) {
        return BadCommandLine("unknown launch state \"" + value +
                              "\": use active, inactive or background");
      }
      options.launch_state = state - std::begin(states);
    } else if (value == "sim" ||
               (value.rfind(kUnixRadioPrefix, 0) == 0 && value.size() > kUnixRadioPrefix.size())) {
      options.radio = value;
    } else {
      return BadCommandLine("unknown radio \"" + value + "\": use sim or unix:PATH");
    }
  }
  if (options.background_fetch)
    options.launch_state = platform::application::kApplicationStateBackground;
  return options;
}

int RunHost(const HostOptions& options, const SimulatedRadioFactory& make_simulated_radio,
            std::istream& in, std::ostream& out) {
  return RunHost(options, make_simulated_radio, HostStreams{in, out, nullptr, nullptr});
}

int RunHost(const HostOptions& options, const SimulatedRadioFactory& make_simulated_radio,
            const HostStreams& streams) {
  out_of_memory_stop.ran_out = false;
  out_of_memory_stop.serving = false;
  platform::dispatch::SetOutOfMemoryHandler(StopForLackOfMemory);
  // The threads the process's work runs on: a host that cannot have them stops before it touches
  // the home.
  if (platform::foundation::Result<void> threads =
          platform::dispatch::RunLoop::Main().StartThreads();
      !threads) {
    SystemLogf("[host] cannot start: %s", threads.error().message.c_str());
    return 1;
  }
  const std::filesystem::path home =
      options.home_directory.value_or(platform::foundation::HomeDirectory());
  // The sandbox is the owner's alone: a home made here, and its missing parents, are 0700.
  if (!platform::foundation::EnsureDirectory(home, 0700)) {
    SystemLogf("[host] cannot make the home directory %s: %s", home.c_str(), std::strerror(errno));
    return 1;
  }
  // The output fails at most once; it is said once, with the reason.
  const std::function<void()> output_failed = [&streams] {
    const std::string why = streams.output_error ? streams.output_error() : std::string();
    SystemLogf("[host] cannot write to standard output%s%s: taking no more calls, stopping",
               why.empty() ? "" : ": ", why.c_str());
    if (streams.interrupt_input) streams.interrupt_input();
  };
  // One process at a time runs on a home, as the phone runs one process of the application:
  // settings, the keychain's fresh-install wipe, the phone's key pair, the widget's archive and
  // the logs are each read, changed and written by one process. A second one stops here, before
  // it has read or written anything in the home.
  platform::foundation::Result<platform::foundation::HomeLock> home_lock =
      platform::foundation::HomeLock::Acquire(home);
  if (!home_lock) {
    SystemLogf("[host] %s", home_lock.error().message.c_str());
    if (options.background_fetch && home_lock.error().code == HomeLock::kInUse) {
      // A scheduler's fetch beside a running host: the fetch failed, which the scheduler takes in
      // its stride; the running host fetches when its input says so (an "os" line).
      if (WriteFetchResult(streams.out, platform::application::kBackgroundFetchResultFailed)) {
        return 0;
      }
      output_failed();
      return kExitOutputFailed;
    }
    return 1;
  }
  platform::foundation::SetHomeDirectory(home);
  SystemLogf("[host] starting: %s", Describe(options).c_str());

  platform::application::Bundle::Install(
      std::make_shared<const platform::application::Bundle>(options.app_directory));
  Application::Shared()->SetApplicationState(options.launch_state);
  platform::foundation::Result<std::unique_ptr<HostRadio>> made =
      MakeRadio(options, make_simulated_radio);
  if (!made) {
    SystemLogf("[host] %s", made.error().message.c_str());
    return 1;
  }
  std::unique_ptr<HostRadio> radio = std::move(*made);

  // The application's start-up; its root view starts the bridge with the script modules.
  HostStart start;
  if (platform::foundation::Result<void> started =
          StartApplication(options, radio->radio(), &start);
      !started) {
    SystemLogf("[host] %s", started.error().message.c_str());
    return 1;
  }
  std::shared_ptr<BLEHelper> transport = start.phone_key_transport;
  int status = 0;
  // A start-up that ran out of memory in a block has said so ("cannot start"): nothing is served.
  const bool serve = !out_of_memory_stop.ran_out;
  // The script's side, and the operating system's "os" lines, in JSON lines (not for the one-shot
  // fetch).
  std::optional<platform::bridge::JsonLinesFrontEnd> front_end;
  std::optional<OsLines> os_lines;
  if (!serve) {
    status = 1;
  } else if (options.background_fetch) {
    status = RunBackgroundFetch(*start.delegate, start.root_view, streams.out, output_failed);
  } else {
    front_end.emplace(start.bridge, streams.in, streams.out);
    os_lines.emplace(start.delegate,
                     [bridge = start.bridge](int64_t tag) { return bridge->ViewForTag(tag); });
    front_end->SetAfterReady([&] {
      front_end->WriteLine("rootView", RootViewLineMembers(start.root_view));
      out_of_memory_stop.serving = true;
    });
    front_end->SetLineHandler("os", [&os_lines](const Json& line, OsLines::LineWriter reply,
                                                std::function<void()> answered) {
      os_lines->Handle(line, reply, std::move(answered));
    });
    front_end->SetOutputFailedHandler(output_failed);
    out_of_memory_stop.Reach(&*front_end, &streams.interrupt_input);

    // The main run loop runs here; the script's side is read on a thread of its own, since calls
    // wait for main-queue work (views, timers) that this thread runs. At the end of input, once
    // the grace for answers has passed, the same thread settles what still waits on something
    // outside the process while the application still runs. Memory that runs out, on this
    // thread or any other (as in a small address space, where the thread's first allocations
    // fail), stops the host in the same order.
    std::thread reader;
    try {
      reader = std::thread([&] {
        StepOrStop([&] { front_end->Run(); });
        if (!out_of_memory_stop.ran_out) {
          StepOrStop([&] {
            SystemLogf("[host] %s: stopping",
                       front_end->output_failed() ? "no output" : "end of input");
          });
        }
        StepOrStop([&] { SettleWhatWaitsOutside(*start.delegate); });
        platform::dispatch::RunLoop::Main().Stop();
      });
    } catch (const std::system_error& error) {
      SystemLogf("[host] cannot start: cannot make the thread that reads the input: %s",
                 error.what());
      status = 1;
    }
    if (reader.joinable()) {
      platform::dispatch::RunLoop::Main().Run();
      reader.join();
    }
  }

  // The transport stops and answers what it holds (a scan ends as at its time-out, frames
  // awaiting the vehicle fail); the radio stops taking reports from another
  // process (one that keeps sending would otherwise keep the queues busy); the work already
  // queued runs out, delayed work is dropped and every dispatch thread is joined. Then what is
  // still unanswered is answered as stopped and the output closes; only then are the objects
  // destroyed, the radio (and its vehicle) last.
  StepOrStop([&] { transport->shutdown(); });
  radio->Stop();
  platform::dispatch::RunLoop::Main().ShutDown();
  if (os_lines) StepOrStop([&] { os_lines->SettleUnanswered(); });
  if (front_end) front_end->Finish();
  out_of_memory_stop.Reach(nullptr, nullptr);
  // Memory that ran out ends the host with 1; else a write that failed at any time, the answers of
  // the stop included (a reader gone during the grace fails the answers the stop gives), with 3.
  if (out_of_memory_stop.ran_out) {
    status = 1;
  } else if (status == 0 && front_end && front_end->output_failed()) {
    status = kExitOutputFailed;
  }
  transport->setDelegate(nullptr);  // the transport holds the module: let both go
  platform::application::Application::Shared()->SetDelegate(nullptr);
  front_end.reset();
  os_lines.reset();
  start = HostStart();
  transport.reset();
  radio.reset();
  SystemLogf("[host] stopped");
  return status;
}
