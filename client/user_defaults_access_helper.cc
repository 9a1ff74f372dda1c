/*
 * Routes user-defaults reads and writes to either the standard store or the application-group
 * suite through three shared helpers, so both behave alike. An absent or null value removes the
 * key, a commit flag decides whether the store is synchronized at once, and every read comes back
 * as text through TextOf. The group suite is named once under a mutex and looked up again on each
 * use; without a name, each shared operation logs one line and fails.
 */
#include "client/user_defaults_access_helper.h"

#include <cmath>
#include <utility>

#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace {

using platform::defaults::Defaults;
using Value = UserDefaultsAccessHelper::Value;

// Returns false only when Set refuses the value, and then no commit is attempted. Otherwise the
// result is the commit's result, or true when no commit was asked for.
bool Store(Defaults& store, const std::optional<Value>& value, std::string_view identifier,
           bool commit) {
  if (!value || value->is_null()) {
    store.Remove(identifier);
  } else if (!store.Set(identifier, *value)) {
    return false;
  }
  return commit ? store.Synchronize() : true;
}

// Removal has no failure of its own; only a requested commit can make this return false.
bool Delete(Defaults& store, std::string_view identifier, bool commit) {
  store.Remove(identifier);
  return commit ? store.Synchronize() : true;
}

std::optional<std::string> Read(const Defaults& store, std::string_view identifier) {
  auto value = store.Get(identifier);
  // A stored JSON null reads as absent, the same as a missing key.
  if (!value || value->is_null()) return std::nullopt;
  return UserDefaultsAccessHelper::TextOf(*value);
}

}  // namespace

std::string UserDefaultsAccessHelper::TextOf(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_float()) {
    // Whole reals print without a fraction, as numbers do ("2", not "2.0").
    double number = value.get<double>();
    // Only finite whole values under 1e15 take the integer path, which keeps the int64 cast exact
    // and in range. So 1488376800.0 gives "1488376800", while 86.75 and 1e20 fall through to dump
    // and give "86.75" and "1e+20".
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
  }
  if (value.is_number()) return value.dump();
  // Arrays, dictionaries and data are written in the suite file's own JSON form, so data reads
  // back as its $data object and the text is compact.
  return platform::foundation::ToJsonText(platform::defaults::FileForm(value));
}

bool UserDefaultsAccessHelper::storeStandardValue(const std::optional<Value>& value,
                                                  std::string_view identifier,
                                                  bool shouldCommitChange) {
  return Store(*Defaults::Standard(), value, identifier, shouldCommitChange);
}

std::optional<std::string> UserDefaultsAccessHelper::standardValueForIdentifier(
    std::string_view identifier) {
  return Read(*Defaults::Standard(), identifier);
}

bool UserDefaultsAccessHelper::deleteStandardValueWithIdentifier(std::string_view identifier,
                                                                 bool shouldCommitChange) {
  return Delete(*Defaults::Standard(), identifier, shouldCommitChange);
}

bool UserDefaultsAccessHelper::commitChangesToStandardUserDefaults() {
  return Defaults::Standard()->Synchronize();
}

UserDefaultsAccessHelper& UserDefaultsAccessHelper::sharedInstance() {
  // The instance is allocated once and never deleted, so it stays usable even during static
  // destruction.
  static UserDefaultsAccessHelper* instance = new UserDefaultsAccessHelper();
  return *instance;
}

void UserDefaultsAccessHelper::setUpWithGroupID(std::string_view group_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later calls are ignored, so the first group identifier stays for the life of the instance.
  if (!group_id_) group_id_ = std::string(group_id);
}

std::shared_ptr<Defaults> UserDefaultsAccessHelper::groupUserDefaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!group_id_) return nullptr;
  // Resolved per use so that the suite follows the home directory (tests move it).
  return Defaults::Group(*group_id_);
}

std::shared_ptr<Defaults> UserDefaultsAccessHelper::GroupOrLog(const char* operation,
                                                               std::string_view identifier) const {
  auto group = groupUserDefaults();
  if (!group) {
    // The identifier is printed with %.*s and its size because a string_view need not be
    // null-terminated. An empty identifier, as for commit, also drops the separating space.
    platform::foundation::SystemLogf(
        "[UserDefaultsAccessHelper] No application-group suite (not set up): %s%s%.*s refused",
        operation, identifier.empty() ? "" : " ", static_cast<int>(identifier.size()),
        identifier.data());
  }
  return group;
}

bool UserDefaultsAccessHelper::storeSharedValue(const std::optional<Value>& value,
                                                std::string_view identifier,
                                                bool shouldCommitChange) {
  auto group = GroupOrLog("store of", identifier);
  // Short-circuits: without a suite nothing is stored and the result is false.
  return group && Store(*group, value, identifier, shouldCommitChange);
}

std::optional<std::string> UserDefaultsAccessHelper::sharedValueForIdentifier(
    std::string_view identifier) {
  auto group = GroupOrLog("read of", identifier);
  if (!group) return std::nullopt;
  return Read(*group, identifier);
}

bool UserDefaultsAccessHelper::deleteSharedValueWithIdentifier(std::string_view identifier,
                                                               bool shouldCommitChange) {
  auto group = GroupOrLog("delete of", identifier);
  return group && Delete(*group, identifier, shouldCommitChange);
}

bool UserDefaultsAccessHelper::commitChangesToSharedUserDefaults() {
  auto group = GroupOrLog("commit", "");
  return group && group->Synchronize();
}
