#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/defaults.h"

// The two user-defaults stores: the standard store (static operations) and the application-group
// suite shared with the widget (the singleton, set up once with the group identifier). Values are
// stored unchanged and read back as text: text as it is, booleans as "1" / "0", numbers in
// decimal, and data, arrays and dictionaries as compact JSON (data in the suite file's
// {"$data": base64} form).
class UserDefaultsAccessHelper {
 public:
  using Value = platform::defaults::Value;

  // Sets (no value or JSON null: removes) the key; with `shouldCommitChange` commits the standard
  // store and returns the commit's result, else returns true. False when the value is not one the
  // store can hold (a null inside a collection, a number that is not finite).
  static bool storeStandardValue(const std::optional<Value>& value, std::string_view identifier,
                                 bool shouldCommitChange);
  static std::optional<std::string> standardValueForIdentifier(std::string_view identifier);
  static bool deleteStandardValueWithIdentifier(std::string_view identifier,
                                                bool shouldCommitChange);
  static bool commitChangesToStandardUserDefaults();

  static UserDefaultsAccessHelper& sharedInstance();

  // Names the group suite; only the first call takes effect.
  void setUpWithGroupID(std::string_view group_id);
  // As the standard forms, on the group suite. Before setUpWithGroupID these give none / false
  // with a log line.
  bool storeSharedValue(const std::optional<Value>& value, std::string_view identifier,
                        bool shouldCommitChange);
  std::optional<std::string> sharedValueForIdentifier(std::string_view identifier);
  bool deleteSharedValueWithIdentifier(std::string_view identifier, bool shouldCommitChange);
  bool commitChangesToSharedUserDefaults();

  // The group suite, or nullptr before set-up (or for an identifier that names no suite).
  std::shared_ptr<platform::defaults::Defaults> groupUserDefaults() const;

  // The text a stored value reads back as.
  static std::string TextOf(const Value& value);

  UserDefaultsAccessHelper() = default;
  UserDefaultsAccessHelper(const UserDefaultsAccessHelper&) = delete;
  UserDefaultsAccessHelper& operator=(const UserDefaultsAccessHelper&) = delete;

 private:
  // The group suite, or nullptr with a log line naming `operation` and `identifier`.
  std::shared_ptr<platform::defaults::Defaults> GroupOrLog(const char* operation,
                                                           std::string_view identifier) const;

  mutable std::mutex mutex_;
  std::optional<std::string> group_id_;
};
