/*
 * Tests the keychain contract through a FakeKeychain in a fresh temporary home. Judging by how the
 * tests use it, the fake writes a SQLite store under that home and adds hooks that Keychain lacks:
 * CountMatching, SetLockState, an authenticator with queued answers, call counts, injected
 * failures and the underlying store. The tests cover status codes, which attributes form an item's
 * identity, lock-state and user-presence rules, the encrypted and hashed files on disk, index use,
 * transactions, conversion from an earlier clear-text layout, damaged files and the process-wide
 * slot. Several tests also open SqliteKeychain directly on the same directory to see what another
 * process would see.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/keychain/sqlite_keychain.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/random.h"

namespace platform::keychain {
namespace {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Generic is set equal to the account so tests can change it without changing identity. The group
// defaults to group.shared, and passing nullopt makes the query match every group.
Query Password(const std::string& account, std::optional<std::string> group = "group.shared") {
  Query query;
  query.item_class = ItemClass::kGenericPassword;
  query.service = "com.example.app";
  query.generic = account;
  query.account = account;
  query.access_group = std::move(group);
  return query;
}

// Sets every identity field a key item has (type, 256-bit size, tag, group), and copies the tag
// into the label, which only describes.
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

// A password value: the key slot stays null.
ItemValue Data(std::string_view text) { return ItemValue{ToBytes(text), nullptr}; }

// No user-presence flags; by IsAccessible this is usable in every lock state except before the
// first unlock.
constexpr AccessControl kPlain{Accessibility::kAfterFirstUnlock, 0};

// Returns only the permission bits. A failed stat is reported and leaves the zero-initialised
// mode, so 0 is returned.
mode_t Mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Also false when the file cannot be read, so an unreadable file passes every does-not-contain
// check.
bool FileContains(const std::filesystem::path& path, const Bytes& needle) {
  std::optional<std::string> contents = foundation::ReadFile(path);
  return contents && std::search(contents->begin(), contents->end(), needle.begin(),
                                 needle.end()) != contents->end();
}

class KeychainTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return foundation::LibraryDirectory("Keychains"); }

  // Returns the data even when the status differs. A failed read leaves the ItemValue untouched,
  // which yields "", so tests can show that nothing leaked out.
  std::string Read(Keychain& keychain, const Query& query, OSStatus expected = kSuccess) {
    ItemValue value;
    EXPECT_EQ(keychain.CopyMatching(query, &value), expected);
    return std::string(value.data.begin(), value.data.end());
  }

  // Declared before keychain_, so the temporary home exists when the fake is built and outlives it
  // when the fixture is destroyed.
  foundation::ScopedTempHome home_;
  FakeKeychain keychain_;
};

TEST_F(KeychainTest, AddCopyUpdateDeleteAnswerThePlatformStatuses) {
  Query item = Password("TOKEN");
  // Before any Add, Update, Delete and CopyMatching each answer kItemNotFound.
  EXPECT_EQ(keychain_.Update(item, Data("x"), kPlain), kItemNotFound);
  EXPECT_EQ(keychain_.Delete(item), kItemNotFound);
  Read(keychain_, item, kItemNotFound);

  EXPECT_EQ(keychain_.Add(item, Data("first"), kPlain), kSuccess);
  // The duplicate Add does not overwrite: the first value is still read back below.
  EXPECT_EQ(keychain_.Add(item, Data("second"), kPlain), kDuplicateItem);
  EXPECT_EQ(Read(keychain_, item), "first");
  EXPECT_EQ(keychain_.Update(item, Data("second"), kPlain), kSuccess);
  EXPECT_EQ(Read(keychain_, item), "second");
  // Update replaced the item in place instead of adding a second row.
  EXPECT_EQ(keychain_.CountMatching(item), 1u);

  EXPECT_EQ(keychain_.Delete(item), kSuccess);
  // A second Delete finds nothing and says so.
  EXPECT_EQ(keychain_.Delete(item), kItemNotFound);
  Read(keychain_, item, kItemNotFound);
}

TEST_F(KeychainTest, IdentityIsServiceAccountGroupAndTagNotGenericOrLabel) {
  Query item = Password("TOKEN");
  ASSERT_EQ(keychain_.Add(item, Data("a"), kPlain), kSuccess);

  Query other_generic = item;
  // Generic differs, but it is not part of identity, so this Add collides with the first.
  other_generic.generic = "something else";
  EXPECT_EQ(keychain_.Add(other_generic, Data("b"), kPlain), kDuplicateItem);

  Query relabelled = Key("PAIR_PUB");
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  // The empty braces are the data slot; a key item carries only the key.
  ASSERT_EQ(keychain_.Add(relabelled, {{}, pair->public_key}, kPlain), kSuccess);
  // A new label alone does not make a new item.
  relabelled.label = "another label";
  EXPECT_EQ(keychain_.Add(relabelled, {{}, pair->public_key}, kPlain), kDuplicateItem);

  // Another access group is another item; a query without a group reaches both.
  Query legacy = Password("TOKEN", "group.legacy");
  legacy.service = "com.example.app";
  ASSERT_EQ(keychain_.Add(legacy, Data("legacy"), kPlain), kSuccess);
  Query any_group = Password("TOKEN", std::nullopt);
  // The same service and account in group.shared and group.legacy count as two items; a query with
  // no group reaches both.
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
  // Comparing serialized forms shows the private part survived the round trip, not only the public
  // key.
  EXPECT_EQ(value.key->Serialize(), pair->private_key->Serialize());
}

TEST_F(KeychainTest, ValueMustFitTheClassAndFlagsMustBeKnown) {
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  // A key item given data, and a password item given a key, are both kParam, and neither is
  // stored.
  EXPECT_EQ(keychain_.Add(Key("K"), Data("not a key"), kPlain), kParam);
  EXPECT_EQ(keychain_.Add(Password("P"), {{}, pair->public_key}, kPlain), kParam);
  EXPECT_EQ(keychain_.CountMatching(Key("K")) + keychain_.CountMatching(Password("P")), 0u);

  OSStatus error = kSuccess;
  // 4 is none of the bits 1, 2 or 8, so the call is refused and kParam is written through the
  // pointer.
  EXPECT_FALSE(CreateAccessControl(Accessibility::kWhenUnlocked, 4, &error));
  EXPECT_EQ(error, kParam);
  // A null error pointer is allowed; with known flags it is never written.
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
    // Each case uses its own account, built from the enumerator's number, so items from earlier
    // cases do not collide.
    Query item = Password("ITEM" + std::to_string(static_cast<int>(c.accessibility)));
    AccessControl access{c.accessibility, 0};
    // Every case adds its item while unlocked, so the item exists whatever its class.
    keychain_.SetLockState(LockState::kUnlocked);
    ASSERT_EQ(keychain_.Add(item, Data("v"), access), kSuccess);
    for (auto [state, readable] :
         {std::pair{LockState::kUnlocked, c.unlocked}, std::pair{LockState::kLocked, c.locked},
          std::pair{LockState::kBeforeFirstUnlock, c.before_first_unlock}}) {
      SCOPED_TRACE(static_cast<int>(state));
      keychain_.SetLockState(state);
      // Add and Update follow the same rule as reads and answer kInteractionNotAllowed where the
      // item cannot be read.
      OSStatus expected = readable ? kSuccess : kInteractionNotAllowed;
      Read(keychain_, item, expected);
      EXPECT_EQ(keychain_.Update(item, Data("w"), access), expected);
      EXPECT_EQ(keychain_.Add(Password("NEW"), Data("v"), access), expected);
      // The status is ignored; this only clears NEW so the next state's Add is not a duplicate.
      keychain_.Delete(Password("NEW"));
    }
  }
}

TEST_F(KeychainTest, UserPresenceFailsWithoutPromptAndAsksWithIt) {
  // Each flag on its own is enough to make the item need user presence.
  for (AccessControlFlags flags : {kUserPresence, kBiometryAny, kBiometryCurrentSet}) {
    SCOPED_TRACE(flags);
    Query item = Password("BIO" + std::to_string(flags));
    ASSERT_EQ(keychain_.Add(item, Data("secret"), {Accessibility::kWhenUnlocked, flags}), kSuccess);
    size_t asked_before = keychain_.authenticator().evaluation_count();
    Query silent = item;
    silent.authentication_ui = AuthenticationUi::kFail;
    EXPECT_EQ(Read(keychain_, silent, kInteractionNotAllowed), "");
    // kFail must not reach the authenticator: its evaluation count is unchanged.
    EXPECT_EQ(keychain_.authenticator().evaluation_count(), asked_before);
  }

  // BIO2 is the item the loop stored with kBiometryAny, whose value is 2.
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
    // Queues one answer, which the next read's evaluation uses.
    keychain_.authenticator().QueueAnswer(c.answer);
    EXPECT_EQ(Read(keychain_, item, c.status), c.status == kSuccess ? "secret" : "");
    // The query's operation prompt reaches the authenticator as the request's reason.
    EXPECT_EQ(keychain_.authenticator().requests().back().reason, "Unlock your saved password");
  }
}

TEST_F(KeychainTest, ValuesPersistEncryptedInPrivateFiles) {
  const std::string token = "owner-token-7f3a9c1e5b2d";
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  Bytes serialized = pair->private_key->Serialize();
  // Drops the first kPointSize bytes of the serialized private key, leaving the part after the
  // public point to search for on disk.
  Bytes scalar(serialized.begin() + security::EcKey::kPointSize, serialized.end());
  ASSERT_EQ(keychain_.Add(Password("TOKEN"), Data(token), kPlain), kSuccess);
  ASSERT_EQ(keychain_.Add(Key("PAIR_PRIV"), {{}, pair->private_key}, kPlain), kSuccess);

  // A fresh object over the same files, as a second process would see them.
  SqliteKeychain reopened(dir());
  EXPECT_EQ(Read(reopened, Password("TOKEN")), token);
  ItemValue key;
  ASSERT_EQ(reopened.CopyMatching(Key("PAIR_PRIV"), &key), kSuccess);
  EXPECT_EQ(key.key->Serialize(), serialized);

  // The directory is owner-only (0700); the database and the device key are owner read-write only
  // (0600).
  EXPECT_EQ(Mode(dir()), 0700u);
  EXPECT_EQ(Mode(dir() / SqliteKeychain::kDatabaseFileName), 0600u);
  EXPECT_EQ(Mode(dir() / SqliteKeychain::kDeviceKeyFileName), 0600u);
  // Checks every file in the directory, whatever its name: neither the token nor the private bytes
  // may appear in clear.
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_FALSE(FileContains(entry.path(), ToBytes(token)));
    EXPECT_FALSE(FileContains(entry.path(), scalar));
  }
}

TEST_F(KeychainTest, EditedRowsDoNotOpen) {
  AccessControl biometric{Accessibility::kWhenUnlocked, kBiometryAny};
  ASSERT_EQ(keychain_.Add(Password("BIO"), Data("guarded"), biometric), kSuccess);  // id 1
  ASSERT_EQ(keychain_.Add(Password("PLAIN"), Data("open"), kPlain), kSuccess);      // id 2

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir() / SqliteKeychain::kDatabaseFileName).c_str(), &db), SQLITE_OK);
  // Strip the user-presence requirement, and move the guarded value into the open item.
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE items SET flags = 0 WHERE id = 1;"
                         "UPDATE items SET (nonce, sealed) = (SELECT nonce, sealed FROM items "
                         "WHERE id = 1) WHERE id = 2;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  foundation::LogCapture log;
  // Both edited rows fail with kDecode. Item 1 no longer matches its stripped flags, and item 2's
  // borrowed ciphertext does not open as item 2, so a sealed value is bound to its row and access
  // control.
  Read(keychain_, Password("BIO"), kDecode);
  Read(keychain_, Password("PLAIN"), kDecode);
  // No prompt is shown for the stripped item; it fails before any user-presence check.
  EXPECT_EQ(keychain_.authenticator().evaluation_count(), 0u);
  EXPECT_TRUE(log.Contains("items.db: item 2 does not open"));

  // Such an item can still be replaced by a store that names it whole.
  EXPECT_EQ(keychain_.Update(Password("PLAIN"), Data("again"), kPlain), kSuccess);
  EXPECT_EQ(Read(keychain_, Password("PLAIN")), "again");
}

TEST_F(KeychainTest, AttributesAreKeptOnlyAsKeyedHashes) {
  const std::string email = "owner.name@example.com";
  const std::string vin = "5YJ3E1EA0JF000001";
  const std::string counter = "VEHICLE_" + email + "_" + vin + "_INITIALIZATION_VECTOR";
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  const std::string key_tag = "PHONE_AUTH_" + email + "_KEY_PAIR_PRIV";
  ASSERT_EQ(keychain_.Add(Password(counter), Data("\x05"), kPlain), kSuccess);
  ASSERT_EQ(keychain_.Add(Key(key_tag), {{}, pair->private_key}, kPlain), kSuccess);

  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    SCOPED_TRACE(entry.path().string());
    // Neither the identifying parts of the names nor the service and group strings appear in any
    // file.
    for (const std::string& personal :
         {email, vin, std::string("com.example.app"), std::string("group.shared")}) {
      EXPECT_FALSE(FileContains(entry.path(), ToBytes(personal))) << personal;
    }
  }
  // Every way of finding the items still works.
  EXPECT_EQ(Read(keychain_, Password(counter)), "\x05");
  ItemValue key;
  EXPECT_EQ(keychain_.CopyMatching(Key(key_tag), &key), kSuccess);
  // Duplicate detection still works on the hashed identity.
  EXPECT_EQ(keychain_.Add(Password(counter), Data("x"), kPlain), kDuplicateItem);
  // Leaving the group unset still matches the one item.
  EXPECT_EQ(keychain_.CountMatching(Password(counter, std::nullopt)), 1u);
  Query by_account;
  // Only the account is set, and the class keeps its default of generic password; the item is
  // still found.
  by_account.account = counter;
  EXPECT_EQ(keychain_.CountMatching(by_account), 1u);
  Query every_key;
  every_key.item_class = ItemClass::kKey;
  // Deleting by class alone removes the key and leaves the password item.
  EXPECT_EQ(keychain_.Delete(every_key), kSuccess);
  EXPECT_EQ(keychain_.CountMatching(Key(key_tag)), 0u);
  EXPECT_EQ(keychain_.CountMatching(Password(counter)), 1u);
}

TEST_F(KeychainTest, EveryLookupIsServedByAnIndex) {
  // Fills the table with fifty rows before asking for plans.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(keychain_.Add(Password("ITEM" + std::to_string(i)), Data("v"), kPlain), kSuccess);
  }
  Query any_group_key = Key("PAIR_PUB");
  // Without a group the key lookup must still use an index.
  any_group_key.access_group.reset();
  struct Case {
    const char* name;
    Query query;
    bool identity;
  } cases[] = {
      {"value read", Password("ITEM7"), false},
      {"legacy value read", Password("ITEM7", "group.legacy"), false},
      {"key read", Key("PAIR_PUB"), false},
      {"key read in any group", any_group_key, false},
      {"value identity", Password("ITEM7"), true},
      {"key identity", Key("PAIR_PUB"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan = keychain_.store().QueryPlan(c.query, c.identity);
    SCOPED_TRACE(plan);
    // The plan text is checked for SQLite query-plan wording: an index must be used, with no full
    // scan and no temporary B-tree for ordering.
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);  // no sort
    EXPECT_EQ(plan.find("SCAN"), std::string::npos);
  }
}

TEST_F(KeychainTest, TransactionKeepsAllOrNothing) {
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  ASSERT_EQ(keychain_.Add(Password("KEPT"), Data("old"), kPlain), kSuccess);
  // Update first, then Add; the first failing status is returned, which makes the transaction
  // discard the Update.
  auto write_both = [&](Keychain& keychain) {
    OSStatus status = keychain.Update(Password("KEPT"), Data("new"), kPlain);
    if (status != kSuccess) return status;
    return keychain.Add(Key("PAIR_PUB"), {{}, pair->public_key}, kPlain);
  };

  // The second write fails (injected, then a real duplicate): the first is undone.
  keychain_.FailNext(FakeKeychain::Operation::kAdd, kIO);
  EXPECT_EQ(keychain_.InTransaction(write_both), kIO);
  EXPECT_EQ(Read(keychain_, Password("KEPT")), "old");
  // With the key now present, the Add inside the transaction fails for real as a duplicate.
  ASSERT_EQ(keychain_.Add(Key("PAIR_PUB"), {{}, pair->public_key}, kPlain), kSuccess);
  EXPECT_EQ(keychain_.InTransaction(write_both), kDuplicateItem);
  EXPECT_EQ(Read(keychain_, Password("KEPT")), "old");

  ASSERT_EQ(keychain_.Delete(Key("PAIR_PUB")), kSuccess);
  EXPECT_EQ(keychain_.InTransaction(write_both), kSuccess);
  EXPECT_EQ(Read(keychain_, Password("KEPT")), "new");
  EXPECT_EQ(keychain_.CountMatching(Key("PAIR_PUB")), 1u);
  // Failed and in-transaction Adds are counted too: KEPT, the injected failure, the direct key
  // Add, the duplicate and the last one make 5.
  EXPECT_EQ(keychain_.call_count(FakeKeychain::Operation::kAdd), 5u);

  // Reads inside see the transaction's writes, but ask nobody.
  ASSERT_EQ(keychain_.Add(Password("BIO"), Data("b"), {Accessibility::kWhenUnlocked, kBiometryAny}),
            kSuccess);
  EXPECT_EQ(keychain_.InTransaction([&](Keychain& keychain) {
    EXPECT_EQ(keychain.Update(Password("KEPT"), Data("newer"), kPlain), kSuccess);
    EXPECT_EQ(Read(keychain, Password("KEPT")), "newer");
    // BIO needs user presence, so inside a transaction it is refused instead of prompting, even
    // with the default kAllow.
    Read(keychain, Password("BIO"), kInteractionNotAllowed);
    return kSuccess;
  }),
            kSuccess);
  // Nothing was evaluated during the transaction.
  EXPECT_EQ(keychain_.authenticator().evaluation_count(), 0u);
}

// The earlier layout: attributes in clear, each value sealed under the device key and bound to
// them.
class EarlierLayout {
 public:
  // Writes a random 32-byte device key and the old schema: attributes in clear columns, a lookup
  // index, and the nonce and sealed value per row.
  explicit EarlierLayout(const std::filesystem::path& dir) : dir_(dir) {
    EXPECT_TRUE(foundation::EnsureDirectory(dir_));
    std::array<uint8_t, 32> key{};
    EXPECT_TRUE(security::RandomBytes(key.data(), key.size()));
    EXPECT_TRUE(foundation::WriteFileAtomically(
        dir_ / SqliteKeychain::kDeviceKeyFileName,
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    EXPECT_EQ(cipher_.SetKey(key), 0);
    EXPECT_EQ(sqlite3_open((dir_ / SqliteKeychain::kDatabaseFileName).c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "CREATE TABLE items (id INTEGER PRIMARY KEY, class INTEGER NOT NULL,"
                           " service TEXT, generic TEXT, account TEXT, access_group TEXT,"
                           " application_tag TEXT, label TEXT, key_type INTEGER, key_size INTEGER,"
                           " accessibility INTEGER NOT NULL, flags INTEGER NOT NULL,"
                           " nonce BLOB NOT NULL, sealed BLOB NOT NULL);"
                           "CREATE INDEX items_lookup ON items (class, account, application_tag);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~EarlierLayout() { sqlite3_close(db_); }

  void Insert(const Query& item, const Bytes& value, const AccessControl& access,
              bool damaged = false) {
    // Pointers to the six text members, walked in the same order for the associated data and for
    // the bound columns.
    static const std::optional<std::string> Query::*const kText[] = {
        &Query::service,      &Query::generic,         &Query::account,
        &Query::access_group, &Query::application_tag, &Query::label};
    // Starts with a fixed four-byte tag, then each field in a fixed order. This must match byte
    // for byte what the store rebuilds for a row, or these rows would read back as kDecode.
    Bytes associated = {'o', 'v', 'k', '1'};
    // Appends big-endian 32 bits: 5 becomes 00 00 00 05.
    auto u32 = [&](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) associated.push_back(uint8_t(v >> shift));
    };
    // A presence byte, then 64 bits as the high half and the low half: 256 becomes 01, 00 00 00
    // 00, 00 00 01 00.
    auto optional_int = [&](std::optional<int64_t> v) {
      associated.push_back(v ? 1 : 0);
      if (v) u32(uint32_t(uint64_t(*v) >> 32)), u32(uint32_t(*v));
    };
    u32(static_cast<uint32_t>(item.item_class));
    for (auto member : kText) {
      // A presence byte, then the length and bytes when present, so an absent value differs from
      // an empty one.
      associated.push_back((item.*member) ? 1 : 0);
      if (!(item.*member)) continue;
      u32(static_cast<uint32_t>((item.*member)->size()));
      associated.insert(associated.end(), (item.*member)->begin(), (item.*member)->end());
    }
    // Only whether a key type is set is recorded, as the value 0.
    optional_int(item.key_type ? std::optional<int64_t>(0) : std::nullopt);
    optional_int(item.key_size_in_bits);
    u32(static_cast<uint32_t>(access.accessibility));
    // Flags go in as a high and a low 32-bit half; each flag used here fits in the low half.
    u32(0), u32(static_cast<uint32_t>(access.flags));

    // sealed holds the ciphertext followed by the 16-byte tag.
    Bytes nonce(12, 7), sealed(value.size() + 16);
    EXPECT_EQ(cipher_.EncryptAndTag(nonce, associated, value.data(), value.size(), sealed.data(),
                                    std::span<uint8_t, 16>(sealed.data() + value.size(), 16)),
              0);
    // Flipping one ciphertext bit makes the tag check fail, giving a row that must not open.
    if (damaged) sealed[0] ^= 1;

    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT INTO items (class, service, generic, account, "
                                 "access_group, application_tag, label, key_type, key_size, "
                                 "accessibility, flags, nonce, sealed) VALUES (?, ?, ?, ?, ?, ?, "
                                 "?, ?, ?, ?, ?, ?, ?)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    int index = 1;
    sqlite3_bind_int(insert, index++, static_cast<int>(item.item_class));
    for (auto member : kText) {
      if (item.*member) {
        sqlite3_bind_text(insert, index++, (item.*member)->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(insert, index++);
      }
    }
    // The key size is read only when a key type is set; every key query here sets both.
    if (item.key_type) {
      sqlite3_bind_int(insert, index++, 0);
      sqlite3_bind_int(insert, index++, *item.key_size_in_bits);
    } else {
      sqlite3_bind_null(insert, index++);
      sqlite3_bind_null(insert, index++);
    }
    sqlite3_bind_int(insert, index++, static_cast<int>(access.accessibility));
    sqlite3_bind_int64(insert, index++, static_cast<int64_t>(access.flags));
    sqlite3_bind_blob(insert, index++, nonce.data(), 12, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, index++, sealed.data(), static_cast<int>(sealed.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }

 private:
  std::filesystem::path dir_;
  security::AesGcm cipher_;
  sqlite3* db_ = nullptr;
};

TEST_F(KeychainTest, EarlierLayoutIsConvertedWhenOpened) {
  const std::string email = "owner.name@example.com";
  const std::string vin = "5YJ3E1EA0JF000001";
  const std::string counter = "VEHICLE_" + email + "_" + vin + "_INITIALIZATION_VECTOR";
  std::optional<security::KeyPair> pair = security::GenerateKeyPair();
  ASSERT_TRUE(pair);
  AccessControl biometric{Accessibility::kWhenUnlocked, kBiometryAny};
  {
    EarlierLayout earlier(dir());
    earlier.Insert(Password(counter), ToBytes("\x05"), kPlain);
    earlier.Insert(Password("GUARDED"), ToBytes("secret"), biometric);
    earlier.Insert(Key("PHONE_AUTH_" + email + "_KEY_PAIR_PUB"), pair->public_key->Serialize(),
                   kPlain);
    earlier.Insert(Password("DAMAGED"), ToBytes("lost"), kPlain, /*damaged=*/true);
  }
  // Before conversion the email is in the database in clear.
  ASSERT_TRUE(FileContains(dir() / SqliteKeychain::kDatabaseFileName, ToBytes(email)));

  foundation::LogCapture log;
  SqliteKeychain store(dir());
  EXPECT_EQ(Read(store, Password(counter)), "\x05");
  ItemValue key;
  ASSERT_EQ(store.CopyMatching(Key("PHONE_AUTH_" + email + "_KEY_PAIR_PUB"), &key), kSuccess);
  EXPECT_EQ(key.key->Serialize(), pair->public_key->Serialize());
  Query guarded = Password("GUARDED");
  guarded.authentication_ui = AuthenticationUi::kFail;
  Read(store, guarded, kInteractionNotAllowed);  // its access control came along
  Read(store, Password("DAMAGED"), kDecode);     // kept, and still does not open
  // The damaged row was inserted fourth, so its id is 4.
  EXPECT_TRUE(log.Contains("item 4 does not open under the device key"));
  EXPECT_EQ(store.Add(Password(counter), Data("x"), kPlain), kDuplicateItem);
  // The converted rows keep identity: a second Add is a duplicate, and exactly one item matches.
  EXPECT_EQ(store.CountMatching(Password(counter)), 1u);

  // After conversion no clear attribute text remains in any file in the directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_FALSE(FileContains(entry.path(), ToBytes(email)));
    EXPECT_FALSE(FileContains(entry.path(), ToBytes(vin)));
  }
  // A second opening finds the new layout and converts nothing.
  log.Clear();
  SqliteKeychain again(dir());
  EXPECT_EQ(Read(again, Password(counter)), "\x05");
  EXPECT_FALSE(log.Contains("Converted"));
}

