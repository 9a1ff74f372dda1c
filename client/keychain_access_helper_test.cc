/*
 * Tests KeychainAccessHelper mostly against a FakeKeychain that the fixture installs with
 * ScopedKeychain; the fake lets a test inject failures, count calls and matching items, and script
 * biometric answers. Asynchronous forms are driven by a ManualTimeEnvironment whose RunUntilIdle
 * runs the queued blocks. The exception is one order test, which uses real threads and a
 * RecordingKeychain wrapped around the fake to log each added value. The last test uses no fake:
 * it writes to the store in a temporary home, scans the files for secrets in the clear, and reads
 * everything back through a new SqliteKeychain over the same directory.
 */
#include "client/keychain_access_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_test_ids.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/keychain/sqlite_keychain.h"

namespace {

using platform::keychain::Accessibility;
using platform::keychain::FakeKeychain;
using platform::keychain::ItemClass;
using platform::keychain::Query;
using Bytes = KeychainAccessHelper::Bytes;
using Operation = FakeKeychain::Operation;

using client_test_ids::kPrefix;
constexpr const char* kBundle = "com.orvanemotors.OrvaneApp";

// Generic-password query by identifier; with no group it matches the item in any access group.
Query ValueQuery(const std::string& identifier, std::optional<std::string> group = std::nullopt) {
  Query query;
  query.item_class = ItemClass::kGenericPassword;
  query.generic = identifier;
  query.access_group = std::move(group);
  return query;
}

// Matches every item of one class, the same way clearAllItems deletes them.
Query ClassQuery(ItemClass item_class) {
  Query query;
  query.item_class = item_class;
  return query;
}

class KeychainAccessHelperTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the temporary home first, then the fake, then the
  // scope that installs it, so the helper, set up in the body, talks to the fake. They are
  // destroyed in reverse order.
  KeychainAccessHelperTest() : fake_(std::make_shared<FakeKeychain>()), scope_(fake_) {
    helper_.setUpWithAppPrefix(kPrefix, kBundle);
  }

  platform::foundation::ScopedTempHome home_;
  std::shared_ptr<FakeKeychain> fake_;
  platform::keychain::ScopedKeychain scope_;
  KeychainAccessHelper helper_;
};

TEST(KeychainAccessHelperTablesTest, IndexesMapToAccessibilityAndFlags) {
  struct Case {
    int32_t index;
    Accessibility accessibility;
    platform::keychain::AccessControlFlags flags;
  } cases[] = {
      {0, Accessibility::kWhenUnlocked, 0},
      {1, Accessibility::kAfterFirstUnlock, 1},
      {2, Accessibility::kAlways, 8},
      {3, Accessibility::kWhenUnlockedThisDeviceOnly, 2},
      {4, Accessibility::kAfterFirstUnlockThisDeviceOnly, 0},
      {5, Accessibility::kAlwaysThisDeviceOnly, 0},
      {6, Accessibility::kWhenPasscodeSetThisDeviceOnly, 0},
      {7, Accessibility::kWhenUnlocked, 0},
      {-1, Accessibility::kWhenUnlocked, 0},
  };
  // Flags exist only for indexes 1 to 3, so indexes 4 to 6 still map to an accessibility but
  // expect 0 flags; 0, 7 and -1 hit both defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(KeychainAccessHelper::accessibility(c.index), c.accessibility);
    EXPECT_EQ(KeychainAccessHelper::keychainFlags(c.index), c.flags);
  }
}

TEST_F(KeychainAccessHelperTest, DerivedNamesAndOneSetUp) {
  EXPECT_EQ(helper_.serviceName(), "com.orvanemotors.OrvaneApp");
  EXPECT_EQ(helper_.accessGroup(), "R4W7N2K9TZ.com.orvanemotors.OrvaneApp.SharedKeychainAccess");
  EXPECT_EQ(helper_.legacyAccessGroup(), "R4W7N2K9TZ.com.orvanemotors.OrvaneApp");
  // The second setup with different values is ignored, so the access group still carries the
  // fixture's prefix and bundle.
  helper_.setUpWithAppPrefix("OTHER", "com.example.other");
  EXPECT_EQ(helper_.accessGroup(), "R4W7N2K9TZ.com.orvanemotors.OrvaneApp.SharedKeychainAccess");
  EXPECT_EQ(&KeychainAccessHelper::sharedInstance(), &KeychainAccessHelper::sharedInstance());
}

