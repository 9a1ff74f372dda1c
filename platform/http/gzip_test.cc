#include "platform/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace platform::http {
namespace {

// Inflates one gzip member; nullopt when `data` is not one.
std::optional<std::string> Gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  out.resize(stream.total_out);
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

TEST(GzipTest, CompressesToOneGzipMemberAtTheDefaultLevel) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  // Text that repeats at a distance of 700 bytes, at the largest size of a small body and one
  // byte past it (small and large bodies go through different streams).
  std::string block;
  for (int i = 0; block.size() < 700; ++i) block += std::to_string(i * 7919 % 1000) + ',';
  block.resize(700);
  const std::string far_repeats = (block + block).substr(0, 1025);
  const struct {
    const char* name;
    std::string input;
  } kCases[] = {
      {"empty", ""},
      {"empty object", "{}"},
      {"repetitive", std::string(100'000, 'a')},
      {"binary", binary},
      {"small body, far repeats", far_repeats.substr(0, 1024)},
      {"large body, far repeats", far_repeats},
      // The thread's stream is reused: nothing of the bodies before shows in the next one.
      {"empty object after others", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto compressed = GzipCompress(c.input);
    ASSERT_TRUE(compressed.has_value());
    ASSERT_GE(compressed->size(), 18u);
    // RFC 1952: magic 1f 8b, method 8 (deflate), no flags; extra flags 0 at the default level.
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
    EXPECT_EQ((*compressed)[2], 8);
    EXPECT_EQ((*compressed)[3], 0);
    EXPECT_EQ((*compressed)[8], 0);
    EXPECT_EQ(Gunzip(*compressed), c.input);
  }
}

}  // namespace
}  // namespace platform::http