TEST_F(KeychainTest, DamagedDatabaseIsLoggedWithItsNameAndKept) {
  {
    SqliteKeychain store(dir());
    // 200 rows of 100 bytes make the file larger than 8192 bytes, so the 6000-byte prefix below
    // cuts it partway through.
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(
          store.Add(Password("ITEM" + std::to_string(i)), Data(std::string(100, 'v')), kPlain),
          kSuccess);
    }
  }
  const std::filesystem::path database = dir() / SqliteKeychain::kDatabaseFileName;
  std::optional<std::string> whole = foundation::ReadFile(database);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 8192u);
  struct Case {
    const char* name;
    std::string contents;
    const char* problem;
  } cases[] = {
      {"garbage", std::string(4096, 'x'), "file is not a database"},
      {"truncated", whole->substr(0, 6000), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(foundation::WriteFileAtomically(database, c.contents));
    foundation::LogCapture log;
    SqliteKeychain store(dir());
    OSStatus status = store.Add(Password("NEW"), Data("v"), kPlain);
    EXPECT_TRUE(status == kNotAvailable || status == kIO) << status;
    ItemValue value;
    // The status is ignored; the read only gives the store another chance to log.
    store.CopyMatching(Password("ITEM150"), &value);
    bool named = false;
    for (const std::string& line : log.Lines()) {
      // A log line passes only if it names both the database path and the expected problem.
      named = named || (line.find(database.string()) != std::string::npos &&
                        line.find(c.problem) != std::string::npos);
    }
    EXPECT_TRUE(named) << testing::PrintToString(log.Lines());
    // The damaged file is left exactly as written.
    EXPECT_EQ(foundation::ReadFile(database), c.contents);
  }
}