TEST_F(KeychainAccessHelperTest, NeverStoredIdentifier) {
  KeychainAccessHelper::Error error;
  EXPECT_FALSE(helper_.retrieveItemDataSynchronous("NEVER", &error));
  EXPECT_FALSE(helper_.retrieveItemStringSynchronous("NEVER", &error));
  EXPECT_FALSE(helper_.retrieveLegacyItemSynchronous("NEVER", &error));
  // Value reads treat not found as no error, while the key pair read below does report
  // kItemNotFound.
  EXPECT_FALSE(error);  // not found is no error for value reads
  // deleteItemSynchronous maps not found to true; the legacy delete on the next line does not.
  EXPECT_TRUE(helper_.deleteItemSynchronous("NEVER"));
  EXPECT_FALSE(helper_.deleteLegacyItemSynchronous("NEVER"));

  KeychainAccessHelper::KeyRef public_key, private_key;
  error = helper_.retrieveKeyPairSynchronous("NEVER", std::nullopt, &public_key, &private_key);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kItemNotFound);
  EXPECT_FALSE(public_key);

  // The raw KeychainItem shows that the underlying deletes report kItemNotFound, so the true above
  // comes from the helper's own mapping.
  KeychainItem item("NEVER", helper_.serviceName(), helper_.accessGroup());
  EXPECT_EQ(item.deleteKeyPair()->code, platform::keychain::kItemNotFound);
  EXPECT_EQ(item.deleteValue()->code, platform::keychain::kItemNotFound);
}

