#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/app_delegate.h"
#include "app/host.h"
#include "app/root_view.h"
#include "platform/application/fetch_completion.h"
#include "platform/bluetooth/radio.h"
#include "platform/bridge/bridge.h"
#include "platform/foundation/json.h"
#include "platform/foundation/result.h"

class BLEHelper;
class BLELogic;
namespace platform::ui {
class Window;
}  // namespace platform::ui

// What the host's start-up made: the delegate, the root view, the bridge it started and the
// phone key.
struct HostStart {
  std::shared_ptr<AppDelegate> delegate;
  RootView root_view;
  std::shared_ptr<platform::bridge::Bridge> bridge;
  std::shared_ptr<BLELogic> phone_key_logic;
  std::shared_ptr<BLEHelper> phone_key_transport;
  // The key window, made on the main queue once the root view is created; it receives the
  // device's motion events.
  std::shared_ptr<platform::ui::Window> window;
};

// Makes the application's delegate, installs it as the application's delegate and runs its
// start-up on the calling thread (the main thread, before the main run loop runs). The phone key
// is made over `radio` once the native client is set up; the root view starts the bridge with
// the script modules. Writes the initial properties file when asked. Then, unless launched into
// the background, the application becomes active. An error (kHostCannotStart) saying why when it
// cannot start.
platform::foundation::Result<void> StartApplication(
    const HostOptions& options, std::shared_ptr<platform::bluetooth::Radio> radio,
    HostStart* start);

// The members of the rootView line: "moduleName", "bundleURL" (null without a script bundle),
// "initialProperties" with the client secret replaced by kRedactedSecret, "launchOptions".
std::vector<std::pair<std::string, platform::foundation::Json>> RootViewLineMembers(
    const RootView& root_view);

// Writes the one-shot background fetch's result line, {"type":"fetchResult","result":N}; whether
// it was written.
bool WriteFetchResult(std::ostream& out, platform::application::BackgroundFetchResult result);

// The one-shot background fetch: writes the rootView line, performs one background fetch on the
// main run loop (run here), writes {"type":"fetchResult","result":N} once the handler is called
// and returns 0. When a line cannot be written, `output_failed` is told and it returns
// kExitOutputFailed (after the rootView line, without fetching).
int RunBackgroundFetch(AppDelegate& delegate, const RootView& root_view, std::ostream& out,
                       const std::function<void()>& output_failed);
