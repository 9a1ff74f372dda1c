#pragma once

#include <memory>

#include "platform/mapkit/gesture.h"

// Touches for tests: each step goes through the touch driver (DeliverTouch), as the host's touch
// lines do. Main queue only.

namespace platform::mapkit::testing {

void SimulateTouchBegan(const std::shared_ptr<ui::View>& root, Point location);
void SimulateTouchMoved(Point location);
void SimulateTouchEnded(Point location);
void SimulateTouchCancelled();
// Down and up at one point.
void SimulateTap(const std::shared_ptr<ui::View>& root, Point location);

}  // namespace platform::mapkit::testing
