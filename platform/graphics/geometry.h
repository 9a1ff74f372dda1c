#pragma once

#include <cmath>

namespace platform::graphics {

// Points (not pixels): an image's size in points is its pixel size divided by its scale.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
  // Both sides finite and greater than 0: something can be drawn at this size.
  bool IsDrawable() const {
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
  }
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
  double MidX() const { return origin.x + size.width / 2; }
  double MidY() const { return origin.y + size.height / 2; }
  bool Contains(Point p) const {
    return p.x >= origin.x && p.y >= origin.y && p.x < origin.x + size.width &&
           p.y < origin.y + size.height;
  }
};

inline Rect MakeRect(double x, double y, double width, double height) {
  return Rect{{x, y}, {width, height}};
}

}  // namespace platform::graphics
