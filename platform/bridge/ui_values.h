#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge/values.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/ui/image_view.h"

namespace platform::bridge {

// The framework's conversions of script values into view values.

// Bounds of the texts and numbers that the conversions take; a value past one is refused like
// any other bad value.
//
// The longest path the system opens (PATH_MAX less its terminating NUL).
inline constexpr size_t kMaxImagePathBytes = 4095;
// "file://" and the longest path with every byte percent-escaped.
inline constexpr size_t kMaxImageUriBytes = 7 + 3 * kMaxImagePathBytes;
// An image source's "scale" (pixels per point): screens have 1 to 3; a hundredfold beyond that
// either way would shrink a picture to nothing or blow it up past any screen.
inline constexpr double kMinImageSourceScale = 0.01;
inline constexpr double kMaxImageSourceScale = 100;
// A colour text: "rgba(255, 255, 255, 0.5)" has 24 characters; 64 leaves room for spacing.
inline constexpr size_t kMaxColorTextBytes = 64;

// An image source: {"uri": text, "scale": number} or the uri text alone. The uri is a file
// ("file:///path/car.png", percent-escaped, or "/path/car.png") or the name of an image in the
// app directory ("car", "car.png"; graphics::Image::Named at the main screen's scale). A file
// named "<stem>@<n>x.<ext>" has scale n unless "scale" says otherwise. Other uris (http, data)
// are not loaded. A "scale" outside kMinImageSourceScale..kMaxImageSourceScale is not used; a
// uri longer than kMaxImageUriBytes, or a path or name longer than kMaxImagePathBytes, names no
// image. nullptr when there is no image; a uri that names none is logged.
graphics::ImageRef ImageFromSource(const Json& source);

// The content-mode conversion ("UIViewContentMode"): "cover" (scale aspect fill), "contain"
// (scale aspect fit), "stretch" (scale to fill), "center", or the mode's number. Null gives
// scale aspect fill; any other value is written to the error log with the names allowed and
// gives scale aspect fill too.
ui::ContentMode ContentModeFromScript(const Json& value);

// The enumeration conversion: the value that `table` gives the script's name. Null gives
// `fallback`; any other value is written to the error log with the names allowed
// ("Invalid <type> '<value>'. should be one of: (<names, sorted>)") and gives `fallback` too.
using EnumTable = std::vector<std::pair<std::string, int64_t>>;
int64_t EnumFromScript(std::string_view type, const EnumTable& table, int64_t fallback,
                       const Json& value);

// The colour conversion ("UIColor"): a number 0xAARRGGBB (as the script's colour processing
// gives it), or a text "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", "rgb(r, g, b)" (0..255),
// "rgba(r, g, b, a)" (a from 0 to 1) or "transparent", at most kMaxColorTextBytes long. Null
// gives no colour; any other value is written to the error log and gives no colour.
std::optional<graphics::Color> ColorFromScript(const Json& value);

}  // namespace platform::bridge
