#pragma once

#include "platform/bridge/view_manager.h"
#include "platform/ui/view.h"

// A plain container whose content (the script's children) a marker shows in its callout
// bubble; `tooltip` shows it without the bubble's own background.
class NAVMapCallout : public platform::ui::View {
 public:
  bool tooltip() const { return tooltip_; }
  void setTooltip(bool tooltip) { tooltip_ = tooltip; }
  // Sent {"action": "callout-press"} by the marker when its callout is pressed.
  const platform::bridge::EventBlock& onPress() const { return on_press_; }
  void setOnPress(platform::bridge::EventBlock block) { on_press_ = std::move(block); }

 private:
  bool tooltip_ = false;
  platform::bridge::EventBlock on_press_;
};
