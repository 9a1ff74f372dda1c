#pragma once

#include <cstdint>
#include <memory>

#include "platform/bridge/view_manager.h"
#include "platform/mapkit/gesture.h"

// The script's component "NAVMapMarker": makes markers, sets their props, and opens or closes
// their callouts by view command. It keeps no state.
class NAVMapMarkerManager : public platform::bridge::ViewManager {
 public:
  // A marker with rotation -1, the manager's tap recognizer (which does not cancel touches) and
  // the manager's bridge.
  std::shared_ptr<platform::ui::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // View commands: the marker under `tag` opens (closes) its callout, on the main queue.
  void showCallout(int64_t tag);
  void hideCallout(int64_t tag);
  // The tap recognizer's action: the marker is the recognizer's view.
  static void _handleTap(platform::mapkit::GestureRecognizer& recognizer);
};
