/*
 * Checks the OVClient bridge module against fakes for the keychain, location services, application
 * and device profile. StartBridge registers an OVClient built over the fixture's OVClientNative,
 * and each test calls module methods by name, then compares the JSON answers with what the native
 * side stored. Store writes a snapshot through the native setter and reads it back, and WidgetData
 * reads what a widget would read from the group channel. KeychainWithSnapshotReadHook lets a test
 * store a snapshot between a sync's read and its write. TearDown drains the queues and reports
 * every settlement fault.
 */
#include "modules/ov_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/keychain_access_helper.h"
#include "client/keyed_archive.h"
#include "client/ov_client_native.h"
#include "modules/module_test_support.h"
#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/device_profile.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/group_channel/group_channel.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/location/fake_location_services.h"

namespace {

using Json = OVClient::Json;
using platform::bridge::ModuleRegistry;

// The registry name used by both StartBridge and calls_; the two must match or calls find no
// module.
constexpr const char* kClientModule = "OVClient";
constexpr const char* kClientPrefix = "R4W7N2K9TZ";
constexpr const char* kClientBundleId = "com.orvanemotors.OrvaneApp";
// Used by the constructor and again by WidgetData, which must open the same channel the native
// side writes to.
constexpr const char* kClientGroup = "group.com.orvanemotors.OrvaneApp";

// 24 * 3600 * 1000 = 86,400,000 ms, used to make one snapshot a day older or newer than another.
constexpr double kDayMs = 24 * 3600 * 1000.0;
// Base attempt time in milliseconds; the table cases are built from it by adding or subtracting 1
// ms, 1000 ms or kDayMs.
constexpr double kAttempt = 1'700'000'123'456.0;

// `id` is any JSON kind so the table can try string, number, null and boolean ids; `display_name`
// only marks which writer's snapshot survived.
Json Snapshot(Json id, double last_update_attempt, const char* display_name = "Blue") {
  return Json{{"id", std::move(id)},
              {"last_update_attempt", last_update_attempt},
              {"mobile_access_enabled", true},
              {"vehicle_data", {{"vin", "5YJ3E1EA7KF317001"}, {"display_name", display_name}}}};
}

// A keychain that runs `after_read` once, right after the next read of the stored snapshot:
// what another caller does between a read and the store that follows it.
class KeychainWithSnapshotReadHook : public platform::keychain::Keychain {
 public:
  using Query = platform::keychain::Query;
  using ItemValue = platform::keychain::ItemValue;
  using AccessControl = platform::keychain::AccessControl;
  using OSStatus = platform::keychain::OSStatus;

  // Every operation forwards to `inner_`; only CopyMatching adds behaviour.
  explicit KeychainWithSnapshotReadHook(std::shared_ptr<Keychain> inner)
      : inner_(std::move(inner)) {}

  OSStatus Add(const Query& attributes, const ItemValue& value,
               const AccessControl& access_control) override {
    return inner_->Add(attributes, value, access_control);
  }
  OSStatus Update(const Query& query, const ItemValue& value,
                  const AccessControl& access_control) override {
    return inner_->Update(query, value, access_control);
  }
  OSStatus CopyMatching(const Query& query, ItemValue* value) override {
    // The read completes first, so the caller already holds the old snapshot when the hook stores
    // a new one.
    const OSStatus status = inner_->CopyMatching(query, value);
    // The hook fires only for the snapshot item, matched by either its account or its generic
    // attribute; reads of other items leave it armed.
    if (after_read && (query.account == kSnapshotItem || query.generic == kSnapshotItem)) {
      // Moved out and cleared before it runs, so it fires once, and any snapshot read made from
      // inside the hook does not run it again.
      std::function<void()> hook = std::move(after_read);
      after_read = nullptr;
      hook();
    }
    return status;
  }
  OSStatus Delete(const Query& query) override { return inner_->Delete(query); }
  OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) override {
    // Transactions go to the inner keychain with the same body.
    return inner_->InTransaction(body);
  }

  // Public so a test can arm it; it is empty again once it has fired, which the race test checks.
  std::function<void()> after_read;

 private:
  static constexpr const char* kSnapshotItem = "SHARED_SELECTED_PRODUCT_DATA";
  // Shared with the fixture's fake_, so whatever passes through the wrapper is seen by Stored().
  std::shared_ptr<Keychain> inner_;
};

class OVClientTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // Drained first, so queued writes and replies finish before the faults are read; each fault is
    // a non-fatal failure.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  OVClientTest() {
    // Runs in the constructor body, after every member is built, and before any test touches the
    // native snapshot or the channel.
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(kClientPrefix, kClientBundleId);
    native_.setUpWormholeWithGroupID(kClientGroup);
  }

  // Calling it again starts the bridge anew with other options, as the extension test does. The
  // factory copies `options`, but `options.native` points at native_, so the fixture has to
  // outlive the bridge.
  void StartBridge(bool in_app_extension = false) {
    OVClient::Options options;
    options.native = &native_;
    options.in_app_extension = in_app_extension;
    ModuleRegistry registry;
    registry.Add(kClientModule, [options] { return std::make_shared<OVClient>(options); });
    calls_.Start(registry);
  }

  // Starts the bridge with default options on first use; tests that need other options call
  // StartBridge first.
  Json Call(const char* method, Json args = Json::array()) {
    if (!calls_.started()) StartBridge();
    return calls_.Call(method, args);
  }

  // Stores `data` as the native snapshot, as an earlier sync or a background fetch did.
  void Store(const Json& data) {
    const SharedVehicleData snapshot = SharedVehicleData::initWithSharedDataObject(data);
    // The native setter is given a pointer to a local, and nullptr clears the stored snapshot.
    OVClientNative::setSharedSelectedVehicleData(&snapshot);
    // Drained before the read-back, so any queued part of the write has finished.
    env_.RunUntilIdle();
    ASSERT_EQ(Stored(), data);
  }
  // nullopt when nothing is stored; otherwise the snapshot's JSON.
  static std::optional<Json> Stored() {
    std::optional<SharedVehicleData> stored = OVClientNative::sharedSelectedVehicleData();
    if (!stored) return std::nullopt;
    return *stored->data();
  }

  // The snapshot the widget reads from the channel, as a reader of its own.
  std::optional<Json> WidgetData() const {
    // A fresh channel object over the same group, so nothing is shared with the native writer; an
    // empty identifier is used when native_ has none.
    std::optional<Json> message =
        platform::group_channel::GroupChannel(kClientGroup)
            .MessageWithIdentifier(native_.dataUpdateIdentifier().value_or(""));
    if (!message) return std::nullopt;
    // Unarchives with only SharedVehicleData allowed, and a message of another class gives
    // nullopt.
    auto object = std::dynamic_pointer_cast<SharedVehicleData>(
        KeyedUnarchiver::Unarchive(*message, KeyedCodingClasses{SharedVehicleData::CodingClass()}));
    if (!object) return std::nullopt;
    return *object->data();
  }

  // Members are built in declaration order: fake_ before keychain_scope_, app_dir_ before native_,
  // env_ before calls_. They are destroyed in reverse, so the bridge goes before native_ and the
  // keychain scope.
  platform::foundation::ScopedTempHome home_;
  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  std::shared_ptr<platform::keychain::FakeKeychain> fake_ =
      std::make_shared<platform::keychain::FakeKeychain>();
  // Installs fake_ as the keychain for the whole test.
  platform::keychain::ScopedKeychain keychain_scope_{fake_};
  platform::foundation::TempDirectory app_dir_;
  // The bundle is rooted in a temporary directory.
  OVClientNative native_{std::make_shared<const platform::application::Bundle>(app_dir_.path())};
  modules_testing::ScriptCalls calls_{env_, kClientModule};
};

