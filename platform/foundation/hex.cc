/*
 * Turns bytes into hex text, two digits per byte with the high nibble first, and back again.
 * Decoding accepts either letter case but returns no value for an odd length or any other
 * character.
 */
#include "platform/foundation/hex.h"

namespace platform::foundation {
namespace {

// Gives a digit's value from 0 to 15, or -1 for any other character, which HexDecode treats as a
// refusal.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes, HexCase letter_case) {
  const char* digits = letter_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // For example, 0xBC gives 'b' (0xB) and then 'c' (0xC).
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  // Refusing an odd length up front keeps text[i + 1] inside the string.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = Nibble(text[i]);
    int low = Nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace platform::foundation
