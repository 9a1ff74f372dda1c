/*
 * Stores, reads and deletes one keychain entry: either a generic-password value, or an
 * elliptic-curve key pair split into two tagged key items. Each operation builds its query in
 * layers. The common items supply the access group and, for reads, the user-interface mode;
 * ValueQuery or KeyQuery add the item class and identifying attributes; Tagged names one key half.
 * All keychain work runs in a Sync block on the shared keychain queue, which writes its outcome
 * into a local that the method returns afterwards. Writes go through AddOrUpdate inside a keychain
 * transaction, and a nullopt Error means success.
 */
#include "client/keychain_item.h"

#include <utility>

#include "platform/foundation/log.h"

namespace {

using platform::keychain::AuthenticationUi;
using platform::keychain::ItemClass;
using platform::keychain::ItemValue;
using platform::keychain::KeyType;
using platform::keychain::OSStatus;
using platform::keychain::Query;

// Size attribute put on every key query (store, read and delete alike), so all three describe the
// same items.
constexpr int kKeySizeInBits = 256;

// kSuccess becomes nullopt. Any other status, kItemNotFound included, becomes a KeychainError
// carrying that raw code.
KeychainItem::Error ErrorFor(OSStatus status) {
  if (status == platform::keychain::kSuccess) return std::nullopt;
  return KeychainError{status};
}

// Adds the item; when it exists, replaces its value and access control.
OSStatus AddOrUpdate(platform::keychain::Keychain& keychain, const Query& query,
                     const ItemValue& value,
                     const platform::keychain::AccessControl& access_control) {
  // Only kDuplicateItem leads to Update. Any other Add failure is returned as it is, and no update
  // is tried.
  OSStatus status = keychain.Add(query, value, access_control);
  if (status == platform::keychain::kDuplicateItem) {
    status = keychain.Update(query, value, access_control);
  }
  return status;
}

// Takes the query by value, so each call works on its own copy. The two key halves differ only in
// the tag and label set here.
Query Tagged(Query query, const std::string& tag) {
  query.application_tag = tag;
  query.label = tag;
  return query;
}

}  // namespace

// Function-local static: created on the first call, and every later caller gets a shared_ptr to
// the same queue.
std::shared_ptr<platform::dispatch::DispatchQueue> KeychainItem::keychainQueue() {
  // Never destroyed: its blocks may still run while the process exits.
  static const auto* const queue = new std::shared_ptr<platform::dispatch::DispatchQueue>(
      platform::dispatch::DispatchQueue::Create(kQueueName));
  return *queue;
}

std::optional<KeychainItem::AccessControl> KeychainItem::accessControlRef(
    Accessibility accessibility, AccessControlFlags accessControlFlags, Error* errorPtr) {
  // Starts at kSuccess so the fallback below can tell when CreateAccessControl failed without
  // giving a status.
  OSStatus status = platform::keychain::kSuccess;
  std::optional<AccessControl> access_control =
      platform::keychain::CreateAccessControl(accessibility, accessControlFlags, &status);
  // With a null errorPtr the failure shows only as the nullopt return.
  if (!access_control && errorPtr != nullptr) {
    // Nothing made and no reason given: the interaction is not allowed.
    *errorPtr = KeychainError{status != platform::keychain::kSuccess
                                  ? status
                                  : platform::keychain::kInteractionNotAllowed};
  }
  return access_control;
}

KeychainItem::KeychainItem(std::string identifier, std::optional<std::string> serviceName,
                           std::optional<std::string> accessGroup)
    : identifier_(std::move(identifier)),
      service_name_(std::move(serviceName).value_or("")),
      access_group_(std::move(accessGroup)) {}

std::string KeychainItem::publicKeyIdentifier() const { return identifier_ + "_PUB"; }

std::string KeychainItem::privateKeyIdentifier() const { return identifier_ + "_PRIV"; }

Query KeychainItem::commonStorageQueryItems() const {
  Query query;
  query.access_group = access_group_;
  return query;
}

// Deletion adds nothing of its own. It matches by the access group plus the class and identity
// that ValueQuery or KeyQuery add.
Query KeychainItem::commonDeletionQueryItems() const { return commonStorageQueryItems(); }

