/*
 * Tests KeychainItem against a FakeKeychain that ScopedKeychain installs for each test, with a
 * temporary home directory. The fake counts calls per operation, can fail a chosen operation, and
 * can be read or written directly. Tests therefore check both the returned errors and what did or
 * did not reach the keychain. Two fixture items share one service name and access group: one for
 * the key-pair path, one for the value path. Cases cover query attributes, refused input, failures
 * partway through a pair store, mismatched halves, deleting half pairs, and a call made from the
 * keychain queue itself.
 */
#include "client/keychain_item.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"

namespace {

using platform::keychain::Accessibility;
using platform::keychain::FakeKeychain;
using platform::keychain::ItemClass;
using platform::keychain::KeyType;
using platform::keychain::Query;
using Operation = platform::keychain::FakeKeychain::Operation;

// Access group of both fixture items. The direct update in the mismatch test sets it too, so that
// query names the same group as the stored item.
constexpr const char* kSharedKeychainGroup =
    "R4W7N2K9TZ.com.orvanemotors.OrvaneApp.SharedKeychainAccess";

// Class, key type, size and tag as KeyQuery plus Tagged set them on a key half, without access
// group or label.
Query KeyItem(const std::string& tag) {
  Query query;
  query.item_class = ItemClass::kKey;
  query.key_type = KeyType::kEcSecPrimeRandom;
  query.key_size_in_bits = 256;
  query.application_tag = tag;
  return query;
}

class KeychainItemTest : public ::testing::Test {
 protected:
  // fake_ is declared before scope_, so it is built first and can be handed to the scope.
  KeychainItemTest() : fake_(std::make_shared<FakeKeychain>()), scope_(fake_) {}

  platform::security::KeyPair NewPair() {
    std::optional<platform::security::KeyPair> pair = platform::security::GenerateKeyPair();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(pair);
    return *pair;
  }

