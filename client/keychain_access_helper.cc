/*
 * Implements the keychain front end: each operation builds a KeychainItem from the identifier, the
 * bundle identifier as service and the shared access group, converts the caller's accessibility
 * and access-control indexes, and then either runs on the calling thread or goes through
 * RunInOrder. RunInOrder does the keychain work on the keychain queue, then delivers the result on
 * the global queue through a per-operation deliver function that spreads it into the handler's
 * arguments. The only shared state is the prefix and bundle identifier, written once by
 * setUpWithAppPrefix under mutex_ and read by every name getter, so setup must come before any
 * operation for the derived names to be complete. Text is converted to and from bytes here, and
 * text reads reject bytes that are not valid UTF-8.
 */
#include "client/keychain_access_helper.h"

#include <array>
#include <utility>

#include "platform/foundation/log.h"

namespace {

using platform::keychain::AccessControlFlags;
using platform::keychain::Accessibility;
using platform::keychain::ItemClass;

using platform::dispatch::Completion;

// Runs `work` on "keychain_access_queue" behind every block submitted before it, then hands its
// result to `handler` on the global queue. `operation` names an unnamed handler.
template <typename Result, typename Work, typename... Args>
void RunInOrder(const char* operation, Work work, Completion<void(Args...)> handler,
                void (*deliver)(Completion<void(Args...)>&, Result)) {
  // The name is set before the handler is moved into the block, and a handler that already has a
  // name keeps it. An empty handler skips naming, but its work is still queued, so its read or
  // write still happens in order.
  if (handler && handler.name().empty()) {
    handler.set_name(std::string("KeychainAccessHelper.") + operation);
  }
  // Both lambdas are mutable because the work object is invoked and the handler and result are
  // moved out of their captures. The handler is called only from the second block, so it never
  // runs on the keychain queue, and that queue can take the next operation while the handler runs.
  KeychainItem::keychainQueue()->Async(
      [work = std::move(work), handler = std::move(handler), deliver]() mutable {
        Result result = work();
        platform::dispatch::DispatchQueue::Global()->Async(
            [handler = std::move(handler), result = std::move(result), deliver]() mutable {
              // deliver is a plain function pointer chosen by each caller; it maps Result onto the
              // handler's arguments, for example a bool for stores or a value and an error for
              // data reads.
              if (handler) deliver(handler, std::move(result));
            });
      });
}

// Deliver function for the bool-returning operations: the result is the handler's only argument.
void DeliverBool(Completion<void(bool)>& handler, bool ok) { handler(ok); }

// Checks well-formed UTF-8 one sequence at a time. The lead byte gives the length (1 to 4) and its
// payload bits, and each continuation byte must be 10xxxxxx and adds six bits. For the euro sign
// E2 82 AC this gives length 3, then code 0x2, then 0x82, then 0x20AC, which is at least 0x800 and
// so is accepted. Empty input returns true.
bool IsValidUtf8(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    uint8_t lead = data[i];
    size_t length;
    uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      // Stray continuation bytes (10xxxxxx) and the bytes 0xF8 to 0xFF match no lead pattern and
      // are rejected here.
      return false;
    }
    // Because i < size, size - i cannot wrap. A sequence cut short at the end, such as E2 82,
    // fails here before any byte beyond the buffer is read.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((data[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (data[i + k] & 0x3f);
    }
    // Smallest code point each length may encode, indexed by length; entries 0 and 1 are unused
    // because one-byte sequences continue above. C0 80 decodes to 0, which is below 0x80, so it is
    // overlong. ED A0 80 decodes to 0xD800, and F4 90 80 80 decodes to 0x110000.
    static constexpr std::array<uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;  // overlong, beyond Unicode, or a surrogate
    }
    i += length;
  }
  return true;
}

// Shared by stringForData and the async string read. Absent data and invalid data both give
// nullopt, so the result alone does not tell them apart. Valid bytes are copied unchanged into the
// string.
std::optional<std::string> Utf8Text(const std::optional<KeychainItem::Bytes>& data) {
  if (!data || !IsValidUtf8(data->data(), data->size())) return std::nullopt;
  return std::string(data->begin(), data->end());
}

}  // namespace

