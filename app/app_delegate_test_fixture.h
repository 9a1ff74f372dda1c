// The world an AppDelegate test runs in: a temporary home, manual time, an in-memory keychain,
// a fake application, an app directory of its own, the loopback owner service and a native
// client talking to it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "client/calendar_helper.h"
#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "client/user_defaults_access_helper.h"
#include "client/web_services_helper.h"
#include "platform/analytics_sdk/analytics.h"
#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/bundle.h"
#include "platform/application/fetch_completion.h"
#include "platform/bridge/testing.h"
#include "platform/calendar/fake_event_store.h"
#include "platform/crashkit/crashkit.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"
#include "platform/http/session.h"
#include "platform/keychain/fake_keychain.h"
#include "sim/owner_service/owner_service_sim.h"

namespace app_test {

using platform::foundation::Json;

constexpr const char* kToken = "owner-token-5f2c9a";
constexpr const char* kTrackingID = "UA-TEST-1";
constexpr uint64_t kVehicleID = 42;

// The results one handler received.
struct Settled {
  // The results are kept in the order received; more than one entry means the handler was called
  // more than once.
  std::vector<platform::application::BackgroundFetchResult> results;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // keychain_ is declared before keychain_scope_, so it already exists when the scope is built
  // from it. The helpers are pointed at the app's keychain prefix and group. The calendar store is
  // swapped for the fake, with the previous store kept for the destructor.
  AppDelegateTest() : keychain_scope_(keychain_) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(AppDelegate::kAppIdentifierPrefix,
                                                              AppDelegate::kBundleIdentifier);
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(AppDelegate::kAppGroupIdentifier);
    previous_store_ = CalendarHelper::sharedInstance().eventStore();
    CalendarHelper::sharedInstance().setEventStore(calendar_store_);
  }
  // The delegate is told it terminates before any member is destroyed, and the original calendar
  // store is put back.
  ~AppDelegateTest() override {
    if (delegate_) delegate_->applicationWillTerminate();
    CalendarHelper::sharedInstance().setEventStore(previous_store_);
  }

