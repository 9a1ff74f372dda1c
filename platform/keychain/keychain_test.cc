#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/foundation/file.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/keychain/sqlite_keychain.h"

namespace platform::keychain {
namespace {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Query Password(const std::string& account, std::optional<std::string> group = "group.shared") {
  Query query;
  query.item_class = ItemClass::kGenericPassword;
  query.service = "com.example.app";
  query.generic = account;
  query.account = account;
  query.access_group = std::move(group);
  return query;
}

Query Key(const std::string& tag) {
  Query query;
  query.item_class = ItemClass::kKey;
  query.key_type = KeyType::kEcSecPrimeRandom;
  query.key_size_in_bits = 256;
  query.application_tag = tag;
  query.label = tag;
  query.access_group = "group.shared";
  return query;
}

ItemValue Data(std::string_view text) { return ItemValue{ToBytes(text), nullptr}; }

constexpr AccessControl kPlain{Accessibility::kAfterFirstUnlock, 0};

mode_t Mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

bool FileContains(const std::filesystem::path& path, const Bytes& needle) {
  std::optional<std::string> contents = foundation::ReadFile(path);
  return contents && std::search(contents->begin(), contents->end(), needle.begin(),
                                 needle.end()) != contents->end();
}

class KeychainTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return foundation::LibraryDirectory("Keychains"); }

  std::string Read(Keychain& keychain, const Query& query, OSStatus expected = kSuccess) {
    ItemValue value;
    EXPECT_EQ(keychain.CopyMatching(query, &value), expected);
    return std::string(value.data.begin(), value.data.end());
  }

  foundation::ScopedTempHome home_;
  FakeKeychain keychain_;
};

TEST_F(KeychainTest, AddCopyUpdateDeleteAnswerThePlatformStatuses) {
  Query item = Password("TOKEN");
  EXPECT_EQ(keychain_.Update(item, Data("x"), kPlain), kItemNotFound);
  EXPECT_EQ(keychain_.Delete(item), kItemNotFound);
  Read(keychain_, item, kItemNotFound);

  EXPECT_EQ(keychain_.Add(item, Data("first"), kPlain), kSuccess);
  EXPECT_EQ(keychain_.Add(item, Data("second"), kPlain), kDuplicateItem);
  EXPECT_EQ(Read(keychain_, item), "first");
  EXPECT_EQ(keychain_.Update(item, Data("second"), kPlain), kSuccess);
  EXPECT_EQ(Read(keychain_, item), "second");
  EXPECT_EQ(keychain_.CountMatching(item), 1u);

  EXPECT_EQ(keychain_.Delete(item), kSuccess);
  EXPECT_EQ(keychain_.Delete(item), kItemNotFound);
  Read(keychain_, item, kItemNotFound);
}

TEST_F(KeychainTest, IdentityIsServiceAccountGroupAndTagNotGenericOrLabel) {
  Query item = Password("TOKEN");
  ASSERT_EQ(keychain_.Add(item, Data("a"), kPlain), kSuccess);

  Query other_generic = item;
  other_generic.generic = "something else";
  EXPECT_EQ(keychain_.Add(other_generic, Data("b"), kPlain), kDuplicateItem);

  Query relabelled = Key("PAIR_PUB");
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  ASSERT_EQ(keychain_.Add(relabelled, {{}, pair->public_key}, kPlain), kSuccess);
  relabelled.label = "another label";
  EXPECT_EQ(keychain_.Add(relabelled, {{}, pair->public_key}, kPlain), kDuplicateItem);

  // Another access group is another item; a query without a group reaches both.
  Query legacy = Password("TOKEN", "group.legacy");
  legacy.service = "com.example.app";
  ASSERT_EQ(keychain_.Add(legacy, Data("legacy"), kPlain), kSuccess);
  Query any_group = Password("TOKEN", std::nullopt);
  EXPECT_EQ(keychain_.CountMatching(any_group), 2u);
  EXPECT_EQ(keychain_.Delete(any_group), kSuccess);
  EXPECT_EQ(keychain_.CountMatching(any_group), 0u);
}

TEST_F(KeychainTest, KeysComeBackWhole) {
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  ASSERT_EQ(keychain_.Add(Key("PAIR_PRIV"), {{}, pair->private_key}, kPlain), kSuccess);
  ItemValue value;
  ASSERT_EQ(keychain_.CopyMatching(Key("PAIR_PRIV"), &value), kSuccess);
  ASSERT_TRUE(value.key);
  EXPECT_TRUE(value.key->is_private());
  EXPECT_EQ(value.key->Serialize(), pair->private_key->Serialize());
}

