#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/keychain_access_helper.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/dispatch/dispatch_queue.h"

// The script module "OVDeviceStorageAccess": the script's own values on the phone. Secure values
// go to the keychain (optionally behind a biometric check), plain values to the standard user
// defaults or to the application-group suite shared with the widget; the two defaults stores can
// be committed explicitly, and the previous application generation's values (legacy storage)
// can be read and cleared. The account e-mail, the owner-service token and the selected product
// reach the native stores this way, under the very keys the native layer reads.
//
// Every method resolves its promise, never rejects it. Per-item methods resolve with an array of
// {"identifier", "result"[, "value"]}, one entry per item; whole-call methods with {"result"}.
// A per-item call past the bounds below resolves with {"result"} too. Values are never logged.
//
// Threading: the exported methods run on the module's queue (the bridge makes it). The defaults
// and legacy methods finish there. The secure methods return at once; each keychain answer is
// funnelled through the process's serial result queue, which alone appends to the call's result
// array and resolves the promise exactly once, when every item has answered. The entries of a
// secure result array are in the order the answers arrive; the script matches them by
// "identifier". The secure calls take their turns in call order: a call's keychain work starts
// once the call before it has handed its answer on, so while the script's side does not take the
// answers no further values are read from the keychain for answers that would wait too.
class OVDeviceStorageAccess final : public platform::bridge::Module {
 public:
  using Json = platform::bridge::Json;
  using Dictionary = platform::bridge::Dictionary;
  using Array = platform::bridge::Array;
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  static constexpr const char* kResultQueueName = "com.orvanemotors.OrvaneApp.KeychainResultQueue";

  // The bounds of a per-item call. Each item gets an entry of its own in the answer, about 70
  // bytes beside the item's identifier and value, so without them a line of a few hundred
  // kilobytes of one-digit identifiers would be answered with tens of megabytes. A call past
  // either bound is refused whole: it resolves with {"result": the code the method gives an item
  // it cannot serve}, and a log line says why.
  //
  // The most items (identifiers, keys of `valueObjects`, identifier objects) one call may name.
  // The app keeps a few dozen keys; 1,024 is far more than any call needs, and keeps an answer's
  // entries within about 72 KiB beside the identifiers the call itself carried. Checked before
  // anything is stored, read or deleted.
  static constexpr size_t kMaxItemsPerCall = 1024;
  // The most value text one read may answer with. A value comes in through a call of at most
  // 1 MiB and the app's values (tokens, an e-mail, small JSON texts) take a few kilobytes
  // together; without it, a call naming one large value a thousand times would be answered with
  // a gigabyte.
  static constexpr size_t kMaxAnswerValueBytes = size_t{4} << 20;

  // The keychain operations the module uses (KeychainAccessHelper's, unless a test gives other
  // ones). Handlers may run on any thread, in any order.
  class Keychain {
   public:
    using BoolHandler = KeychainAccessHelper::BoolHandler;
    using StringHandler = KeychainAccessHelper::StringHandler;
    virtual ~Keychain() = default;
    virtual void storeItem(const std::string& identifier, const std::string& stringValue,
                           int32_t accessibility, int32_t accessControlOptions,
                           BoolHandler handler) = 0;
    virtual void retrieveItemString(const std::string& identifier,
                                    const std::optional<std::string>& promptText,
                                    StringHandler handler) = 0;
    virtual void deleteItem(const std::string& identifier, BoolHandler handler) = 0;
    virtual std::optional<std::string> retrieveLegacyItemSynchronous(
        const std::string& identifier) = 0;
    virtual bool deleteLegacyItemSynchronous(const std::string& identifier) = 0;
  };
  // KeychainAccessHelper::sharedInstance().
  static std::shared_ptr<Keychain> SharedKeychain();

  explicit OVDeviceStorageAccess(std::shared_ptr<Keychain> keychain = SharedKeychain());

  // ---- Module ----
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // ---- Exported: keychain ----
  // Each value stored in the keychain (accessibility 4, no user presence). A value that is not
  // text gives its item "SECURE_STORAGE_ERROR_UNABLE_TO_CREATE". The commit flag plays no part.
  void storeSecureValues(Dictionary valueObjects, bool shouldCommitChanges, Resolver resolve,
                         Rejecter reject);
  // As above, behind any enrolled biometry (accessibility 6, access control 3).
  void storeSecureBiometricRestrictedValues(Dictionary valueObjects, bool shouldCommitChanges,
                                            Resolver resolve, Rejecter reject);
  // Each item read with the prompt text of `promptTexts` for its identifier (none: no sheet).
  void retrieveSecureValues(Array identifiers, std::optional<Dictionary> promptTexts,
                            Resolver resolve, Rejecter reject);
  void deleteSecureValues(Array identifiers, bool shouldCommitChanges, Resolver resolve,
                          Rejecter reject);

  // ---- Exported: user defaults (standard store, and the group suite for the Shared forms) ----
  void storeNonSecureValues(Dictionary valueObjects, bool shouldCommitChanges, Resolver resolve,
                            Rejecter reject);
  void storeNonSecureSharedValues(Dictionary valueObjects, bool shouldCommitChanges,
                                  Resolver resolve, Rejecter reject);
  void retrieveNonSecureValues(Array identifiers, Resolver resolve, Rejecter reject);
  void retrieveNonSecureSharedValues(Array identifiers, Resolver resolve, Rejecter reject);
  void deleteNonSecureValues(Array identifiers, bool shouldCommitChanges, Resolver resolve,
                             Rejecter reject);
  void deleteNonSecureSharedValues(Array identifiers, bool shouldCommitChanges, Resolver resolve,
                                   Rejecter reject);
  // Commits the standard store, then the group suite: "DEVICE_STORAGE_COMMIT_NO_ERROR", or
  // "DEVICE_STORAGE_COMMIT_ERROR" when either commit failed.
  void commitDeviceStorageChanges(Resolver resolve, Rejecter reject);

  // ---- Exported: legacy storage ----
  // `identifierObjects`: [{"identifier": text, "location": "Keychain" or "UserDefaults"}]. An
  // object without a text "identifier" gets no entry.
  void retrieveLegacyValues(Array identifierObjects, Resolver resolve, Rejecter reject);
  // Deletes each item, commits the standard store, and reads each item back:
  // "LEGACY_STORAGE_NO_ERROR", or "LEGACY_STORAGE_ERROR_UNABLE_TO_DELETE" when the commit failed
  // or an item is still there.
  void clearLegacyStorage(Array identifierObjects, Resolver resolve, Rejecter reject);

  // The common body of the two secure stores; `handler` gets the result array once.
  void storeKeychainValues(const Dictionary& valueObjects, bool shouldRestrictToBiometricAccess,
                           std::function<void(Json)> handler);
  // The serial result queue, made once for the process.
  static std::shared_ptr<platform::dispatch::DispatchQueue> keychainResultQueue();

 private:
  // Runs each secure call in its turn; a call calls its argument once it has handed its answer on.
  class SecureTurns;

  const std::shared_ptr<Keychain> keychain_;
  const std::shared_ptr<SecureTurns> secure_turns_;
};
