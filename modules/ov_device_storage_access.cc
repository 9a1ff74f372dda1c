/*
 * Backs the script's device storage module. Secure values go to the keychain, plain values to the
 * standard or shared defaults store, and legacy items are read from and cleared in either place.
 * Keychain calls run one at a time through SecureTurns and collect their per-item answers in a
 * SecureResults on the result queue before resolving once. Defaults and legacy calls run
 * synchronously and resolve at once. Per-item calls are refused whole when they name more than
 * kMaxItemsPerCall items or when their answer values pass kMaxAnswerValueBytes.
 */
#include "modules/ov_device_storage_access.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "client/user_defaults_access_helper.h"
#include "platform/foundation/log.h"
#include "platform/keychain/keychain.h"

using platform::bridge::MethodTable;
using platform::dispatch::DispatchQueue;
using Json = OVDeviceStorageAccess::Json;

namespace {

// Result codes.
constexpr const char* kSecureNoError = "SECURE_STORAGE_NO_ERROR";
constexpr const char* kSecureUnableToCreate = "SECURE_STORAGE_ERROR_UNABLE_TO_CREATE";
constexpr const char* kSecureNoValue = "SECURE_STORAGE_ERROR_NO_VALUE";
constexpr const char* kSecureBiometricsCancelled = "SECURE_STORAGE_ERROR_BIOMETRICS_CANCELLED";
constexpr const char* kSecureBiometricsUnauthorized =
    "SECURE_STORAGE_ERROR_BIOMETRICS_UNAUTHORIZED";
constexpr const char* kSecureUnableToDelete = "SECURE_STORAGE_ERROR_UNABLE_TO_DELETE";
// NOT_COMMITTED marks a value set or removed in memory only, when the caller asked for no commit.
constexpr const char* kNonSecureNoError = "NON_SECURE_STORAGE_NO_ERROR";
constexpr const char* kNonSecureNotCommitted = "NON_SECURE_STORAGE_NOT_COMMITTED";
constexpr const char* kNonSecureUnableToCreate = "NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE";
constexpr const char* kNonSecureNoValue = "NON_SECURE_STORAGE_ERROR_NO_VALUE";
constexpr const char* kNonSecureUnableToDelete = "NON_SECURE_STORAGE_ERROR_UNABLE_TO_DELETE";
constexpr const char* kCommitNoError = "DEVICE_STORAGE_COMMIT_NO_ERROR";
constexpr const char* kCommitError = "DEVICE_STORAGE_COMMIT_ERROR";
// The legacy codes serve both retrieveLegacyValues and the whole-call answer of
// clearLegacyStorage.
constexpr const char* kLegacyNoError = "LEGACY_STORAGE_NO_ERROR";
constexpr const char* kLegacyNoValue = "LEGACY_STORAGE_ERROR_NO_VALUE";
constexpr const char* kLegacyUnableToDelete = "LEGACY_STORAGE_ERROR_UNABLE_TO_DELETE";

// Compared with the "location" text of a legacy identifier object; any other location matches
// neither.
constexpr const char* kLocationKeychain = "Keychain";
constexpr const char* kLocationUserDefaults = "UserDefaults";

// Keychain indexes: plain values, and values behind any enrolled biometry.
constexpr int32_t kPlainAccessibility = 4;
constexpr int32_t kPlainAccessControl = 0;
// storeKeychainValues passes these pairs to Keychain::storeItem unchanged, choosing between them
// by whether the values are biometric-restricted.
constexpr int32_t kBiometricAccessibility = 6;
constexpr int32_t kBiometricAccessControl = 3;

// The identifier is echoed as the caller's Json, so a non-text identifier comes back exactly as it
// was sent.
Json Entry(const Json& identifier, const char* result) {
  return Json{{"identifier", identifier}, {"result", result}};
}

Json EntryWithValue(const Json& identifier, const char* result, const std::string& value) {
  Json entry = Entry(identifier, result);
  entry["value"] = value;
  return entry;
}

Json WholeCall(const char* result) { return Json{{"result", result}}; }

// Points into the given Json, so the pointer is valid only while that Json lives; it is null for
// numbers, objects, null and every other non-string.
const std::string* TextOf(const Json& value) {
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

// For defaults reads, secure reads and delete checks, an empty string counts as no value. Legacy
// reads count it as a value.
bool HasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// ---- Bounds of a per-item call (kMaxItemsPerCall, kMaxAnswerValueBytes) ----

// The answer of a call refused whole, {"result": code}; the log line names the method and why,
// never an identifier or a value.
Json Refused(const char* method, const char* code, const std::string& why) {
  // Only the method name, the count or byte bound and the code reach the log.
  platform::foundation::SystemLog(std::string("[OVDeviceStorageAccess] ") + method + ": " + why +
                                  "; refused with " + code);
  return WholeCall(code);
}

// The refusal of a call that names more items than one call may; nullopt when it does not.
std::optional<Json> TooManyItems(const char* method, size_t items, const char* code) {
  // Exactly kMaxItemsPerCall items is still allowed; one more is refused.
  if (items <= OVDeviceStorageAccess::kMaxItemsPerCall) return std::nullopt;
  return Refused(method, code,
                 std::to_string(items) + " items, more than " +
                     std::to_string(OVDeviceStorageAccess::kMaxItemsPerCall));
}

// The entries of a per-item answer while their values stay within kMaxAnswerValueBytes; past
// it, the call's refusal, and no entry is kept from then on.
class ItemAnswer {
 public:
  // Both strings are kept as raw pointers, so callers pass string literals that outlive the
  // answer.
  ItemAnswer(const char* method, const char* refused) : method_(method), refused_(refused) {}

  void Add(Json entry) {
    // Once over the bound, every later entry is ignored, and callers stop reading more items.
    if (over_) return;
    auto value = entry.find("value");
    // Only string values count toward the bound. With a bound of N, values of 3 and N−2 bytes sum
    // to N+1, so the second entry trips it.
    if (value != entry.end() && value->is_string()) {
      value_bytes_ += value->get_ref<const std::string&>().size();
      if (value_bytes_ > OVDeviceStorageAccess::kMaxAnswerValueBytes) {
        over_ = true;
        // The entries gathered so far are dropped, because Take answers with the refusal alone.
        entries_ = Json::array();
        return;
      }
    }
    entries_.push_back(std::move(entry));
  }
  bool over() const { return over_; }
  // The entries in the order added, or the refusal.
  Json Take() {
    // Moves the entries out, so Take is meant to be called once, after the last Add.
    if (!over_) return std::move(entries_);
    return Refused(method_, refused_,
                   "the values of the answer pass " +
                       std::to_string(OVDeviceStorageAccess::kMaxAnswerValueBytes) + " bytes");
  }

 private:
  const char* const method_;
  const char* const refused_;
  Json entries_ = Json::array();
  size_t value_bytes_ = 0;
  bool over_ = false;
};

// The result array of one secure call. Entries are appended, and the call resolved, only on the
// result queue, so the count of answers is kept in one place and the handler runs exactly once.
class SecureResults : public std::enable_shared_from_this<SecureResults> {
 public:
  // `method` and `refused` name the call and its refusal should its values pass their bound.
  SecureResults(const char* method, const char* refused, size_t expected,
                std::function<void(Json)> handler)
      : expected_(expected), handler_(std::move(handler)), answer_(method, refused) {}

  // From any thread.
  void Post(Json entry) {
    // All appends happen on the one result queue, so answered_ and the entries need no lock. The
    // captured shared pointer keeps the object alive until every posted append has run, so it must
    // be owned by a shared_ptr, as make_shared does at each use.
    OVDeviceStorageAccess::keychainResultQueue()->Async(
        [self = shared_from_this(), entry = std::move(entry)]() mutable {
          self->Append(std::move(entry));
        });
  }

 private:
  void Append(Json entry) {
    answer_.Add(std::move(entry));
    // The handler fires on the append that brings answered_ to expected_; for three items, the
    // third append triggers it. Clearing handler_ first means an extra append can never run it
    // again.
    if (++answered_ != expected_ || !handler_) return;
    std::function<void(Json)> handler = std::move(handler_);
    handler_ = nullptr;
    handler(answer_.Take());
  }

  const size_t expected_;
  std::function<void(Json)> handler_;
  size_t answered_ = 0;
  ItemAnswer answer_;
};

// Resolves with the answer, then lets the next secure call have its turn.
std::function<void(Json)> Answering(OVDeviceStorageAccess::Resolver resolve,
                                    std::function<void()> done) {
  return [resolve = std::move(resolve), done = std::move(done)](Json answer) {
    resolve(answer);
    done();
  };
}

// Resolves with an empty array at once when there are no identifiers, and with the refusal when
// there are too many. Otherwise calls `ask` for each text identifier, which posts the item's
// answer to `results`; an identifier that is not text gets `refused` at once. The promise is
// resolved once every item has answered.
void AskEachSecureItem(
    const char* method, const OVDeviceStorageAccess::Array& identifiers,
    const std::function<void(Json)>& resolve, const char* refused,
    const std::function<void(const std::string& key, const Json& identifier,
                             const std::shared_ptr<SecureResults>& results)>& ask) {
  // A SecureResults expecting 0 answers would never fire, because the count first becomes 1, so
  // the empty case resolves here.
  if (identifiers.empty()) {
    resolve(Json::array());
    return;
  }
  if (std::optional<Json> refusal = TooManyItems(method, identifiers.size(), refused)) {
    resolve(*refusal);
    return;
  }
  // The count expected equals the identifiers' count, so ask must post exactly one entry for each
  // identifier it is given, or the promise never settles.
  auto results = std::make_shared<SecureResults>(method, refused, identifiers.size(), resolve);
  for (const Json& identifier : identifiers) {
    if (const std::string* key = TextOf(identifier)) {
      ask(*key, identifier, results);
    } else {
      // A non-text identifier still counts toward the expected answers, so it posts its refusal
      // directly.
      results->Post(Entry(identifier, refused));
    }
  }
}

// One of the two defaults stores.
struct DefaultsStore {
  // The store and remove functions change the store in memory only; commit writes all pending
  // changes at once, and read sees what the store currently holds.
  bool (*store)(const Json& value, const std::string& identifier);  // in memory
  std::optional<std::string> (*read)(const std::string& identifier);
  void (*remove)(const std::string& identifier);  // in memory
  bool (*commit)();
};

const DefaultsStore kStandardStore{
    [](const Json& value, const std::string& identifier) {
      return UserDefaultsAccessHelper::storeStandardValue(value, identifier, false);
    },
    [](const std::string& identifier) {
      return UserDefaultsAccessHelper::standardValueForIdentifier(identifier);
    },
    [](const std::string& identifier) {
      UserDefaultsAccessHelper::deleteStandardValueWithIdentifier(identifier, false);
    },
    [] { return UserDefaultsAccessHelper::commitChangesToStandardUserDefaults(); },
};

const DefaultsStore kSharedStore{
    [](const Json& value, const std::string& identifier) {
      return UserDefaultsAccessHelper::sharedInstance().storeSharedValue(value, identifier, false);
    },
    [](const std::string& identifier) {
      return UserDefaultsAccessHelper::sharedInstance().sharedValueForIdentifier(identifier);
    },
    [](const std::string& identifier) {
      UserDefaultsAccessHelper::sharedInstance().deleteSharedValueWithIdentifier(identifier, false);
    },
    [] { return UserDefaultsAccessHelper::sharedInstance().commitChangesToSharedUserDefaults(); },
};

// Sets each value in memory; with `commit`, commits the store once and verifies each value by
// reading it back. A null value, or one the store cannot hold, is not stored and fails.
Json StoreDefaults(const char* method, const DefaultsStore& store,
                   const OVDeviceStorageAccess::Dictionary& values, bool commit) {
  // Refusal of an oversized call, answered as one {"result"} object instead of an array.
  if (std::optional<Json> refusal = TooManyItems(method, values.size(), kNonSecureUnableToCreate)) {
    return *refusal;
  }
  Json results = Json::array();
  std::vector<std::pair<std::string, bool>> written;  // key, accepted by the store
  for (const auto& [key, value] : values) {
    // A null value fails without reaching the store; otherwise the store's own answer decides.
    const bool accepted = !value.is_null() && store.store(value, key);
    // Without a commit, the result says only whether memory accepted the value.
    if (!commit) {
      results.push_back(Entry(key, accepted ? kNonSecureNotCommitted : kNonSecureUnableToCreate));
    } else {
      written.emplace_back(key, accepted);
    }
  }
  if (!commit) return results;
  // A value that did not reach the disk is not stored, whatever memory says.
  const bool committed = store.commit();
  for (const auto& [key, accepted] : written) {
    // A value counts as stored only if the commit worked, the store accepted it, and it reads back
    // as non-empty text. An accepted key whose commit failed gets UNABLE_TO_CREATE.
    const bool stored = committed && accepted && HasText(store.read(key));
    results.push_back(Entry(key, stored ? kNonSecureNoError : kNonSecureUnableToCreate));
  }
  return results;
}

Json RetrieveDefaults(const char* method, const DefaultsStore& store,
                      const OVDeviceStorageAccess::Array& identifiers) {
  if (std::optional<Json> refusal = TooManyItems(method, identifiers.size(), kNonSecureNoValue)) {
    return *refusal;
  }
  ItemAnswer answer(method, kNonSecureNoValue);
  for (const Json& identifier : identifiers) {
    // Reading stops once the answer is over its bound, because the result is the refusal anyway.
    if (answer.over()) break;
    const std::string* key = TextOf(identifier);
    // A non-text identifier is not looked up and answers NO_VALUE with its original Json.
    std::optional<std::string> value = key ? store.read(*key) : std::nullopt;
    answer.Add(HasText(value) ? EntryWithValue(identifier, kNonSecureNoError, *value)
                              : Entry(identifier, kNonSecureNoValue));
  }
  return answer.Take();
}

Json DeleteDefaults(const char* method, const DefaultsStore& store,
                    const OVDeviceStorageAccess::Array& identifiers, bool commit) {
  if (std::optional<Json> refusal =
          TooManyItems(method, identifiers.size(), kNonSecureUnableToDelete)) {
    return *refusal;
  }
  // All removals happen first so that one commit can cover them all.
  for (const Json& identifier : identifiers) {
    if (const std::string* key = TextOf(identifier)) store.remove(*key);
  }
  // With commit false the && skips store.commit, so nothing is written to disk.
  const bool committed = commit && store.commit();
  Json results = Json::array();
  for (const Json& identifier : identifiers) {
    const std::string* key = TextOf(identifier);
    const char* result = kNonSecureUnableToDelete;
    // A non-text identifier always fails. Without a commit a text one is NOT_COMMITTED. After a
    // successful commit it succeeds only if it no longer reads back as text, and otherwise it
    // fails.
    if (key && !commit) {
      result = kNonSecureNotCommitted;
    } else if (key && committed && !HasText(store.read(*key))) {
      result = kNonSecureNoError;
    }
    results.push_back(Entry(identifier, result));
  }
  return results;
}

// A legacy identifier object's identifier and location; no identifier when it has no text one.
struct LegacyItem {
  std::optional<std::string> identifier;
  std::optional<std::string> location;
};

// A non-object, or a field that is not a string, leaves that optional empty.
LegacyItem LegacyItemOf(const Json& object) {
  LegacyItem item;
  if (!object.is_object()) return item;
  auto identifier = object.find("identifier");
  if (identifier != object.end() && identifier->is_string()) item.identifier = *identifier;
  auto location = object.find("location");
  if (location != object.end() && location->is_string()) item.location = *location;
  return item;
}

// The legacy value of an item (the empty text counts as a value), or none.
std::optional<std::string> ReadLegacy(OVDeviceStorageAccess::Keychain& keychain,
                                      const LegacyItem& item) {
  // The identifier is dereferenced, so callers pass only items whose identifier is set. An empty
  // location or an unknown location matches neither branch and gives no value.
  if (item.location == kLocationKeychain) {
    return keychain.retrieveLegacyItemSynchronous(*item.identifier);
  }
  if (item.location == kLocationUserDefaults) {
    return UserDefaultsAccessHelper::standardValueForIdentifier(*item.identifier);
  }
  return std::nullopt;
}

// Forwards every Keychain operation unchanged to the shared KeychainAccessHelper instance.
class HelperKeychain final : public OVDeviceStorageAccess::Keychain {
 public:
  void storeItem(const std::string& identifier, const std::string& stringValue,
                 int32_t accessibility, int32_t accessControlOptions,
                 BoolHandler handler) override {
    KeychainAccessHelper::sharedInstance().storeItemWithHandler(
        identifier, std::optional<std::string>(stringValue), accessibility, accessControlOptions,
        std::move(handler));
  }
  void retrieveItemString(const std::string& identifier,
                          const std::optional<std::string>& promptText,
                          StringHandler handler) override {
    KeychainAccessHelper::sharedInstance().retrieveItemString(identifier, promptText,
                                                              std::move(handler));
  }
  void deleteItem(const std::string& identifier, BoolHandler handler) override {
    KeychainAccessHelper::sharedInstance().deleteItem(identifier, std::move(handler));
  }
  std::optional<std::string> retrieveLegacyItemSynchronous(const std::string& identifier) override {
    return KeychainAccessHelper::sharedInstance().retrieveLegacyItemSynchronous(identifier);
  }
  bool deleteLegacyItemSynchronous(const std::string& identifier) override {
    return KeychainAccessHelper::sharedInstance().deleteLegacyItemSynchronous(identifier);
  }
};

}  // namespace

std::shared_ptr<OVDeviceStorageAccess::Keychain> OVDeviceStorageAccess::SharedKeychain() {
  // A new wrapper on each call, but every wrapper forwards to the same helper instance.
  return std::make_shared<HelperKeychain>();
}

// The heap object is never freed, so the queue outlives static destruction, and answers posted
// late in process exit still find it.
std::shared_ptr<DispatchQueue> OVDeviceStorageAccess::keychainResultQueue() {
  // Made once and never destroyed: answers may still arrive while the process exits.
  static const auto* const queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::Create(kResultQueueName));
  return *queue;
}

