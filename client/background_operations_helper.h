#pragma once

#include "platform/application/background_refresh.h"

// The application's background-refresh status.
struct BackgroundOperationsHelper {
  // The platform's value unchanged: 0 restricted, 1 denied, 2 available.
  static platform::application::BackgroundRefreshStatus backgroundRefreshPermissionStatus();
};
