/*
 * Passes an address the application is asked to open on to the script as a "url" device event,
 * dropping the source application and annotation.
 */
#include "platform/bridge/linking.h"

#include "platform/bridge/bridge.h"

namespace platform::bridge {

bool HandleOpenURL(Bridge* bridge, const std::string& url,
                   const std::optional<std::string>& /*source_application*/,
                   const Json& /*annotation*/) {
  if (bridge == nullptr) return false;
  bridge->SendDeviceEvent("url", Json{{"url", url}});
  return true;
}

}  // namespace platform::bridge