TEST_F(KeychainAccessHelperTest, OtherFailuresReachTheCaller) {
  // Only the next CopyMatching fails, and its code reaches the caller unchanged instead of being
  // folded into a missing value.
  fake_->FailNext(Operation::kCopyMatching, platform::keychain::kInteractionNotAllowed);
  KeychainAccessHelper::Error error;
  EXPECT_FALSE(helper_.retrieveItemStringSynchronous("TOKEN", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kInteractionNotAllowed);

  // A delete failure other than not found gives false.
  fake_->FailNext(Operation::kDelete, platform::keychain::kInteractionNotAllowed);
  EXPECT_FALSE(helper_.deleteItemSynchronous("TOKEN"));
}

TEST_F(KeychainAccessHelperTest, StoringTwiceKeepsOneItemWithTheSecondValueAndAccessControl) {
  ASSERT_TRUE(helper_.storeItemSynchronous("TOKEN", std::optional<std::string>("first"), 1, 0));
  // The second store uses accessibility 6 (passcode set, this device only) and flags 3 (any
  // biometry).
  ASSERT_TRUE(helper_.storeItemSynchronous("TOKEN", std::optional<std::string>("second"), 6, 3));
  // One item, not two: the second store replaced the first.
  EXPECT_EQ(fake_->CountMatching(ValueQuery("TOKEN")), 1u);

  // The second access control holds: biometry is now needed.
  KeychainAccessHelper::Error error;
  // The synchronous read carries no prompt, so the biometry-protected item fails with
  // kInteractionNotAllowed.
  EXPECT_FALSE(helper_.retrieveItemStringSynchronous("TOKEN", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kInteractionNotAllowed);

  platform::dispatch::ManualTimeEnvironment env;
  std::optional<std::string> text;
  // With a prompt the read succeeds and returns the second value.
  helper_.retrieveItemString(
      "TOKEN", "Confirm",
      [&](const std::optional<std::string>& value, KeychainAccessHelper::Error) { text = value; });
  env.RunUntilIdle();
  EXPECT_EQ(text, "second");
}

TEST_F(KeychainAccessHelperTest, BiometricItemAsksOnlyWithAPromptAndPassesAnswersThrough) {
  // Flags 2 and 3 are both biometric, and without a prompt neither read evaluates the
  // authenticator. The loop leaves SECRET stored with flags 3.
  for (int32_t flags_index : {2, 3}) {
    SCOPED_TRACE(flags_index);
    ASSERT_TRUE(
        helper_.storeItemSynchronous("SECRET", std::optional<std::string>("s"), 6, flags_index));
    KeychainAccessHelper::Error error;
    EXPECT_FALSE(helper_.retrieveItemDataSynchronous("SECRET", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::keychain::kInteractionNotAllowed);
    EXPECT_EQ(fake_->authenticator().evaluation_count(), 0u);
  }

  platform::dispatch::ManualTimeEnvironment env;
  struct Case {
    platform::biometrics::Status answer;
    std::optional<std::string> text;
    std::optional<platform::keychain::OSStatus> code;
  } cases[] = {
      {platform::biometrics::kSuccess, "s", std::nullopt},
      {platform::biometrics::kUserCancel, std::nullopt, platform::keychain::kUserCanceled},
      {platform::biometrics::kAuthenticationFailed, std::nullopt, platform::keychain::kAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each queued answer is used by one prompted read. Success returns the text; a cancel maps to
    // kUserCanceled and a failed authentication to kAuthFailed, both with no text.
    fake_->authenticator().QueueAnswer(c.answer);
    int calls = 0;
    std::optional<std::string> text;
    KeychainAccessHelper::Error error;
    helper_.retrieveItemString(
        "SECRET", "Unlock your vehicle key",
        [&](const std::optional<std::string>& value, KeychainAccessHelper::Error e) {
          ++calls;
          text = value;
          error = e;
        });
    env.RunUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.code);
    // The prompt text arrives as the reason of the latest authenticator request.
    EXPECT_EQ(fake_->authenticator().requests().back().reason, "Unlock your vehicle key");
  }
}

TEST_F(KeychainAccessHelperTest, StoreWithNoValueIsRefusedAndWritesNothing) {
  ASSERT_TRUE(helper_.storeItemSynchronous("TOKEN", std::optional<std::string>("kept"), 1, 0));
  // Both absent forms, text and bytes, return false.
  EXPECT_FALSE(helper_.storeItemSynchronous("TOKEN", std::optional<std::string>(), 1, 0));
  EXPECT_FALSE(helper_.storeItemSynchronous("TOKEN", std::optional<Bytes>(), 1, 0));

  platform::dispatch::ManualTimeEnvironment env;
  std::vector<bool> results;
  helper_.storeItemWithHandler("TOKEN", std::optional<std::string>(), 1, 0,
                               [&](bool stored) { results.push_back(stored); });
  env.RunUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false});
  // Exactly one add, from the first store, and no update, so none of the refused stores touched
  // the keychain.
  EXPECT_EQ(fake_->call_count(Operation::kAdd), 1u);
  EXPECT_EQ(fake_->call_count(Operation::kUpdate), 0u);
  // The first value is still stored.
  EXPECT_EQ(helper_.retrieveItemStringSynchronous("TOKEN"), "kept");
}

TEST_F(KeychainAccessHelperTest, FailedPublicKeyStoreWritesNoPrivateItem) {
  KeychainAccessHelper::KeyRef public_key, private_key;
  ASSERT_FALSE(helper_.generateKeyPair(&public_key, &private_key));
  // The first add of the pair store fails with kIO.
  fake_->FailNext(Operation::kAdd, platform::keychain::kIO);
  EXPECT_FALSE(
      helper_.storeKeyPairSynchronous("PHONE_AUTH_x_KEY_PAIR", public_key, private_key, 1, 0));
  Query key = ClassQuery(ItemClass::kKey);
  EXPECT_EQ(fake_->CountMatching(key), 0u);
  // Only one add is attempted and no key item exists afterwards, so the pair store stops at the
  // first failure and leaves nothing behind.
  EXPECT_EQ(fake_->call_count(Operation::kAdd), 1u);
}

TEST_F(KeychainAccessHelperTest, ClearAllItemsClearsSharedLegacyAndKeyItems) {
  ASSERT_TRUE(helper_.storeItemSynchronous("TOKEN", std::optional<std::string>("t"), 1, 0));
  // A legacy item stored directly, with no service and in the legacy group. storeValue returns an
  // empty Error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(KeychainItem("OLD", std::nullopt, helper_.legacyAccessGroup())
                   .storeValue(Bytes{'o'}, Accessibility::kAfterFirstUnlock, 0));
  KeychainAccessHelper::KeyRef public_key, private_key;
  ASSERT_FALSE(helper_.generateKeyPair(&public_key, &private_key));
  ASSERT_TRUE(
      helper_.storeKeyPairSynchronous("PHONE_AUTH_x_KEY_PAIR", public_key, private_key, 1, 0));
  Query internet = ClassQuery(ItemClass::kInternetPassword);
  internet.account = "someone";
  // An internet password added straight to the fake, outside any helper identifier.
  ASSERT_EQ(fake_->Add(internet, {Bytes{'p'}, nullptr}, {}), platform::keychain::kSuccess);
  ASSERT_EQ(helper_.retrieveLegacyItemSynchronous("OLD"), "o");

  EXPECT_TRUE(helper_.clearAllItems());

  // After clearing, no class holds any item, whatever service or group it had.
  for (ItemClass item_class : {ItemClass::kGenericPassword, ItemClass::kInternetPassword,
                               ItemClass::kCertificate, ItemClass::kKey, ItemClass::kIdentity}) {
    SCOPED_TRACE(static_cast<int>(item_class));
    EXPECT_EQ(fake_->CountMatching(ClassQuery(item_class)), 0u);
  }
  EXPECT_FALSE(helper_.retrieveLegacyItemSynchronous("OLD"));
  EXPECT_TRUE(helper_.clearAllItems());  // nothing left: still true
}

