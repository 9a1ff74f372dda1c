/*
 * Turns the script's blending JSON into an OVColorBlendingSpecification and derives the file that
 * caches its picture. Member, Number and Integer read missing or wrongly typed members as null or
 * 0, so partial objects still convert. The cache name is a signed 32-bit hash of a JSON array
 * built from the inputs that shape the picture. The hash runs over the UTF-16 code units of that
 * text, and the file lives in the native client's colorized image directory.
 */
#include "modules/ov_color_blending_specification.h"

#include "client/ov_client_native.h"
#include "platform/bridge/ui_values.h"

namespace {

using platform::bridge::FromScript;
using Json = platform::bridge::Json;

const Json& Member(const Json& dictionary, const char* key) {
  // A function-local static, so the returned reference outlives the call.
  static const Json kNull;
  if (!dictionary.is_object()) return kNull;
  auto it = dictionary.find(key);
  return it == dictionary.end() ? kNull : *it;
}

double Number(const Json& dictionary, const char* key) {
  // Values that FromScript cannot read as a number count as 0.
  return FromScript<double>(Member(dictionary, key)).value_or(0);
}

int64_t Integer(const Json& dictionary, const char* key) {
  return FromScript<int64_t>(Member(dictionary, key)).value_or(0);
}

// An image source's uri: {"uri": text}, or the text itself.
std::string SourceUri(const Json& source) {
  if (source.is_string()) return source.get<std::string>();
  return FromScript<std::string>(Member(source, "uri")).value_or("");
}

// Appends the UTF-16 code units of one UTF-8 sequence starting at text[*i]; malformed bytes give
// U+FFFD, one for each byte.
uint32_t NextCodePoint(std::string_view text, size_t* i) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(*i);
  // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
  // continuation byte or a higher lead gives 0.
  int length = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xe  ? 3
               : (lead >> 3) == 0x1e ? 4
                                     : 0;
  // A bad lead byte or a sequence cut short by the end of text yields one replacement and moves
  // one byte on.
  if (length == 0 || *i + length > text.size()) {
    ++*i;
    return 0xfffd;
  }
  // `0x7f >> length` keeps the payload bits of the lead: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4.
  // Example: C3 A9 gives 0xC3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(*i + k);
    if ((next >> 6) != 0x2) {
      // Only the lead byte is consumed, so decoding resumes at the byte after it.
      ++*i;
      return 0xfffd;
    }
    code = (code << 6) | (next & 0x3f);
  }
  static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values above 0x10ffff, and
  // surrogates.
  if (code < kMinimum[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    ++*i;
    return 0xfffd;
  }
  *i += static_cast<size_t>(length);
  return code;
}

}  // namespace

std::shared_ptr<OVColorBlendingSpecification>
ColorBlendingValueConverter::OVColorBlendingSpecification(const Json& json) {
  if (!json.is_object()) return nullptr;
  auto blending = std::make_shared<::OVColorBlendingSpecification>();
  // Computed from the raw JSON, so the key holds the script's values (hue in degrees) rather than
  // the converted fractions.
  blending->cachedFilePath = cachedColorizedImageFilePath(json);
  blending->sourceImage = platform::bridge::ImageFromSource(Member(json, "source"));
  const Json& mask = Member(json, "maskImage");
  // A null or absent mask leaves maskImage empty.
  if (!mask.is_null()) blending->maskImage = platform::bridge::ImageFromSource(mask);
  blending->hue = Number(json, "hue") / 360.0;
  blending->saturation = Number(json, "saturation") / 100.0;
  blending->brightness = Number(json, "brightness") / 100.0;
  blending->alpha = Number(json, "alpha");
  blending->preLightnessVariant = Integer(json, "preLightnessVariant");
  blending->postLightnessVariant = Integer(json, "postLightnessVariant");
  return blending;
}

std::string ColorBlendingValueConverter::CacheKeyText(const Json& json) {
  const Json& mask = Member(json, "maskImage");
  // Only these members go into the name; equal sources, mask and numbers give the same file.
  Json key =
      Json::array({SourceUri(Member(json, "source")), mask.is_null() ? "" : SourceUri(mask),
                   Number(json, "hue"), Number(json, "saturation"), Number(json, "brightness"),
                   Number(json, "alpha"), Integer(json, "preLightnessVariant"),
                   Integer(json, "postLightnessVariant")});
  return key.dump();
}

std::string ColorBlendingValueConverter::cachedColorizedImageFilePath(const Json& json) {
  std::filesystem::path directory = ColorizedImageDirectory();
  // With no directory the path stays empty, and the view skips its cache.
  if (directory.empty()) return {};
  // The hash is signed, so a name such as "-123.png" is possible.
  std::string name = std::to_string(fileNameHashCode(CacheKeyText(json))) + ".png";
  return (directory / name).string();
}

int32_t ColorBlendingValueConverter::fileNameHashCode(std::string_view text) {
  uint32_t h = 0;  // unsigned: the wrap-around is defined
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code = NextCodePoint(text, &i);
    // Code points above U+FFFF are hashed as their surrogate pair: U+1F600 gives 0xF600, then
    // 0xD83D and 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      h = 31 * h + (0xd800 + (code >> 10));
      h = 31 * h + (0xdc00 + (code & 0x3ff));
    } else {
      // Example: "ab" gives 31 * 97 + 98 = 3105.
      h = 31 * h + code;
    }
  }
  return static_cast<int32_t>(h);  // read as signed (modulo 2^32)
}

std::filesystem::path ColorBlendingValueConverter::ColorizedImageDirectory() {
  return OVClientNative::sharedInstance().colorizedImageDirectoryPath();
}
