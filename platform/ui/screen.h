#pragma once

#include "platform/graphics/geometry.h"

namespace platform::ui {

// The device's main screen: its bounds in points and its scale (pixels per point), from the
// device profile's "screen" entry (platform/application/device_profile.h):
//   "screen": {"width": 390, "height": 844, "scale": 3}
// Missing or unusable values (not finite and positive) read as those.
struct Screen {
  graphics::Rect bounds;
  double scale = 3;

  static Screen Main();
};

}  // namespace platform::ui
