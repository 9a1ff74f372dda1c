// Background work against the loopback owner service.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/app_delegate_test_fixture.h"

namespace app_test {
namespace {

using platform::application::kBackgroundFetchResultFailed;
using platform::application::kBackgroundFetchResultNewData;
using platform::application::kBackgroundFetchResultNoData;
using Results = std::vector<platform::application::BackgroundFetchResult>;

class BackgroundWorkTest : public AppDelegateTest {
 protected:
  // Order matters here: the base fixture is set up first, the application is put in the
  // background, and analytics events are captured before the delegate is made. Then a token is
  // stored, vehicle kVehicleID is selected and the server answers that vehicle by default, so each
  // test starts from a signed-in, backgrounded app.
  void SetUp() override {
    AppDelegateTest::SetUp();
    application_->SetApplicationState(platform::application::kApplicationStateBackground);
    client_->setShouldCaptureGAEvents(true);
    MakeDelegate();
    StoreToken();
    SelectVehicle(kVehicleID);
    server_.ServeDefaultVehicle(kVehicleID);
  }

  // Starts one background fetch and returns at once. The Settled is shared with the Recorder given
  // as completion handler, so results the handler records later are read through the returned
  // pointer.
  std::shared_ptr<Settled> Fetch() {
    auto settled = std::make_shared<Settled>();
    delegate_->performFetchWithCompletionHandler(Recorder(settled));
    return settled;
  }
  // Runs until every Settled holds at least one result (an empty list is met at once), then runs
  // until idle, so work queued after a completion, such as ending the timer or stamping times, has
  // run before the caller asserts.
  void AwaitSettled(const std::vector<std::shared_ptr<Settled>>& all) {
    ASSERT_TRUE(env_.RunUntil([&] {
      for (const auto& settled : all) {
        if (settled->results.empty()) return false;
      }
      return true;
    }));
    env_.RunUntilIdle();
  }
  // Each request adds 1 when its endpoint matches and 0 otherwise.
  size_t RequestsTo(const std::string& endpoint) const {
    size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.endpoint == endpoint;
    return count;
  }
  // Empty when either the channel or the data-update identifier is missing; otherwise the message
  // the widget would read under that identifier.
  std::optional<Json> WidgetMessage() const {
    auto channel = client_->todayExtensionWormhole();
    auto identifier = client_->dataUpdateIdentifier();
    if (!channel || !identifier) return std::nullopt;
    return channel->MessageWithIdentifier(*identifier);
  }
  // Stores an online snapshot with VIN1 and battery level 50 as the shared selected vehicle data,
  // then runs until idle so the store's queued work is done.
  void StoreSnapshotOf(uint64_t vehicle_id) {
    SharedVehicleData snapshot = SharedVehicleData::initWithFullVehicleDataResponse(
        Json{{"id", vehicle_id},
             {"state", "online"},
             {"vin", "VIN1"},
             {"display_name", "Blue"},
             {"charge_state", {{"battery_level", 50}}}},
        vehicle_id);
    OVClientNative::setSharedSelectedVehicleData(&snapshot);
    env_.RunUntilIdle();
  }
};

TEST_F(BackgroundWorkTest, FetchWithAnOnlineVehicleStoresTheSnapshotAndGivesNewDataOnce) {
  client_->setUpWormholeWithGroupID(AppDelegate::kAppGroupIdentifier);
  auto settled = Fetch();
  // The timer exists as soon as the fetch starts, before any answer.
  EXPECT_TRUE(delegate_->hasBackgroundTaskTimer());
  AwaitSettled({settled});
  EXPECT_EQ(settled->results, Results{kBackgroundFetchResultNewData});
  // One fetch makes one summary request and, with no full refresh stored yet, one full-data
  // request.
  EXPECT_EQ(RequestsTo("VEHICLE_SUMMARY"), 1u);
  EXPECT_EQ(RequestsTo("VEHICLE_DATA"), 1u);
  std::optional<SharedVehicleData> stored = OVClientNative::sharedSelectedVehicleData();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->vehicleID(), "42");
  EXPECT_TRUE(WidgetMessage().has_value());
  EXPECT_NE(OVClientNative::lastBackgroundAppRefreshTimestamp(), 0);
  EXPECT_NE(OVClientNative::lastBackgroundVehicleDataRefreshTimestamp(), 0);
  // The timer ended once nothing was pending; no timing from a time never stored.
  EXPECT_FALSE(delegate_->hasBackgroundTaskTimer());
  // On the first fetch nothing was stored earlier, so only the execution time is reported.
  EXPECT_EQ(HitCount("full_background_task_execution_time"), 1u);
  EXPECT_EQ(HitCount("time_since_last_background_app_refresh"), 0u);
  EXPECT_EQ(HitCount("time_since_last_background_vehicle_data_refresh"), 0u);

