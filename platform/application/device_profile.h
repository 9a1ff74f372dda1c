#pragma once

#include <filesystem>
#include <string_view>

#include "platform/foundation/authorization_status.h"
#include "platform/foundation/json_fwd.h"

namespace platform::application {

// The device profile: what a phone's owner and sensors would tell the application, for the Linux
// stand-ins that have no such device behind them. One JSON object in the home directory,
// Library/Preferences/device_profile.json, shared by every stand-in:
//
//   {
//     "biometry": "available",                        (platform/biometrics)
//     "permissions": {"location": 4, "calendar": 3, "contacts": 0},
//     "permission_answers": {"location": 4, "calendar": 3, "contacts": 2},
//     "background_refresh": 2,                        (background_refresh.h)
//     "calendars": [...],                             (platform/calendar)
//     "contacts": [...],                              (platform/contacts)
//     "placemarks": [...]                             (platform/location)
//   }
//
// "permissions" holds each permission's status in its own table (0 is always "not determined",
// 2 always "denied"); "permission_answers" holds what the owner answers when asked. Each stand-in's
// README describes its entries. Absent or malformed entries read as "not determined" or empty.
// A test or the demo can change the file while running: it is read again whenever it changed
// (another file, size or modification time; replacing it, as WriteDeviceProfile does, always
// shows), and otherwise not at all.

std::filesystem::path DeviceProfilePath();

// The profile's top-level object; an empty object when the file is missing, unreadable or not a
// JSON object.
foundation::Json ReadDeviceProfile();

// Replaces the profile with `profile` (atomically, mode 0600). False when it could not be written.
bool WriteDeviceProfile(const foundation::Json& profile);

// The status of permission `kind` ("location", "calendar", "contacts") under "permissions": a whole
// number 0..max_status, else 0 (not determined).
foundation::AuthorizationStatus DevicePermissionStatus(std::string_view kind,
                                                       foundation::AuthorizationStatus max_status);

struct PermissionPrompt {
  foundation::AuthorizationStatus status = 0;  // the permission's status after the request
  bool prompted = false;  // the owner was asked (the status was not determined before)
};

// A request for permission `kind`. When its status is not determined, the owner "answers" with the
// status under "permission_answers" (a whole number 1..max_status; denied, 2, otherwise), and the
// answer is written into "permissions" so that it holds from then on, as a device remembers it.
// A profile file that exists but is not a JSON object is left as it is; the answer then holds for
// this request only. Thread-safe.
PermissionPrompt PromptForDevicePermission(std::string_view kind,
                                           foundation::AuthorizationStatus max_status);

}  // namespace platform::application
