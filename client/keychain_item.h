#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/keychain/keychain.h"
#include "platform/security/bytes.h"
#include "platform/security/ec_key.h"

// A keychain failure: an error of the OS-status domain whose code is the status.
struct KeychainError {
  static constexpr const char* kDomain = "NSOSStatusErrorDomain";
  platform::keychain::OSStatus code = 0;
};

// One keychain entry: a value item (a generic password whose account and generic attribute are
// the identifier) or a key pair (two key items tagged "<identifier>_PUB" and
// "<identifier>_PRIV"), bound to a service name and an access group. A short-lived value that
// holds no keychain state. Every store, retrieve and delete runs synchronously on the process's
// serial queue "keychain_access_queue" (inline when already on it).
class KeychainItem {
 public:
  using Bytes = platform::security::Bytes;
  using KeyRef = platform::security::KeyRef;
  using Accessibility = platform::keychain::Accessibility;
  using AccessControl = platform::keychain::AccessControl;
  using AccessControlFlags = platform::keychain::AccessControlFlags;
  using Query = platform::keychain::Query;
  using Error = std::optional<KeychainError>;

  static constexpr const char* kQueueName = "keychain_access_queue";

  // The serial queue "keychain_access_queue", made once.
  static std::shared_ptr<platform::dispatch::DispatchQueue> keychainQueue();

  // An access-control value from an accessibility and a flag set, or nullopt with the error in
  // `errorPtr` (when given).
  static std::optional<AccessControl> accessControlRef(Accessibility accessibility,
                                                       AccessControlFlags accessControlFlags,
                                                       Error* errorPtr);

  // An absent service name is kept as ""; without an access group no query names one.
  KeychainItem(std::string identifier, std::optional<std::string> serviceName,
               std::optional<std::string> accessGroup);

  // Stores both keys (each added, or updated when it exists) in one keychain transaction, so a
  // failure or a crash leaves the earlier pair (or none) whole. An absent key is refused with -50
  // and nothing is written; when the public key cannot be stored the private key is not written.
  Error storeKeyPair(const KeyRef& publicKey, const KeyRef& privateKey, Accessibility accessibility,
                     AccessControlFlags accessControlFlags);
  // Stores the value (added, or updated with its access control when it exists). An absent value
  // is refused with -50 and nothing is written.
  Error storeValue(const std::optional<Bytes>& value, Accessibility accessibility,
                   AccessControlFlags accessControlFlags);
  // With a prompt text the user may be asked (showing it); without, an item that needs user
  // presence fails. Not found is an error here; so is a public key that is not the private
  // key's (logged), and then neither slot is filled.
  Error retrieveKeyPair(const std::optional<std::string>& promptText, KeyRef* publicKeyPtr,
                        KeyRef* privateKeyPtr);
  // The value, or nullopt. Not found leaves `error` untouched; any other failure fills it.
  std::optional<Bytes> retrieveValue(const std::optional<std::string>& promptText, Error* error);
  // Both key items are deleted, in one transaction; the first failure (not found included) is
  // returned.
  Error deleteKeyPair();
  Error deleteValue();

  std::string publicKeyIdentifier() const;
  std::string privateKeyIdentifier() const;
  // The attributes every query starts from: the access group, when there is one.
  Query commonStorageQueryItems() const;
  Query commonDeletionQueryItems() const;
  // Plus the read's user-interface mode and prompt text.
  Query commonRetrievalQueryItems(const std::optional<std::string>& promptText) const;

  const std::string& identifier() const { return identifier_; }
  const std::string& serviceName() const { return service_name_; }
  const std::optional<std::string>& accessGroup() const { return access_group_; }

 private:
  Query ValueQuery(Query base) const;
  Query KeyQuery(Query base) const;

  std::string identifier_;
  std::string service_name_;
  std::optional<std::string> access_group_;
};
