/*
 * Reads the device screen again on each call and copies its bounds and scale into a Screen.
 */
#include "platform/ui/screen.h"

namespace platform::ui {

Screen Screen::Main() {
  const application::DeviceScreen device = application::ReadDeviceScreen();
  Screen screen;
  screen.bounds = {{device.bounds.x, device.bounds.y}, {device.bounds.width, device.bounds.height}};
  screen.scale = device.scale;
  return screen;
}

}  // namespace platform::ui
