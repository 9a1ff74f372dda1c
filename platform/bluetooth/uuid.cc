/*
 * Turns Bluetooth UUID text into one upper-case 128-bit form and prints it back short when it can.
 * Parse widens 4 or 8 hex digits onto the base suffix and accepts full texts through
 * foundation::IsUuidString; ToString shortens only the 16-bit case.
 */
#include "platform/bluetooth/uuid.h"

#include <cctype>

#include "platform/foundation/uuid.h"

namespace platform::bluetooth {
namespace {

// The Bluetooth base UUID: a 16- or 32-bit UUID xxxxxxxx stands for xxxxxxxx + kBaseSuffix.
constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805F9B34FB";

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  Uuid uuid;
  if ((text.size() == 4 || text.size() == 8) && IsHex(text)) {
    // Pads to 8 digits: "112a" becomes "0000" + "112A" + the suffix, while an 8-digit text gets no
    // padding.
    uuid.canonical_ = std::string(8 - text.size(), '0') + Upper(text) + std::string(kBaseSuffix);
  } else if (foundation::IsUuidString(text)) {
    uuid.canonical_ = Upper(text);
  } else {
    return std::nullopt;
  }
  return uuid;
}

Uuid::Uuid(std::string_view text) {
  if (std::optional<Uuid> parsed = Parse(text)) *this = *parsed;
}

std::string Uuid::ToString() const {
  std::string_view text = canonical_;
  // Short only when the first 4 digits are zero and the tail is the upper-case suffix; "12345678"
  // on the base stays long. Full texts were upper-cased in Parse, so case cannot break the match.
  if (text.substr(8) == kBaseSuffix && text.substr(0, 4) == "0000") {
    return std::string(text.substr(4, 4));
  }
  return canonical_;
}

}  // namespace platform::bluetooth
