#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bridge/values.h"
#include "platform/graphics/image.h"

// What the colour-blending image view shows: a picture recoloured in hue, saturation, brightness
// and alpha, optionally cut out by a mask and lightened before and after the colouring. Made by
// the value converter from the script's "blendingSpecification".
struct OVColorBlendingSpecification {
  std::string cachedFilePath;  // the cache file; empty when there is no cache directory
  platform::graphics::ImageRef sourceImage;
  platform::graphics::ImageRef maskImage;  // nullptr: no mask
  double hue = 0;                          // degrees / 360
  double saturation = 0;                   // percent / 100
  double brightness = 0;                   // percent / 100
  double alpha = 0;                        // as given
  int64_t preLightnessVariant = 0;         // 255ths of white before the colouring
  int64_t postLightnessVariant = 0;        // 255ths of white after it
};

// The value converter's additions for the colour-blending image view (class operations).
class ColorBlendingValueConverter {
 public:
  using Json = platform::bridge::Json;

  // New blending values from the script's dictionary; nullptr when the value is no dictionary.
  static std::shared_ptr<::OVColorBlendingSpecification> OVColorBlendingSpecification(
      const Json& json);
  // The cache file's path: the colorized-image directory joined with "%i.png" of the hash of
  // the blending values' text (CacheKeyText). Empty when there is no directory.
  static std::string cachedColorizedImageFilePath(const Json& json);
  // 31 × h + u over the text's UTF-16 code units, in 32-bit two's complement ("" gives 0).
  static int32_t fileNameHashCode(std::string_view text);

  // The text whose hash names the cache file: the whole source and mask uris (the mask's "" when
  // absent or null) and the exact hue, saturation, brightness, alpha and lightness variants, as
  // one JSON array, so that two sets of blending values that blend differently never share a name
  // but by a hash collision.
  static std::string CacheKeyText(const Json& json);
  // The directory of colorized images (OVClientNative); empty when it has none.
  static std::filesystem::path ColorizedImageDirectory();
};
