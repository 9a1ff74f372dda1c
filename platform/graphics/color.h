#pragma once

namespace platform::graphics {

// A colour with straight (not premultiplied) components, each from 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  friend bool operator==(const Color&, const Color&) = default;

  // Components outside 0..1 (and not-a-number, read as 0) are clamped.
  static Color FromRGBA(double red, double green, double blue, double alpha);
  // Hue, saturation and brightness as the HSB model has them, each from 0 to 1 (a hue of 1 is
  // the hue of 0, red). Each value outside 0..1 is clamped first.
  static Color FromHSBA(double hue, double saturation, double brightness, double alpha);
  static Color White(double alpha = 1.0) { return {1, 1, 1, Clamp01(alpha)}; }
  static Color Clear() { return {}; }

  static double Clamp01(double value);
};

}  // namespace platform::graphics