// The secure calls one at a time, in the order they came: the next starts, on the result queue,
// once the one before it has handed its answer on.
class OVDeviceStorageAccess::SecureTurns : public std::enable_shared_from_this<SecureTurns> {
 public:
  using Call = std::function<void(std::function<void()> done)>;

  // A call that arrives while another is running is queued. Otherwise the call is marked busy and
  // started on the caller's thread, outside the lock, so that the call may itself call Run without
  // deadlock.
  void Run(Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (busy_) {
        waiting_.push_back(std::move(call));
        return;
      }
      busy_ = true;
    }
    Start(std::move(call));
  }

 private:
  // The once flag makes done idempotent, so a call that reports done twice cannot start two
  // successors.
  void Start(Call call) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Capturing self keeps the SecureTurns alive for as long as any call still holds its done.
    call([self = shared_from_this(), once] {
      if (!once->exchange(true)) self->Next();
    });
  }
  void Next() {
    Call next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // busy_ is cleared under the same lock that Run checks, so a racing Run either queues before
      // this point or starts its call fresh.
      if (waiting_.empty()) {
        busy_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Not on this stack: a run of calls that answer at once would nest.
    keychainResultQueue()->Async([self = shared_from_this(), next = std::move(next)]() mutable {
      self->Start(std::move(next));
    });
  }

  std::mutex mutex_;
  bool busy_ = false;
  std::deque<Call> waiting_;
};

