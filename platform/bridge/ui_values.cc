/*
 * Turns script values into view values: image sources into images, names or numbers into content
 * modes and other enumerations, and numbers or texts into colours. Each conversion caps the
 * input's length before parsing it. A value that can't be used gives a null, fallback or nullopt
 * result, usually with a log line. An image source is either a file path, percent-decoded and
 * scaled by an explicit "scale" or by its file name, or a bare name looked up as an app image.
 */
#include "platform/bridge/ui_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge/module.h"
#include "platform/foundation/log.h"
#include "platform/ui/screen.h"

namespace platform::bridge {
namespace {

// Each "%XY" becomes the one byte with hex value XY, so "car%20body" gives "car body". A '%'
// without two hex digits after it, as in a trailing "%2", fails the whole text.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  // A decoded NUL is refused, since a path holding one cannot be passed whole as a C string.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// The n of a name ending in "@<n>x" (n from 1 to 9); 0 when it has none.
int ScaleSuffix(std::string_view stem) {
  // Needs at least three characters: "@2x" gives 2, while "a@10x" has '1' where '@' must be and
  // gives 0.
  if (stem.size() < 3 || stem[stem.size() - 3] != '@' || stem.back() != 'x') return 0;
  const char digit = stem[stem.size() - 2];
  return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}

// "car@2x.png" and "car@2x" have scale 2: the name ends in "@<n>x", or does before its
// extension (from its last dot).
double ScaleInFileName(std::string_view file_name) {
  if (int n = ScaleSuffix(file_name)) return n;
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return 1;
  if (int n = ScaleSuffix(file_name.substr(0, dot))) return n;
  return 1;
}

}  // namespace

graphics::ImageRef ImageFromSource(const Json& source) {
  std::string uri;
  std::optional<double> scale;
  if (source.is_string()) {
    uri = source.get<std::string>();
  } else if (source.is_object()) {
    // A non-string uri, like a source that is neither string nor object, leaves uri empty and so
    // gives no image.
    uri = FromScript<std::string>(source.value("uri", Json())).value_or("");
    // A scale outside the sensible range is not used, like one that is no positive number.
    if (auto given = FromScript<double>(source.value("scale", Json()));
        given && *given >= kMinImageSourceScale && *given <= kMaxImageSourceScale) {
      scale = *given;
    }
  }
  if (uri.empty()) return nullptr;
  // The length cap comes before any parsing or file access, so a 30000-byte uri is refused here
  // whatever its form.
  if (uri.size() > kMaxImageUriBytes) {
    foundation::SystemLogf("[bridge] image source not loaded: its uri is too long");
    return nullptr;
  }

  std::optional<std::string> path;
  if (uri.rfind("file://", 0) == 0) {
    path = PercentDecoded(uri.substr(7));
  } else if (uri.front() == '/') {
    path = uri;
  } else if (uri.find(':') != std::string::npos) {
    foundation::SystemLogf("[bridge] image source not loaded: only files and app images are");
    return nullptr;
  } else if (uri.size() > kMaxImagePathBytes) {
    foundation::SystemLogf("[bridge] image source not loaded: its name is too long");
    return nullptr;
  } else {
    // Names are looked up at the main screen's scale, and WithScale then applies an in-range
    // explicit scale to the image found.
    graphics::ImageRef image = graphics::Image::Named(uri, ui::Screen::Main().scale);
    if (image && scale) image = image->WithScale(*scale);
    if (!image) foundation::SystemLogf("[bridge] no app image named by the image source");
    return image;
  }
  if (!path || path->empty()) return nullptr;
  if (path->size() > kMaxImagePathBytes) {
    foundation::SystemLogf("[bridge] image source not loaded: its path is too long");
    return nullptr;
  }
  // The scale suffix is read from the last path component only, so a directory named "x@2x" does
  // not count. An explicit in-range scale wins over the suffix.
  std::string file_name = std::filesystem::path(*path).filename().string();
  graphics::ImageRef image =
      graphics::Image::FromFile(*path, scale.value_or(ScaleInFileName(file_name)));
  if (!image) foundation::SystemLogf("[bridge] the image source names no image file");
  return image;
}

ui::ContentMode ContentModeFromScript(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    // Whole numbers from 0 to 12 are taken as the mode itself. 1.5, 13 or -1 fall through to the
    // table, which logs them and gives scale aspect fill.
    if (number >= 0 && number <= 12 && number == std::floor(number)) {
      return static_cast<ui::ContentMode>(static_cast<int>(number));
    }
  }
  static const EnumTable kModes = {
      {"cover", static_cast<int64_t>(ui::ContentMode::kScaleAspectFill)},
      {"contain", static_cast<int64_t>(ui::ContentMode::kScaleAspectFit)},
      {"stretch", static_cast<int64_t>(ui::ContentMode::kScaleToFill)},
      {"center", static_cast<int64_t>(ui::ContentMode::kCenter)},
  };
  return static_cast<ui::ContentMode>(EnumFromScript(
      "UIViewContentMode", kModes, static_cast<int64_t>(ui::ContentMode::kScaleAspectFill), value));
}

