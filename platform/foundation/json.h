#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/json_fwd.h"

namespace platform::foundation {

// Nesting deeper than this is refused: printing or copying such a value recurses once a level.
inline constexpr int kMaxJsonNesting = 512;

// Whether the arrays and objects of JSON `text` nest deeper than `limit` (brackets inside strings
// do not count). Reads the text once and builds nothing.
bool JsonTextNestsDeeperThan(std::string_view text, int limit);

// Parses `text`; nullopt (never an exception) when it is not JSON (a NUL byte anywhere included)
// or nests deeper than `max_nesting` arrays and objects.
std::optional<Json> ParseJson(std::string_view text, int max_nesting = kMaxJsonNesting);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown.
std::string ToJsonText(const Json& value);

}  // namespace platform::foundation