// secure_turns_ must be made by make_shared, because SecureTurns uses shared_from_this.
OVDeviceStorageAccess::OVDeviceStorageAccess(std::shared_ptr<Keychain> keychain)
    : keychain_(std::move(keychain)), secure_turns_(std::make_shared<SecureTurns>()) {}

void OVDeviceStorageAccess::ExportMethods(MethodTable& methods) {
  using M = OVDeviceStorageAccess;
  methods.Export("storeSecureValues:shouldCommitChanges:resolver:rejecter:", this,
                 &M::storeSecureValues);
  methods.Export("storeSecureBiometricRestrictedValues:shouldCommitChanges:resolver:rejecter:",
                 this, &M::storeSecureBiometricRestrictedValues);
  methods.Export("retrieveSecureValues:promptTexts:resolver:rejecter:", this,
                 &M::retrieveSecureValues);
  methods.Export("deleteSecureValues:shouldCommitChanges:resolver:rejecter:", this,
                 &M::deleteSecureValues);
  methods.Export("storeNonSecureValues:shouldCommitChanges:resolver:rejecter:", this,
                 &M::storeNonSecureValues);
  methods.Export("storeNonSecureSharedValues:shouldCommitChanges:resolver:rejecter:", this,
                 &M::storeNonSecureSharedValues);
  methods.Export("retrieveNonSecureValues:resolver:rejecter:", this, &M::retrieveNonSecureValues);
  methods.Export("retrieveNonSecureSharedValues:resolver:rejecter:", this,
                 &M::retrieveNonSecureSharedValues);
  methods.Export("deleteNonSecureValues:shouldCommitChanges:resolver:rejecter:", this,
                 &M::deleteNonSecureValues);
  methods.Export("deleteNonSecureSharedValues:shouldCommitChanges:resolver:rejecter:", this,
                 &M::deleteNonSecureSharedValues);
  methods.Export("commitDeviceStorageChanges:rejecter:", this, &M::commitDeviceStorageChanges);
  methods.Export("retrieveLegacyValues:resolver:rejecter:", this, &M::retrieveLegacyValues);
  methods.Export("clearLegacyStorage:resolver:rejecter:", this, &M::clearLegacyStorage);
}

