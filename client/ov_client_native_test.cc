/*
 * Tests OVClientNative against a temporary home, a fake keychain, a manual-time environment and a
 * temporary app directory that the fixture fills with Info.json, env.json and
 * ownerapi_endpoints.json. Each test either builds a client over that directory with MakeClient or
 * calls static members that read and write through the keychain and user-defaults helpers. The
 * fixture configures both helpers with the test prefix and group before anything is stored, so
 * values written by a test are the ones the client reads. The tests cover configuration parsing,
 * analytics forwarding, stored-value conversion, the widget channel and clearing the
 * colorized-image directory.
 */
#include "client/ov_client_native.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_test_ids.h"
#include "client/keychain_access_helper.h"
#include "client/keyed_archive.h"
#include "client/user_defaults_access_helper.h"
#include "platform/analytics_sdk/analytics.h"
#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/bundle.h"
#include "platform/application/folders.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"
#include "platform/group_channel/group_channel.h"
#include "platform/keychain/fake_keychain.h"

namespace {

using platform::analytics_sdk::HitCapture;
using platform::foundation::Json;
using platform::keychain::FakeKeychain;
using platform::keychain::LockState;

using client_test_ids::kBundleId;
using client_test_ids::kGroup;
using client_test_ids::kPrefix;
// The secret is a distinct string so the log capture can count its occurrences; any log line that
// contains it fails the first configuration test.
constexpr const char* kSecret = "fixture-secret-0123";

// Builds the env.json contents the fixture writes; several tests copy it and change or erase one
// key, which leaves every other value valid.
Json Env() {
  return {
      {"GOOGLE_ANALYTICS_ID", "UA-FIXTURE-1"},
      {"OWNERAPI_BASE_URL", "http://127.0.0.1:8765"},
      {"OWNERAPI_CLIENT_ID", "fixture-client"},
      {"OWNERAPI_CLIENT_SECRET", kSecret},
      {"STREAMING_SERVER_BASE_URL", "http://127.0.0.1:8766"},
      {"DEVICE_TYPE_IOS", "ios"},
      {"COLORIZED_IMAGE_DIR_HASH", "gen-2"},
  };
}
// A single endpoint entry; the configuration test compares ownerAPICommands() with this whole
// object, so the client must return the file's parsed JSON unchanged.
Json Endpoints() {
  return {{"VEHICLE_DATA", {{"URI", "/v/{vehicle_id}/data"}, {"TYPE", "GET"}, {"AUTH", true}}}};
}

// Every test gets a fresh temporary home, manual time, a fake keychain installed for the fixture's
// lifetime and a temporary app directory holding the three configuration files.
class OVClientNativeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so fake_ exists before keychain_scope_ installs it,
  // and app_ exists before the body writes into it. The helpers are set up before any file is
  // written, so stored keychain and group values use the same prefix and group that the client
  // reads.
  OVClientNativeTest() : fake_(std::make_shared<FakeKeychain>()), keychain_scope_(fake_) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(kPrefix, kBundleId);
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(kGroup);
    // Info.json supplies the version "3.2.1" and build "417"; analytics later joins them as
    // "3.2.1-417", and the launch-history test compares stored versions against "3.2.1".
    WriteApp("Info.json", Json{{"CFBundleIdentifier", kBundleId},
                               {"CFBundleShortVersionString", "3.2.1"},
                               {"CFBundleVersion", "417"}}
                              .dump());
    WriteApp("env.json", Env().dump());
    WriteApp("ownerapi_endpoints.json", Endpoints().dump());
  }

  // ASSERT_TRUE in a void helper returns only from the helper, so a failed write also shows up
  // later in the calling test as a mismatch.
  void WriteApp(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(app_.path() / name, text));
  }
  // Each call builds a new Bundle over the app directory, so files a test rewrote before the call
  // are the ones this client reads.
  std::unique_ptr<OVClientNative> MakeClient() const {
    return std::make_unique<OVClientNative>(
        std::make_shared<const platform::application::Bundle>(app_.path()));
  }
  // Stores text under item through the same keychain helper the client reads with, and fails the
  // test if the synchronous store reports failure.
  void StoreKeychainText(const std::string& item, const std::string& text) {
    ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
        item, std::optional<std::string>(text), 0, 0));
  }
  // Writes to the shared defaults of kGroup, which are the defaults the static getters read in the
  // stored-value tests.
  void StoreGroupValue(const std::string& key, const Json& value) {
    ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(value, key, true));
  }

  // Declared first, so it is destroyed last, after the keychain scope and the app directory.
  platform::foundation::ScopedTempHome home_;
  // Asynchronous writes run only when a test calls RunUntilIdle, as the snapshot test does after
  // each pair of setters.
  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<FakeKeychain> fake_;
  // Installs fake_ as the keychain until the fixture ends; the lock-probe test nests its own scope
  // inside this one.
  platform::keychain::ScopedKeychain keychain_scope_;
  // The directory every Bundle in MakeClient is built over.
  platform::foundation::TempDirectory app_;
};

