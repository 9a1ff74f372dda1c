/*
 * Reads and writes the device profile JSON file. Reads go through a cache that re-reads only when
 * the path or the file's stamp differs from the last read, and writes replace the file atomically
 * and then tell the cache to forget. Permission status comes from that cached read, while prompts
 * bypass the cache and read the file directly under a process-wide mutex before writing an answer
 * back.
 */
#include "platform/application/device_profile.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"

namespace platform::application {
namespace {

using foundation::AuthorizationStatus;

// The profile's fixed meanings shared by every permission table: 0 is not determined and 2 is
// denied.
inline constexpr AuthorizationStatus kNotDetermined = 0;
inline constexpr AuthorizationStatus kDenied = 2;

// nullopt: no file; a non-object value: a file that is not a profile. `stamp` receives the
// stamp of the file read.
std::optional<foundation::Json> ReadProfileFile(foundation::FileStamp* stamp = nullptr) {
  std::optional<std::string> text = foundation::ReadFile(DeviceProfilePath(), stamp);
  if (!text) return std::nullopt;
  std::optional<foundation::Json> profile = foundation::ParseJson(*text);
  // Bad JSON and non-object values both become JSON null rather than nullopt, so a prompt can tell
  // an existing unusable file from a missing one.
  if (!profile || !profile->is_object()) return foundation::Json();
  return profile;
}

// The profile as last read, with the file it came from: read again only when the file changed
// (another path, file, size or modification time), which a look at the file's stamp tells.
class DeviceProfileCache {
 public:
  foundation::Json Read() {
    const std::filesystem::path path = DeviceProfilePath();
    const std::optional<foundation::FileStamp> stamp = foundation::StampOf(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_ || path != path_ || stamp != stamp_) {
      foundation::FileStamp read;
      // The stamp stored is the one from this read, not the one compared above, so a change
      // between the look and the read is noticed on the next call.
      std::optional<foundation::Json> file = ReadProfileFile(&read);
      // A missing or non-object file is cached as an empty object, so callers can index it without
      // checking.
      profile_ = file && file->is_object() ? std::move(*file) : foundation::Json::object();
      path_ = path;
      // A missing file is remembered with a null stamp.
      stamp_ = file ? std::optional<foundation::FileStamp>(read) : std::nullopt;
      valid_ = true;
    }
    return profile_;
  }

  // Makes the next Read re-read whatever the stamps say.
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
  }

 private:
  std::mutex mutex_;
  bool valid_ = false;
  std::filesystem::path path_;
  std::optional<foundation::FileStamp> stamp_;
  foundation::Json profile_;
};

DeviceProfileCache& ProfileCache() {
  static auto& cache = *new DeviceProfileCache();  // never destroyed: used until exit
  return cache;
}

// profile[section][kind] when it is a whole number in [low, high].
std::optional<AuthorizationStatus> StatusEntry(const foundation::Json& profile, const char* section,
                                               std::string_view kind, AuthorizationStatus low,
                                               AuthorizationStatus high) {
  // Only integers in range are accepted. With high 3, the values 4, -1, "3", 2.5 and null all give
  // nullopt.
  if (!profile.is_object()) return std::nullopt;
  auto table = profile.find(section);
  if (table == profile.end() || !table->is_object()) return std::nullopt;
  auto entry = table->find(std::string(kind));
  if (entry == table->end() || !entry->is_number_integer()) return std::nullopt;
  const AuthorizationStatus value = entry->get<AuthorizationStatus>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Prompts are read-modify-write of the one file.
std::mutex& PromptMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  return mutex;
}

}  // namespace

std::filesystem::path DeviceProfilePath() {
  return foundation::LibraryDirectory("Preferences") / "device_profile.json";
}

foundation::Json ReadDeviceProfile() { return ProfileCache().Read(); }

bool WriteDeviceProfile(const foundation::Json& profile) {
  std::filesystem::path path = DeviceProfilePath();
  // The write is skipped when the directory cannot be made, and the cache is forgotten even after
  // a failure.
  const bool written = foundation::EnsureDirectory(path.parent_path()) &&
                       foundation::WriteFileAtomically(path, foundation::ToJsonText(profile));
  ProfileCache().Forget();
  return written;
}

AuthorizationStatus DevicePermissionStatus(std::string_view kind, AuthorizationStatus max_status) {
  return StatusEntry(ReadDeviceProfile(), "permissions", kind, 0, max_status)
      .value_or(kNotDetermined);
}

PermissionPrompt PromptForDevicePermission(std::string_view kind, AuthorizationStatus max_status) {
  std::lock_guard<std::mutex> lock(PromptMutex());
  // Reads the file itself under PromptMutex, so two prompts cannot both see "not determined" and
  // both write.
  std::optional<foundation::Json> file = ReadProfileFile();
  // A missing file starts as an empty object, so the answer creates the file.
  foundation::Json profile = file ? *file : foundation::Json::object();
  const AuthorizationStatus status =
      StatusEntry(profile, "permissions", kind, 0, max_status).value_or(kNotDetermined);
  if (status != kNotDetermined) return {status, false};

  // An answer must be 1..max_status because 0 would mean not determined. For example, "contacts":
  // 9 with max 3 falls back to denied (2).
  const AuthorizationStatus answer =
      StatusEntry(profile, "permission_answers", kind, 1, max_status).value_or(kDenied);
  // The file exists but is not an object: the answer is returned without writing, so the file
  // stays untouched.
  if (!profile.is_object()) {
    foundation::SystemLogf("[DEVICE PROFILE] %s is not a JSON object; the %.*s answer is not kept",
                           DeviceProfilePath().c_str(), static_cast<int>(kind.size()), kind.data());
    return {answer, true};
  }
  foundation::Json& permissions = profile["permissions"];
  // A "permissions" value that is not a table, such as 3, is replaced by an empty object, and that
  // value is lost.
  if (!permissions.is_object()) permissions = foundation::Json::object();
  permissions[std::string(kind)] = answer;
  // A failed write still returns the answer; it just does not persist for later calls.
  if (!WriteDeviceProfile(profile)) {
    foundation::SystemLogf("[DEVICE PROFILE] could not write %s", DeviceProfilePath().c_str());
  }
  return {answer, true};
}

}  // namespace platform::application
