/*
 * Connects the script component to OVColorBlendingImageView: CreateView makes a new view for each
 * instance. ExportProps registers two setters, one mapping resizeMode to a content mode and one
 * converting the blendingSpecification JSON and handing it to the view.
 */
#include "modules/ov_color_blending_image_view_manager.h"

#include "platform/bridge/ui_values.h"

using platform::bridge::Json;

std::shared_ptr<platform::bridge::View> OVColorBlendingImageViewManager::CreateView() {
  return std::make_shared<OVColorBlendingImageView>();
}

void OVColorBlendingImageViewManager::ExportProps(platform::bridge::PropTable& props) {
  props.Prop("resizeMode", [](OVColorBlendingImageView& view, Json value) {
    view.SetContentMode(platform::bridge::ContentModeFromScript(value));
  });
  props.Prop("blendingSpecification", [this](OVColorBlendingImageView& view, Json value) {
    setBlendingSpecification(value, view);
  });
}

void OVColorBlendingImageViewManager::setBlendingSpecification(const Json& json,
                                                               OVColorBlendingImageView& view) {
  // A value that is not an object converts to nullptr, which the view stores without changing its
  // image.
  view.setBlendingSpecification(ColorBlendingValueConverter::OVColorBlendingSpecification(json));
}