KeychainAccessHelper& KeychainAccessHelper::sharedInstance() {
  // The function-local static is initialized once even if first calls race; the object is never
  // deleted, so no destructor runs at exit.
  static KeychainAccessHelper* instance = new KeychainAccessHelper();  // lives until exit
  return *instance;
}

// Any index outside 1 to 6, including 0 and negatives, falls to kWhenUnlocked.
Accessibility KeychainAccessHelper::accessibility(int32_t index) {
  switch (index) {
    case 1:
      return Accessibility::kAfterFirstUnlock;
    case 2:
      return Accessibility::kAlways;
    case 3:
      return Accessibility::kWhenUnlockedThisDeviceOnly;
    case 4:
      return Accessibility::kAfterFirstUnlockThisDeviceOnly;
    case 5:
      return Accessibility::kAlwaysThisDeviceOnly;
    case 6:
      return Accessibility::kWhenPasscodeSetThisDeviceOnly;
    default:
      return Accessibility::kWhenUnlocked;
  }
}

// Indexes outside 1 to 3, including 0 and negatives, give 0, with no flag set.
AccessControlFlags KeychainAccessHelper::keychainFlags(int32_t index) {
  switch (index) {
    case 1:
      return platform::keychain::kUserPresence;
    case 2:
      return platform::keychain::kBiometryCurrentSet;
    case 3:
      return platform::keychain::kBiometryAny;
    default:
      return 0;
  }
}

void KeychainAccessHelper::setUpWithAppPrefix(const std::string& appPrefix,
                                              const std::string& bundleIdentifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  // First call wins. Both fields are written together under the lock, so once either is set every
  // later call returns without changing them, even with different values.
  if (app_prefix_ || bundle_identifier_) return;
  app_prefix_ = appPrefix;
  bundle_identifier_ = bundleIdentifier;
}

// Returns "" before setup. Each getter takes mutex_ on its own.
std::string KeychainAccessHelper::appPrefix() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_prefix_.value_or("");
}

std::string KeychainAccessHelper::bundleIdentifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bundle_identifier_.value_or("");
}

std::string KeychainAccessHelper::serviceName() const { return bundleIdentifier(); }

// Prefix P and bundle B give "P.B.SharedKeychainAccess". Before setup both are empty and the
// result is "..SharedKeychainAccess".
std::string KeychainAccessHelper::accessGroup() const {
  return platform::foundation::StringPrintf("%s.%s.SharedKeychainAccess", appPrefix().c_str(),
                                            bundleIdentifier().c_str());
}

// Same as accessGroup without the suffix: prefix P and bundle B give "P.B".
std::string KeychainAccessHelper::legacyAccessGroup() const {
  return platform::foundation::StringPrintf("%s.%s", appPrefix().c_str(),
                                            bundleIdentifier().c_str());
}

// The service and group are read when Item is called, so async operations capture the names
// current at call time, not when the queued block runs.
KeychainItem KeychainAccessHelper::Item(const std::string& identifier) const {
  return KeychainItem(identifier, serviceName(), accessGroup());
}

KeychainAccessHelper::Error KeychainAccessHelper::generateKeyPair(KeyRef* publicKey,
                                                                  KeyRef* privateKey) {
  // Null outputs return kParam before any key is generated. On either failure both outputs are
  // left untouched, and success is signalled by an empty Error.
  if (publicKey == nullptr || privateKey == nullptr) {
    return KeychainError{platform::keychain::kParam};
  }
  std::optional<platform::security::KeyPair> pair = platform::security::GenerateKeyPair();
  if (!pair) return KeychainError{platform::keychain::kInternalComponent};
  *publicKey = std::move(pair->public_key);
  *privateKey = std::move(pair->private_key);
  return std::nullopt;
}

bool KeychainAccessHelper::storeKeyPairSynchronous(const std::string& identifier,
                                                   const KeyRef& publicKey,
                                                   const KeyRef& privateKey, int32_t accessibility,
                                                   int32_t accessControlOptions) {
  // storeKeyPair returns an Error that is empty on success, so the negation turns it into true for
  // stored.
  return !Item(identifier)
              .storeKeyPair(publicKey, privateKey,
                            KeychainAccessHelper::accessibility(accessibility),
                            keychainFlags(accessControlOptions));
}