// ---- Keychain ----

void OVDeviceStorageAccess::storeKeychainValues(const Dictionary& valueObjects,
                                                bool shouldRestrictToBiometricAccess,
                                                std::function<void(Json)> handler) {
  // The biometric flag selects both the keychain pair and the method name used in refusal log
  // lines.
  const int32_t accessibility =
      shouldRestrictToBiometricAccess ? kBiometricAccessibility : kPlainAccessibility;
  const int32_t access_control =
      shouldRestrictToBiometricAccess ? kBiometricAccessControl : kPlainAccessControl;
  const char* method = shouldRestrictToBiometricAccess ? "storeSecureBiometricRestrictedValues"
                                                       : "storeSecureValues";
  // Empty input is answered at once, for the same reason as in AskEachSecureItem.
  if (valueObjects.empty()) {
    handler(Json::array());
    return;
  }
  if (std::optional<Json> refusal =
          TooManyItems(method, valueObjects.size(), kSecureUnableToCreate)) {
    handler(*refusal);
    return;
  }
  auto results = std::make_shared<SecureResults>(method, kSecureUnableToCreate, valueObjects.size(),
                                                 std::move(handler));
  // Each key posts exactly one entry: a non-text value at once, and a text value from the
  // storeItem callback.
  for (const auto& [key, value] : valueObjects) {
    const std::string* text = TextOf(value);
    if (!text) {
      results->Post(Entry(key, kSecureUnableToCreate));
      continue;
    }
    keychain_->storeItem(
        key, *text, accessibility, access_control, [results, key = key](bool stored) {
          results->Post(Entry(key, stored ? kSecureNoError : kSecureUnableToCreate));
        });
  }
}