TEST_F(KeychainAccessHelperTest, TextThatIsNotUtf8ReadsAsNoText) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool text;
  } cases[] = {
      {"ascii", {'a', 'b'}, true},
      {"euro sign", {0xe2, 0x82, 0xac}, true},
      {"four-byte", {0xf0, 0x9f, 0x98, 0x80}, true},
      {"empty", {}, true},
      {"stray continuation", {0x80}, false},
      {"invalid byte", {0xff, 0xfe}, false},
      {"overlong", {0xc0, 0x80}, false},
      {"surrogate", {0xed, 0xa0, 0x80}, false},
      {"beyond unicode", {0xf4, 0x90, 0x80, 0x80}, false},
      {"truncated", {0xe2, 0x82}, false},
  };
  // The cases follow the validator's branches: the overlong, surrogate and beyond-Unicode cases
  // decode to 0, 0xD800 and 0x110000, and the truncated one ends mid-sequence. Empty bytes are
  // valid and give an empty string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper_.stringForData(c.bytes).has_value(), c.text);
  }
  EXPECT_FALSE(helper_.stringForData(std::nullopt));
  EXPECT_FALSE(helper_.dataForString(std::nullopt));

  // Bytes are stored without validation. Only the text read rejects them; the data read returns
  // them intact.
  ASSERT_TRUE(helper_.storeItemSynchronous("BINARY", std::optional<Bytes>(Bytes{0xff}), 1, 0));
  EXPECT_FALSE(helper_.retrieveItemStringSynchronous("BINARY"));
  EXPECT_EQ(helper_.retrieveItemDataSynchronous("BINARY"), Bytes{0xff});
}

