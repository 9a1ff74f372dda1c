#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/service_slot.h"
#include "platform/security/bytes.h"
#include "platform/security/ec_key.h"

namespace platform::keychain {

// The platform's status codes.
using OSStatus = int32_t;
inline constexpr OSStatus kSuccess = 0;
inline constexpr OSStatus kIO = -36;               // the store could not be written
inline constexpr OSStatus kParam = -50;            // a malformed request
inline constexpr OSStatus kUserCanceled = -128;    // the user cancelled the sheet
inline constexpr OSStatus kAuthFailed = -25293;    // authentication failed
inline constexpr OSStatus kNotAvailable = -25291;  // no keychain is available
inline constexpr OSStatus kDuplicateItem = -25299;
inline constexpr OSStatus kItemNotFound = -25300;
inline constexpr OSStatus kInteractionNotAllowed = -25308;  // locked, or needs a prompt
inline constexpr OSStatus kDecode = -26275;                 // a stored item cannot be read back
inline constexpr OSStatus kInternalComponent = -2070;       // a key could not be made

using security::Bytes;
using security::KeyRef;

enum class ItemClass { kGenericPassword, kInternetPassword, kCertificate, kKey, kIdentity };

// Elliptic-curve keys on P-256, the one key type the store holds.
enum class KeyType { kEcSecPrimeRandom };

// When an item can be read, against the device's lock state.
enum class Accessibility {
  kWhenUnlocked,
  kAfterFirstUnlock,
  kAlways,
  kWhenUnlockedThisDeviceOnly,
  kAfterFirstUnlockThisDeviceOnly,
  kAlwaysThisDeviceOnly,
  kWhenPasscodeSetThisDeviceOnly,  // as kWhenUnlocked: the stand-in has no passcode setting
};

// Which user presence a read needs.
using AccessControlFlags = uint64_t;
inline constexpr AccessControlFlags kUserPresence = 1;        // passcode or biometry
inline constexpr AccessControlFlags kBiometryAny = 2;         // any enrolled finger or face
inline constexpr AccessControlFlags kBiometryCurrentSet = 8;  // the currently enrolled set

struct AccessControl {
  Accessibility accessibility = Accessibility::kWhenUnlocked;
  AccessControlFlags flags = 0;
};

// An access-control value; nullopt with `*error` (when given) set to kParam for flags this
// keychain does not know.
std::optional<AccessControl> CreateAccessControl(Accessibility accessibility,
                                                 AccessControlFlags flags, OSStatus* error);

enum class LockState { kUnlocked, kLocked, kBeforeFirstUnlock };

// True when an item of `accessibility` can be read or written in `state`.
bool IsAccessible(Accessibility accessibility, LockState state);

enum class AuthenticationUi {
  kAllow,  // an item that needs user presence asks the user, showing the operation prompt
  kFail,   // such an item fails with kInteractionNotAllowed and nobody is asked
};

// An item's attributes, and a search: every attribute that is set must be equal; an unset one
// matches anything (a query without an access group searches every group).
struct Query {
  ItemClass item_class = ItemClass::kGenericPassword;
  std::optional<std::string> service;
  std::optional<std::string> generic;
  std::optional<std::string> account;
  std::optional<std::string> access_group;
  std::optional<KeyType> key_type;
  std::optional<int> key_size_in_bits;
  std::optional<std::string> application_tag;
  std::optional<std::string> label;

  // For reads only.
  AuthenticationUi authentication_ui = AuthenticationUi::kAllow;
  std::string operation_prompt;
};

// What an item holds: bytes for a password item, a key for a key item.
struct ItemValue {
  Bytes data;
  KeyRef key;
};

// The item store. Two items are the same item when their class, service, account, access group,
// key type, key size and application tag are all equal; generic and label only describe.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // Adds an item with the attributes of `attributes`. kDuplicateItem when it exists.
  virtual OSStatus Add(const Query& attributes, const ItemValue& value,
                       const AccessControl& access_control) = 0;
  // Replaces the value and access control of every item that matches.
  virtual OSStatus Update(const Query& query, const ItemValue& value,
                          const AccessControl& access_control) = 0;
  // The value of the first item that matches; may ask the user (see AuthenticationUi).
  virtual OSStatus CopyMatching(const Query& query, ItemValue* value) = 0;
  // Removes every item that matches; kItemNotFound when none did.
  virtual OSStatus Delete(const Query& query) = 0;

  // Runs `body` with a keychain through which every call is part of one transaction: its writes
  // are kept, all of them, only when `body` returns kSuccess, and a crash keeps all or none.
  // Reads inside cannot ask the user (an item that needs user presence answers
  // kInteractionNotAllowed). `body` must not call this keychain itself, only the one it is given.
  virtual OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) = 0;
};

// The keychain of the process: the device's store in Library/Keychains of the current home
// directory (reopened when the home directory changes), unless another is installed.
std::shared_ptr<Keychain> CurrentKeychain();
// Installs `keychain` (nullptr: the device's). Returns the one installed before.
std::shared_ptr<Keychain> InstallKeychain(std::shared_ptr<Keychain> keychain);

// Makes a keychain the process's while alive (for tests); scopes nest.
using ScopedKeychain = foundation::ScopedInstall<Keychain, &InstallKeychain>;

}  // namespace platform::keychain