// ---- Configuration ----

TEST_F(OVClientNativeTest, ConfigurationIsReadFromTheAppDirectoryWithoutLoggingIt) {
  // Created before the client, so any logging during construction and configuration reads is
  // captured.
  platform::foundation::LogCapture log;
  std::unique_ptr<OVClientNative> client = MakeClient();
  EXPECT_EQ(client->googleAnalyticsTrackingID(), "UA-FIXTURE-1");
  EXPECT_EQ(client->ownerAPIBaseURL(), "http://127.0.0.1:8765");
  EXPECT_TRUE(client->hasOwnerAPIBaseURL());
  EXPECT_EQ(client->ownerAPIClientID(), "fixture-client");
  EXPECT_EQ(client->ownerAPIClientSecret(), kSecret);
  EXPECT_EQ(client->streamingServerBaseURL(), "http://127.0.0.1:8766");
  EXPECT_EQ(client->remoteNotificationDeviceType(), "ios");
  EXPECT_EQ(client->colorizedImageDirectoryHash(), "gen-2");
  EXPECT_EQ(client->ownerAPICommands(), Endpoints());
  // Zero occurrences: reading and returning the secret must not write it to the log.
  EXPECT_EQ(log.Count(kSecret), 0u);
}

// Every malformed input must give no configuration values and produce no log lines at all.
TEST_F(OVClientNativeTest, MissingOrUnreadableFilesGiveEmptyConfiguration) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: no file
    const char* endpoints;
  };
  // One case for each failure stage: a file is missing, the text does not parse, it parses but is
  // not an object, or it is an object whose values are not strings. In the last case a number, a
  // boolean and null are all expected to be rejected rather than converted.
  const Case cases[] = {
      {"no files", nullptr, nullptr},
      {"not JSON", "{\"OWNERAPI_BASE_URL\": ", "not json"},
      {"not objects", "[\"OWNERAPI_BASE_URL\"]", "[1, 2]"},
      {"values of other types", R"({"OWNERAPI_BASE_URL": 1, "GOOGLE_ANALYTICS_ID": true,
                                    "OWNERAPI_CLIENT_SECRET": null})",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing both files first gives the "no files" case truly no files and keeps files from an
    // earlier case out of the next one; remove on a missing path simply returns false.
    std::filesystem::remove(app_.path() / "env.json");
    std::filesystem::remove(app_.path() / "ownerapi_endpoints.json");
    if (c.env) WriteApp("env.json", c.env);
    if (c.endpoints) WriteApp("ownerapi_endpoints.json", c.endpoints);
    // A new capture for each case, so the empty-log check covers only this case.
    platform::foundation::LogCapture log;
    std::unique_ptr<OVClientNative> client = MakeClient();
    // The seven getters are optionals tested as booleans; an empty but present string would count
    // as true here, so the client must report each value as absent.
    EXPECT_FALSE(client->googleAnalyticsTrackingID() || client->ownerAPIBaseURL() ||
                 client->ownerAPIClientID() || client->ownerAPIClientSecret() ||
                 client->streamingServerBaseURL() || client->remoteNotificationDeviceType() ||
                 client->colorizedImageDirectoryHash());
    EXPECT_FALSE(client->hasOwnerAPIBaseURL());
    // The endpoint table is null, not an empty object, so "not json", "[1, 2]" and "null" must all
    // yield null.
    EXPECT_TRUE(client->ownerAPICommands().is_null());
    EXPECT_TRUE(log.Lines().empty()) << "nothing is reported";
  }
}

// An empty URL is returned as a present "" while hasOwnerAPIBaseURL is false, so that check looks
// at the content, not only at presence.
TEST_F(OVClientNativeTest, EmptyBaseUrlCountsAsNone) {
  Json env = Env();
  env["OWNERAPI_BASE_URL"] = "";
  WriteApp("env.json", env.dump());
  std::unique_ptr<OVClientNative> client = MakeClient();
  EXPECT_EQ(client->ownerAPIBaseURL(), "");
  EXPECT_FALSE(client->hasOwnerAPIBaseURL());
}