int64_t EnumFromScript(std::string_view type, const EnumTable& table, int64_t fallback,
                       const Json& value) {
  if (value.is_null()) return fallback;
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    // The match is exact and case-sensitive, so "Cover" is unknown. A number never matches, even
    // one equal to a value in the table.
    for (const auto& [known, number] : table) {
      if (known == name) return number;
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : table) names.push_back(entry.first);
  // Sorting a copy leaves the table's order alone and makes the message stable, e.g. "(hybrid,
  // satellite, standard)".
  std::sort(names.begin(), names.end());
  std::string allowed;
  for (const std::string& name : names) allowed += (allowed.empty() ? "" : ", ") + name;
  LogError("Invalid " + std::string(type) + " '" +
           (value.is_string() ? value.get<std::string>() : value.dump()) +
           "'. should be one of: (" + allowed + ")");
  return fallback;
}

namespace {

// "#rgb", "#rgba", "#rrggbb", "#rrggbbaa".
std::optional<graphics::Color> HexColor(const std::string& text) {
  // The caller has checked that text starts with '#'; every later character must be a hex digit.
  std::string digits = text.substr(1);
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Short forms double each digit, so "#0f08" becomes "00ff0088". Six digits get "ff" appended and
  // are opaque; any other count, such as five, fails.
  if (digits.size() == 3 || digits.size() == 4) {
    std::string wide;
    for (char c : digits) wide += std::string(2, c);
    digits = wide;
  }
  if (digits.size() == 6) digits += "ff";
  if (digits.size() != 8) return std::nullopt;
  double parts[4];
  for (int i = 0; i < 4; ++i) {
    // Each pair is divided by 255, so "80" gives about 0.5.
    parts[i] = std::stoi(digits.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16) / 255.0;
  }
  return graphics::Color::FromRGBA(parts[0], parts[1], parts[2], parts[3]);
}

bool IsColourBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One number of a colour function: digits with at most one decimal point, ending in a digit
// ("255", "0.5", ".5"), blanks around it allowed.
std::optional<double> ColourComponent(std::string_view text) {
  while (!text.empty() && IsColourBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsColourBlank(text.back())) text.remove_suffix(1);
  // Requiring a final digit refuses "1." and empty parts. No sign is accepted, so "-1" fails
  // below.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.back()))) return std::nullopt;
  bool point = false;
  for (char c : text) {
    // A second point is treated as a non-digit, so "1..2" fails.
    if (c == '.' && !point) {
      point = true;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return std::strtod(std::string(text).c_str(), nullptr);
}

// "rgb(r, g, b)" and "rgba(r, g, b, a)".
std::optional<graphics::Color> FunctionalColor(std::string_view text) {
  size_t count = 0;
  if (text.starts_with("rgba(")) {
    count = 4;
    text.remove_prefix(5);
  } else if (text.starts_with("rgb(")) {
    count = 3;
    text.remove_prefix(4);
  }
  // The closing parenthesis must be the last character, so a trailing space fails. An extra ")"
  // stays in the last part and fails there.
  if (count == 0 || !text.ends_with(')')) return std::nullopt;
  text.remove_suffix(1);
  double parts[4] = {0, 0, 0, 1};
  for (size_t i = 0; i < count; ++i) {
    const size_t comma = text.find(',');
    // Every part but the last must end at a comma, and the last must not. "rgb(0,0,0,0)" finds a
    // comma in its third part, and "rgba(0,0,0)" runs out of commas before its fourth.
    if ((comma == std::string_view::npos) != (i + 1 == count)) return std::nullopt;
    std::optional<double> part = ColourComponent(text.substr(0, comma));
    if (!part) return std::nullopt;
    parts[i] = *part;
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  // The colour parts are on a 0..255 scale and are divided here; alpha is taken as given.
  return graphics::Color::FromRGBA(parts[0] / 255, parts[1] / 255, parts[2] / 255, parts[3]);
}

}  // namespace

std::optional<graphics::Color> ColorFromScript(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    const double number = value.get<double>();
    // The range check keeps the cast to 32 bits defined and refuses negative or fractional
    // numbers. 4278190335 is 0xFF0000FF: alpha ff, red 00, green 00, blue ff, an opaque blue.
    if (number >= 0 && number <= 4294967295.0 && number == std::floor(number)) {
      const auto argb = static_cast<uint32_t>(number);
      return graphics::Color::FromRGBA(((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                                       (argb & 0xff) / 255.0, ((argb >> 24) & 0xff) / 255.0);
    }
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "transparent") return graphics::Color::Clear();
    std::optional<graphics::Color> color;
    // Text past the cap is not parsed at all and falls through to the error log.
    if (text.size() > kMaxColorTextBytes) {
      // No colour is written this long.
    } else if (!text.empty() && text[0] == '#') {
      color = HexColor(text);
    } else {
      color = FunctionalColor(text);
    }
    if (color) return color;
  }
  // Reached by every non-null value that gave no colour: over-long or malformed texts,
  // out-of-range numbers, arrays.
  LogError("JSON value '" + (value.is_string() ? value.get<std::string>() : value.dump()) +
           "' of type " + KindOf(value) + " cannot be converted to a UIColor");
  return std::nullopt;
}

}  // namespace platform::bridge
