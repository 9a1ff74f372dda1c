#pragma once

#include <optional>
#include <string>

#include "platform/bridge/values.h"

namespace platform::bridge {

class Bridge;

// The script framework's link handling: an address the application is asked to open reaches the
// script as the event "url" with the body {"url": url}. The source application and annotation
// are not passed on. True when there is a bridge to pass it to.
bool HandleOpenURL(Bridge* bridge, const std::string& url,
                   const std::optional<std::string>& source_application, const Json& annotation);

}  // namespace platform::bridge