TEST_F(OVClientNativeTest, DemoAppDirectoryConfiguresEveryOwnerServiceEndpoint) {
  // The example app directory in the source tree, not the fixture's directory.
  const std::filesystem::path demo = std::filesystem::path(ORVANE_SOURCE_DIR) / "examples" / "app";
  OVClientNative client(std::make_shared<const platform::application::Bundle>(demo));
  ASSERT_TRUE(client.hasOwnerAPIBaseURL());
  // rfind with start position 0 can match only at the beginning, so this is a starts-with check
  // for a loopback URL.
  EXPECT_EQ(client.ownerAPIBaseURL()->rfind("http://127.0.0.1:", 0), 0u);
  for (const char* endpoint : {"VEHICLE_SUMMARY", "VEHICLE_DATA", "CALENDAR_SYNC", "HONK_HORN",
                               "FLASH_LIGHTS", "UNLOCK", "LOCK", "CLIMATE_ON", "CLIMATE_OFF"}) {
    SCOPED_TRACE(endpoint);
    // Each listed endpoint must be an object with a URI that starts with "/" and contains the
    // {vehicle_id} placeholder, a TYPE of GET or POST, and a boolean AUTH.
    const Json& entry = client.ownerAPICommands()[endpoint];
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["URI"].get<std::string>().rfind('/', 0), 0u);
    EXPECT_NE(entry["URI"].get<std::string>().find("{vehicle_id}"), std::string::npos);
    EXPECT_TRUE(entry["TYPE"] == "GET" || entry["TYPE"] == "POST");
    EXPECT_TRUE(entry["AUTH"].is_boolean());
  }
  // The example directory must carry the same bundle identifier as the test ids.
  EXPECT_EQ(client.bundle().Identifier(), kBundleId);
}

// ---- Analytics forwarding ----

TEST_F(OVClientNativeTest, AnalyticsGoesOutOnlyWithCaptureOnAndATrackingId) {
  struct Case {
    const char* name;
    std::optional<std::string> tracking_id;  // nullopt: key absent
    bool capture;
    bool sends;
  };
  // Hits are sent only when capture is on and the id is non-empty; an empty id counts as none, as
  // an empty base URL does.
  const Case cases[] = {
      {"id and capture", "UA-FIXTURE-1", true, true},
      {"capture off", "UA-FIXTURE-1", false, false},
      {"empty id", "", true, false},
      {"no id", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json env = Env();
    if (c.tracking_id) {
      env["GOOGLE_ANALYTICS_ID"] = *c.tracking_id;
    } else {
      // Erasing the key tests absence, which is distinct from the empty-string case above.
      env.erase("GOOGLE_ANALYTICS_ID");
    }
    WriteApp("env.json", env.dump());
    std::unique_ptr<OVClientNative> client = MakeClient();
    client->setShouldCaptureGAEvents(c.capture);
    // Created after the client and after the capture flag is set, so it records only the calls
    // below.
    HitCapture capture;
    client->setGAAppVersion();
    client->trackGAEvent("passive_unlock_sent", "phone_key", std::nullopt, std::nullopt);
    client->trackGATimingSeconds("background_fetch", "ios_native", 2.5);
    // Two hits are the event and the timing; setGAAppVersion itself sends nothing, or the count
    // would be 3.
    EXPECT_EQ(capture.Hits().size(), c.sends ? 2u : 0u);
  }
}

TEST_F(OVClientNativeTest, ForwardedHitsCarryVersionEventNameAndMilliseconds) {
  std::unique_ptr<OVClientNative> client = MakeClient();
  client->setShouldCaptureGAEvents(true);
  HitCapture capture;
  client->setGAAppVersion();
  client->trackGAEvent("drive_auth_sent", "phone_key", "lbl", 1);
  client->trackGATimingSeconds("background_fetch", "ios_native", 2.5);

  // Only hits sent under the id from Env are counted.
  std::vector<platform::analytics_sdk::SentHit> hits = capture.HitsFor("UA-FIXTURE-1");
  ASSERT_EQ(hits.size(), 2u);
  // The first argument of trackGAEvent becomes the action and the second the category; the label
  // and value appear because they were given. "&av" joins version and build: "3.2.1" and "417"
  // give "3.2.1-417".
  EXPECT_EQ(hits[0].fields, (Json{{"&t", "event"},
                                  {"&ec", "phone_key"},
                                  {"&ea", "drive_auth_sent"},
                                  {"&el", "lbl"},
                                  {"&ev", 1},
                                  {"&av", "3.2.1-417"}}));
  // Timing is passed in seconds and sent in milliseconds: 2.5 s × 1000 = 2500.0; the second
  // argument is the category and the first the variable.
  EXPECT_EQ(hits[1].fields, (Json{{"&t", "timing"},
                                  {"&utc", "ios_native"},
                                  {"&utt", 2500.0},
                                  {"&utv", "background_fetch"},
                                  {"&av", "3.2.1-417"}}));
}

// ---- Stored values ----

TEST_F(OVClientNativeTest, LockProbesFollowTheDeviceLockState) {
  struct Case {
    LockState state;
    bool locked;
    bool needs_first_unlock;
  };
  const Case cases[] = {
      {LockState::kUnlocked, false, false},
      {LockState::kLocked, true, false},
      {LockState::kBeforeFirstUnlock, true, true},
  };
  // Each lock state is checked on a fresh store and again after both probes have already run once
  // while unlocked, so an earlier unlocked answer must not hide a later lock.
  for (bool probes_stored : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.state)
                                      << (probes_stored ? ", probes stored" : ", fresh store"));
      // A new store directory per case keeps nothing from earlier cases; the inner scope replaces
      // the fixture's keychain until the iteration ends.
      platform::foundation::TempDirectory store_dir;
      auto fake = std::make_shared<FakeKeychain>(store_dir.path());
      platform::keychain::ScopedKeychain scope(fake);
      if (probes_stored) {
        EXPECT_FALSE(OVClientNative::deviceIsCurrentlyLocked());
        EXPECT_FALSE(OVClientNative::deviceNeedsFirstUnlock());
      }
      fake->SetLockState(c.state);
      // "Locked" covers both kLocked and kBeforeFirstUnlock, but only kBeforeFirstUnlock needs a
      // first unlock.
      EXPECT_EQ(OVClientNative::deviceIsCurrentlyLocked(), c.locked);
      EXPECT_EQ(OVClientNative::deviceNeedsFirstUnlock(), c.needs_first_unlock);
    }
  }
}

