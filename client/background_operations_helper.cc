/*
 * Passes the platform's current background-refresh status through unchanged.
 */
#include "client/background_operations_helper.h"

platform::application::BackgroundRefreshStatus
BackgroundOperationsHelper::backgroundRefreshPermissionStatus() {
  return platform::application::CurrentBackgroundRefreshStatus();
}
