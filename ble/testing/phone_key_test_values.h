#pragma once

#include <nlohmann/json.hpp>

// The accounts, vehicles and answers the phone key's tests share.
namespace phone_key_test_values {

inline constexpr const char* kEmail = "owner@example.com";
inline constexpr const char* kOtherEmail = "second.owner@example.com";
inline constexpr const char* kVin = "5YJ3E1EA7KF317001";
inline constexpr const char* kOtherVin = "5YJ3E1EA7KF317002";
inline constexpr const char* kBeaconUuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// A command's answers to the script.
inline const nlohmann::json kSuccess = {{"success", true}};
inline nlohmann::json Failure(const char* code) { return {{"success", false}, {"error", code}}; }

}  // namespace phone_key_test_values
