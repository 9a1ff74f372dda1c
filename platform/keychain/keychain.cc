#include "platform/keychain/keychain.h"

#include <mutex>
#include <utility>

#include "platform/foundation/paths.h"
#include "platform/keychain/sqlite_keychain.h"

namespace platform::keychain {
namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<Keychain> installed;
  std::shared_ptr<SqliteKeychain> device;
};

Current& State() {
  static Current* current = new Current();  // reached until exit
  return *current;
}

}  // namespace

std::optional<AccessControl> CreateAccessControl(Accessibility accessibility,
                                                 AccessControlFlags flags, OSStatus* error) {
  constexpr AccessControlFlags kKnown = kUserPresence | kBiometryAny | kBiometryCurrentSet;
  if ((flags & ~kKnown) != 0) {
    if (error != nullptr) *error = kParam;
    return std::nullopt;
  }
  return AccessControl{accessibility, flags};
}

bool IsAccessible(Accessibility accessibility, LockState state) {
  switch (accessibility) {
    case Accessibility::kAlways:
    case Accessibility::kAlwaysThisDeviceOnly:
      return true;
    case Accessibility::kAfterFirstUnlock:
    case Accessibility::kAfterFirstUnlockThisDeviceOnly:
      return state != LockState::kBeforeFirstUnlock;
    case Accessibility::kWhenUnlocked:
    case Accessibility::kWhenUnlockedThisDeviceOnly:
    case Accessibility::kWhenPasscodeSetThisDeviceOnly:
      return state == LockState::kUnlocked;
  }
  return false;
}

std::shared_ptr<Keychain> CurrentKeychain() {
  Current& current = State();
  std::lock_guard<std::mutex> lock(current.mutex);
  if (current.installed) return current.installed;
  std::filesystem::path directory = foundation::LibraryDirectory("Keychains");
  if (!current.device || current.device->directory() != directory) {
    current.device = std::make_shared<SqliteKeychain>(directory);
  }
  return current.device;
}

ScopedKeychain::ScopedKeychain(std::shared_ptr<Keychain> keychain) {
  Current& current = State();
  std::lock_guard<std::mutex> lock(current.mutex);
  previous_ = std::exchange(current.installed, std::move(keychain));
}

ScopedKeychain::~ScopedKeychain() {
  Current& current = State();
  std::lock_guard<std::mutex> lock(current.mutex);
  current.installed = std::move(previous_);
}

}  // namespace platform::keychain
