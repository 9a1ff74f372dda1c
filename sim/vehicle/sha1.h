#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sim {

// SHA-1 of `text`. The simulated vehicle names its endpoints with it at start-up; computed here
// so that naming them does not start up OpenSSL, whose first use reads its configuration.
std::array<uint8_t, 20> Sha1(std::string_view text);

}  // namespace sim