// The inode of the standard defaults file: a commit replaces the file, so a new inode means a
// write.
ino_t StandardDefaultsInode() {
  // Zero-initialized so a failed stat leaves nothing read; the function then returns 0, which the
  // caller asserts against to prove a write happened.
  struct stat info {};
  std::filesystem::path file =
      platform::foundation::LibraryDirectory("Preferences") / "standard.json";
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(OVClientNativeTest, VersionSettersWriteOnlyWhenTheValueChanges) {
  struct Setter {
    const char* name;
    // Plain function pointers to static members, so all three setters run through the same
    // sequence.
    void (*set)(const OVClientNative::Text&);
    OVClientNative::Text (*get)();
  };
  const Setter setters[] = {
      {"version", &OVClientNative::setAppVersion, &OVClientNative::appVersion},
      {"build number", &OVClientNative::setAppBuildNumber, &OVClientNative::appBuildNumber},
      {"git hash", &OVClientNative::setAppGitHash, &OVClientNative::appGitHash},
  };
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.name);
    // Each test has a fresh home, so this first value is always a write and creates the file.
    s.set("1.0");
    EXPECT_EQ(s.get(), "1.0");
    ino_t written = StandardDefaultsInode();
    ASSERT_NE(written, 0u);
    // Re-setting the same text must leave the file, and so its inode, untouched.
    s.set("1.0");
    EXPECT_EQ(StandardDefaultsInode(), written) << "the same value is not written again";
    s.set("1.1");
    EXPECT_EQ(s.get(), "1.1");
    EXPECT_NE(StandardDefaultsInode(), written);
    // Setting no value removes it, so the getter then returns nullopt.
    s.set(std::nullopt);
    EXPECT_FALSE(s.get().has_value());
  }
}

// setAppGitHash also sets the shared client's gitHash even when the stored value is unchanged:
// after setGitHash replaced it in memory, the repeated "abc123" still restores it.
TEST_F(OVClientNativeTest, SetAppGitHashAlwaysSetsTheClientsGitHash) {
  OVClientNative::setAppGitHash("abc123");
  EXPECT_EQ(OVClientNative::sharedInstance().gitHash(), "abc123");
  OVClientNative::sharedInstance().setGitHash("changed by a request");
  OVClientNative::setAppGitHash("abc123");  // stored value unchanged: nothing written
  EXPECT_EQ(OVClientNative::sharedInstance().gitHash(), "abc123");
}

