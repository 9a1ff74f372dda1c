/*
 * Starts the application the way the phone would and runs the one-shot background fetch.
 * StartApplication gives the AppDelegate callbacks that make the phone key over the given radio,
 * start the bridge with the script modules when the root view is created, and route opened URLs to
 * that bridge. Everything they make is stored in the caller's HostStart, which they reach through
 * a raw pointer, so it must outlive the delegate. RunBackgroundFetch writes the rootView line,
 * queues one fetch on the main queue and runs the main run loop until the fetch's completion
 * handler stops it.
 */
#include "app/host_startup.h"

#include <mutex>
#include <utility>

#include "app/script_modules.h"
#include "ble/ble_helper.h"
#include "ble/ble_logic.h"
#include "ble/phone_key_native_client.h"
#include "ble/phone_key_queues.h"
#include "client/location_services_helper.h"
#include "client/ov_client_native.h"
#include "platform/application/application.h"
#include "platform/application/fetch_completion.h"
#include "platform/bridge/json_lines_front_end.h"
#include "platform/bridge/linking.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/file.h"
#include "platform/ui/window.h"

namespace {

using platform::application::Application;
using platform::foundation::Json;

// Makes the phone key's objects on first use, over the shared native client.
void MakePhoneKey(const std::shared_ptr<platform::bluetooth::Radio>& radio, HostStart* start) {
  // Both start_phone_key and create_root_view call this, in whatever order the delegate uses. A
  // set transport means the logic and client already exist, so the second call makes nothing new.
  if (start->phone_key_transport) return;
  auto client = std::make_shared<OVClientNativePhoneKeyClient>(
      OVClientNative::sharedInstance(),
      LocationServicesHelper::sharedInstance().shared_from_this());
  // The logic and the transport share one client and the process-wide phone-key queues.
  start->phone_key_logic = BLELogic::Create(nullptr, client, PhoneKeyQueues::Shared());
  BLEHelper::Options transport_options;
  transport_options.radio = radio;
  transport_options.logic = start->phone_key_logic;
  transport_options.queues = PhoneKeyQueues::Shared();
  transport_options.client = client;
  // The signal strength is checked every second only while the application is active.
  transport_options.application_active = [] {
    return Application::Shared()->applicationState() ==
           platform::application::kApplicationStateActive;
  };
  start->phone_key_transport = BLEHelper::Create(std::move(transport_options));
}

}  // namespace

platform::foundation::Result<void> StartApplication(
    const HostOptions& options, std::shared_ptr<platform::bluetooth::Radio> radio,
    HostStart* start) {
  AppDelegate::Environment environment;
  // Only `start` is captured by pointer; `radio` is copied, so the shared radio stays alive as
  // long as these callbacks do.
  environment.start_phone_key = [radio, start] {
    MakePhoneKey(radio, start);
    start->phone_key_transport->setup();
  };
  environment.create_root_view = [radio, start](const RootView& root_view) {
    MakePhoneKey(radio, start);
    start->root_view = root_view;
    platform::bridge::ModuleRegistry registry;
    RegisterScriptModules(registry, {start->phone_key_transport, start->phone_key_logic});
    start->bridge = platform::bridge::Bridge::Start(registry);
    // The root view's window, on the main queue where windows live; "os" lines reach the main
    // queue after it, so motion events find it.
    platform::dispatch::DispatchQueue::Main()->Async([start] {
      start->window = platform::ui::Window::Create();
      start->window->MakeKeyAndVisible();
    });
  };
  environment.open_url = [start](const std::string& url, const AppDelegate::Text& source,
                                 const Json& annotation) {
    return platform::bridge::HandleOpenURL(start->bridge.get(), url, source, annotation);
  };
  start->delegate = AppDelegate::Create(std::move(environment));
  Application::Shared()->SetDelegate(start->delegate);
  start->delegate->didFinishLaunchingWithOptions(options.launch_options);

  // Mode 0600 because the file holds the unredacted client secret. A failed write stops the
  // start-up before the application becomes active.
  if (options.initial_properties_file &&
      !platform::foundation::WriteFileAtomically(
          *options.initial_properties_file,
          platform::foundation::ToJsonText(start->root_view.initial_properties), 0600)) {
    return platform::foundation::Error{
        kHostCannotStart,
        "cannot write the initial properties to " + options.initial_properties_file->string()};
  }
  // An application launched into the background stays out of the active state. The transport's
  // per-second signal-strength check then stays off.
  if (options.launch_state != platform::application::kApplicationStateBackground) {
    Application::Shared()->BecomeActive();
  }
  return platform::foundation::Ok();
}

std::vector<std::pair<std::string, Json>> RootViewLineMembers(const RootView& root_view) {
  Json properties = root_view.initial_properties;
  // The secret is replaced only in this copy and only if present. root_view keeps the real value
  // for the initial-properties file.
  if (properties.contains("ownerAPIClientSecret")) {
    properties["ownerAPIClientSecret"] = kRedactedSecret;
  }
  return {{"moduleName", root_view.module_name},
          {"bundleURL", root_view.bundle_url ? Json(*root_view.bundle_url) : Json()},
          {"initialProperties", std::move(properties)},
          {"launchOptions", root_view.launch_options}};
}

bool WriteFetchResult(std::ostream& out, platform::application::BackgroundFetchResult result) {
  out << platform::bridge::JsonLinesFrontEnd::FormatLine("fetchResult", {{"result", result}})
      << '\n'
      << std::flush;
  return out.good();
}

int RunBackgroundFetch(AppDelegate& delegate, const RootView& root_view, std::ostream& out,
                       const std::function<void()>& output_failed) {
  out << platform::bridge::JsonLinesFrontEnd::FormatLine("rootView", RootViewLineMembers(root_view))
      << '\n'
      << std::flush;
  if (!out.good()) {
    // Its result could not be told either: nothing is fetched.
    output_failed();
    return kExitOutputFailed;
  }
  struct Written {
    std::mutex mutex;
    bool ok = true;
  };
  // The handler may run on another thread, so the write's outcome is guarded by the mutex and read
  // only after the run loop returns.
  auto written = std::make_shared<Written>();
  platform::application::FetchHandler handler =
      platform::application::FetchCompletionHandler::Create(
          [&out, written](platform::application::BackgroundFetchResult result) {
            {
              std::lock_guard<std::mutex> lock(written->mutex);
              written->ok = WriteFetchResult(out, result);
            }
            // Stopping the main run loop is what lets Run below return. A fetch whose handler is
            // never called would keep it running.
            platform::dispatch::RunLoop::Main().Stop();
          });
  // Queued rather than called, so the fetch starts only once the main run loop is running.
  platform::dispatch::DispatchQueue::Main()->Async(
      [&delegate, handler] { delegate.performFetchWithCompletionHandler(handler); });
  platform::dispatch::RunLoop::Main().Run();
  std::lock_guard<std::mutex> lock(written->mutex);
  if (written->ok) return 0;
  output_failed();
  return kExitOutputFailed;
}
