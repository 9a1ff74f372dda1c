/*
 * Builds colours clamped into 0..1, either straight from RGBA or from hue, saturation and
 * brightness, which picks one of six sectors around the hue circle.
 */
#include "platform/graphics/color.h"

#include <cmath>

namespace platform::graphics {

double Color::Clamp01(double value) {
  if (!(value > 0)) return 0;  // also not-a-number
  return value < 1 ? value : 1;
}

Color Color::FromRGBA(double red, double green, double blue, double alpha) {
  return {Clamp01(red), Clamp01(green), Clamp01(blue), Clamp01(alpha)};
}

Color Color::FromHSBA(double hue, double saturation, double brightness, double alpha) {
  double h = Clamp01(hue);
  double s = Clamp01(saturation);
  double v = Clamp01(brightness);
  double a = Clamp01(alpha);
  if (s == 0) return {v, v, v, a};
  // A hue of 1 becomes sector 0 (red), never a seventh sector. Hue 0.5 at full saturation and
  // brightness gives sector 3 with f 0, so p 0 and q 1, which is cyan (0, 1, 1).
  double sector = h >= 1 ? 0 : h * 6;
  int i = static_cast<int>(std::floor(sector));
  double f = sector - i;
  double p = v * (1 - s);
  double q = v * (1 - s * f);
  double t = v * (1 - s * (1 - f));
  switch (i) {
    case 0:
      return {v, t, p, a};
    case 1:
      return {q, v, p, a};
    case 2:
      return {p, v, t, a};
    case 3:
      return {p, q, v, a};
    case 4:
      return {t, p, v, a};
    default:
      return {v, p, q, a};
  }
}

}  // namespace platform::graphics
