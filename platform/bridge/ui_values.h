#pragma once

#include "platform/bridge/values.h"
#include "platform/graphics/image.h"
#include "platform/ui/image_view.h"

namespace platform::bridge {

// The framework's conversions of script values into view values.

// An image source: {"uri": text, "scale": number} or the uri text alone. The uri is a file
// ("file:///path/car.png", percent-escaped, or "/path/car.png") or the name of an image in the
// app directory ("car", "car.png"; graphics::Image::Named at the main screen's scale). A file
// named "<stem>@<n>x.<ext>" has scale n unless "scale" says otherwise. Other uris (http, data)
// are not loaded. nullptr when there is no image; a uri that names none is logged.
graphics::ImageRef ImageFromSource(const Json& source);

// The content-mode conversion ("UIViewContentMode"): "cover" (scale aspect fill), "contain"
// (scale aspect fit), "stretch" (scale to fill), "center", or the mode's number. Null gives
// scale aspect fill; any other value is written to the error log with the names allowed and
// gives scale aspect fill too.
ui::ContentMode ContentModeFromScript(const Json& value);

}  // namespace platform::bridge
