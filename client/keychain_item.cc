#include "client/keychain_item.h"

#include <utility>

namespace {

using platform::keychain::AuthenticationUi;
using platform::keychain::ItemClass;
using platform::keychain::ItemValue;
using platform::keychain::KeyType;
using platform::keychain::OSStatus;
using platform::keychain::Query;

constexpr int kKeySizeInBits = 256;

KeychainItem::Error ErrorFor(OSStatus status) {
  if (status == platform::keychain::kSuccess) return std::nullopt;
  return KeychainError{status};
}

// Adds the item; when it exists, replaces its value and access control.
OSStatus AddOrUpdate(const Query& query, const ItemValue& value,
                     const platform::keychain::AccessControl& access_control) {
  std::shared_ptr<platform::keychain::Keychain> keychain = platform::keychain::CurrentKeychain();
  OSStatus status = keychain->Add(query, value, access_control);
  if (status == platform::keychain::kDuplicateItem) {
    status = keychain->Update(query, value, access_control);
  }
  return status;
}

Query Tagged(Query query, const std::string& tag) {
  query.application_tag = tag;
  query.label = tag;
  return query;
}

}  // namespace

std::shared_ptr<platform::dispatch::DispatchQueue> KeychainItem::keychainQueue() {
  // Never destroyed: its blocks may still run while the process exits.
  static const auto* const queue = new std::shared_ptr<platform::dispatch::DispatchQueue>(
      platform::dispatch::DispatchQueue::Create(kQueueName));
  return *queue;
}

std::optional<KeychainItem::AccessControl> KeychainItem::accessControlRef(
    Accessibility accessibility, AccessControlFlags accessControlFlags, Error* errorPtr) {
  OSStatus status = platform::keychain::kSuccess;
  std::optional<AccessControl> access_control =
      platform::keychain::CreateAccessControl(accessibility, accessControlFlags, &status);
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

Query KeychainItem::ValueQuery(Query base) const {
  base.item_class = ItemClass::kGenericPassword;
  base.service = service_name_;
  base.generic = identifier_;
  return base;
}

Query KeychainItem::KeyQuery(Query base) const {
  base.item_class = ItemClass::kKey;
  base.key_type = KeyType::kEcSecPrimeRandom;
  base.key_size_in_bits = kKeySizeInBits;
  return base;
}

KeychainItem::Error KeychainItem::storeKeyPair(const KeyRef& publicKey, const KeyRef& privateKey,
                                               Accessibility accessibility,
                                               AccessControlFlags accessControlFlags) {
  if (!publicKey || !privateKey) return KeychainError{platform::keychain::kParam};
  Error error;
  keychainQueue()->Sync([&] {
    std::optional<AccessControl> access_control =
        accessControlRef(accessibility, accessControlFlags, &error);
    if (!access_control) return;
    Query base = KeyQuery(commonStorageQueryItems());
    OSStatus status =
        AddOrUpdate(Tagged(base, publicKeyIdentifier()), {{}, publicKey}, *access_control);
    if (status != platform::keychain::kSuccess) {
      error = ErrorFor(status);
      return;
    }
    status = AddOrUpdate(Tagged(base, privateKeyIdentifier()), {{}, privateKey}, *access_control);
    if (status != platform::keychain::kSuccess) {
      // The public key just written belongs to a private key that is not stored: remove the
      // pair's items so that a later load finds no pair rather than half of one.
      std::shared_ptr<platform::keychain::Keychain> keychain =
          platform::keychain::CurrentKeychain();
      keychain->Delete(Tagged(base, publicKeyIdentifier()));
      keychain->Delete(Tagged(base, privateKeyIdentifier()));
      error = ErrorFor(status);
    }
  });
  return error;
}

KeychainItem::Error KeychainItem::storeValue(const std::optional<Bytes>& value,
                                             Accessibility accessibility,
                                             AccessControlFlags accessControlFlags) {
  if (!value) return KeychainError{platform::keychain::kParam};
  Error error;
  keychainQueue()->Sync([&] {
    std::optional<AccessControl> access_control =
        accessControlRef(accessibility, accessControlFlags, &error);
    if (!access_control) return;
    Query query = ValueQuery(commonStorageQueryItems());
    query.account = identifier_;
    error = ErrorFor(AddOrUpdate(query, {*value, nullptr}, *access_control));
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
    OSStatus status = keychain->CopyMatching(Tagged(base, publicKeyIdentifier()), &public_value);
    if (status != platform::keychain::kSuccess) {
      error = ErrorFor(status);
      return;
    }
    if (publicKeyPtr != nullptr) *publicKeyPtr = public_value.key;
    ItemValue private_value;
    status = keychain->CopyMatching(Tagged(base, privateKeyIdentifier()), &private_value);
    if (status != platform::keychain::kSuccess) {
      error = ErrorFor(status);
      return;
    }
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
    std::shared_ptr<platform::keychain::Keychain> keychain = platform::keychain::CurrentKeychain();
    Query base = KeyQuery(commonDeletionQueryItems());
    OSStatus public_status = keychain->Delete(Tagged(base, publicKeyIdentifier()));
    OSStatus private_status = keychain->Delete(Tagged(base, privateKeyIdentifier()));
    error =
        ErrorFor(public_status != platform::keychain::kSuccess ? public_status : private_status);
  });
  return error;
}

KeychainItem::Error KeychainItem::deleteValue() {
  Error error;
  keychainQueue()->Sync([&] {
    error = ErrorFor(
        platform::keychain::CurrentKeychain()->Delete(ValueQuery(commonDeletionQueryItems())));
  });
  return error;
}
