#include "platform/http/gzip.h"

#include <zlib.h>

#include <limits>

namespace platform::http {
namespace {

// One deflate stream and output buffer per thread, reset between bodies: zlib's state (about
// 256 KB at the default memory level) is set up once instead of for every body.
class Deflater {
 public:
  Deflater() {
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's own.
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemoryLevel = 8;
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                          kMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::optional<std::string> Compress(std::string_view data) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
    // deflateBound does not count the gzip header and trailer (18 bytes, no name or comment).
    const size_t bound = deflateBound(&stream_, static_cast<uLong>(data.size())) + 18;
    if (buffer_.size() < bound) buffer_.resize(bound);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    const int result = deflate(&stream_, Z_FINISH);
    std::optional<std::string> out;
    if (result == Z_STREAM_END) out.emplace(buffer_.data(), stream_.total_out);
    // The buffer stays for the next body unless this one was unusually large.
    if (buffer_.size() > kKeptBufferBytes) std::string().swap(buffer_);
    return out;
  }

 private:
  static constexpr size_t kKeptBufferBytes = 256 * 1024;

  z_stream stream_{};
  bool ready_ = false;
  std::string buffer_;
};

}  // namespace

std::optional<std::string> GzipCompress(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  thread_local Deflater deflater;
  return deflater.Compress(data);
}

}  // namespace platform::http
