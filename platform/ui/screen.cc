#include "platform/ui/screen.h"

#include <cmath>

#include "platform/application/device_profile.h"
#include "platform/foundation/json.h"

namespace platform::ui {
namespace {

constexpr double kDefaultWidth = 390;
constexpr double kDefaultHeight = 844;
constexpr double kDefaultScale = 3;

double PositiveOr(const foundation::Json& entry, const char* key, double fallback) {
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return fallback;
  double value = it->get<double>();
  return std::isfinite(value) && value > 0 ? value : fallback;
}

}  // namespace

Screen Screen::Main() {
  foundation::Json profile = application::ReadDeviceProfile();
  foundation::Json entry = profile.value("screen", foundation::Json());
  Screen screen;
  screen.bounds = {
      {0, 0},
      {PositiveOr(entry, "width", kDefaultWidth), PositiveOr(entry, "height", kDefaultHeight)}};
  screen.scale = PositiveOr(entry, "scale", kDefaultScale);
  return screen;
}

}  // namespace platform::ui