TEST_F(KeychainTest, ValueMustFitTheClassAndFlagsMustBeKnown) {
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(keychain_.Add(Key("K"), Data("not a key"), kPlain), kParam);
  EXPECT_EQ(keychain_.Add(Password("P"), {{}, pair->public_key}, kPlain), kParam);
  EXPECT_EQ(keychain_.CountMatching(Key("K")) + keychain_.CountMatching(Password("P")), 0u);

  OSStatus error = kSuccess;
  EXPECT_FALSE(CreateAccessControl(Accessibility::kWhenUnlocked, 4, &error));
  EXPECT_EQ(error, kParam);
  EXPECT_TRUE(CreateAccessControl(Accessibility::kAlways, kBiometryCurrentSet, nullptr));
}

TEST_F(KeychainTest, AccessibilityIsJudgedAgainstTheLockState) {
  // Readable in (unlocked, locked after first unlock, before first unlock).
  struct Case {
    Accessibility accessibility;
    bool unlocked, locked, before_first_unlock;
  } cases[] = {
      {Accessibility::kWhenUnlocked, true, false, false},
      {Accessibility::kAfterFirstUnlock, true, true, false},
      {Accessibility::kAlways, true, true, true},
      {Accessibility::kWhenUnlockedThisDeviceOnly, true, false, false},
      {Accessibility::kAfterFirstUnlockThisDeviceOnly, true, true, false},
      {Accessibility::kAlwaysThisDeviceOnly, true, true, true},
      {Accessibility::kWhenPasscodeSetThisDeviceOnly, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.accessibility));
    Query item = Password("ITEM" + std::to_string(static_cast<int>(c.accessibility)));
    AccessControl access{c.accessibility, 0};
    keychain_.SetLockState(LockState::kUnlocked);
    ASSERT_EQ(keychain_.Add(item, Data("v"), access), kSuccess);
    for (auto [state, readable] :
         {std::pair{LockState::kUnlocked, c.unlocked}, std::pair{LockState::kLocked, c.locked},
          std::pair{LockState::kBeforeFirstUnlock, c.before_first_unlock}}) {
      SCOPED_TRACE(static_cast<int>(state));
      keychain_.SetLockState(state);
      OSStatus expected = readable ? kSuccess : kInteractionNotAllowed;
      Read(keychain_, item, expected);
      EXPECT_EQ(keychain_.Update(item, Data("w"), access), expected);
      EXPECT_EQ(keychain_.Add(Password("NEW"), Data("v"), access), expected);
      keychain_.Delete(Password("NEW"));
    }
  }
}

TEST_F(KeychainTest, UserPresenceFailsWithoutPromptAndAsksWithIt) {
  for (AccessControlFlags flags : {kUserPresence, kBiometryAny, kBiometryCurrentSet}) {
    SCOPED_TRACE(flags);
    Query item = Password("BIO" + std::to_string(flags));
    ASSERT_EQ(keychain_.Add(item, Data("secret"), {Accessibility::kWhenUnlocked, flags}), kSuccess);
    size_t asked_before = keychain_.authenticator().evaluation_count();
    Query silent = item;
    silent.authentication_ui = AuthenticationUi::kFail;
    EXPECT_EQ(Read(keychain_, silent, kInteractionNotAllowed), "");
    EXPECT_EQ(keychain_.authenticator().evaluation_count(), asked_before);
  }

  Query item = Password("BIO2");
  item.operation_prompt = "Unlock your saved password";
  struct Case {
    biometrics::Status answer;
    OSStatus status;
  } cases[] = {
      {biometrics::kSuccess, kSuccess},
      {biometrics::kUserCancel, kUserCanceled},
      {biometrics::kSystemCancel, kUserCanceled},
      {biometrics::kAuthenticationFailed, kAuthFailed},
      {biometrics::kBiometryLockout, kAuthFailed},
      {biometrics::kBiometryNotAvailable, kAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    keychain_.authenticator().QueueAnswer(c.answer);
    EXPECT_EQ(Read(keychain_, item, c.status), c.status == kSuccess ? "secret" : "");
    EXPECT_EQ(keychain_.authenticator().requests().back().reason, "Unlock your saved password");
  }
}

TEST_F(KeychainTest, ValuesPersistEncryptedInPrivateFiles) {
  const std::string token = "owner-token-7f3a9c1e5b2d";
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  Bytes serialized = pair->private_key->Serialize();
  Bytes scalar(serialized.begin() + security::EcKey::kPointSize, serialized.end());
  ASSERT_EQ(keychain_.Add(Password("TOKEN"), Data(token), kPlain), kSuccess);
  ASSERT_EQ(keychain_.Add(Key("PAIR_PRIV"), {{}, pair->private_key}, kPlain), kSuccess);

  // A fresh object over the same files, as a second process would see them.
  SqliteKeychain reopened(dir());
  EXPECT_EQ(Read(reopened, Password("TOKEN")), token);
  ItemValue key;
  ASSERT_EQ(reopened.CopyMatching(Key("PAIR_PRIV"), &key), kSuccess);
  EXPECT_EQ(key.key->Serialize(), serialized);

  EXPECT_EQ(Mode(dir()), 0700u);
  EXPECT_EQ(Mode(dir() / SqliteKeychain::kDatabaseFileName), 0600u);
  EXPECT_EQ(Mode(dir() / SqliteKeychain::kDeviceKeyFileName), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_FALSE(FileContains(entry.path(), ToBytes(token)));
    EXPECT_FALSE(FileContains(entry.path(), scalar));
  }
}

TEST_F(KeychainTest, EditedRowsDoNotOpen) {
  AccessControl biometric{Accessibility::kWhenUnlocked, kBiometryAny};
  ASSERT_EQ(keychain_.Add(Password("BIO"), Data("guarded"), biometric), kSuccess);
  ASSERT_EQ(keychain_.Add(Password("PLAIN"), Data("open"), kPlain), kSuccess);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir() / SqliteKeychain::kDatabaseFileName).c_str(), &db), SQLITE_OK);
  // Strip the user-presence requirement, and move the guarded value into the open item.
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE items SET flags = 0 WHERE account = 'BIO';"
                         "UPDATE items SET (nonce, sealed) = (SELECT nonce, sealed FROM items "
                         "WHERE account = 'BIO') WHERE account = 'PLAIN';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  Read(keychain_, Password("BIO"), kDecode);
  Read(keychain_, Password("PLAIN"), kDecode);
  EXPECT_EQ(keychain_.authenticator().evaluation_count(), 0u);
}