void OVDeviceStorageAccess::storeSecureValues(Dictionary valueObjects, bool, Resolver resolve,
                                              Rejecter) {
  // The work runs only when earlier secure calls have answered. Answering then resolves and
  // releases the turn after every item has answered.
  secure_turns_->Run(
      [this, valueObjects = std::move(valueObjects), resolve](std::function<void()> done) {
        storeKeychainValues(valueObjects, false, Answering(resolve, std::move(done)));
      });
}

void OVDeviceStorageAccess::storeSecureBiometricRestrictedValues(Dictionary valueObjects, bool,
                                                                 Resolver resolve, Rejecter) {
  secure_turns_->Run(
      [this, valueObjects = std::move(valueObjects), resolve](std::function<void()> done) {
        storeKeychainValues(valueObjects, true, Answering(resolve, std::move(done)));
      });
}

void OVDeviceStorageAccess::retrieveSecureValues(Array identifiers,
                                                 std::optional<Dictionary> promptTexts,
                                                 Resolver resolve, Rejecter) {
  // The turn lambda owns the copies of identifiers and promptTexts. The ask lambda reads
  // promptTexts by reference and runs only while AskEachSecureItem runs inside that lambda.
  secure_turns_->Run([this, identifiers = std::move(identifiers),
                      promptTexts = std::move(promptTexts), resolve](std::function<void()> done) {
    AskEachSecureItem("retrieveSecureValues", identifiers, Answering(resolve, std::move(done)),
                      kSecureNoValue,
                      [this, &promptTexts](const std::string& key, const Json& identifier,
                                           const std::shared_ptr<SecureResults>& results) {
                        std::optional<std::string> prompt;
                        // An item gets a prompt only when promptTexts has a string under its key;
                        // otherwise the keychain is asked with nullopt.
                        if (promptTexts) {
                          auto entry = promptTexts->find(key);
                          if (entry != promptTexts->end() && entry->second.is_string())
                            prompt = entry->second;
                        }
                        keychain_->retrieveItemString(
                            key, prompt,
                            [results, identifier](std::optional<std::string> text,
                                                  KeychainAccessHelper::Error error) {
                              if (error) {
                                // User cancellation and failed authentication get their own codes;
                                // every other keychain error reads as no value.
                                const char* code = error->code == platform::keychain::kUserCanceled
                                                       ? kSecureBiometricsCancelled
                                                   : error->code == platform::keychain::kAuthFailed
                                                       ? kSecureBiometricsUnauthorized
                                                       : kSecureNoValue;
                                results->Post(Entry(identifier, code));
                              } else if (HasText(text)) {
                                results->Post(EntryWithValue(identifier, kSecureNoError, *text));
                              } else {
                                results->Post(Entry(identifier, kSecureNoValue));
                              }
                            });
                      });
  });
}