Query KeychainItem::commonRetrievalQueryItems(const std::optional<std::string>& promptText) const {
  Query query = commonStorageQueryItems();
  if (promptText) {
    query.authentication_ui = AuthenticationUi::kAllow;
    query.operation_prompt = *promptText;
  } else {
    query.authentication_ui = AuthenticationUi::kFail;
  }
  return query;
}

// A value item is identified by service and generic attribute. Account is set only when storing,
// so retrieval and deletion queries leave it unset.
Query KeychainItem::ValueQuery(Query base) const {
  base.item_class = ItemClass::kGenericPassword;
  base.service = service_name_;
  base.generic = identifier_;
  return base;
}

// Gives no identity of its own. Callers pass the result through Tagged to pick the public or
// private half.
Query KeychainItem::KeyQuery(Query base) const {
  base.item_class = ItemClass::kKey;
  base.key_type = KeyType::kEcSecPrimeRandom;
  base.key_size_in_bits = kKeySizeInBits;
  return base;
}

KeychainItem::Error KeychainItem::storeKeyPair(const KeyRef& publicKey, const KeyRef& privateKey,
                                               Accessibility accessibility,
                                               AccessControlFlags accessControlFlags) {
  // Checked before entering the queue, so an absent key returns kParam without creating access
  // control or touching the keychain.
  if (!publicKey || !privateKey) return KeychainError{platform::keychain::kParam};
  // Written only inside the Sync block. Sync returns after the block has run, so reading it on
  // return sees the block's result.
  Error error;
  keychainQueue()->Sync([&] {
    std::optional<AccessControl> access_control =
        accessControlRef(accessibility, accessControlFlags, &error);
    // accessControlRef has already put the error in `error`; returning here skips the transaction
    // entirely.
    if (!access_control) return;
    Query base = KeyQuery(commonStorageQueryItems());
    // Both keys in one transaction: a failure or a crash leaves the earlier pair, or none, whole.
    OSStatus status = platform::keychain::CurrentKeychain()->InTransaction(
        [&](platform::keychain::Keychain& keychain) {
          // Public half first. The private add or update runs only after the public one succeeded,
          // and its status becomes the lambda's result.
          OSStatus stored = AddOrUpdate(keychain, Tagged(base, publicKeyIdentifier()),
                                        {{}, publicKey}, *access_control);
          if (stored != platform::keychain::kSuccess) return stored;  // no private key written
          return AddOrUpdate(keychain, Tagged(base, privateKeyIdentifier()), {{}, privateKey},
                             *access_control);
        });
    // Replaces the nullopt with whatever status InTransaction reports for the whole transaction.
    error = ErrorFor(status);
  });
  return error;
}

KeychainItem::Error KeychainItem::storeValue(const std::optional<Bytes>& value,
                                             Accessibility accessibility,
                                             AccessControlFlags accessControlFlags) {
  // Same early refusal as for keys: kParam, with no access control made and nothing written.
  if (!value) return KeychainError{platform::keychain::kParam};
  Error error;
  keychainQueue()->Sync([&] {
    std::optional<AccessControl> access_control =
        accessControlRef(accessibility, accessControlFlags, &error);
    if (!access_control) return;
    Query query = ValueQuery(commonStorageQueryItems());
    // With identifier_ also in the generic attribute, a stored value item carries the identifier
    // in both account and generic.
    query.account = identifier_;
    error = ErrorFor(platform::keychain::CurrentKeychain()->InTransaction(
        [&](platform::keychain::Keychain& keychain) {
          // Value items carry data and a null key, the reverse of the key items' {{}, key}.
          return AddOrUpdate(keychain, query, {*value, nullptr}, *access_control);
        }));
  });
  return error;
}

