#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

// The keys of the phone-key status dictionary (the body of the "status" event), written in one
// place for every transport that keeps the record.
namespace phone_key_status {

inline void WriteKeys(nlohmann::json& record, bool localKeyPair, bool remoteKeyPair,
                      bool sharedSecret, uint32_t permissions) {
  record["local_key_pair"] = localKeyPair;
  record["remote_key_pair"] = remoteKeyPair;
  record["shared_secret"] = sharedSecret;
  record["permissions"] = permissions;
}

inline void WriteWhitelist(nlohmann::json& record, int32_t numberOfEntries, bool isKeyOnWhitelist) {
  record["whitelist_key_count"] = numberOfEntries;
  record["whitelist_has_key"] = isKeyOnWhitelist;
}

inline void WriteSessionCounter(nlohmann::json& record, uint32_t counter) {
  record["session_counter"] = counter;
}

inline void WriteVehicle(nlohmann::json& record, bool locked, bool isDriverFrontDoorOpen,
                         bool isPassengerFrontDoorOpen, bool isDriverRearDoorOpen,
                         bool isPassengerRearDoorOpen, bool isFrunkOpen, bool isTrunkOpen) {
  record["locked"] = locked;
  record["df"] = isDriverFrontDoorOpen;
  record["pf"] = isPassengerFrontDoorOpen;
  record["dr"] = isDriverRearDoorOpen;
  record["pr"] = isPassengerRearDoorOpen;
  record["ft"] = isFrunkOpen;
  record["rt"] = isTrunkOpen;
}

}  // namespace phone_key_status
