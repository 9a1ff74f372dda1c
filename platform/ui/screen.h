#pragma once

#include "platform/application/application.h"
#include "platform/graphics/geometry.h"

namespace platform::ui {

// The device's main screen: its bounds in points and its scale (pixels per point), as
// platform::application::ReadDeviceScreen reads them from the device profile.
struct Screen {
  graphics::Rect bounds;
  double scale = application::DeviceScreen::kDefaultScale;

  static Screen Main();
};

}  // namespace platform::ui