// Each case stores a snapshot (or clears it), syncs the script's snapshot, and checks the answer
// and which snapshot is left. From the rows: a different id, or a stored attempt not later than
// the script's, gives BEHIND and the script's snapshot is stored. A later stored attempt with the
// same id gives AHEAD and keeps the stored one. Example: "same attempt" compares kAttempt with
// kAttempt, and the tie goes to the script.
TEST_F(OVClientTest, SyncTable) {
  struct Case {
    const char* what;
    std::optional<Json> stored;
    Json script;
    const char* result;
  } cases[] = {
      {"nothing stored", std::nullopt, Snapshot("42", kAttempt), "SHARED_DATA_EMPTY"},
      {"another vehicle", Snapshot("41", kAttempt + kDayMs), Snapshot("42", kAttempt),
       "SHARED_DATA_BEHIND"},
      {"stored attempt 0", Snapshot("42", 0), Snapshot("42", kAttempt - kDayMs),
       "SHARED_DATA_BEHIND"},
      {"script newer", Snapshot("42", kAttempt), Snapshot("42", kAttempt + 1),
       "SHARED_DATA_BEHIND"},
      {"same attempt", Snapshot("42", kAttempt), Snapshot("42", kAttempt), "SHARED_DATA_BEHIND"},
      {"script a day older", Snapshot("42", kAttempt), Snapshot("42", kAttempt - kDayMs),
       "SHARED_DATA_AHEAD"},
      // Milliseconds count: a 32-bit float would make these two equal.
      {"script 1 ms older", Snapshot("42", kAttempt), Snapshot("42", kAttempt - 1),
       "SHARED_DATA_AHEAD"},
      // Identifiers compare as decimal text, whatever their JSON kind.
      {"numeric id", Snapshot("42", kAttempt), Snapshot(42, kAttempt - 1), "SHARED_DATA_AHEAD"},
      {"numeric id stored", Snapshot(42.0, kAttempt), Snapshot("42", kAttempt - 1),
       "SHARED_DATA_AHEAD"},
      {"null id is \"0\"", Snapshot(nullptr, kAttempt), Snapshot("0", kAttempt - 1),
       "SHARED_DATA_AHEAD"},
      {"boolean id matches nothing", Snapshot("1", kAttempt), Snapshot(true, kAttempt - 1),
       "SHARED_DATA_BEHIND"},
      {"script attempt not a number", Snapshot("42", kAttempt),
       Json{{"id", "42"}, {"last_update_attempt", "yesterday"}}, "SHARED_DATA_AHEAD"},
  };
  // The cases share one fixture, so each case starts from whatever the previous one left stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) {
      Store(*c.stored);
    } else {
      // Needed whenever a case stores nothing, because an earlier case may have left a snapshot
      // behind.
      OVClientNative::setSharedSelectedVehicleData(nullptr);
      env_.RunUntilIdle();
    }
    const Json answer = Call("syncSharedSelectedVehicleData", Json::array({c.script}));
    EXPECT_EQ(answer["result"], c.result);
    // Only an AHEAD answer carries `data`.
    if (std::string(c.result) == "SHARED_DATA_AHEAD") {
      // The stored snapshot, as the JSON object coder writes it; nothing stored.
      ASSERT_TRUE(answer["data"].is_string());
      // The text parses to {"sharedVehicleData": {"shared_data": stored}}, which wraps the kept
      // snapshot.
      EXPECT_EQ(Json::parse(answer["data"].get<std::string>()),
                Json({{"sharedVehicleData", {{"shared_data", *c.stored}}}}));
      EXPECT_EQ(Stored(), c.stored);
    } else {
      EXPECT_FALSE(answer.contains("data"));
      // BEHIND means the script's snapshot replaced the stored one, or filled the empty store.
      EXPECT_EQ(Stored(), c.script);
    }
  }
}

// A background fetch stores a newer snapshot while the script's older one is reconciled, right
// after the stored one was read for the comparison: the fetch's stays (it used to be replaced by
// the script's, stored in a step of its own after the comparison).
TEST_F(OVClientTest, SyncNeverReplacesASnapshotStoredWhileItCompares) {
  // Stored at kAttempt; the script's snapshot at kAttempt + 1000 beats it, and the fetched one at
  // kAttempt + kDayMs beats both.
  Store(Snapshot("42", kAttempt, "Stored"));
  auto keychain = std::make_shared<KeychainWithSnapshotReadHook>(fake_);
  // This scope takes the place of the fixture's keychain_scope_ until the test ends, so the sync
  // reads through the hook.
  platform::keychain::ScopedKeychain scope(keychain);
  const Json fetched = Snapshot("42", kAttempt + kDayMs, "Fetched");
  // Captured by reference; the hook runs during the Call, while `fetched` is still alive.
  keychain->after_read = [&fetched] {
    const SharedVehicleData snapshot = SharedVehicleData::initWithSharedDataObject(fetched);
    OVClientNative::setSharedSelectedVehicleData(&snapshot);  // as the fetch stores it
  };
  // The sync compares against the snapshot it read (kAttempt), so the answer is still BEHIND.
  const Json answer = Call("syncSharedSelectedVehicleData",
                           Json::array({Snapshot("42", kAttempt + 1000, "Script")}));
  env_.RunUntilIdle();
  // An empty hook proves the sync read the snapshot through the wrapper, so the race really
  // happened.
  EXPECT_FALSE(keychain->after_read) << "the snapshot was never read";
  EXPECT_EQ(answer, Json({{"result", "SHARED_DATA_BEHIND"}}));
  // The script's write must not replace a snapshot stored between the sync's read and its write.
  EXPECT_EQ(Stored(), fetched);
}

