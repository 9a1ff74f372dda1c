/*
 * Thin wrappers that turn test touches into DeliverTouch calls. Only the began step names a root
 * view; later phases pass null and a zero location for cancel.
 */
#include "platform/mapkit/testing/gesture_testing.h"

namespace platform::mapkit::testing {

void SimulateTouchBegan(const std::shared_ptr<ui::View>& root, Point location) {
  DeliverTouch(root, TouchPhase::kBegan, location);
}

void SimulateTouchMoved(Point location) { DeliverTouch(nullptr, TouchPhase::kMoved, location); }

void SimulateTouchEnded(Point location) { DeliverTouch(nullptr, TouchPhase::kEnded, location); }

void SimulateTouchCancelled() { DeliverTouch(nullptr, TouchPhase::kCancelled, {}); }

void SimulateTap(const std::shared_ptr<ui::View>& root, Point location) {
  // A tap is began then ended at the same point, with no move between.
  SimulateTouchBegan(root, location);
  SimulateTouchEnded(location);
}

}  // namespace platform::mapkit::testing