void OVDeviceStorageAccess::deleteSecureValues(Array identifiers, bool, Resolver resolve,
                                               Rejecter) {
  secure_turns_->Run(
      [this, identifiers = std::move(identifiers), resolve](std::function<void()> done) {
        AskEachSecureItem(
            "deleteSecureValues", identifiers, Answering(resolve, std::move(done)),
            kSecureUnableToDelete,
            [this](const std::string& key, const Json& identifier,
                   const std::shared_ptr<SecureResults>& results) {
              // Any deletion the helper reports as failed answers UNABLE_TO_DELETE for that
              // identifier.
              keychain_->deleteItem(key, [results, identifier](bool deleted) {
                results->Post(Entry(identifier, deleted ? kSecureNoError : kSecureUnableToDelete));
              });
            });
      });
}

// ---- User defaults ----

void OVDeviceStorageAccess::storeNonSecureValues(Dictionary valueObjects, bool shouldCommitChanges,
                                                 Resolver resolve, Rejecter) {
  // Defaults calls skip secure_turns_ and resolve before returning, so they are not ordered with
  // pending keychain calls.
  resolve(StoreDefaults("storeNonSecureValues", kStandardStore, valueObjects, shouldCommitChanges));
}

void OVDeviceStorageAccess::storeNonSecureSharedValues(Dictionary valueObjects,
                                                       bool shouldCommitChanges, Resolver resolve,
                                                       Rejecter) {
  resolve(
      StoreDefaults("storeNonSecureSharedValues", kSharedStore, valueObjects, shouldCommitChanges));
}

