/*
 * Tests how ConfigDataV3 names, encodes, protects and reads back its keychain items and defaults
 * keys. Each test runs against a fake keychain wrapped by ConfigRecordingKeychain, and the fixture
 * installs that wrapper for the whole test. A test can therefore make single operations on the
 * fake fail, and can also check the access control each item was last written with. Queued writes
 * wait until the test calls env_.RunUntilIdle on the manual time environment, which is how the
 * key-table test tells synchronous keys from asynchronous ones. StoreBytes writes raw items past
 * ConfigDataV3, to set up malformed or foreign data.
 */
#include "client/config_data_v3.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client_test_ids.h"
#include "client/user_defaults_access_helper.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"

namespace {

using platform::keychain::AccessControl;
using platform::keychain::Accessibility;
using platform::keychain::FakeKeychain;
using platform::keychain::ItemValue;
using platform::keychain::OSStatus;
using platform::keychain::Query;
using Bytes = KeychainAccessHelper::Bytes;
using Json = platform::foundation::Json;
using Key = ConfigDataV3::Key;

using client_test_ids::kGroup;
// The literal item names in KeychainWritesFollowTheKeyTable spell out these two values, so
// changing either means changing those strings too.
constexpr const char* kEmail = "owner@example.com";
constexpr const char* kVin = "5YJ3E1EA0JF000001";

// Forwards to a fake keychain and records the access control of every write by item.
class ConfigRecordingKeychain : public platform::keychain::Keychain {
 public:
  // Every call is passed on to `inner_`, so the fake still holds the data and can still fail
  // operations; this class only adds the record.
  explicit ConfigRecordingKeychain(std::shared_ptr<FakeKeychain> inner)
      : inner_(std::move(inner)) {}
  OSStatus Add(const Query& attributes, const ItemValue& value,
               const AccessControl& access_control) override {
    // Records are keyed by the query's generic attribute, which is the item name, with "" when it
    // is absent; a later write of the same item replaces the record, so WriteOf gives the last
    // access control used.
    writes_[attributes.generic.value_or("")] = access_control;
    return inner_->Add(attributes, value, access_control);
  }
  OSStatus Update(const Query& query, const ItemValue& value,
                  const AccessControl& access_control) override {
    writes_[query.generic.value_or("")] = access_control;
    return inner_->Update(query, value, access_control);
  }
  OSStatus CopyMatching(const Query& query, ItemValue* value) override {
    return inner_->CopyMatching(query, value);
  }
  OSStatus Delete(const Query& query) override { return inner_->Delete(query); }
  // Each call recorded and passed on by itself.
  OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) override {
    // Runs the body against this wrapper rather than the fake, so writes made inside a transaction
    // are recorded too.
    return body(*this);
  }

