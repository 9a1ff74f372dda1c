/*
 * Parses JSON text into a Json value without exceptions, and prints values back as compact text.
 * NUL bytes and too-deep nesting are refused before the parser sees the text.
 */
#include "platform/foundation/json.h"

namespace platform::foundation {

// Tracks string state so that brackets inside strings are skipped, and `escaped` keeps an escaped
// quote from ending a string. With limit 2, "[{[" returns true at its third bracket.
bool JsonTextNestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<Json> ParseJson(std::string_view text, int max_nesting) {
  // The parser would take a NUL byte for the end of the text; JSON has none outside escapes.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (JsonTextNestsDeeperThan(text, max_nesting)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string ToJsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform::foundation
