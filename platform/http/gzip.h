#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// `data` as one gzip member (RFC 1952) at zlib's default compression level; nullopt when zlib
// cannot allocate its state or the input is larger than one zlib call takes (4 GiB). Each thread
// keeps its deflate streams (one for small bodies, one for the rest) for its calls, so
// compressing does not set up zlib's state every time.
std::optional<std::string> GzipCompress(std::string_view data);

}  // namespace platform::http