// Four threads each write 40 copies of their own letter, 'a' to 'd', and read back; every read
// must return a whole 40-character value, never a missing or partial one.
TEST_F(OVClientNativeTest, GitHashMayBeWrittenAndReadFromSeveralThreads) {
  std::unique_ptr<OVClientNative> client = MakeClient();
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // ASSERT_TRUE inside the lambda returns only from that thread's loop, not from the test.
    threads.emplace_back([&client, t] {
      for (int i = 0; i < 500; ++i) {
        client->setGitHash(std::string(40, static_cast<char>('a' + t)));
        OVClientNative::Text seen = client->gitHash();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->size(), 40u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST_F(OVClientNativeTest, LaunchHistoryComesFromTheStoredVersions) {
  // Makes the app directory the main bundle, so the current version is "3.2.1".
  platform::application::ScopedMainBundle bundle(app_.path());  // version 3.2.1
  // A fresh home stores no launch version, which counts both as no previous launch and as a
  // changed version.
  EXPECT_FALSE(OVClientNative::appHasPreviouslyLaunched());
  EXPECT_TRUE(OVClientNative::appVersionHasChanged()) << "first launch";
  EXPECT_FALSE(OVClientNative::hasV2LegacyData());

  // The stored "3.2.0" differs from the current "3.2.1", so the version counts as changed; the
  // matching "3.2.1" below does not.
  StoreGroupValue("APP_PREVIOUSLY_LAUNCHED", "3.2.0");
  EXPECT_TRUE(OVClientNative::appHasPreviouslyLaunched());
  EXPECT_TRUE(OVClientNative::appVersionHasChanged());
  StoreGroupValue("APP_PREVIOUSLY_LAUNCHED", "3.2.1");
  EXPECT_FALSE(OVClientNative::appVersionHasChanged());

  // Legacy data is detected from a standard, not group, value under "UUIDKey".
  ASSERT_TRUE(UserDefaultsAccessHelper::storeStandardValue(Json("legacy"), "UUIDKey", true));
  EXPECT_TRUE(OVClientNative::hasV2LegacyData());
}

TEST_F(OVClientNativeTest, StoredTextsConvertToTheirValues) {
  struct TimestampCase {
    std::optional<std::string> stored;
    int64_t seconds;
  };
  // Timestamps parse like this: leading space and a sign are allowed, the fraction is dropped
  // toward zero (" -3.9" gives -3, "86.75" gives 86), trailing text is ignored ("42abc" gives 42),
  // text with no digits gives 0, and overflow clamps to the int64 maximum.
  const TimestampCase timestamps[] = {
      {std::nullopt, 0},
      {"86.75", 86},
      {"1700000000", 1700000000},
      {" -3.9", -3},
      {"42abc", 42},
      {"abc", 0},
      {"", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const TimestampCase& c : timestamps) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    for (const char* key : {"LAST_BACKGROUND_APP_REFRESH_TIMESTAMP",
                            "LAST_BACKGROUND_VEHICLE_DATA_REFRESH_TIMESTAMP"}) {
      // Values are stored as JSON strings, and nullopt deletes the key, so the first case reads an
      // absent key.
      ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(
          c.stored ? std::optional<Json>(*c.stored) : std::nullopt, key, true));
    }
    EXPECT_EQ(OVClientNative::lastBackgroundAppRefreshTimestamp(), c.seconds);
    EXPECT_EQ(OVClientNative::lastBackgroundVehicleDataRefreshTimestamp(), c.seconds);
  }

  struct BoolCase {
    std::optional<Json> stored;
    bool enabled;
  };
  // True for JSON true, the number 1, "YES", "true" and " +007"; false for an absent key, JSON
  // false, "no", "", and "000".
  const BoolCase booleans[] = {
      {std::nullopt, false}, {Json(true), true},  {Json(false), false}, {Json("YES"), true},
      {Json("true"), true},  {Json("no"), false}, {Json(""), false},    {Json(" +007"), true},
      {Json("000"), false},  {Json(1), true},
  };
  for (const BoolCase& c : booleans) {
    SCOPED_TRACE(c.stored ? c.stored->dump() : "(none)");
    ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(
        c.stored, "CALENDAR_SYNC_ENABLED", true));
    EXPECT_EQ(OVClientNative::calendarSyncEnabled(), c.enabled);
  }

  struct ProductCase {
    std::optional<std::string> stored;
    std::optional<Json> identity;
  };
  // The keychain text is parsed as JSON and returned only when it is an object, as is, including
  // an id too large for 32 bits; an array, bad JSON or no item all give nullopt.
  const ProductCase products[] = {
      {R"({"type": "VEHICLE", "id": 123456789012})",
       Json{{"type", "VEHICLE"}, {"id", 123456789012}}},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const ProductCase& c : products) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    if (c.stored) {
      StoreKeychainText("SELECTED_PRODUCT", *c.stored);
    } else {
      // Deleting the item makes the last case mean absence rather than the previous case's value.
      KeychainAccessHelper::sharedInstance().deleteItemSynchronous("SELECTED_PRODUCT");
    }
    EXPECT_EQ(OVClientNative::selectedProductIdentity(), c.identity);
  }
}

TEST_F(OVClientNativeTest, TimestampSettersStoreTheNumbersText) {
  struct Case {
    double seconds;
    const char* text;
  };
  // The stored text drops a fractional part of zero: 1700000000.0 becomes "1700000000", while
  // 86.75 and the .5 keep their fractions.
  for (const Case& c : {Case{86.75, "86.75"}, Case{1700000000.0, "1700000000"},
                        Case{1700000000.5, "1700000000.5"}}) {
    SCOPED_TRACE(c.text);
    OVClientNative::setLastBackgroundAppRefreshTimestamp(c.seconds);
    OVClientNative::setLastBackgroundVehicleDataRefreshTimestamp(c.seconds);
    for (const char* key : {"LAST_BACKGROUND_APP_REFRESH_TIMESTAMP",
                            "LAST_BACKGROUND_VEHICLE_DATA_REFRESH_TIMESTAMP"}) {
      EXPECT_EQ(UserDefaultsAccessHelper::sharedInstance().sharedValueForIdentifier(key), c.text);
    }
  }
  // The last stored text "1700000000.5" reads back truncated to 1700000000.
  EXPECT_EQ(OVClientNative::lastBackgroundAppRefreshTimestamp(), 1700000000);
}

TEST_F(OVClientNativeTest, SnapshotTokenAndGenerationRoundTripAndNoValueDeletes) {
  SharedVehicleData snapshot = SharedVehicleData::initWithSharedDataObject(
      Json{{"id", "42"}, {"vehicle_data", {{"vin", "VIN1"}, {"timestamp", 5.0}}}});
  // A non-null pointer stores the snapshot; nullptr, below, deletes it.
  OVClientNative::setSharedSelectedVehicleData(&snapshot);
  OVClientNative::setRemoteNotificationToken(std::string(64, 'a'));
  env_.RunUntilIdle();  // both writes are asynchronous
  ASSERT_TRUE(OVClientNative::sharedSelectedVehicleData().has_value());
  // Compares the data objects, since the getter returns a new SharedVehicleData read from storage.
  EXPECT_EQ(*OVClientNative::sharedSelectedVehicleData()->data(), *snapshot.data());
  EXPECT_EQ(OVClientNative::remoteNotificationToken(), std::string(64, 'a'));

  OVClientNative::setSharedSelectedVehicleData(nullptr);
  OVClientNative::setRemoteNotificationToken(std::nullopt);
  env_.RunUntilIdle();
  EXPECT_FALSE(OVClientNative::sharedSelectedVehicleData().has_value());
  EXPECT_FALSE(OVClientNative::remoteNotificationToken().has_value());

  // Malformed stored text reads as no snapshot rather than failing.
  StoreKeychainText("SHARED_SELECTED_PRODUCT_DATA", "{not json");
  EXPECT_FALSE(OVClientNative::sharedSelectedVehicleData().has_value());

  // Read back without running the queue, so this value must be available immediately after it is
  // set.
  OVClientNative::setStoredColorizedImageDirectoryHash("gen-2");
  EXPECT_EQ(OVClientNative::storedColorizedImageDirectoryHash(), "gen-2");
  OVClientNative::setStoredColorizedImageDirectoryHash(std::nullopt);
  EXPECT_FALSE(OVClientNative::storedColorizedImageDirectoryHash().has_value());

  StoreGroupValue("REFER_FRIENDS_VERSION", "2");
  StoreGroupValue("REFER_FRIENDS_HAS_SEEN_SPLASH", true);
  // Both referral keys must be removed, not just reset.
  OVClientNative::forceUnreadReferralProgram();
  for (const char* key : {"REFER_FRIENDS_VERSION", "REFER_FRIENDS_HAS_SEEN_SPLASH"}) {
    EXPECT_FALSE(
        UserDefaultsAccessHelper::sharedInstance().sharedValueForIdentifier(key).has_value())
        << key;
  }
}

TEST_F(OVClientNativeTest, CounterAndEndpointsAreKeptPerAccountAndVehicle) {
  // The counter and peripherals are keyed on both VIN and email.
  ASSERT_TRUE(OVClientNative::setCryptoCounter(7, "VIN1", "a@example.com"));
  const Json peripherals = {{"C", "11111111-1111-1111-1111-111111111111"}, {"D", "2"}};
  OVClientNative::setPeripheralsForVIN("VIN1", "a@example.com", peripherals);

  struct Case {
    const char* vin;
    const char* email;
    bool stored;
  };
  const Case cases[] = {
      {"VIN1", "a@example.com", true},
      {"VIN2", "a@example.com", false},
      {"VIN1", "b@example.com", false},
  };
  // Each unmatched case differs from the stored pair in one part only, so neither part alone is
  // enough to find the values.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vin) + " / " + c.email);
    uint32_t counter = 1;  // the phone key's preset
    // When nothing is stored for the pair, the counter is left as passed in, so 1 stays 1.
    OVClientNative::retrieveCryptoCounter(&counter, c.vin, c.email);
    EXPECT_EQ(counter, c.stored ? 7u : 1u);
    EXPECT_EQ(OVClientNative::peripheralsForVIN(c.vin, c.email),
              c.stored ? std::optional<Json>(peripherals) : std::nullopt);
  }
}

