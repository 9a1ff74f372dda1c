#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/biometrics/biometrics.h"
#include "platform/keychain/keychain.h"
#include "platform/security/aes_gcm.h"

struct sqlite3;

namespace platform::keychain {

// The item store on Linux: one SQLite database, items.db, in `directory` (mode 0700), and the
// per-install device key, device.key, beside it (32 random bytes, mode 0600, made on first use).
// Each item's value (a password's bytes, a key's serialized form) is sealed with AES-256-GCM
// under the device key, bound to the item's attributes and access control; the attributes stay
// in clear for lookup. Every write is one transaction. Thread-safe; processes may share a store.
//
// The store opens on first use; while it cannot (a directory it may not create, a damaged device
// key), every operation answers kNotAvailable and nothing is overwritten.
class SqliteKeychain : public Keychain {
 public:
  // `authenticator`: asked for items that need user presence (nullptr: the process's current
  // authenticator at each read).
  explicit SqliteKeychain(std::filesystem::path directory,
                          std::shared_ptr<biometrics::Authenticator> authenticator = nullptr);
  ~SqliteKeychain() override;
  SqliteKeychain(const SqliteKeychain&) = delete;
  SqliteKeychain& operator=(const SqliteKeychain&) = delete;

  static constexpr const char* kDatabaseFileName = "items.db";
  static constexpr const char* kDeviceKeyFileName = "device.key";

  const std::filesystem::path& directory() const { return directory_; }

  // The device's lock state (Linux: unlocked, after the first unlock); tests set others.
  void SetLockState(LockState state) { lock_state_ = state; }
  LockState lock_state() const { return lock_state_; }

  OSStatus Add(const Query& attributes, const ItemValue& value,
               const AccessControl& access_control) override;
  OSStatus Update(const Query& query, const ItemValue& value,
                  const AccessControl& access_control) override;
  OSStatus CopyMatching(const Query& query, ItemValue* value) override;
  OSStatus Delete(const Query& query) override;

  // How many items match, whatever their lock state or access control (for tests).
  size_t CountMatching(const Query& query);

 private:
  struct Row;

  OSStatus OpenLocked();
  OSStatus LoadDeviceKeyLocked();
  OSStatus SealLocked(const Row& row, const ItemValue& value, Bytes* nonce, Bytes* sealed);
  OSStatus UnsealLocked(const Row& row, const Bytes& nonce, const Bytes& sealed, ItemValue* value);

  const std::filesystem::path directory_;
  const std::shared_ptr<biometrics::Authenticator> authenticator_;
  std::atomic<LockState> lock_state_{LockState::kUnlocked};

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  security::AesGcm cipher_;  // keyed with the device key once open
};

}  // namespace platform::keychain
