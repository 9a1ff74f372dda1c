#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/biometrics/biometrics.h"
#include "platform/keychain/keychain.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/digest.h"

struct sqlite3;

namespace platform::keychain {

// The item store on Linux: one SQLite database, items.db, in `directory` (mode 0700), and the
// per-install device key, device.key, beside it (32 random bytes, mode 0600, made on first use).
//
// The file reveals no attribute: each text attribute (service, generic, account, access group,
// application tag, label) is kept as a keyed hash (HMAC-SHA-256 under a key derived from the
// device key), which is all a lookup needs, and the clear attributes are sealed together with
// the item's value (a password's bytes, a key's serialized form) with AES-256-GCM under the
// device key, bound to the hashes and the access control. A database of the earlier layout
// (attributes in clear) is converted when opened.
//
// The database runs in write-ahead-log mode with full synchronisation: a committed write
// survives a crash or power loss, and each write costs about one fsync. Every lookup is served by
// an index. Every write is one transaction. Thread-safe; processes may share a store.
//
// The store opens on first use; while it cannot (a directory it may not create, a damaged device
// key or database), every operation answers kNotAvailable, a log line names the file and what is
// wrong, and nothing is overwritten.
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
  OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) override;

  // How many items match, whatever their lock state or access control (for tests).
  size_t CountMatching(const Query& query);

  // SQLite's plan for finding the items that match `query` (`identity` false: as a read, update
  // or delete does) or the item that has the identity of `query` (`identity` true: as an add
  // does), one line per step; empty when the store cannot open. For tests and benchmarks.
  std::string QueryPlan(const Query& query, bool identity);

 private:
  struct Row;
  class TransactionView;

  OSStatus OpenLocked();
  OSStatus OpenDatabaseLocked();
  OSStatus EnsureSchemaLocked(sqlite3* db, bool* converted);
  OSStatus ConvertEarlierLayoutLocked(sqlite3* db);
  OSStatus LoadDeviceKeyLocked();

  // The operations, with the store held and (for writes) a transaction open.
  OSStatus AddLocked(const Query& attributes, const ItemValue& value,
                     const AccessControl& access_control);
  OSStatus UpdateLocked(const Query& query, const ItemValue& value,
                        const AccessControl& access_control);
  // Finds and opens the first match into `value` and its access control into `access_control`;
  // the user is not asked here.
  OSStatus CopyMatchingLocked(const Query& query, ItemValue* value, AccessControl* access_control);
  OSStatus DeleteLocked(const Query& query);
  // Runs `work` in one write transaction, committed when it answers kSuccess.
  OSStatus WriteLocked(const std::function<OSStatus()>& work);

  Row RowFor(const Query& attributes, const AccessControl& access_control) const;
  // Seals the clear attributes of `attributes` and `plaintext` for `row`.
  OSStatus SealLocked(const Row& row, const Query& attributes, const Bytes& plaintext, Bytes* nonce,
                      Bytes* sealed);
  // Opens a sealed row: its clear attributes into `attributes`, its value into `plaintext`.
  OSStatus UnsealLocked(const Row& row, const Bytes& nonce, const Bytes& sealed, Query* attributes,
                        Bytes* plaintext);

  // The SQLite failure `what` of the database, logged with the file's name; answers `status`.
  OSStatus Fail(sqlite3* db, const char* what, OSStatus status);
  // Logs `message` about `file` unless it is the same as the last one (a store that cannot open
  // is asked again at every call).
  void LogProblem(const std::filesystem::path& file, const std::string& message);

  const std::filesystem::path directory_;
  const std::shared_ptr<biometrics::Authenticator> authenticator_;
  std::atomic<LockState> lock_state_{LockState::kUnlocked};

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  security::AesGcm cipher_;                                  // keyed with the device key once open
  std::array<uint8_t, security::kSha256Size> lookup_key_{};  // derived from the device key
  std::string last_problem_;
};

}  // namespace platform::keychain