TEST_F(OVClientNativeTest, CountryCodeAndSettingsGoToTheApplication) {
  // Installs a fake application whose country code and settings calls the static members use.
  platform::application::ScopedFakeApplication application;
  application->SetCountryCode("NO");
  EXPECT_EQ(OVClientNative::currentCountryCode(), "NO");
  OVClientNative::openPermissionSettings();
  // One call to openPermissionSettings opens settings exactly once.
  EXPECT_EQ(application->open_settings_count(), 1);
}

// ---- Widget channel ----

std::optional<Json> WidgetSnapshotData(const std::string& group, const std::string& identifier) {
  // A fresh reader over the same files, as the widget is.
  std::optional<Json> message =
      platform::group_channel::GroupChannel(group).MessageWithIdentifier(identifier);
  // No message under the identifier means no snapshot.
  if (!message) return std::nullopt;
  // Only SharedVehicleData may be unarchived; anything else, or a failed unarchive, gives null and
  // so nullopt.
  auto object = std::dynamic_pointer_cast<SharedVehicleData>(
      KeyedUnarchiver::Unarchive(*message, KeyedCodingClasses{SharedVehicleData::CodingClass()}));
  if (!object) return std::nullopt;
  return *object->data();
}

TEST_F(OVClientNativeTest, WidgetReadsThePassedSnapshotUnderTheIdentifier) {
  std::unique_ptr<OVClientNative> client = MakeClient();
  SharedVehicleData snapshot = SharedVehicleData::initWithSharedDataObject(
      Json{{"id", "42"}, {"vehicle_data", {{"vin", "VIN1"}, {"display_name", "Blue"}}}});

  // Before setup nothing is written, and the group container is not even created.
  client->forceUpdateTodayExtensionWithVehicleData(&snapshot);  // before set-up: nothing
  EXPECT_FALSE(std::filesystem::exists(platform::application::AppGroupContainer(kGroup)));

  client->setUpWormholeWithGroupID(kGroup);
  // The identifier is "FORCE_TODAY_UPDATE-" followed by the group id.
  const std::string identifier = std::string("FORCE_TODAY_UPDATE-") + kGroup;
  EXPECT_EQ(client->dataUpdateIdentifier(), identifier);
  client->forceUpdateTodayExtensionWithVehicleData(&snapshot);
  EXPECT_EQ(WidgetSnapshotData(kGroup, identifier), *snapshot.data());

  // nullptr clears the message, so the widget finds no vehicle rather than the previous one.
  client->forceUpdateTodayExtensionWithVehicleData(nullptr);
  EXPECT_FALSE(WidgetSnapshotData(kGroup, identifier).has_value())
      << "no snapshot leaves no stale vehicle for the widget";
}