TEST_F(OVClientTest, SyncResolvesOnceWrittenSoTheWidgetGetsTheNewData) {
  Store(Snapshot("42", kAttempt, "Old name"));
  // Started explicitly because the call goes straight through the bridge with its own replies.
  StartBridge();
  std::optional<Json> stored_at_resolve;
  const Json script = Snapshot("42", kAttempt + 1000, "New name");
  std::optional<Json> answer;
  platform::bridge::Replies replies;
  // Records the stored snapshot at the moment the promise resolves, to catch a resolve that runs
  // before the write.
  replies.resolve = [&](const Json& value) {
    stored_at_resolve = Stored();
    answer = value;
  };
  ASSERT_TRUE(calls_.bridge()
                  .Invoke(kClientModule, "syncSharedSelectedVehicleData", Json::array({script}),
                          std::move(replies))
                  .ok());
  // Runs the queues only until the reply arrives, so any work queued after the resolve is not yet
  // done.
  env_.RunUntil([&] { return answer.has_value(); });
  EXPECT_EQ(answer, Json({{"result", "SHARED_DATA_BEHIND"}}));
  EXPECT_EQ(stored_at_resolve, script) << "resolved before the snapshot was written";

  // Pushes the stored snapshot to the group channel, where WidgetData reads it.
  calls_.CallVoid("forceUpdateWidgetExtension");
  EXPECT_EQ(WidgetData(), script);

  // Clearing the store and forcing an update must leave the widget with no message rather than the
  // old vehicle.
  OVClientNative::setSharedSelectedVehicleData(nullptr);
  env_.RunUntilIdle();
  calls_.CallVoid("forceUpdateWidgetExtension");
  EXPECT_FALSE(WidgetData()) << "no stored snapshot leaves no stale vehicle";
}

TEST_F(OVClientTest, SyncRefusesDataThatIsNotAnObject) {
  StartBridge();
  // A string, null, an array and a number: each must be refused with a non-empty message.
  for (const Json& data : {Json("text"), Json(nullptr), Json::array({1, 2}), Json(5)}) {
    SCOPED_TRACE(data.dump());
    EXPECT_NE(calls_.Refusal("syncSharedSelectedVehicleData", Json::array({data})), "");
  }
  env_.RunUntilIdle();
  // A refused call writes nothing.
  EXPECT_FALSE(Stored());
}

TEST_F(OVClientTest, LocationServicesEnabledIsThePlatformsFlag) {
  platform::location::ScopedFakeLocationServices location;
  // The fake starts with location services enabled.
  EXPECT_EQ(Call("checkLocationServicesEnabled"), Json({{"result", true}}));
  location->SetLocationServicesEnabled(false);
  EXPECT_EQ(Call("checkLocationServicesEnabled"), Json({{"result", false}}));
}

