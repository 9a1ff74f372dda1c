#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

enum class HexCase { kLower, kUpper };

// Two hexadecimal digits a byte, no separator.
std::string HexEncode(std::span<const uint8_t> bytes, HexCase letter_case = HexCase::kLower);
// Either case; nullopt for an odd length or a character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace platform::foundation