  // The server starts first because Configure writes its base URL into env.json. Info.json
  // supplies version 3.2.1, build 417 and git hash abc123, which the tests read back.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    WriteApp("Info.json", Json{{"CFBundleIdentifier", AppDelegate::kBundleIdentifier},
                               {"CFBundleShortVersionString", "3.2.1"},
                               {"CFBundleVersion", "417"},
                               {"GITHash", "abc123"}}
                              .dump());
    WriteApp("ownerapi_endpoints.json", sim::DefaultEndpoints().dump());
    WriteApp("main.jsbundle", "// script");
    Configure(true);
  }
  // Ends the requests still in flight, runs what the queues still hold, then checks that
  // everything settled.
  void TearDown() override {
    // Cancelled requests still have to leave the helper's pending list. RunUntil waits for that
    // before the queues are drained. Faults collected by settlement_ are then reported as
    // failures.
    for (const auto& task : helper_->pendingRequestTasks()) task->Cancel();
    EXPECT_TRUE(env_.RunUntil([&] { return helper_->pendingRequestTasks().empty(); }));
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  void WriteApp(const std::string& name, const std::string& text) {
    // ASSERT_TRUE in this helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(app_.path() / name, text));
  }
  // The app directory's env.json (with or without the analytics tracking id), the main bundle
  // over it and a native client of it on the test's sender.
  void Configure(bool with_tracking_id, const std::optional<std::string>& image_generation = "g2") {
    // The client secret, base URL and optional keys written here are what the start-up tests
    // expect to see in the root view's properties.
    Json env = {{"OWNERAPI_BASE_URL", server_.base_url()},
                {"OWNERAPI_CLIENT_ID", "client-id"},
                {"OWNERAPI_CLIENT_SECRET", "client-secret-1"},
                {"STREAMING_SERVER_BASE_URL", "http://127.0.0.1:1"},
                {"DEVICE_TYPE_IOS", "ios"}};
    if (with_tracking_id) env["GOOGLE_ANALYTICS_ID"] = kTrackingID;
    if (image_generation) env["COLORIZED_IMAGE_DIR_HASH"] = *image_generation;
    WriteApp("env.json", env.dump());
    // Reset first so the old bundle scope ends before the new one is constructed.
    bundle_.reset();
    bundle_ = std::make_unique<platform::application::ScopedMainBundle>(app_.path());
    // The client is built on the newly installed main bundle, so it must be rebuilt after the
    // bundle is.
    client_ = std::make_unique<OVClientNative>(platform::application::Bundle::Main());
    client_->setWebServicesHelper(helper_.get());
  }

  std::shared_ptr<AppDelegate> MakeDelegate() {
    AppDelegate::Environment environment;
    // The hook reads client_ each time it is called, so a client replaced by a later Configure is
    // the one the delegate gets.
    environment.client = [this]() -> OVClientNative& { return *client_; };
    environment.start_phone_key = [this] { ++phone_key_starts_; };
    environment.create_root_view = [this](const RootView& view) { root_view_ = view; };
    environment.open_url = [this](const std::string& url, const AppDelegate::Text&, const Json&) {
      opened_urls_.push_back(url);
      return true;
    };
    delegate_ = AppDelegate::Create(std::move(environment));
    return delegate_;
  }

  // A handler that records its results.
  static platform::application::FetchHandler Recorder(const std::shared_ptr<Settled>& settled) {
    return platform::application::FetchCompletionHandler::Create(
        [settled](platform::application::BackgroundFetchResult result) {
          settled->results.push_back(result);
        });
  }

  void StoreKeychainText(const std::string& item, const std::optional<std::string>& text) {
    KeychainAccessHelper::sharedInstance().storeItemSynchronous(item, text, 0, 0);
  }
  void StoreToken() { StoreKeychainText("OWNERAPI_AUTH_TOKEN", kToken); }
  void StoreGroupValue(const std::string& key, const Json& value) {
    ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(value, key, true));
  }
  void SelectVehicle(const Json& id) {
    // The selection is stored as JSON text, for example {"id":42,"type":"VEHICLE"}.
    StoreKeychainText("SELECTED_PRODUCT", Json{{"type", "VEHICLE"}, {"id", id}}.dump());
  }

  // Timings and events sent so far: name (action) to value.
  std::vector<std::string> HitNames() const {
    std::vector<std::string> names;
    for (const auto& hit : hits_.HitsFor(kTrackingID)) {
      // A hit with both a timing variable and an event action contributes two names.
      if (hit.fields.contains("&utv")) names.push_back(hit.fields["&utv"].get<std::string>());
      if (hit.fields.contains("&ea")) names.push_back(hit.fields["&ea"].get<std::string>());
    }
    return names;
  }
  size_t HitCount(const std::string& name) const {
    size_t count = 0;
    // Adding the comparison counts exact matches only.
    for (const std::string& hit : HitNames()) count += hit == name;
    return count;
  }

  // Declared first and so destroyed last, so everything that lives under the temporary home is
  // gone before it.
  platform::foundation::ScopedTempHome home_;
  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  std::shared_ptr<platform::keychain::FakeKeychain> keychain_ =
      std::make_shared<platform::keychain::FakeKeychain>();
  platform::keychain::ScopedKeychain keychain_scope_;
  platform::application::ScopedFakeApplication application_;
  platform::analytics_sdk::HitCapture hits_;
  platform::crashkit::Capture crumbs_;
  std::shared_ptr<platform::calendar::FakeEventStore> calendar_store_ =
      std::make_shared<platform::calendar::FakeEventStore>();
  std::shared_ptr<platform::calendar::EventStore> previous_store_;
  sim::OwnerServiceSim server_;
  // session_ is declared before helper_, which is constructed with a reference to it.
  std::unique_ptr<platform::http::Session> session_ = std::make_unique<platform::http::Session>();
  std::unique_ptr<WebServicesHelper> helper_ = std::make_unique<WebServicesHelper>(*session_);
  platform::foundation::TempDirectory app_;
  std::unique_ptr<platform::application::ScopedMainBundle> bundle_;
  std::unique_ptr<OVClientNative> client_;
  std::shared_ptr<AppDelegate> delegate_;

  int phone_key_starts_ = 0;
  std::optional<RootView> root_view_;
  std::vector<std::string> opened_urls_;
};

}  // namespace app_test