// Each row gives one raw status and the four strings it maps to. The -1 row shows an unknown
// value: location and contacts are not determined, calendar is denied, background refresh is
// available.
TEST_F(OVClientTest, CodeTables) {
  struct Case {
    int64_t status;
    const char* location;
    const char* contacts;
    const char* calendar;
    const char* background;
  } cases[] = {
      {0, "LOCATION_SERVICES_PERMISSION_NOT_DETERMINED", "CONTACTS_PERMISSION_NOT_DETERMINED",
       "CALENDAR_PERMISSION_NOT_DETERMINED", "BACKGROUND_APP_REFRESH_PERMISSION_RESTRICTED"},
      {1, "LOCATION_SERVICES_PERMISSION_RESTRICTED", "CONTACTS_PERMISSION_RESTRICTED",
       "CALENDAR_PERMISSION_DENIED", "BACKGROUND_APP_REFRESH_PERMISSION_DENIED"},
      {2, "LOCATION_SERVICES_PERMISSION_DENIED", "CONTACTS_PERMISSION_DENIED",
       "CALENDAR_PERMISSION_DENIED", "BACKGROUND_APP_REFRESH_PERMISSION_AVAILABLE"},
      {3, "LOCATION_SERVICES_PERMISSION_AUTHORIZED_ALWAYS", "CONTACTS_PERMISSION_AUTHORIZED",
       "CALENDAR_PERMISSION_GRANTED", "BACKGROUND_APP_REFRESH_PERMISSION_AVAILABLE"},
      {4, "LOCATION_SERVICES_PERMISSION_AUTHORIZED_WHEN_IN_USE",
       "CONTACTS_PERMISSION_NOT_DETERMINED", "CALENDAR_PERMISSION_DENIED",
       "BACKGROUND_APP_REFRESH_PERMISSION_AVAILABLE"},
      {-1, "LOCATION_SERVICES_PERMISSION_NOT_DETERMINED", "CONTACTS_PERMISSION_NOT_DETERMINED",
       "CALENDAR_PERMISSION_DENIED", "BACKGROUND_APP_REFRESH_PERMISSION_AVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The location mapping takes a 32-bit status, so the row's value is narrowed first.
    EXPECT_EQ(OVClient::errorStringForCLAuthorizationStatus(static_cast<int32_t>(c.status)),
              c.location);
    EXPECT_EQ(OVClient::errorStringForCNAuthorizationStatus(c.status), c.contacts);
    EXPECT_EQ(OVClient::calendarStatusString(c.status), c.calendar);
    EXPECT_EQ(OVClient::backgroundRefreshStatusString(c.status), c.background);
  }
  // An access request's answer: a platform error is "not determined", never "denied".
  EXPECT_EQ(OVClient::calendarAnswerString(true, false), "CALENDAR_PERMISSION_GRANTED");
  // The arguments are (granted, error); when the error is set, the answer is not determined even
  // if granted is true.
  EXPECT_EQ(OVClient::calendarAnswerString(false, false), "CALENDAR_PERMISSION_DENIED");
  EXPECT_EQ(OVClient::calendarAnswerString(true, true), "CALENDAR_PERMISSION_NOT_DETERMINED");
  EXPECT_EQ(OVClient::contactsAnswerString(true, false), "CONTACTS_PERMISSION_AUTHORIZED");
  EXPECT_EQ(OVClient::contactsAnswerString(false, false), "CONTACTS_PERMISSION_DENIED");
  EXPECT_EQ(OVClient::contactsAnswerString(false, true), "CONTACTS_PERMISSION_NOT_DETERMINED");
}

// The profile's codes follow the CodeTables rows: calendar 3 is granted, contacts 2 is denied,
// background refresh 1 is denied.
TEST_F(OVClientTest, DevicePermissionsThroughTheHelpers) {
  platform::location::ScopedFakeLocationServices location;
  location->SetAuthorizationStatus(platform::location::kDenied);
  ASSERT_TRUE(platform::application::WriteDeviceProfile(
      {{"permissions", {{"calendar", 3}, {"contacts", 2}}}, {"background_refresh", 1}}));
  EXPECT_EQ(Call("checkLocationServicesPermission"),
            Json({{"result", "LOCATION_SERVICES_PERMISSION_DENIED"}}));
  // Already denied: answered at once, nobody asked.
  EXPECT_EQ(Call("requestLocationServicesPermission", {true}),
            Json({{"result", "LOCATION_SERVICES_PERMISSION_DENIED"}}));
  // A denied location status is answered without raising an authorization request.
  EXPECT_TRUE(location->authorization_requests().empty());
  EXPECT_EQ(Call("checkCalendarPermissionStatus"),
            Json({{"result", "CALENDAR_PERMISSION_GRANTED"}}));
  EXPECT_EQ(Call("checkContactsPermission"), Json({{"result", "CONTACTS_PERMISSION_DENIED"}}));
  EXPECT_EQ(Call("checkBackgroundAppRefreshPermission"),
            Json({{"result", "BACKGROUND_APP_REFRESH_PERMISSION_DENIED"}}));
}

// The country code comes back as a bare JSON string, or null when there is none.
TEST_F(OVClientTest, CountryCodeIsThePlainTextAndSettingsOpen) {
  platform::application::ScopedFakeApplication application;
  application->SetCountryCode("NO");
  EXPECT_EQ(Call("getCurrentCountryCode"), Json("NO"));
  application->SetCountryCode(std::nullopt);
  EXPECT_EQ(Call("getCurrentCountryCode"), Json());
  calls_.CallVoid("openNativePermissionSettings");
  // Each openNativePermissionSettings call adds one to the fake's count.
  EXPECT_EQ(application->open_settings_count(), 1);
}

// ---- Notifications ----

TEST_F(OVClientTest, NotificationOptionTable) {
  platform::application::ScopedFakeApplication application;  // a system of version 10 or later
  const Json none = {{"alert", false}, {"badge", false}, {"sound", false}};
  struct Case {
    const char* what;
    Json permissions;
    // Per the rows: 4 is alert, 2 is sound, 1 is badge, and 7 is all three. Example: {"sound": 1}
    // asks for 2 and gets only sound.
    int64_t options;  // what the owner was asked for (and, answering "all", allows)
    Json result;
  } cases[] = {
      {"null: alert, badge and sound", nullptr, 7, {{"alert", 1}, {"badge", 1}, {"sound", 1}}},
      {"alert alone", {{"alert", true}}, 4, {{"alert", 1}, {"badge", 0}, {"sound", 0}}},
      {"members read as booleans",
       {{"sound", 1}, {"badge", false}, {"alert", 0}},
       2,
       {{"alert", 0}, {"badge", 0}, {"sound", 1}}},
      {"no option", Json::object(), 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Not yet determined; the owner allows whatever is asked.
    ASSERT_TRUE(platform::application::WriteDeviceProfile(
        {{"permission_answers", {{"notifications", 7}}}}));
    // Counted before and after, because the fake's count keeps growing across cases.
    const int registrations = application->register_for_remote_notifications_count();
    EXPECT_EQ(Call("requestNotificationPermission", Json::array({c.permissions})),
              Json({{"result", c.result}}));
    // The options actually requested from the device.
    EXPECT_EQ(platform::application::DeviceNotificationTypes(), c.options);
    // Remote notifications are registered only when at least one option was asked for.
    EXPECT_EQ(application->register_for_remote_notifications_count() - registrations,
              c.options != 0 ? 1 : 0);
  }
}

TEST_F(OVClientTest, DeniedNotificationsGiveThreeFalseAndNoRegistration) {
  platform::application::ScopedFakeApplication application;
  ASSERT_TRUE(
      platform::application::WriteDeviceProfile({{"permission_answers", {{"notifications", 0}}}}));
  // The request answer uses booleans; the check below uses integers.
  EXPECT_EQ(Call("requestNotificationPermission", {nullptr}),
            Json({{"result", {{"alert", false}, {"badge", false}, {"sound", false}}}}));
  EXPECT_EQ(application->register_for_remote_notifications_count(), 0);
  // From the centre's settings: integers.
  EXPECT_EQ(Call("checkNotificationPermission"),
            Json({{"result", {{"alert", 0}, {"badge", 0}, {"sound", 0}}}}));
  // 5 = 4 + 1: alert and badge, no sound.
  ASSERT_TRUE(platform::application::WriteDeviceProfile({{"notification_types", 5}}));
  EXPECT_EQ(Call("checkNotificationPermission"),
            Json({{"result", {{"alert", 1}, {"badge", 1}, {"sound", 0}}}}));
}

TEST_F(OVClientTest, NotificationsInsideAnExtensionOrBeforeVersion10) {
  platform::application::ScopedFakeApplication application;
  application->SetNotificationTypes(6);  // alert and sound, in the older settings
  StartBridge(/*in_app_extension=*/true);
  // Inside an extension, check reports three false booleans without reading any settings.
  EXPECT_EQ(Call("checkNotificationPermission"),
            Json({{"result", {{"alert", false}, {"badge", false}, {"sound", false}}}}));
  EXPECT_EQ(Call("requestNotificationPermission", {nullptr}),
            Json({{"result", "E_UNABLE_TO_REQUEST_PERMISSIONS"}}));

  // A second start with extension mode off, so the version check below is what refuses the
  // request.
  StartBridge(/*in_app_extension=*/false);
  application->SetSystemVersion("9.3");
  // Before version 10 the older settings are read: 6 = 4 + 2, so alert and sound.
  EXPECT_EQ(Call("checkNotificationPermission"),
            Json({{"result", {{"alert", 1}, {"badge", 0}, {"sound", 1}}}}));
  platform::foundation::LogCapture log;
  EXPECT_EQ(Call("requestNotificationPermission", {{{"alert", true}}}),
            Json({{"result", "E_UNABLE_TO_REQUEST_PERMISSIONS"}}));
  // The refusal is also written to the log.
  EXPECT_TRUE(log.Contains("iOS 9 and earlier"));
  EXPECT_EQ(application->register_for_remote_notifications_count(), 0);
  // No device types were recorded, so nothing was requested.
  EXPECT_FALSE(platform::application::DeviceNotificationTypes()) << "nobody was asked";
}

}  // namespace
