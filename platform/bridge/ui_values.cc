#include "platform/bridge/ui_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "platform/bridge/module.h"
#include "platform/foundation/log.h"
#include "platform/ui/screen.h"

namespace platform::bridge {
namespace {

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
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// "car@2x.png" has scale 2.
double ScaleInFileName(const std::string& file_name) {
  static const std::regex kScaled(R"(.*@([1-9])x(\.[^.]*)?)");
  std::smatch match;
  if (std::regex_match(file_name, match, kScaled)) return std::stod(match[1].str());
  return 1;
}

}  // namespace

graphics::ImageRef ImageFromSource(const Json& source) {
  std::string uri;
  std::optional<double> scale;
  if (source.is_string()) {
    uri = source.get<std::string>();
  } else if (source.is_object()) {
    uri = FromScript<std::string>(source.value("uri", Json())).value_or("");
    if (auto given = FromScript<double>(source.value("scale", Json()));
        given && std::isfinite(*given) && *given > 0) {
      scale = *given;
    }
  }
  if (uri.empty()) return nullptr;

  std::optional<std::string> path;
  if (uri.rfind("file://", 0) == 0) {
    path = PercentDecoded(uri.substr(7));
  } else if (uri.front() == '/') {
    path = uri;
  } else if (uri.find(':') != std::string::npos) {
    foundation::SystemLogf("[bridge] image source not loaded: only files and app images are");
    return nullptr;
  } else {
    graphics::ImageRef image = graphics::Image::Named(uri, ui::Screen::Main().scale);
    if (image && scale) image = image->WithScale(*scale);
    if (!image) foundation::SystemLogf("[bridge] no app image named by the image source");
    return image;
  }
  if (!path || path->empty()) return nullptr;
  std::string file_name = std::filesystem::path(*path).filename().string();
  graphics::ImageRef image =
      graphics::Image::FromFile(*path, scale.value_or(ScaleInFileName(file_name)));
  if (!image) foundation::SystemLogf("[bridge] the image source names no image file");
  return image;
}

ui::ContentMode ContentModeFromScript(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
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
    for (const auto& [known, number] : table) {
      if (known == name) return number;
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : table) names.push_back(entry.first);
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
  std::string digits = text.substr(1);
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (digits.size() == 3 || digits.size() == 4) {
    std::string wide;
    for (char c : digits) wide += std::string(2, c);
    digits = wide;
  }
  if (digits.size() == 6) digits += "ff";
  if (digits.size() != 8) return std::nullopt;
  double parts[4];
  for (int i = 0; i < 4; ++i) {
    parts[i] = std::stoi(digits.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16) / 255.0;
  }
  return graphics::Color::FromRGBA(parts[0], parts[1], parts[2], parts[3]);
}

// "rgb(r, g, b)" and "rgba(r, g, b, a)".
std::optional<graphics::Color> FunctionalColor(const std::string& text) {
  static const std::regex kNumber(R"(\s*([0-9]*\.?[0-9]+)\s*)");
  static const std::regex kRgb(R"(rgb\(([^,]*),([^,]*),([^,]*)\))");
  static const std::regex kRgba(R"(rgba\(([^,]*),([^,]*),([^,]*),([^,]*)\))");
  std::smatch match;
  const bool alpha = std::regex_match(text, match, kRgba);
  if (!alpha && !std::regex_match(text, match, kRgb)) return std::nullopt;
  double parts[4] = {0, 0, 0, 1};
  for (size_t i = 1; i < match.size(); ++i) {
    std::smatch number;
    const std::string part = match[i].str();
    if (!std::regex_match(part, number, kNumber)) return std::nullopt;
    parts[i - 1] = std::stod(number[1].str());
  }
  return graphics::Color::FromRGBA(parts[0] / 255, parts[1] / 255, parts[2] / 255, parts[3]);
}

}  // namespace

std::optional<graphics::Color> ColorFromScript(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    const double number = value.get<double>();
    if (number >= 0 && number <= 4294967295.0 && number == std::floor(number)) {
      const auto argb = static_cast<uint32_t>(number);
      return graphics::Color::FromRGBA(((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                                       (argb & 0xff) / 255.0, ((argb >> 24) & 0xff) / 255.0);
    }
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "transparent") return graphics::Color::Clear();
    std::optional<graphics::Color> color;
    if (!text.empty() && text[0] == '#') {
      color = HexColor(text);
    } else {
      color = FunctionalColor(text);
    }
    if (color) return color;
  }
  LogError("JSON value '" + (value.is_string() ? value.get<std::string>() : value.dump()) +
           "' of type " + KindOf(value) + " cannot be converted to a UIColor");
  return std::nullopt;
}

}  // namespace platform::bridge