TEST_F(KeychainAccessHelperTest, AsynchronousFormsCallEachHandlerOnceWithTheResult) {
  platform::dispatch::ManualTimeEnvironment env;
  KeychainAccessHelper::KeyRef public_key, private_key;
  ASSERT_FALSE(helper_.generateKeyPair(&public_key, &private_key));

  // All six operations are queued before RunUntilIdle, and the recorded order matches the call
  // order, so the data read sees the store and the key read sees the pair.
  std::vector<std::string> calls;
  helper_.storeItemWithHandler("DATA", std::optional<Bytes>(Bytes{1, 2}), 1, 0,
                               [&](bool ok) { calls.push_back(ok ? "store" : "store failed"); });
  helper_.storeKeyPair("PAIR", public_key, private_key, 1, 0,
                       [&](bool ok) { calls.push_back(ok ? "pair" : "pair failed"); });
  helper_.retrieveItemData(
      "DATA", std::nullopt,
      [&](const std::optional<Bytes>& data, KeychainAccessHelper::Error error) {
        calls.push_back(data == Bytes{1, 2} && !error ? "data" : "no data");
      });
  helper_.retrieveKeyPair(
      "PAIR", std::nullopt,
      [&](const KeychainAccessHelper::KeyRef& pub, const KeychainAccessHelper::KeyRef& priv,
          KeychainAccessHelper::Error error) {
        // The private keys are compared by their serialized form against the generated one.
        bool same = pub && priv && !error && priv->Serialize() == private_key->Serialize();
        calls.push_back(same ? "keys" : "no keys");
      });
  // The second delete finds nothing, yet reports success because not found counts as deleted.
  helper_.deleteItem("DATA", [&](bool ok) { calls.push_back(ok ? "delete" : "delete failed"); });
  helper_.deleteItem("DATA", [&](bool ok) { calls.push_back(ok ? "delete" : "delete failed"); });
  env.RunUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"store", "pair", "data", "keys", "delete", "delete"}));
}

// Records the value of every write on its way to the store.
class RecordingKeychain : public platform::keychain::Keychain {
 public:
  // Every call is forwarded to store_; only Add records its value.
  explicit RecordingKeychain(std::shared_ptr<Keychain> store) : store_(std::move(store)) {}

  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  platform::keychain::OSStatus Add(const Query& attributes,
                                   const platform::keychain::ItemValue& value,
                                   const platform::keychain::AccessControl& access) override {
    // The value is recorded before forwarding, so even a failed add appears in writes().
    Record(value);
    return store_->Add(attributes, value, access);
  }
  // Updates pass through unrecorded. Each store's first write is an add, so the add log alone
  // holds one entry per store.
  platform::keychain::OSStatus Update(const Query& query,
                                      const platform::keychain::ItemValue& value,
                                      const platform::keychain::AccessControl& access) override {
    return store_->Update(query, value, access);
  }
  platform::keychain::OSStatus CopyMatching(const Query& query,
                                            platform::keychain::ItemValue* value) override {
    return store_->CopyMatching(query, value);
  }
  platform::keychain::OSStatus Delete(const Query& query) override { return store_->Delete(query); }
  // Each call recorded and passed on by itself.
  platform::keychain::OSStatus InTransaction(
      const std::function<platform::keychain::OSStatus(Keychain&)>& body) override {
    // The body runs against this wrapper, not store_, so writes made inside a transaction are
    // still recorded.
    return body(*this);
  }

 private:
  void Record(const platform::keychain::ItemValue& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(value.data.begin(), value.data.end());
  }

