#include "platform/bridge/ui_values.h"

#include <cctype>
#include <filesystem>
#include <cmath>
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
  if (value.is_null()) return ui::ContentMode::kScaleAspectFill;
  if (value.is_number()) {
    double number = value.get<double>();
    if (number >= 0 && number <= 12 && number == std::floor(number)) {
      return static_cast<ui::ContentMode>(static_cast<int>(number));
    }
  } else if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (name == "cover") return ui::ContentMode::kScaleAspectFill;
    if (name == "contain") return ui::ContentMode::kScaleAspectFit;
    if (name == "stretch") return ui::ContentMode::kScaleToFill;
    if (name == "center") return ui::ContentMode::kCenter;
  }
  LogError("Invalid UIViewContentMode '" + (value.is_string() ? value.get<std::string>() : value.dump()) +
           "'. should be one of: (center, contain, cover, stretch)");
  return ui::ContentMode::kScaleAspectFill;
}

}  // namespace platform::bridge