TEST_F(OVClientNativeTest, SettingUpTwiceKeepsTheFirstChannelAndClearsIt) {
  std::unique_ptr<OVClientNative> client = MakeClient();
  SharedVehicleData snapshot =
      SharedVehicleData::initWithSharedDataObject(Json{{"id", "42"}, {"vehicle_data", nullptr}});
  const std::string identifier = std::string("FORCE_TODAY_UPDATE-") + kGroup;

  client->setUpWormholeWithGroupID(kGroup);
  auto first_channel = client->todayExtensionWormhole();
  client->forceUpdateTodayExtensionWithVehicleData(&snapshot);
  ASSERT_TRUE(WidgetSnapshotData(kGroup, identifier).has_value());

  // A second setup is ignored for the channel and the identifier, yet it still clears the message
  // the first channel holds.
  client->setUpWormholeWithGroupID("group.other");
  EXPECT_EQ(client->dataUpdateIdentifier(), identifier);
  EXPECT_EQ(client->todayExtensionWormhole(), first_channel);
  EXPECT_FALSE(WidgetSnapshotData(kGroup, identifier).has_value()) << "cleared again";

  client->forceUpdateTodayExtensionWithVehicleData(&snapshot);
  EXPECT_TRUE(WidgetSnapshotData(kGroup, identifier).has_value());
  // The ignored group's container is never created.
  EXPECT_FALSE(std::filesystem::exists(platform::application::AppGroupContainer("group.other")));
}

