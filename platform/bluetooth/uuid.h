#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace platform::bluetooth {

// A Bluetooth attribute UUID. Kept as 128-bit text in upper case, so that the 16-bit "1122", the
// 32-bit "00001122" and "00001122-0000-1000-8000-00805f9b34fb" are one value, and comparison
// ignores case.
class Uuid {
 public:
  // Accepts 4 or 8 hexadecimal digits (short forms on the Bluetooth base UUID) or the 8-4-4-4-12
  // form; nullopt for anything else.
  static std::optional<Uuid> Parse(std::string_view text);

  // For texts known to be valid (constants in code); an invalid text gives the nil UUID.
  explicit Uuid(std::string_view text);
  Uuid() = default;

  // "0000112A-0000-1000-8000-00805F9B34FB".
  const std::string& canonical() const { return canonical_; }
  // The short form ("112A") for a 16-bit UUID on the base, the canonical text otherwise.
  std::string ToString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::string canonical_ = "00000000-0000-0000-0000-000000000000";
};

}  // namespace platform::bluetooth