void OVDeviceStorageAccess::retrieveNonSecureValues(Array identifiers, Resolver resolve, Rejecter) {
  resolve(RetrieveDefaults("retrieveNonSecureValues", kStandardStore, identifiers));
}

void OVDeviceStorageAccess::retrieveNonSecureSharedValues(Array identifiers, Resolver resolve,
                                                          Rejecter) {
  resolve(RetrieveDefaults("retrieveNonSecureSharedValues", kSharedStore, identifiers));
}

void OVDeviceStorageAccess::deleteNonSecureValues(Array identifiers, bool shouldCommitChanges,
                                                  Resolver resolve, Rejecter) {
  resolve(
      DeleteDefaults("deleteNonSecureValues", kStandardStore, identifiers, shouldCommitChanges));
}

void OVDeviceStorageAccess::deleteNonSecureSharedValues(Array identifiers, bool shouldCommitChanges,
                                                        Resolver resolve, Rejecter) {
  resolve(DeleteDefaults("deleteNonSecureSharedValues", kSharedStore, identifiers,
                         shouldCommitChanges));
}

void OVDeviceStorageAccess::commitDeviceStorageChanges(Resolver resolve, Rejecter) {
  // Both commits run before the results are combined, so a failed standard commit does not skip
  // the shared one.
  const bool standard = kStandardStore.commit();
  const bool shared = kSharedStore.commit();
  resolve(WholeCall(standard && shared ? kCommitNoError : kCommitError));
}

