#pragma once

#include <memory>

#include "modules/ov_color_blending_image_view.h"
#include "platform/bridge/view_manager.h"

// The view manager of the colour-blending image view: component "OVColorBlendingImageView",
// props "resizeMode" (the content mode) and "blendingSpecification" (the raw script value,
// converted by ColorBlendingValueConverter).
class OVColorBlendingImageViewManager : public platform::bridge::ViewManager {
 public:
  std::shared_ptr<platform::bridge::View> CreateView() override;  // `view`
  void ExportProps(platform::bridge::PropTable& props) override;

  // The custom "blendingSpecification" setter.
  void setBlendingSpecification(const platform::bridge::Json& json, OVColorBlendingImageView& view);
};
