#pragma once

#include <string>

#include "platform/mapkit/callout_view.h"

// The background of a callout bubble that draws no bubble: the callout's content draws its own.
class EmptyCalloutBackgroundView : public platform::mapkit::CalloutBackgroundView {
 public:
  std::string ClassName() const override { return "EmptyCalloutBackgroundView"; }
};
