#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "client/keychain_item.h"
#include "platform/dispatch/completion.h"

// The process's front end to the keychain: derives the service name and access groups from the
// application-identifier prefix and the bundle identifier, maps the small indexes that callers
// use to accessibility and access-control values, and offers each operation synchronously and,
// for most, asynchronously.
//
// Asynchronous forms reach "keychain_access_queue" in the order they were called (an older value
// never overwrites a newer one) and call their handler exactly once, on the global queue.
// Operations with two forms that differ only in the value's type are overloads
// (storeItemSynchronous / storeItemWithHandler take bytes or text).
class KeychainAccessHelper {
 public:
  using Bytes = KeychainItem::Bytes;
  using KeyRef = KeychainItem::KeyRef;
  using Error = KeychainItem::Error;
  // Called exactly once (see platform::dispatch::Completion); an empty handler is allowed.
  using BoolHandler = platform::dispatch::Completion<void(bool)>;
  using DataHandler = platform::dispatch::Completion<void(std::optional<Bytes>, Error)>;
  using StringHandler = platform::dispatch::Completion<void(std::optional<std::string>, Error)>;
  using KeyPairHandler = platform::dispatch::Completion<void(KeyRef, KeyRef, Error)>;

  static KeychainAccessHelper& sharedInstance();

  // 1 after first unlock, 2 always, 3 when unlocked (this device), 4 after first unlock (this
  // device), 5 always (this device), 6 when passcode set (this device), else when unlocked.
  static platform::keychain::Accessibility accessibility(int32_t index);
  // 1 user presence (1), 2 current biometry set (8), 3 any biometry (2), else none (0).
  static platform::keychain::AccessControlFlags keychainFlags(int32_t index);

  KeychainAccessHelper() = default;

  // Takes effect only while both fields are still unset.
  void setUpWithAppPrefix(const std::string& appPrefix, const std::string& bundleIdentifier);

  // A new P-256 pair that exists only in memory until stored. Runs on the calling thread.
  Error generateKeyPair(KeyRef* publicKey, KeyRef* privateKey);

  bool storeKeyPairSynchronous(const std::string& identifier, const KeyRef& publicKey,
                               const KeyRef& privateKey, int32_t accessibility,
                               int32_t accessControlOptions);
  void storeKeyPair(const std::string& identifier, const KeyRef& publicKey,
                    const KeyRef& privateKey, int32_t accessibility, int32_t accessControlOptions,
                    BoolHandler handler);

  // An absent value is refused (false) and nothing is written.
  bool storeItemSynchronous(const std::string& identifier, const std::optional<Bytes>& dataValue,
                            int32_t accessibility, int32_t accessControlOptions);
  bool storeItemSynchronous(const std::string& identifier,
                            const std::optional<std::string>& stringValue, int32_t accessibility,
                            int32_t accessControlOptions);
  void storeItemWithHandler(const std::string& identifier, const std::optional<Bytes>& dataValue,
                            int32_t accessibility, int32_t accessControlOptions,
                            BoolHandler handler);
  void storeItemWithHandler(const std::string& identifier,
                            const std::optional<std::string>& stringValue, int32_t accessibility,
                            int32_t accessControlOptions, BoolHandler handler);

  Error retrieveKeyPairSynchronous(const std::string& identifier,
                                   const std::optional<std::string>& promptText,
                                   KeyRef* publicKeyPtr, KeyRef* privateKeyPtr);
  void retrieveKeyPair(const std::string& identifier, const std::optional<std::string>& promptText,
                       KeyPairHandler handler);

  // No prompt: an item that needs user presence fails.
  std::optional<Bytes> retrieveItemDataSynchronous(const std::string& identifier,
                                                   Error* error = nullptr);
  std::optional<std::string> retrieveItemStringSynchronous(const std::string& identifier,
                                                           Error* error = nullptr);
  void retrieveItemData(const std::string& identifier, const std::optional<std::string>& promptText,
                        DataHandler handler);
  void retrieveItemString(const std::string& identifier,
                          const std::optional<std::string>& promptText, StringHandler handler);

  // True when deleted or not present.
  bool deleteItemSynchronous(const std::string& identifier);
  void deleteItem(const std::string& identifier, BoolHandler handler);

  // Items of the earlier application generation: service "", the legacy access group.
  std::optional<std::string> retrieveLegacyItemSynchronous(const std::string& identifier,
                                                           Error* error = nullptr);
  // True only when an item was deleted.
  bool deleteLegacyItemSynchronous(const std::string& identifier);

  // Removes every item of every class the application can reach, in all its access groups.
  // Runs on the calling thread; always true.
  bool clearAllItems();

  std::string appPrefix() const;
  std::string bundleIdentifier() const;
  std::string serviceName() const;
  std::string accessGroup() const;
  std::string legacyAccessGroup() const;

  // UTF-8; bytes that are not valid UTF-8 give nullopt.
  std::optional<std::string> stringForData(const std::optional<Bytes>& data) const;
  std::optional<Bytes> dataForString(const std::optional<std::string>& string) const;

 private:
  KeychainItem Item(const std::string& identifier) const;

  mutable std::mutex mutex_;
  std::optional<std::string> app_prefix_;
  std::optional<std::string> bundle_identifier_;
};