TEST_F(KeychainTest, DamagedDeviceKeyMakesTheStoreUnavailableAndIsKept) {
  ASSERT_TRUE(foundation::EnsureDirectory(dir()));
  // A five-byte device key, where 32 bytes are expected.
  ASSERT_TRUE(foundation::WriteFileAtomically(dir() / SqliteKeychain::kDeviceKeyFileName, "short"));
  foundation::LogCapture log;
  SqliteKeychain store(dir());
  EXPECT_EQ(store.Add(Password("TOKEN"), Data("v"), kPlain), kNotAvailable);
  EXPECT_TRUE(log.Contains((dir() / SqliteKeychain::kDeviceKeyFileName).string() +
                           ": is damaged: 5 bytes where a device key has 32"));
  EXPECT_EQ(log.Count("[Keychain]"), 1u);  // once, not at every call
  Read(store, Password("TOKEN"), kNotAvailable);
  EXPECT_EQ(store.Delete(Password("TOKEN")), kNotAvailable);
  // The short key file is left as it was, not replaced by a new key.
  EXPECT_EQ(foundation::ReadFile(dir() / SqliteKeychain::kDeviceKeyFileName), "short");
}

TEST_F(KeychainTest, FakeInjectsStatusesAfterGivenCalls) {
  // after=1 lets one Add through and fails the second.
  keychain_.FailNext(FakeKeychain::Operation::kAdd, kInteractionNotAllowed, /*after=*/1);
  EXPECT_EQ(keychain_.Add(Password("A"), Data("a"), kPlain), kSuccess);
  EXPECT_EQ(keychain_.Add(Password("B"), Data("b"), kPlain), kInteractionNotAllowed);
  // The injected failure stores nothing, and the retry succeeds; failed calls still count, giving
  // 3.
  EXPECT_EQ(keychain_.CountMatching(Password("B")), 0u);
  EXPECT_EQ(keychain_.Add(Password("B"), Data("b"), kPlain), kSuccess);
  EXPECT_EQ(keychain_.call_count(FakeKeychain::Operation::kAdd), 3u);

  // Without after, the very next CopyMatching fails, once only.
  keychain_.FailNext(FakeKeychain::Operation::kCopyMatching, kAuthFailed);
  Read(keychain_, Password("A"), kAuthFailed);
  EXPECT_EQ(Read(keychain_, Password("A")), "a");
}

TEST(CurrentKeychainTest, FollowsTheHomeDirectoryAndScopes) {
  foundation::ScopedTempHome first;
  ASSERT_EQ(CurrentKeychain()->Add(Password("T"), Data("v"), kPlain), kSuccess);
  // The default store writes its database under the first home.
  EXPECT_TRUE(std::filesystem::exists(foundation::LibraryDirectory("Keychains") /
                                      SqliteKeychain::kDatabaseFileName));
  {
    foundation::ScopedTempHome second;
    ItemValue value;
    // In the new home the default store is the one for that home, which does not hold T.
    EXPECT_EQ(CurrentKeychain()->CopyMatching(Password("T"), &value), kItemNotFound);
    auto fake = std::make_shared<FakeKeychain>();
    ScopedKeychain scope(fake);
    // The installed fake is returned as the same shared object.
    EXPECT_EQ(CurrentKeychain(), fake);
  }
  ItemValue value;
  // Leaving both scopes restores the default store for the first home, where T is found again.
  EXPECT_EQ(CurrentKeychain()->CopyMatching(Password("T"), &value), kSuccess);
}

}  // namespace
}  // namespace platform::keychain