KeychainItem::Error KeychainItem::retrieveKeyPair(const std::optional<std::string>& promptText,
                                                  KeyRef* publicKeyPtr, KeyRef* privateKeyPtr) {
  Error error;
  keychainQueue()->Sync([&] {
    std::shared_ptr<platform::keychain::Keychain> keychain = platform::keychain::CurrentKeychain();
    Query base = KeyQuery(commonRetrievalQueryItems(promptText));
    ItemValue public_value;
    // A failed public read returns before either out slot is written.
    OSStatus status = keychain->CopyMatching(Tagged(base, publicKeyIdentifier()), &public_value);
    if (status != platform::keychain::kSuccess) {
      error = ErrorFor(status);
      return;
    }
    // Filled before the private read. If that read then fails, the caller keeps this public key
    // alongside the returned error.
    if (publicKeyPtr != nullptr) *publicKeyPtr = public_value.key;
    ItemValue private_value;
    status = keychain->CopyMatching(Tagged(base, privateKeyIdentifier()), &private_value);
    if (status != platform::keychain::kSuccess) {
      error = ErrorFor(status);
      return;
    }
    // A null key counts as a mismatch too. Comparing public points catches a private key that
    // belongs to a different pair.
    if (!public_value.key || !private_value.key ||
        public_value.key->public_point() != private_value.key->public_point()) {
      // Halves of two different pairs: neither is of use, and signing with this private key
      // would not match the public key that was handed out.
      platform::foundation::SystemLog(
          "[KeychainItem] The stored public key does not belong to the stored private key; no "
          "key pair");
      // Clears the public slot filled above, so the caller gets neither half; the private slot has
      // not been written yet.
      if (publicKeyPtr != nullptr) publicKeyPtr->reset();
      error = KeychainError{platform::keychain::kItemNotFound};
      return;
    }
    // The private slot is written last, only once the halves are known to match.
    if (privateKeyPtr != nullptr) *privateKeyPtr = private_value.key;
  });
  return error;
}

std::optional<KeychainItem::Bytes> KeychainItem::retrieveValue(
    const std::optional<std::string>& promptText, Error* error) {
  std::optional<Bytes> result;
  keychainQueue()->Sync([&] {
    ItemValue value;
    OSStatus status = platform::keychain::CurrentKeychain()->CopyMatching(
        ValueQuery(commonRetrievalQueryItems(promptText)), &value);
    // kItemNotFound reads as an absent value: result stays nullopt and `error` is left as it was.
    // Callers tell "not found" from "failed" by the error slot.
    if (status == platform::keychain::kSuccess) {
      result = std::move(value.data);
    } else if (status != platform::keychain::kItemNotFound && error != nullptr) {
      *error = KeychainError{status};
    }
  });
  return result;
}

KeychainItem::Error KeychainItem::deleteKeyPair() {
  Error error;
  keychainQueue()->Sync([&] {
    Query base = KeyQuery(commonDeletionQueryItems());
    // Carries the per-item outcome out of the lambda, since the lambda always hands kSuccess to
    // the transaction.
    OSStatus first_failure = platform::keychain::kSuccess;
    // Both deletes in one transaction, so that no half pair is left behind by a crash.
    OSStatus status = platform::keychain::CurrentKeychain()->InTransaction(
        [&](platform::keychain::Keychain& keychain) {
          // Both deletes run even when the first fails, so a lone private half is still removed.
          OSStatus public_status = keychain.Delete(Tagged(base, publicKeyIdentifier()));
          OSStatus private_status = keychain.Delete(Tagged(base, privateKeyIdentifier()));
          // The public failure wins, otherwise the private status. Example: public missing
          // (kItemNotFound) and private deleted gives kItemNotFound.
          first_failure =
              public_status != platform::keychain::kSuccess ? public_status : private_status;
          return platform::keychain::kSuccess;  // what was there goes, whatever was missing
        });
    // A failing transaction status takes priority over the per-item status.
    error = ErrorFor(status != platform::keychain::kSuccess ? status : first_failure);
  });
  return error;
}

KeychainItem::Error KeychainItem::deleteValue() {
  Error error;
  keychainQueue()->Sync([&] {
    // A single delete, with no transaction. Unlike retrieveValue, a missing value comes back as a
    // kItemNotFound error.
    error = ErrorFor(
        platform::keychain::CurrentKeychain()->Delete(ValueQuery(commonDeletionQueryItems())));
  });
  return error;
}