  platform::foundation::ScopedTempHome home_;
  std::shared_ptr<FakeKeychain> fake_;
  platform::keychain::ScopedKeychain scope_;
  KeychainItem pair_item_{"PHONE_AUTH_x_KEY_PAIR", "com.orvanemotors.OrvaneApp",
                          kSharedKeychainGroup};
  KeychainItem value_item_{"OWNERAPI_AUTH_TOKEN", "com.orvanemotors.OrvaneApp",
                           kSharedKeychainGroup};
};

TEST_F(KeychainItemTest, NamesAndQueryItems) {
  EXPECT_EQ(pair_item_.publicKeyIdentifier(), "PHONE_AUTH_x_KEY_PAIR_PUB");
  EXPECT_EQ(pair_item_.privateKeyIdentifier(), "PHONE_AUTH_x_KEY_PAIR_PRIV");
  EXPECT_EQ(KeychainItem::keychainQueue()->name(), "keychain_access_queue");
  // Two calls yield the same queue object.
  EXPECT_EQ(KeychainItem::keychainQueue(), KeychainItem::keychainQueue());

  // With neither service nor group, the service name becomes empty and no common query carries an
  // access group.
  KeychainItem bare("ID", std::nullopt, std::nullopt);
  EXPECT_EQ(bare.serviceName(), "");
  EXPECT_FALSE(bare.commonStorageQueryItems().access_group);
  EXPECT_FALSE(bare.commonDeletionQueryItems().access_group);
  EXPECT_EQ(value_item_.commonStorageQueryItems().access_group, kSharedKeychainGroup);

  Query prompted = value_item_.commonRetrievalQueryItems("Unlock");
  EXPECT_EQ(prompted.authentication_ui, platform::keychain::AuthenticationUi::kAllow);
  EXPECT_EQ(prompted.operation_prompt, "Unlock");
  EXPECT_EQ(value_item_.commonRetrievalQueryItems(std::nullopt).authentication_ui,
            platform::keychain::AuthenticationUi::kFail);
}

TEST_F(KeychainItemTest, AccessControlErrorGoesIntoTheSlot) {
  KeychainItem::Error error;
  // This flag value makes access-control creation fail, and the test expects kParam as its status.
  EXPECT_FALSE(KeychainItem::accessControlRef(Accessibility::kWhenUnlocked, 0x40, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kParam);
  // The same failure with no error slot still returns nullopt.
  EXPECT_FALSE(KeychainItem::accessControlRef(Accessibility::kWhenUnlocked, 0x40, nullptr));
  // And a store with such flags writes nothing.
  EXPECT_EQ(
      value_item_.storeValue(KeychainItem::Bytes{1}, Accessibility::kWhenUnlocked, 0x40)->code,
      platform::keychain::kParam);
  // storeValue stops once accessControlRef fails, before any Add.
  EXPECT_EQ(fake_->call_count(Operation::kAdd), 0u);
}

TEST_F(KeychainItemTest, AbsentValueOrKeyIsRefusedAndWritesNothing) {
  // An earlier value is stored first, so the end of the test can show that the refused stores left
  // it in place.
  ASSERT_FALSE(value_item_.storeValue(KeychainItem::Bytes{'o', 'l', 'd'},
                                      Accessibility::kAfterFirstUnlock, 0));
  platform::security::KeyPair pair = NewPair();
  // Baseline taken after the setup store; the refused calls must not raise it.
  size_t adds = fake_->call_count(Operation::kAdd);

  KeychainItem::Error error =
      value_item_.storeValue(std::nullopt, Accessibility::kAfterFirstUnlock, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kParam);
  // A null private key on its own is enough for kParam.
  error = pair_item_.storeKeyPair(pair.public_key, nullptr, Accessibility::kAfterFirstUnlock, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kParam);

  EXPECT_EQ(fake_->call_count(Operation::kAdd), adds);
  EXPECT_EQ(fake_->call_count(Operation::kUpdate), 0u);
  // Still the earlier bytes, so neither refused store reached the keychain.
  EXPECT_EQ(value_item_.retrieveValue(std::nullopt, nullptr), (KeychainItem::Bytes{'o', 'l', 'd'}));
}

TEST_F(KeychainItemTest, FailedPublicKeyStoreWritesNoPrivateKey) {
  platform::security::KeyPair pair = NewPair();
  // The first Add is the public key's. Failing it means the private key's Add never runs, so the
  // count stays at 1.
  fake_->FailNext(Operation::kAdd, platform::keychain::kInteractionNotAllowed);
  KeychainItem::Error error = pair_item_.storeKeyPair(pair.public_key, pair.private_key,
                                                      Accessibility::kAfterFirstUnlock, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kInteractionNotAllowed);
  EXPECT_EQ(fake_->call_count(Operation::kAdd), 1u);
  EXPECT_EQ(fake_->CountMatching(KeyItem("PHONE_AUTH_x_KEY_PAIR_PRIV")), 0u);
}

TEST_F(KeychainItemTest, FailedPrivateKeyStoreLeavesTheEarlierPairWhole) {
  // A first store, and a replacement, whose private key cannot be written: nothing of the new
  // pair stays, and an earlier pair is still there whole.
  struct Case {
    const char* name;
    bool stored_before;
    Operation failing;
  } cases[] = {{"new pair", false, Operation::kAdd}, {"replaced pair", true, Operation::kUpdate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no pair stored.
    pair_item_.deleteKeyPair();
    std::optional<platform::security::KeyPair> old_pair;
    if (c.stored_before) {
      old_pair = NewPair();
      ASSERT_FALSE(pair_item_.storeKeyPair(old_pair->public_key, old_pair->private_key,
                                           Accessibility::kAfterFirstUnlock, 0));
    }
    platform::security::KeyPair pair = NewPair();
    // after=1 lets the public half's call through, so the failure lands on the private half's
    // call.
    fake_->FailNext(c.failing, platform::keychain::kInteractionNotAllowed, /*after=*/1);
    KeychainItem::Error error = pair_item_.storeKeyPair(pair.public_key, pair.private_key,
                                                        Accessibility::kAfterFirstUnlock, 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::keychain::kInteractionNotAllowed);
    KeychainItem::KeyRef public_key, private_key;
    // Reading back shows whether any half of the new pair survived the failed transaction.
    KeychainItem::Error read = pair_item_.retrieveKeyPair(std::nullopt, &public_key, &private_key);
    if (!c.stored_before) {
      EXPECT_EQ(fake_->CountMatching(KeyItem("PHONE_AUTH_x_KEY_PAIR_PUB")), 0u);
      EXPECT_EQ(fake_->CountMatching(KeyItem("PHONE_AUTH_x_KEY_PAIR_PRIV")), 0u);
      // Nothing was stored before and nothing stays, so the read reports not found.
      EXPECT_EQ(read->code, platform::keychain::kItemNotFound);
    } else {
      ASSERT_FALSE(read);
      // The old pair reads back whole, not the new public key beside the old private key.
      EXPECT_EQ(public_key->Serialize(), old_pair->public_key->Serialize());
      EXPECT_EQ(private_key->Serialize(), old_pair->private_key->Serialize());
    }
  }
}

TEST_F(KeychainItemTest, HalvesOfTwoPairsReadAsNoPairAndAreLogged) {
  platform::security::KeyPair pair = NewPair();
  platform::security::KeyPair other = NewPair();
  ASSERT_FALSE(pair_item_.storeKeyPair(pair.public_key, pair.private_key,
                                       Accessibility::kAfterFirstUnlock, 0));
  Query public_item = KeyItem("PHONE_AUTH_x_KEY_PAIR_PUB");
  public_item.access_group = kSharedKeychainGroup;
  // Puts the other pair's public key over the stored one directly in the fake, bypassing
  // KeychainItem, to make halves of two pairs.
  ASSERT_EQ(
      fake_->Update(public_item, {{}, other.public_key}, {Accessibility::kAfterFirstUnlock, 0}),
      platform::keychain::kSuccess);

  platform::foundation::LogCapture log;
  KeychainItem::KeyRef public_key, private_key;
  KeychainItem::Error error = pair_item_.retrieveKeyPair(std::nullopt, &public_key, &private_key);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::keychain::kItemNotFound);
  // Empty even though the public read itself succeeded, because retrieveKeyPair clears it on
  // mismatch.
  EXPECT_FALSE(public_key);
  EXPECT_FALSE(private_key);
  EXPECT_TRUE(log.Contains("[KeychainItem] The stored public key does not belong"));
  // The log line names no identifier.
  EXPECT_FALSE(log.Contains("PHONE_AUTH"));
}

TEST_F(KeychainItemTest, KeyPairRoundTripAndDeleteReportsEachMissingHalf) {
  platform::security::KeyPair pair = NewPair();
  ASSERT_FALSE(pair_item_.storeKeyPair(pair.public_key, pair.private_key,
                                       Accessibility::kAfterFirstUnlock, 0));
  KeychainItem::KeyRef public_key, private_key;
  ASSERT_FALSE(pair_item_.retrieveKeyPair(std::nullopt, &public_key, &private_key));
  EXPECT_EQ(public_key->Serialize(), pair.public_key->Serialize());
  EXPECT_EQ(private_key->Serialize(), pair.private_key->Serialize());

  // Only the private half left: deleting reports the missing public half, and still removes it.
  ASSERT_EQ(fake_->Delete(KeyItem("PHONE_AUTH_x_KEY_PAIR_PUB")), platform::keychain::kSuccess);
  // The lone private half is still deleted, and the missing public half is reported.
  EXPECT_EQ(pair_item_.deleteKeyPair()->code, platform::keychain::kItemNotFound);
  EXPECT_EQ(fake_->CountMatching(KeyItem("PHONE_AUTH_x_KEY_PAIR_PRIV")), 0u);
  // Both halves are now missing; the public half's kItemNotFound is the one returned.
  EXPECT_EQ(pair_item_.deleteKeyPair()->code, platform::keychain::kItemNotFound);
}

TEST_F(KeychainItemTest, CallFromTheKeychainQueueRunsInline) {
  // Real threads: a store made from a block already on "keychain_access_queue".
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  // Starts as an error, so the final check shows that the block really wrote a success.
  KeychainItem::Error error = KeychainError{1};
  // The store inside this block calls Sync on the queue it is already running on. It must run
  // inline to finish, or the bounded wait below fails.
  KeychainItem::keychainQueue()->Async([&] {
    KeychainItem::Error result =
        value_item_.storeValue(KeychainItem::Bytes{'v'}, Accessibility::kAfterFirstUnlock, 0);
    std::lock_guard<std::mutex> lock(mutex);
    error = result;
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // A bounded wait makes a hang fail the test rather than block the run.
  ASSERT_TRUE(done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_FALSE(error);
}

}  // namespace