  // A second fetch has stored times to measure from.
  env_.FastForwardBy(std::chrono::seconds(60));
  auto second = Fetch();
  AwaitSettled({second});
  EXPECT_EQ(HitCount("time_since_last_background_app_refresh"), 1u);
  EXPECT_EQ(HitCount("time_since_last_background_vehicle_data_refresh"), 1u);
  // The count stays 1 because 60 s is under the 900 s limit.
  EXPECT_EQ(RequestsTo("VEHICLE_DATA"), 1u);  // 60 s is too soon for full data
  // The first handler is not called again by the second fetch.
  EXPECT_EQ(settled->results.size(), 1u);
}

// A refresh stored later than now (made while the clock ran ahead) is as stale as one from
// long ago: it is neither timed nor a reason to wait for the clock to catch up.
TEST_F(BackgroundWorkTest, FullDataAtMostOncePer900Seconds) {
  // Each case stores the last full refresh at seconds_ago before now (empty means never, stored as
  // 0), then expects full_requests full-data requests and timings new timing events.
  const struct {
    const char* trace;
    std::optional<int64_t> seconds_ago;
    size_t full_requests;
    size_t timings;
  } cases[] = {
      {"900 s", 900, 0, 1},
      {"901 s", 901, 1, 1},
      {"never", std::nullopt, 1, 0},
      {"1 s ahead", -1, 1, 0},
      {"a year ahead", -365 * 24 * 60 * 60, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    // Requests are cleared and the timing count is read per case, because both would otherwise add
    // up across cases.
    server_.ClearRequests();
    const size_t timings_before = HitCount("time_since_last_background_vehicle_data_refresh");
    // Now in seconds, as a double built from the wall clock's milliseconds.
    const double now = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
    OVClientNative::setLastBackgroundVehicleDataRefreshTimestamp(
        c.seconds_ago ? now - static_cast<double>(*c.seconds_ago) : 0);
    // The value the store gives back is kept, and is what a case without a full refresh must still
    // find afterwards.
    const int64_t stored = OVClientNative::lastBackgroundVehicleDataRefreshTimestamp();
    auto settled = Fetch();
    AwaitSettled({settled});
    EXPECT_EQ(settled->results, Results{kBackgroundFetchResultNewData});
    EXPECT_EQ(RequestsTo("VEHICLE_DATA"), c.full_requests);
    EXPECT_EQ(HitCount("time_since_last_background_vehicle_data_refresh") - timings_before,
              c.timings);
    // A full refresh is stored as made now; without one the stored time stays.
    EXPECT_EQ(OVClientNative::lastBackgroundVehicleDataRefreshTimestamp(),
              c.full_requests ? static_cast<int64_t>(now) : stored);
  }
}

TEST_F(BackgroundWorkTest, ExpiryGivesFailedOnceAndTheLateAnswerChangesNothing) {
  // One second of background time remains, and the summary request is held unanswered.
  application_->SetBackgroundTimeRemaining(1);
  sim::Answer stalled(200, R"({"response":{"id":42,"state":"online"}})");
  stalled.stall = true;
  server_.Enqueue("VEHICLE_SUMMARY", stalled);
  auto settled = Fetch();
  env_.RunUntilIdle();
  // Waiting until the held request reaches the server makes sure time moves on only while the
  // fetch is waiting.
  ASSERT_TRUE(server_.WaitForStalled(1));
  // When the second passes, the handler gets failed and the timer ends, with the summary still
  // unanswered.
  env_.FastForwardBy(std::chrono::seconds(1));
  EXPECT_EQ(settled->results, Results{kBackgroundFetchResultFailed});
  EXPECT_FALSE(delegate_->hasBackgroundTaskTimer());

  // The late "online" summary would call for full data (none was ever fetched). A later fetch,
  // answered "offline" after it, shows that it has been taken in.
  server_.SetDefaultAnswer("VEHICLE_SUMMARY",
                           sim::Answer(200, R"({"response":{"id":42,"state":"offline"}})"));
  server_.ReleaseStalled();
  auto later = Fetch();
  AwaitSettled({later});
  // Delayed work is run out too, so any work the late answer started has finished before the
  // checks.
  env_.FastForwardUntilNoTasksRemain(std::chrono::minutes(1));
  EXPECT_EQ(settled->results, Results{kBackgroundFetchResultFailed});
  EXPECT_EQ(RequestsTo("VEHICLE_DATA"), 0u);
  EXPECT_FALSE(OVClientNative::sharedSelectedVehicleData().has_value());
}

TEST_F(BackgroundWorkTest, FailedFullRefreshStampsOnlyTheSelectedVehiclesSnapshot) {
  client_->setUpWormholeWithGroupID(AppDelegate::kAppGroupIdentifier);
  // Every full-data request gets 405.
  server_.SetDefaultAnswer("VEHICLE_DATA", sim::Answer(405, "{}"));
  for (uint64_t stored_vehicle : {kVehicleID, kVehicleID + 1}) {
    SCOPED_TRACE(stored_vehicle);
    StoreSnapshotOf(stored_vehicle);
    // Resetting the timestamp to 0 makes each pass ask for full data.
    OVClientNative::setLastBackgroundVehicleDataRefreshTimestamp(0);
    auto settled = Fetch();
    AwaitSettled({settled});
    EXPECT_EQ(settled->results, Results{kBackgroundFetchResultNewData});
    std::optional<SharedVehicleData> stored = OVClientNative::sharedSelectedVehicleData();
    ASSERT_TRUE(stored);
    const bool selected = stored_vehicle == kVehicleID;
    // Only a snapshot of the selected vehicle gets MOBILE_ACCESS_DISABLED and loses mobile access.
    // A snapshot of another vehicle keeps no error and stays enabled, and the fetch still gives
    // new data.
    EXPECT_EQ(stored->dataError(),
              selected ? std::optional<std::string>("MOBILE_ACCESS_DISABLED") : std::nullopt);
    EXPECT_EQ(stored->isMobileAccessEnabled(), !selected);
    if (selected) {
      // The VIN is kept while charge_state is dropped.
      EXPECT_EQ(stored->vin(), "VIN1");
      EXPECT_TRUE(stored->data()->value("charge_state", Json()).is_null());
      std::optional<Json> widget = WidgetMessage();
      EXPECT_TRUE(widget.has_value());
    }
  }
}

TEST_F(BackgroundWorkTest, OverlappingFetchesAreEachSettledOnceAndTheTimerWaitsForBoth) {
  sim::Answer stalled(200, R"({"response":{"id":42,"state":"offline"}})");
  stalled.stall = true;
  server_.Enqueue("VEHICLE_SUMMARY", stalled);
  auto first = Fetch();
  env_.RunUntilIdle();
  ASSERT_TRUE(server_.WaitForStalled(1));
  // A second handler with nothing to do settles at once; the first still holds the timer.
  auto nothing = std::make_shared<Settled>();
  // A call with no vehicle settles as no data at once. The first fetch is still stalled, so the
  // timer stays.
  delegate_->performBackgroundActionsWithVehicleID(std::nullopt, "background-fetch", true, true,
                                                   Recorder(nothing));
  env_.RunUntilIdle();
  EXPECT_EQ(nothing->results, Results{kBackgroundFetchResultNoData});
  EXPECT_TRUE(delegate_->hasBackgroundTaskTimer());
  // The second fetch starts while the first is held. The timer ends only after both have settled.
  auto second = Fetch();
  server_.ReleaseStalled();
  AwaitSettled({first, second});
  EXPECT_EQ(first->results, Results{kBackgroundFetchResultNewData});
  EXPECT_EQ(second->results, Results{kBackgroundFetchResultNewData});
  EXPECT_FALSE(delegate_->hasBackgroundTaskTimer());
}

TEST_F(BackgroundWorkTest, WithoutAVehicleNoDataAtOnceAndNoTimer) {
  // None of these is a usable vehicle: an energy site, a missing id, decimal text with a leading
  // zero, a fraction, a negative, zero, and 2^63, which is one past the largest int64.
  const Json not_vehicles[] = {{{"type", "ENERGY_SITE"}, {"id", 42}},
                               {{"type", "VEHICLE"}},
                               {{"type", "VEHICLE"}, {"id", "0042"}},
                               {{"type", "VEHICLE"}, {"id", 4.5}},
                               {{"type", "VEHICLE"}, {"id", -3}},
                               {{"type", "VEHICLE"}, {"id", 0}},
                               {{"type", "VEHICLE"}, {"id", 9223372036854775808ULL}}};
  for (const Json& product : not_vehicles) {
    SCOPED_TRACE(product.dump());
    StoreKeychainText("SELECTED_PRODUCT", product.dump());
    auto settled = Fetch();
    // This is checked without running the environment, so the no-data result is recorded during
    // the Fetch call itself.
    EXPECT_EQ(settled->results, Results{kBackgroundFetchResultNoData});
    EXPECT_FALSE(delegate_->hasBackgroundTaskTimer());
    EXPECT_EQ(OVClientNative::lastBackgroundAppRefreshTimestamp(), 0);
  }
  env_.RunUntilIdle();
  // No case sent any request.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BackgroundWorkTest, AnIdStoredAsDecimalTextNamesTheSameVehicle) {
  // The id is stored as text; each request path must still carry /42/.
  SelectVehicle("42");
  auto settled = Fetch();
  AwaitSettled({settled});
  EXPECT_EQ(settled->results, Results{kBackgroundFetchResultNewData});
  std::vector<std::string> paths;
  for (const auto& request : server_.Requests()) paths.push_back(request.path);
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) EXPECT_NE(path.find("/42/"), std::string::npos) << path;
}

TEST_F(BackgroundWorkTest, CalendarChangeSyncsOnlyWithAToken) {
  // The token is deleted so the first calendar change has nothing to sync.
  ASSERT_TRUE(KeychainAccessHelper::sharedInstance().deleteItemSynchronous("OWNERAPI_AUTH_TOKEN"));
  delegate_->calendarChanged();  // no token: nothing
  env_.RunUntilIdle();
  EXPECT_TRUE(server_.Requests().empty());
  StoreToken();
  delegate_->calendarChanged();
  // The sync has ended once its one request was answered and its completion has run.
  ASSERT_TRUE(env_.RunUntil(
      [&] { return RequestsTo("CALENDAR_SYNC") == 1 && helper_->pendingRequestTasks().empty(); }));
  // Running until idle lets any stray extra request show up in the count.
  env_.RunUntilIdle();
  EXPECT_EQ(server_.Requests().size(), 1u);
  // Empty when the body is not JSON. A missing reason reads as the empty string.
  const std::optional<std::string> reason = [&]() -> std::optional<std::string> {
    std::optional<Json> body = platform::foundation::ParseJson(server_.Requests().back().body);
    if (!body) return std::nullopt;
    return (*body)["calendar_data"].value("reason", std::string());
  }();
  EXPECT_EQ(reason, "calendar-changed");
}

}  // namespace
}  // namespace app_test