void KeychainAccessHelper::storeKeyPair(const std::string& identifier, const KeyRef& publicKey,
                                        const KeyRef& privateKey, int32_t accessibility,
                                        int32_t accessControlOptions, BoolHandler handler) {
  // The indexes are converted and the key references captured by value now; only the store itself
  // runs on the keychain queue.
  RunInOrder<bool>(
      "storeKeyPair",
      [item = Item(identifier), publicKey, privateKey,
       access = KeychainAccessHelper::accessibility(accessibility),
       flags = keychainFlags(accessControlOptions)]() mutable {
        return !item.storeKeyPair(publicKey, privateKey, access, flags);
      },
      std::move(handler), DeliverBool);
}

bool KeychainAccessHelper::storeItemSynchronous(const std::string& identifier,
                                                const std::optional<Bytes>& dataValue,
                                                int32_t accessibility,
                                                int32_t accessControlOptions) {
  return !Item(identifier)
              .storeValue(dataValue, KeychainAccessHelper::accessibility(accessibility),
                          keychainFlags(accessControlOptions));
}

bool KeychainAccessHelper::storeItemSynchronous(const std::string& identifier,
                                                const std::optional<std::string>& stringValue,
                                                int32_t accessibility,
                                                int32_t accessControlOptions) {
  // dataForString keeps nullopt as nullopt, so an absent string is refused the same way as absent
  // bytes.
  return storeItemSynchronous(identifier, dataForString(stringValue), accessibility,
                              accessControlOptions);
}

void KeychainAccessHelper::storeItemWithHandler(const std::string& identifier,
                                                const std::optional<Bytes>& dataValue,
                                                int32_t accessibility, int32_t accessControlOptions,
                                                BoolHandler handler) {
  RunInOrder<bool>(
      "storeItemWithHandler",
      [item = Item(identifier), dataValue,
       access = KeychainAccessHelper::accessibility(accessibility),
       flags = keychainFlags(accessControlOptions)]() mutable {
        return !item.storeValue(dataValue, access, flags);
      },
      std::move(handler), DeliverBool);
}

void KeychainAccessHelper::storeItemWithHandler(const std::string& identifier,
                                                const std::optional<std::string>& stringValue,
                                                int32_t accessibility, int32_t accessControlOptions,
                                                BoolHandler handler) {
  storeItemWithHandler(identifier, dataForString(stringValue), accessibility, accessControlOptions,
                       std::move(handler));
}

KeychainAccessHelper::Error KeychainAccessHelper::retrieveKeyPairSynchronous(
    const std::string& identifier, const std::optional<std::string>& promptText,
    KeyRef* publicKeyPtr, KeyRef* privateKeyPtr) {
  return Item(identifier).retrieveKeyPair(promptText, publicKeyPtr, privateKeyPtr);
}

void KeychainAccessHelper::retrieveKeyPair(const std::string& identifier,
                                           const std::optional<std::string>& promptText,
                                           KeyPairHandler handler) {
  // Carries both keys and the error from the keychain queue to the global queue as one Result.
  struct Pair {
    KeyRef public_key;
    KeyRef private_key;
    Error error;
  };
  RunInOrder<Pair>(
      "retrieveKeyPair",
      [item = Item(identifier), promptText]() mutable {
        Pair pair;
        pair.error = item.retrieveKeyPair(promptText, &pair.public_key, &pair.private_key);
        return pair;
      },
      std::move(handler),
      +[](KeyPairHandler& done, Pair pair) {
        done(std::move(pair.public_key), std::move(pair.private_key), pair.error);
      });
}

std::optional<KeychainAccessHelper::Bytes> KeychainAccessHelper::retrieveItemDataSynchronous(
    const std::string& identifier, Error* error) {
  return Item(identifier).retrieveValue(std::nullopt, error);
}

std::optional<std::string> KeychainAccessHelper::retrieveItemStringSynchronous(
    const std::string& identifier, Error* error) {
  // Invalid UTF-8 gives nullopt while *error holds only what the read reported, so undecodable
  // bytes come back as no value and no error.
  return stringForData(retrieveItemDataSynchronous(identifier, error));
}

