#include "platform/http/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http::internal {
namespace {

// A library that cannot be loaded, or that lacks one of the functions, gives a reason that names
// it and no table, so that requests fail with that reason instead of calling through a null.
TEST(CurlLibraryTest, ALibraryThatCannotServeNamesWhy) {
  struct Case {
    const char* library;
    std::string reason;
  };
  const Case cases[] = {
      {"libcurl-not-installed.so.4", "cannot load libcurl-not-installed.so.4: "},
      // Loads, but is not libcurl.
      {"libz.so.1", "libz.so.1 has no curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    std::string error;
    EXPECT_EQ(LoadCurlLibrary(c.library, &error), nullptr);
    EXPECT_EQ(error.substr(0, c.reason.size()), c.reason) << error;
  }
}

TEST(CurlLibraryTest, LibcurlIsLoadedOnceWithEveryFunction) {
  std::string error;
  const CurlLibrary* curl = Curl(&error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_EQ(Curl(&error), curl);
  CURL* easy = curl->easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  curl->easy_cleanup(easy);
}

}  // namespace
}  // namespace platform::http::internal
