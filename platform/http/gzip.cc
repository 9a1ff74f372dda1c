#include "platform/http/gzip.h"

#include <zlib.h>

#include <limits>

namespace platform::http {
namespace {

// Bodies up to this size go through a deflate stream sized for them.
constexpr size_t kSmallBodyBytes = 1024;

// A deflate stream and output buffer, reset between bodies: zlib's state is set up once instead
// of for every body. Resetting clears the stream's hash table (2 bytes an entry, 2^(memory level
// + 7) entries), so a stream for small bodies has a small table: with a window of twice the
// largest small body and a level that keeps a small body in one block, it finds the same matches
// as the default stream.
class Deflater {
 public:
  Deflater(int window_bits, int memory_level) {
    // Plus 16: a gzip header and trailer instead of zlib's own.
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits + 16,
                          memory_level, Z_DEFAULT_STRATEGY) == Z_OK;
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
  if (data.size() <= kSmallBodyBytes) {
    // A 2 KiB window and 2^11 hash entries (4 KiB to clear; 1 Ki symbols a block).
    thread_local Deflater small_deflater(11, 4);
    return small_deflater.Compress(data);
  }
  // zlib's defaults: a 32 KiB window, 2^15 hash entries (64 KiB to clear).
  thread_local Deflater deflater(15, 8);
  return deflater.Compress(data);
}

}  // namespace platform::http
