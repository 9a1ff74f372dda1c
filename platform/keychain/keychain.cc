/*
 * Keeps the process's keychain in a service slot built from two lambdas: one opens the device's
 * SQLite store under Library/Keychains, and the other says whether an open store may still serve.
 * Two free helpers check access-control flags and decide whether an accessibility class may be
 * used in a given lock state.
 */
#include "platform/keychain/keychain.h"

#include <mutex>
#include <utility>

#include "platform/foundation/paths.h"
#include "platform/foundation/service_slot.h"
#include "platform/keychain/sqlite_keychain.h"

namespace platform::keychain {
namespace {

// The device's store serves while the home directory stays the one it was opened in.
foundation::ServiceSlot<Keychain>& Slot() {
  // Allocated once and never deleted, so no destructor runs for the slot at process exit.
  static auto* const slot = new foundation::ServiceSlot<Keychain>(
      [] {
        return std::shared_ptr<Keychain>(
            std::make_shared<SqliteKeychain>(foundation::LibraryDirectory("Keychains")));
      },
      [](const Keychain& device) {
        // Each check recomputes LibraryDirectory from the current home, so after the home
        // directory changes this compares unequal and the open store no longer matches.
        return static_cast<const SqliteKeychain&>(device).directory() ==
               foundation::LibraryDirectory("Keychains");
      });
  return *slot;
}

}  // namespace

std::optional<AccessControl> CreateAccessControl(Accessibility accessibility,
                                                 AccessControlFlags flags, OSStatus* error) {
  // kKnown is 1|2|8 = 11. For flags 4, flags & ~11 is 4, not 0, so the call fails with kParam.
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
      // A locked device that has been unlocked once still passes; only kBeforeFirstUnlock refuses.
      return state != LockState::kBeforeFirstUnlock;
    case Accessibility::kWhenUnlocked:
    case Accessibility::kWhenUnlockedThisDeviceOnly:
    case Accessibility::kWhenPasscodeSetThisDeviceOnly:
      return state == LockState::kUnlocked;
  }
  // Reached only for a value outside the enumerators, for example one cast from an integer, and
  // such a value is refused.
  return false;
}

std::shared_ptr<Keychain> CurrentKeychain() { return Slot().Get(); }

std::shared_ptr<Keychain> InstallKeychain(std::shared_ptr<Keychain> keychain) {
  return Slot().Install(std::move(keychain));
}

}  // namespace platform::keychain