TEST_F(KeychainTest, DamagedDeviceKeyMakesTheStoreUnavailableAndIsKept) {
  ASSERT_TRUE(foundation::EnsureDirectory(dir()));
  ASSERT_TRUE(foundation::WriteFileAtomically(dir() / SqliteKeychain::kDeviceKeyFileName, "short"));
  SqliteKeychain store(dir());
  EXPECT_EQ(store.Add(Password("TOKEN"), Data("v"), kPlain), kNotAvailable);
  Read(store, Password("TOKEN"), kNotAvailable);
  EXPECT_EQ(store.Delete(Password("TOKEN")), kNotAvailable);
  EXPECT_EQ(foundation::ReadFile(dir() / SqliteKeychain::kDeviceKeyFileName), "short");
}

TEST_F(KeychainTest, FakeInjectsStatusesAfterGivenCalls) {
  keychain_.FailNext(FakeKeychain::Operation::kAdd, kInteractionNotAllowed, /*after=*/1);
  EXPECT_EQ(keychain_.Add(Password("A"), Data("a"), kPlain), kSuccess);
  EXPECT_EQ(keychain_.Add(Password("B"), Data("b"), kPlain), kInteractionNotAllowed);
  EXPECT_EQ(keychain_.CountMatching(Password("B")), 0u);
  EXPECT_EQ(keychain_.Add(Password("B"), Data("b"), kPlain), kSuccess);
  EXPECT_EQ(keychain_.call_count(FakeKeychain::Operation::kAdd), 3u);

  keychain_.FailNext(FakeKeychain::Operation::kCopyMatching, kAuthFailed);
  Read(keychain_, Password("A"), kAuthFailed);
  EXPECT_EQ(Read(keychain_, Password("A")), "a");
}

TEST(CurrentKeychainTest, FollowsTheHomeDirectoryAndScopes) {
  foundation::ScopedTempHome first;
  ASSERT_EQ(CurrentKeychain()->Add(Password("T"), Data("v"), kPlain), kSuccess);
  EXPECT_TRUE(std::filesystem::exists(foundation::LibraryDirectory("Keychains") /
                                      SqliteKeychain::kDatabaseFileName));
  {
    foundation::ScopedTempHome second;
    ItemValue value;
    EXPECT_EQ(CurrentKeychain()->CopyMatching(Password("T"), &value), kItemNotFound);
    auto fake = std::make_shared<FakeKeychain>();
    ScopedKeychain scope(fake);
    EXPECT_EQ(CurrentKeychain(), fake);
  }
  ItemValue value;
  EXPECT_EQ(CurrentKeychain()->CopyMatching(Password("T"), &value), kSuccess);
}

}  // namespace
}  // namespace platform::keychain