// ---- Legacy storage ----

void OVDeviceStorageAccess::retrieveLegacyValues(Array identifierObjects, Resolver resolve,
                                                 Rejecter) {
  const char* method = "retrieveLegacyValues";
  // The bound counts every object, including those skipped later for lacking a text identifier.
  if (std::optional<Json> refusal =
          TooManyItems(method, identifierObjects.size(), kLegacyNoValue)) {
    resolve(*refusal);
    return;
  }
  ItemAnswer answer(method, kLegacyNoValue);
  for (const Json& object : identifierObjects) {
    if (answer.over()) break;
    const LegacyItem item = LegacyItemOf(object);
    // An object without a text identifier gets no entry at all, so the answer can be shorter than
    // the input.
    if (!item.identifier) continue;
    // Unlike the other reads, an empty legacy string counts as a value and answers
    // LEGACY_STORAGE_NO_ERROR.
    std::optional<std::string> value = ReadLegacy(*keychain_, item);
    answer.Add(value ? EntryWithValue(*item.identifier, kLegacyNoError, *value)
                     : Entry(*item.identifier, kLegacyNoValue));
  }
  resolve(answer.Take());
}

void OVDeviceStorageAccess::clearLegacyStorage(Array identifierObjects, Resolver resolve,
                                               Rejecter) {
  // Objects without both an identifier and a location, or with an unknown location, are skipped
  // and never checked, and this call has no item bound.
  std::vector<LegacyItem> cleared;
  for (const Json& object : identifierObjects) {
    LegacyItem item = LegacyItemOf(object);
    if (!item.identifier || !item.location) continue;
    if (*item.location == kLocationKeychain) {
      // The return value is ignored, because each cleared item is verified by a read-back
      // afterwards.
      keychain_->deleteLegacyItemSynchronous(*item.identifier);  // a missing item says false
    } else if (*item.location == kLocationUserDefaults) {
      kStandardStore.remove(*item.identifier);
    } else {
      continue;
    }
    cleared.push_back(std::move(item));
  }
  // The standard store is committed even when no defaults item was removed, and a failed commit
  // fails the whole call.
  bool done = kStandardStore.commit();
  // An item that can still be read was not deleted, whatever the delete said.
  for (const LegacyItem& item : cleared) {
    // One item that still reads back, even as empty text, turns the whole answer into
    // LEGACY_STORAGE_ERROR_UNABLE_TO_DELETE.
    if (done && ReadLegacy(*keychain_, item)) done = false;
  }
  resolve(WholeCall(done ? kLegacyNoError : kLegacyUnableToDelete));
}
