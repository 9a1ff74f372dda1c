#pragma once

#include <cstdint>

// What the crash test's writer (store_crash_writer) writes, for the test to check.
namespace store_crash {

inline constexpr const char* kEmail = "crash.owner@example.com";
inline constexpr const char* kVin = "5YJ3E1EA0JF000042";
inline constexpr const char* kKeyPair = "PHONE_AUTH_crash.owner@example.com_KEY_PAIR";
inline constexpr const char* kGroup = "group.com.orvanemotors.OrvaneApp";
inline constexpr const char* kGroupKey = "CRASH_COUNTER";
inline constexpr const char* kAppPrefix = "R4W7N2K9TZ";
inline constexpr const char* kBundleIdentifier = "com.orvanemotors.OrvaneApp";
// A few kilobytes of other group values, so that a commit writes more than one block.
inline constexpr int kGroupFillers = 64;

}  // namespace store_crash