// ---- Colorized-image directory ----

TEST_F(OVClientNativeTest, ClearingTheImageDirectoryRemovesOnlyARealDirectory) {
  std::unique_ptr<OVClientNative> client = MakeClient();
  const std::filesystem::path caches = platform::application::CachesDirectory();
  const std::filesystem::path path = client->colorizedImageDirectoryPath();
  // The directory is caches, then the bundle identifier, then "colorized_images".
  ASSERT_EQ(path, caches / kBundleId / "colorized_images");
  platform::foundation::TempDirectory outside;
  // A file outside the caches that every case must leave intact.
  const std::filesystem::path precious = outside.path() / "colorized_images" / "keep.png";

  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer; ASSERT_TRUE inside one returns
    // only from that lambda.
    void (*arrange)(const std::filesystem::path& path, const std::filesystem::path& outside);
    bool removed;
  };
  const Case cases[] = {
      {"real directory",
       [](const std::filesystem::path& p, const std::filesystem::path&) {
         ASSERT_TRUE(platform::foundation::EnsureDirectory(p / "nested"));
         ASSERT_TRUE(platform::foundation::WriteFileAtomically(p / "nested" / "a.png", "x"));
       },
       true},
      {"symbolic link to a directory outside",
       [](const std::filesystem::path& p, const std::filesystem::path& o) {
         ASSERT_TRUE(platform::foundation::EnsureDirectory(p.parent_path()));
         // The image path itself is a link to outside/colorized_images, the folder holding the
         // file to keep.
         std::filesystem::create_directory_symlink(o / "colorized_images", p);
       },
       false},
      {"bundle folder is a symbolic link outside",
       [](const std::filesystem::path& p, const std::filesystem::path& o) {
         ASSERT_TRUE(platform::foundation::EnsureDirectory(p.parent_path().parent_path()));
         // Here the bundle folder is the link, so the image path resolves to the same outside
         // folder.
         std::filesystem::create_directory_symlink(o, p.parent_path());
       },
       false},
      {"plain file",
       [](const std::filesystem::path& p, const std::filesystem::path&) {
         ASSERT_TRUE(platform::foundation::EnsureDirectory(p.parent_path()));
         ASSERT_TRUE(platform::foundation::WriteFileAtomically(p, "not a directory"));
       },
       false},
      {"nothing there", [](const std::filesystem::path&, const std::filesystem::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Caches are wiped for each case, including links left by the previous one, and then
    // recreated.
    std::filesystem::remove_all(caches);
    ASSERT_TRUE(platform::foundation::EnsureDirectory(caches));
    ASSERT_TRUE(platform::foundation::EnsureDirectory(precious.parent_path()));
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(precious, "keep"));
    c.arrange(path, outside.path());
    // symlink_status does not follow links, so a link counts as existing whatever it points to.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path));

    client->clearColorizedImageDirectory();

    EXPECT_EQ(platform::foundation::ReadFile(precious), "keep");
    // Only a real directory is removed; a link or a plain file stays, and "nothing there" stays
    // absent.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)),
              existed && !c.removed);
    EXPECT_TRUE(std::filesystem::is_directory(caches)) << "the caches folder stays";
  }
}

}  // namespace
