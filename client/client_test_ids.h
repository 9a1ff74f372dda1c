#pragma once

// The application's identifiers, as the client's tests set up its keychain and app group.
namespace client_test_ids {

inline constexpr const char* kPrefix = "R4W7N2K9TZ";
inline constexpr const char* kBundleId = "com.orvanemotors.OrvaneApp";
inline constexpr const char* kGroup = "group.com.orvanemotors.OrvaneApp";

}  // namespace client_test_ids