  // nullopt means no Add or Update has reached this item yet; the key-table test relies on that to
  // see that an asynchronous write has not run.
  std::optional<AccessControl> WriteOf(const std::string& item) const {
    auto it = writes_.find(item);
    if (it == writes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<FakeKeychain> inner_;
  std::map<std::string, AccessControl> writes_;
};

// Members are built in declaration order, so `fake_` exists before `recorder_` wraps it, and
// `scope_` installs the recorder last; `scope_` is torn down first, before the keychains it points
// at.
class ConfigDataV3Test : public ::testing::Test {
 protected:
  ConfigDataV3Test()
      : fake_(std::make_shared<FakeKeychain>()),
        recorder_(std::make_shared<ConfigRecordingKeychain>(fake_)),
        scope_(recorder_) {
    // The shared helpers are set up again for each test so that keychain items and group defaults
    // resolve against this test's keychain and temporary home.
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(kGroup);
  }

  KeychainAccessHelper& keychain() { return KeychainAccessHelper::sharedInstance(); }
  // Writes bytes with accessibility index 1 and flags 0, bypassing ConfigDataV3's encoding. A
  // failed ASSERT_TRUE here returns from this helper only; the failure is recorded and the test
  // goes on.
  void StoreBytes(const std::string& item, Bytes bytes) {
    ASSERT_TRUE(
        keychain().storeItemSynchronous(item, std::optional<Bytes>(std::move(bytes)), 1, 0));
  }

  platform::foundation::ScopedTempHome home_;
  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<FakeKeychain> fake_;
  std::shared_ptr<ConfigRecordingKeychain> recorder_;
  platform::keychain::ScopedKeychain scope_;
};

// Per-vehicle names put the account before the VIN, between a key-specific prefix and suffix.
TEST_F(ConfigDataV3Test, PerVehicleItemNamesPutTheAccountFirst) {
  EXPECT_EQ(ConfigDataV3::ItemName(ConfigDataV3::kVehiclePeripherals, "E", "V"),
            "VEHICLE_BLE_E_V_PERIPHERALS");
  EXPECT_EQ(ConfigDataV3::ItemName(ConfigDataV3::kCryptoCounter, "E", "V"),
            "VEHICLE_E_V_INITIALIZATION_VECTOR");
  // Each value goes into its own place once: a "%@" inside an e-mail stays text.
  const struct {
    const char* email;
    const char* vin;
    const char* name;
  } names[] = {
      {"a%@b@example.com", "V", "VEHICLE_BLE_a%@b@example.com_V_PERIPHERALS"},
      {"%@%@", "V", "VEHICLE_BLE_%@%@_V_PERIPHERALS"},
      {"E", "%@", "VEHICLE_BLE_E_%@_PERIPHERALS"},
      {"", "", "VEHICLE_BLE___PERIPHERALS"},
  };
  // Values are placed as they are: empty account and VIN give "VEHICLE_BLE_" + "" + "_" + "" +
  // "_PERIPHERALS", hence the three underscores.
  for (const auto& n : names) {
    EXPECT_EQ(ConfigDataV3::ItemName(ConfigDataV3::kVehiclePeripherals, n.email, n.vin), n.name);
  }

  struct Pair {
    const char* email;
    const char* vin;
  };
  // Each group differs in one part of the name only. All pairs in a group are written before any
  // is read back, so two pairs sharing an item would show up as the last value being read for
  // both.
  const std::vector<std::vector<Pair>> groups = {
      {{"a@example.com", kVin}, {"b@example.com", kVin}},            // two accounts, one VIN
      {{kEmail, "VIN0000000000001"}, {kEmail, "VIN0000000000002"}},  // one account, two VINs
  };
  for (const auto& pairs : groups) {
    SCOPED_TRACE(pairs[0].email + std::string(" / ") + pairs[1].email);
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Pair 0 gets counter 100 and "peripheral-0", pair 1 gets 101 and "peripheral-1".
      ASSERT_TRUE(ConfigDataV3::setCryptoCounter(static_cast<uint32_t>(100 + i), pairs[i].vin,
                                                 pairs[i].email));
      ConfigDataV3::setPeripheralsForVIN(pairs[i].vin, pairs[i].email,
                                         Json{{"C", "peripheral-" + std::to_string(i)}});
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Preset to 1 so that a counter that was never read stays visibly different from 100 + i.
      uint32_t counter = 1;
      ConfigDataV3::retrieveCryptoCounter(&counter, pairs[i].vin, pairs[i].email);
      EXPECT_EQ(counter, 100 + i);
      EXPECT_EQ(ConfigDataV3::peripheralsForVIN(pairs[i].vin, pairs[i].email),
                (Json{{"C", "peripheral-" + std::to_string(i)}}));
    }
  }
}

// A stored counter must be exactly four bytes in little-endian order. Any other length, the empty
// one included, returns false and leaves the caller's value alone. An absent item returns true and
// also leaves the value alone.
TEST_F(ConfigDataV3Test, CryptoCounterTable) {
  const std::string item = ConfigDataV3::ItemName(ConfigDataV3::kCryptoCounter, kEmail, kVin);
  struct Case {
    const char* name;
    std::optional<Bytes> stored;  // nullopt: no item
    uint32_t expected;            // the caller presets 1
    bool read = true;             // false: not readable, which is not "nothing stored"
  };
  const std::vector<Case> cases = {
      {"05 00 00 00", Bytes{5, 0, 0, 0}, 5},
      {"little-endian", Bytes{0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {"largest", Bytes{0xff, 0xff, 0xff, 0xff}, 0xffffffff},
      {"absent", std::nullopt, 1},
      {"3 bytes", Bytes{5, 0, 0}, 1, false},
      {"5 bytes", Bytes{5, 0, 0, 0, 9}, 1, false},
      {"empty", Bytes{}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no item, so the previous case's bytes cannot leak in; in the first
    // case nothing is stored yet, so deleting an absent item must succeed.
    ASSERT_TRUE(keychain().deleteItemSynchronous(item));
    if (c.stored) StoreBytes(item, *c.stored);
    uint32_t counter = 1;
    EXPECT_EQ(ConfigDataV3::retrieveCryptoCounter(&counter, kVin, kEmail), c.read);
    EXPECT_EQ(counter, c.expected);
  }

  // Round trip, stored little-endian.
  ASSERT_TRUE(ConfigDataV3::setCryptoCounter(0x01020304, kVin, kEmail));
  // 0x01020304 is stored low byte first, as 04 03 02 01.
  EXPECT_EQ(keychain().retrieveItemDataSynchronous(item), (Bytes{4, 3, 2, 1}));
  uint32_t counter = 1;
  ConfigDataV3::retrieveCryptoCounter(&counter, kVin, kEmail);
  EXPECT_EQ(counter, 0x01020304u);
}

// A wrong-sized counter is logged exactly once under the "[ConfigDataV3]" tag, with "REDACTED"
// standing where the account and VIN would appear.
TEST_F(ConfigDataV3Test, WrongSizedCounterIsLoggedWithoutAccountOrVin) {
  StoreBytes(ConfigDataV3::ItemName(ConfigDataV3::kCryptoCounter, kEmail, kVin), Bytes{5, 0, 0});
  platform::foundation::LogCapture log;
  uint32_t counter = 1;
  ConfigDataV3::retrieveCryptoCounter(&counter, kVin, kEmail);
  ASSERT_EQ(log.Count("[ConfigDataV3]"), 1u);
  EXPECT_TRUE(log.Contains("REDACTED"));
  EXPECT_FALSE(log.Contains(kEmail));
  EXPECT_FALSE(log.Contains(kVin));
}

// A failed read returns false and leaves the counter alone, whereas an absent item returns true.
// FailNext affects one CopyMatching only, so the second read gets 9.
TEST_F(ConfigDataV3Test, ACounterThatCannotBeReadIsNotAnAbsentOne) {
  ASSERT_TRUE(ConfigDataV3::setCryptoCounter(9, kVin, kEmail));
  fake_->FailNext(FakeKeychain::Operation::kCopyMatching, platform::keychain::kIO);
  uint32_t counter = 1;
  EXPECT_FALSE(ConfigDataV3::retrieveCryptoCounter(&counter, kVin, kEmail));
  EXPECT_EQ(counter, 1u);
  EXPECT_TRUE(ConfigDataV3::retrieveCryptoCounter(&counter, kVin, kEmail));
  EXPECT_EQ(counter, 9u);
}

// The failed Add leaves nothing stored, so the read keeps the preset 1; the injected failure is
// used up, so the repeated write succeeds.
TEST_F(ConfigDataV3Test, LostCounterWriteIsReported) {
  fake_->FailNext(FakeKeychain::Operation::kAdd, platform::keychain::kIO);
  EXPECT_FALSE(ConfigDataV3::setCryptoCounter(9, kVin, kEmail));
  uint32_t counter = 1;
  ConfigDataV3::retrieveCryptoCounter(&counter, kVin, kEmail);
  EXPECT_EQ(counter, 1u);
  EXPECT_TRUE(ConfigDataV3::setCryptoCounter(9, kVin, kEmail));
}

// Anything stored that does not parse to a JSON object reads as nullopt, including an array, a
// bare string, text that is not JSON, and zero bytes.
TEST_F(ConfigDataV3Test, PeripheralsThatAreNoJsonObjectReadAsNone) {
  const std::string item = ConfigDataV3::ItemName(ConfigDataV3::kVehiclePeripherals, kEmail, kVin);
  EXPECT_FALSE(ConfigDataV3::peripheralsForVIN(kVin, kEmail).has_value());
  for (const char* stored : {"not json", "[\"C\"]", "\"C\"", ""}) {
    SCOPED_TRACE(stored);
    std::string text(stored);
    StoreBytes(item, Bytes(text.begin(), text.end()));
    EXPECT_FALSE(ConfigDataV3::peripheralsForVIN(kVin, kEmail).has_value());
  }
  ConfigDataV3::setPeripheralsForVIN(kVin, kEmail, Json{{"C", "x"}, {"D", "y"}});
  auto bytes = keychain().retrieveItemDataSynchronous(item);
  ASSERT_TRUE(bytes.has_value());
  // A write stores compact JSON text, with no spaces between members.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"C":"x","D":"y"})");
}

// Every natively written keychain key lands with the accessibility and access control of the
// key table, synchronously or once the queues have run.
TEST_F(ConfigDataV3Test, KeychainWritesFollowTheKeyTable) {
  // `key` refers to the ConfigDataV3 key-table entry; its write mode decides whether the loop has
  // to run the queues before the write can be seen.
  struct Case {
    const Key& key;
    std::string item;
    std::function<void()> write;
    Accessibility accessibility;
  };
  const std::vector<Case> cases = {
      {ConfigDataV3::kSecuredDevice, "SECURED_DEVICE_KEY",
       [] { ConfigDataV3::setSecuredDeviceIndicator(); }, Accessibility::kWhenUnlocked},
      {ConfigDataV3::kNeedsFirstUnlock, "NEEDS_FIRST_UNLOCK",
       [] { ConfigDataV3::setFirstUnlockIndicator(); },
       Accessibility::kAfterFirstUnlockThisDeviceOnly},
      {ConfigDataV3::kSharedSelectedProductData, "SHARED_SELECTED_PRODUCT_DATA",
       [] { ConfigDataV3::setSharedSelectedVehicleData("{\"id\":\"1\"}"); },
       Accessibility::kAfterFirstUnlockThisDeviceOnly},
      {ConfigDataV3::kRemoteNotificationToken, "REMOTE_NOTIFICATION_TOKEN",
       [] { ConfigDataV3::setRemoteNotificationToken("ab12"); },
       Accessibility::kAfterFirstUnlockThisDeviceOnly},
      {ConfigDataV3::kVehiclePeripherals,
       "VEHICLE_BLE_owner@example.com_5YJ3E1EA0JF000001_PERIPHERALS",
       [] { ConfigDataV3::setPeripheralsForVIN(kVin, kEmail, Json::object()); },
       Accessibility::kAfterFirstUnlock},
      {ConfigDataV3::kCryptoCounter,
       "VEHICLE_owner@example.com_5YJ3E1EA0JF000001_INITIALIZATION_VECTOR",
       [] { ConfigDataV3::setCryptoCounter(1, kVin, kEmail); }, Accessibility::kAfterFirstUnlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    c.write();
    // For asynchronous keys, finding no record before RunUntilIdle shows the write really was
    // deferred to a queue.
    if (c.key.write == ConfigDataV3::Mode::kAsynchronous) {
      EXPECT_FALSE(recorder_->WriteOf(c.item).has_value()) << "written before the queues ran";
      env_.RunUntilIdle();
    }
    auto written = recorder_->WriteOf(c.item);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->accessibility, c.accessibility);
    // No key in the table is written with access-control flags.
    EXPECT_EQ(written->flags, 0u);
  }
  // Each item written above reads back through its own getter; the first-unlock indicator also
  // reports no error.
  EXPECT_EQ(ConfigDataV3::securedDeviceIndicator(), std::string(ConfigDataV3::kSecuredDeviceProbe));
  EXPECT_EQ(ConfigDataV3::sharedSelectedVehicleData(), "{\"id\":\"1\"}");
  EXPECT_EQ(ConfigDataV3::remoteNotificationToken(), "ab12");
  KeychainAccessHelper::Error error;
  EXPECT_EQ(ConfigDataV3::firstUnlockIndicator(&error), "YES");
  EXPECT_FALSE(error.has_value());
}

// These getters read items that ConfigDataV3 does not write itself, so the loop writes them
// directly with accessibility index 4. Each getter returns nullopt until its item is written.
TEST_F(ConfigDataV3Test, KeychainReadsAndDeletes) {
  struct Case {
    const char* item;
    std::function<std::optional<std::string>()> read;
  } cases[] = {
      {"ACCOUNT_EMAIL", &ConfigDataV3::accountEmail},
      {"OWNERAPI_AUTH_TOKEN", &ConfigDataV3::ownerAPIAuthToken},
      {"SELECTED_PRODUCT", &ConfigDataV3::selectedProduct},
      {"APP_UUID", &ConfigDataV3::appUUID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_FALSE(c.read().has_value());
    // The script's writes: accessibility index 4.
    ASSERT_TRUE(keychain().storeItemSynchronous(c.item, std::optional<std::string>("v"), 4, 0));
    EXPECT_EQ(c.read(), "v");
  }

  // Deleting an absent snapshot is harmless; the token delete is synchronous.
  ConfigDataV3::deleteSharedSelectedVehicleData();
  env_.RunUntilIdle();
  ConfigDataV3::setSharedSelectedVehicleData("{}");
  env_.RunUntilIdle();
  ConfigDataV3::deleteSharedSelectedVehicleData();
  env_.RunUntilIdle();
  EXPECT_FALSE(ConfigDataV3::sharedSelectedVehicleData().has_value());

  ConfigDataV3::setRemoteNotificationToken("ab");
  env_.RunUntilIdle();
  // No RunUntilIdle follows this delete: the token must already be gone when it is read on the
  // next line.
  ConfigDataV3::deleteRemoteNotificationToken();
  EXPECT_FALSE(ConfigDataV3::remoteNotificationToken().has_value());
}

// The secured-device probe cannot be read while the device is locked, but the first-unlock
// indicator still can. Before the first unlock, the first-unlock indicator reads as nullopt and
// fills in `error`.
TEST_F(ConfigDataV3Test, ProbeReadsFollowTheLockState) {
  ConfigDataV3::setSecuredDeviceIndicator();
  ConfigDataV3::setFirstUnlockIndicator();
  fake_->SetLockState(platform::keychain::LockState::kLocked);
  EXPECT_FALSE(ConfigDataV3::securedDeviceIndicator().has_value());
  KeychainAccessHelper::Error error;
  EXPECT_EQ(ConfigDataV3::firstUnlockIndicator(&error), "YES");

  fake_->SetLockState(platform::keychain::LockState::kBeforeFirstUnlock);
  EXPECT_FALSE(ConfigDataV3::firstUnlockIndicator(&error).has_value());
  EXPECT_TRUE(error.has_value());
}

// Each value must be on disk as soon as its setter returns: a fresh Defaults opened on the same
// file sees it without any queue being run. Group keys go to the group's defaults file and the
// others to the standard one.
TEST_F(ConfigDataV3Test, DefaultsKeysAreCommittedAtOnce) {
  struct Case {
    const char* key;
    bool group;
    std::function<void(const std::string&)> write;
    std::function<std::optional<std::string>()> read;
  } cases[] = {
      {"LAST_BACKGROUND_APP_REFRESH_TIMESTAMP", true,
       &ConfigDataV3::setLastBackgroundAppRefreshTimestamp,
       &ConfigDataV3::lastBackgroundAppRefreshTimestamp},
      {"LAST_BACKGROUND_VEHICLE_DATA_REFRESH_TIMESTAMP", true,
       &ConfigDataV3::setLastBackgroundVehicleDataRefreshTimestamp,
       &ConfigDataV3::lastBackgroundVehicleDataRefreshTimestamp},
      {"COLORIZED_IMAGE_DIR_HASH", true, &ConfigDataV3::setColorizedImageDirectoryHash,
       &ConfigDataV3::colorizedImageDirectoryHash},
      {"APP_VERSION", false, &ConfigDataV3::setAppVersion, &ConfigDataV3::appVersion},
      {"APP_BUILD_NUMBER", false, &ConfigDataV3::setAppBuildNumber, &ConfigDataV3::appBuildNumber},
      {"APP_GIT_HASH", false, &ConfigDataV3::setAppGitHash, &ConfigDataV3::appGitHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(c.read().has_value());
    c.write("86.75");
    EXPECT_EQ(c.read(), "86.75");
    auto file = c.group ? UserDefaultsAccessHelper::sharedInstance().groupUserDefaults()->file()
                        : platform::defaults::Defaults::Standard()->file();
    // A separate Defaults object on the file reads what is on disk, not the writer's in-memory
    // copy.
    EXPECT_EQ(platform::defaults::Defaults(file).Get(c.key), Json("86.75"));
  }
}

// Values written by other code as JSON are read back as text, so boolean true comes back as "1".
// The referral deletes must reach the file, so that another reader of the group file sees the keys
// gone.
TEST_F(ConfigDataV3Test, ScriptWrittenGroupKeysReadAsTextAndReferralKeysAreDeleted) {
  auto& group = UserDefaultsAccessHelper::sharedInstance();
  ASSERT_TRUE(group.storeSharedValue(Json(true), "CALENDAR_SYNC_ENABLED", false));
  ASSERT_TRUE(group.storeSharedValue(Json("4.2.0"), "APP_PREVIOUSLY_LAUNCHED", false));
  ASSERT_TRUE(group.storeSharedValue(Json(3), "REFER_FRIENDS_VERSION", true));
  ASSERT_TRUE(group.storeSharedValue(Json(true), "REFER_FRIENDS_HAS_SEEN_SPLASH", true));
  EXPECT_EQ(ConfigDataV3::calendarSyncEnabled(), "1");
  EXPECT_EQ(ConfigDataV3::appVersionPreviouslyLaunched(), "4.2.0");

  ConfigDataV3::deleteReferFriendsVersion();
  ConfigDataV3::deleteReferFriendsHasSeenSplash();
  platform::defaults::Defaults other_process(group.groupUserDefaults()->file());
  EXPECT_FALSE(other_process.Get("REFER_FRIENDS_VERSION").has_value());
  EXPECT_FALSE(other_process.Get("REFER_FRIENDS_HAS_SEEN_SPLASH").has_value());
}

}  // namespace