  std::shared_ptr<Keychain> store_;
  // writes_ is appended on the keychain queue's thread and read on the test thread, hence the
  // lock.
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

TEST_F(KeychainAccessHelperTest, AsynchronousStoresLandInCallOrder) {
  // Real threads: the global queue runs blocks side by side, so only the call order protects
  // the last value. Every store of one identifier starts with an add (then an update).
  auto recording = std::make_shared<RecordingKeychain>(fake_);
  // The recorder wraps the fake and replaces the fixture's store for this test only.
  platform::keychain::ScopedKeychain scope(recording);
  constexpr int kStores = 64;
  std::mutex mutex;
  std::condition_variable finished;
  int handled = 0;
  bool on_keychain_queue = false;
  std::vector<std::string> expected;
  for (int i = 0; i < kStores; ++i) {
    expected.push_back(std::to_string(i));
    // 64 stores of "0" to "63", queued back to back from one thread.
    helper_.storeItemWithHandler("COUNTER", std::optional<std::string>(std::to_string(i)), 1, 0,
                                 [&](bool) {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   // Records whether any handler ran on the keychain queue;
                                   // RunInOrder delivers each one on the global queue, so this
                                   // stays false.
                                   on_keychain_queue |= KeychainItem::keychainQueue()->IsCurrent();
                                   ++handled;
                                   finished.notify_all();
                                 });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait is bounded, so a lost handler fails the test instead of hanging it.
    ASSERT_TRUE(
        finished.wait_for(lock, std::chrono::seconds(20), [&] { return handled == kStores; }));
  }
  EXPECT_FALSE(on_keychain_queue);
  // The adds arrived in call order, and the value read back is "63" (kStores - 1).
  EXPECT_EQ(recording->writes(), expected);
  EXPECT_EQ(helper_.retrieveItemStringSynchronous("COUNTER"), std::to_string(kStores - 1));
}

TEST(KeychainAccessHelperStoreTest, ValuesSurviveANewStoreAndNothingSecretIsInTheClear) {
  // No fixture or fake here: the helper writes to the store in the temporary home.
  platform::foundation::ScopedTempHome home;
  KeychainAccessHelper helper;
  helper.setUpWithAppPrefix(kPrefix, kBundle);
  const std::string token = "qts-8c1f44d0e7a9b3c2d5e6f7a8b9c0d1e2";
  KeychainAccessHelper::KeyRef public_key, private_key;
  ASSERT_FALSE(helper.generateKeyPair(&public_key, &private_key));
  Bytes serialized = private_key->Serialize();
  // The last EcKey::kScalarSize bytes of the serialized private key, searched for in the raw files
  // below.
  Bytes scalar(serialized.end() - platform::security::EcKey::kScalarSize, serialized.end());

  // The device's own store in the temporary home.
  ASSERT_TRUE(
      helper.storeItemSynchronous("OWNERAPI_AUTH_TOKEN", std::optional<std::string>(token), 1, 0));
  ASSERT_TRUE(
      helper.storeKeyPairSynchronous("PHONE_AUTH_x_KEY_PAIR", public_key, private_key, 1, 0));

  std::filesystem::path dir = platform::foundation::LibraryDirectory("Keychains");
  // No file in the Keychains directory may contain the token text or those key bytes.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::optional<std::string> bytes = platform::foundation::ReadFile(entry.path());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find(token), std::string::npos);
    EXPECT_EQ(std::search(bytes->begin(), bytes->end(), scalar.begin(), scalar.end()),
              bytes->end());
  }

  // A fresh store object over the same files, as the next launch opens it.
  platform::keychain::ScopedKeychain reopened(
      std::make_shared<platform::keychain::SqliteKeychain>(dir));
  // The new SqliteKeychain reads back the token, and a private key that serializes the same as the
  // generated one.
  EXPECT_EQ(helper.retrieveItemStringSynchronous("OWNERAPI_AUTH_TOKEN"), token);
  KeychainAccessHelper::KeyRef loaded_public, loaded_private;
  ASSERT_FALSE(helper.retrieveKeyPairSynchronous("PHONE_AUTH_x_KEY_PAIR", std::nullopt,
                                                 &loaded_public, &loaded_private));
  EXPECT_EQ(loaded_private->Serialize(), serialized);
  // Wipes the test's copy of the serialized key after use.
  platform::security::SecureClear(serialized);
}

}  // namespace