void KeychainAccessHelper::retrieveItemData(const std::string& identifier,
                                            const std::optional<std::string>& promptText,
                                            DataHandler handler) {
  using Result = std::pair<std::optional<Bytes>, Error>;
  RunInOrder<Result>(
      "retrieveItemData",
      [item = Item(identifier), promptText]() mutable {
        // Filled by retrieveValue; as the tests show, it stays empty when the read succeeds or
        // when nothing is stored.
        Error error;
        std::optional<Bytes> data = item.retrieveValue(promptText, &error);
        return Result(std::move(data), error);
      },
      std::move(handler),
      +[](DataHandler& done, Result result) { done(std::move(result.first), result.second); });
}

void KeychainAccessHelper::retrieveItemString(const std::string& identifier,
                                              const std::optional<std::string>& promptText,
                                              StringHandler handler) {
  // With no handler there is nothing to convert, so the read is still queued in order but nothing
  // is delivered.
  if (!handler) return retrieveItemData(identifier, promptText, nullptr);
  // The wrapper keeps the caller's name, or a default one, so the DataHandler that RunInOrder sees
  // already has a name and is not renamed after retrieveItemData.
  std::string name =
      handler.name().empty() ? "KeychainAccessHelper.retrieveItemString" : handler.name();
  retrieveItemData(
      identifier, promptText,
      DataHandler(std::move(name),
                  [handler = std::move(handler)](std::optional<Bytes> data, Error error) mutable {
                    // The conversion runs inside the wrapper on the global queue, after the read
                    // has left the keychain queue.
                    handler(Utf8Text(data), error);
                  }));
}

bool KeychainAccessHelper::deleteItemSynchronous(const std::string& identifier) {
  Error error = Item(identifier).deleteValue();
  // Not found counts as success, so deleting a missing item returns true; any other error returns
  // false.
  return !error || error->code == platform::keychain::kItemNotFound;
}

void KeychainAccessHelper::deleteItem(const std::string& identifier, BoolHandler handler) {
  RunInOrder<bool>(
      "deleteItem",
      [item = Item(identifier)]() mutable {
        Error error = item.deleteValue();
        return !error || error->code == platform::keychain::kItemNotFound;
      },
      std::move(handler), DeliverBool);
}

std::optional<std::string> KeychainAccessHelper::retrieveLegacyItemSynchronous(
    const std::string& identifier, Error* error) {
  // Legacy items have no service (std::nullopt) and live in the access group without the
  // SharedKeychainAccess suffix.
  return stringForData(KeychainItem(identifier, std::nullopt, legacyAccessGroup())
                           .retrieveValue(std::nullopt, error));
}

bool KeychainAccessHelper::deleteLegacyItemSynchronous(const std::string& identifier) {
  // Unlike deleteItemSynchronous, kItemNotFound is not treated as success here, so a missing
  // legacy item gives false.
  return !KeychainItem(identifier, std::nullopt, legacyAccessGroup()).deleteValue();
}

bool KeychainAccessHelper::clearAllItems() {
  std::shared_ptr<platform::keychain::Keychain> keychain = platform::keychain::CurrentKeychain();
  for (ItemClass item_class : {ItemClass::kGenericPassword, ItemClass::kInternetPassword,
                               ItemClass::kCertificate, ItemClass::kKey, ItemClass::kIdentity}) {
    // Each query carries only the item class, with no service, account or access group, so it
    // matches every item of that class the keychain returns. The Delete statuses, including not
    // found, are not checked.
    platform::keychain::Query query;
    query.item_class = item_class;
    keychain->Delete(query);
  }
  return true;
}

std::optional<std::string> KeychainAccessHelper::stringForData(
    const std::optional<Bytes>& data) const {
  return Utf8Text(data);
}

std::optional<KeychainAccessHelper::Bytes> KeychainAccessHelper::dataForString(
    const std::optional<std::string>& string) const {
  if (!string) return std::nullopt;
  // An empty string becomes empty Bytes, which is present and so can be stored; only nullopt stays
  // nullopt. The characters are copied byte for byte without validation.
  return Bytes(string->begin(), string->end());
}
