// The transport's status record, which the session logic's reports fill and the script sees, and
// the phone key's log path.

#include <array>
#include <ctime>
#include <string>

#include "ble/ble_helper.h"
#include "ble/phone_key_status.h"
#include "ble/run_on_queue.h"
#include "platform/crashkit/crashkit.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"

namespace {

// The vehicle's lock and closure state in the status record.
constexpr std::array<const char*, 7> kVehicleStateKeys = {"locked", "df", "pf", "dr",
                                                          "pr",     "ft", "rt"};

// "MM/dd/yy HH:mm:ss.SSS" in local time.
std::string FormatLogDate(int64_t wall_millis) {
  // Integer division truncates toward zero, so before the epoch the remainder is negative and is
  // moved into the previous second: -1500 ms gives -1 and -500, which become second -2 and 500 ms.
  int64_t seconds = wall_millis / 1000;
  int64_t millis = wall_millis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r fills a struct that the caller owns, so the text depends on the process's TZ
  // setting.
  localtime_r(&time, &local);
  char text[32];
  // The date has no fraction of a second; the milliseconds are added as three zero-padded digits,
  // so 7 ms prints as .007.
  std::strftime(text, sizeof(text), "%m/%d/%y %H:%M:%S", &local);
  return platform::foundation::StringPrintf("%s.%03d", text, static_cast<int>(millis));
}

}  // namespace

// ---- Status ----

void BLEHelper::UpdateStatus(const std::function<void(Json& record)>& change) {
  // Runs only on the transport's queue; with no record yet the change is dropped, so reports made
  // before the record exists leave no trace.
  CheckOnQueue();
  if (vehicle_status_) change(*vehicle_status_);
}

void BLEHelper::sendCryptoKeyUpdate(bool localKeyPair, bool remoteKeyPair, bool sharedSecret,
                                    uint32_t permissions) {
  // The record is written and the status event raised in one queue task, so the event carries this
  // report.
  RunOnQueue(*queue_, [&] {
    UpdateStatus([&](Json& record) {
      phone_key_status::WriteKeys(record, localKeyPair, remoteKeyPair, sharedSecret, permissions);
    });
    sendStatus();
  });
}

void BLEHelper::sendWhiteListUpdate(int32_t numberOfEntries, bool isKeyOnWhitelist) {
  RunOnQueue(*queue_, [&] {
    // Wall-clock seconds as a double: 12345 ms becomes 12.345.
    const double now = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
    UpdateStatus([&](Json& record) {
      phone_key_status::WriteWhitelist(record, numberOfEntries, isKeyOnWhitelist);
      record["timestamp"] = now;
    });
    sendStatus();
  });
}

void BLEHelper::sendCryptoInitializationVectorUpdate(uint32_t counter) {
  RunOnQueue(*queue_, [&] {
    UpdateStatus([&](Json& record) { phone_key_status::WriteSessionCounter(record, counter); });
    sendStatus();
  });
}

void BLEHelper::sendProtobufStatusUpdate(bool locked, bool isDriverFrontDoorOpen,
                                         bool isPassengerFrontDoorOpen, bool isDriverRearDoorOpen,
                                         bool isPassengerRearDoorOpen, bool isFrunkOpen,
                                         bool isTrunkOpen) {
  RunOnQueue(*queue_, [&] {
    const double now = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
    UpdateStatus([&](Json& record) {
      // The VIN follows the selection at report time; a report with no vehicle selected removes
      // any VIN left from before.
      if (selected_vin_) {
        record["vin"] = *selected_vin_;
      } else {
        record.erase("vin");
      }
      record["timestamp"] = now;
      phone_key_status::WriteVehicle(record, locked, isDriverFrontDoorOpen,
                                     isPassengerFrontDoorOpen, isDriverRearDoorOpen,
                                     isPassengerRearDoorOpen, isFrunkOpen, isTrunkOpen);
    });
    sendStatus();
  });
}

// Only the seven lock and door keys are removed; keys, whitelist, counter, VIN and timestamp stay,
// and no status event is raised.
void BLEHelper::clearTransientStateInformation() {
  RunOnQueue(*queue_, [&] {
    UpdateStatus([](Json& record) {
      for (const char* key : kVehicleStateKeys) record.erase(key);
    });
  });
}

void BLEHelper::clearStateInformation(bool includingKeyPair) {
  RunOnQueue(*queue_, [&] {
    UpdateStatus([includingKeyPair](Json& record) {
      // Read before the record is replaced and false when absent, so a reset that spares the key
      // pair always leaves local_key_pair in the record.
      const Json earlier = record.value("local_key_pair", Json(false));
      record = Json::object();
      if (!includingKeyPair) record["local_key_pair"] = earlier;
    });
  });
}

BLEHelper::Json BLEHelper::getStatusData() {
  return RunOnQueue(*queue_, [this]() -> Json {
    // Before the record exists the answer is JSON null.
    if (!vehicle_status_) return nullptr;
    // A copy: the live values below go into the answer only and are never stored in the record.
    Json status = *vehicle_status_;
    if (selected_vin_) {
      status["vin"] = *selected_vin_;
    } else {
      status.erase("vin");
    }
    status["bluetooth_enabled"] = IsPoweredOn();
    status["peripherals"] = registry_.getPeripheralStatus();
    // True only when the center endpoint's state equals kPeripheralStateConnected.
    status["is_connected"] = getCenterEndpointPeripheralState() == kPeripheralStateConnected;
    return status;
  });
}

void BLEHelper::sendStatus() {
  RunOnQueue(*queue_, [&] {
    Json status = getStatusData();
    if (std::shared_ptr<BLEHelperDelegate> receiver = delegate()) {
      receiver->shouldTriggerEvent("status", status);
    }
  });
}

void BLEHelper::getStatus(StatusHandler completionHandler) {
  RunOnQueue(*queue_, [&] {
    Json status = getStatusData();
    if (std::shared_ptr<BLEHelperDelegate> receiver = delegate()) {
      receiver->shouldTriggerEvent("status", status);
    }
    // Called after the delegate, and also when no delegate is set; before set-up the handler
    // receives null.
    if (completionHandler) completionHandler(status);
  });
}

// ---- Log ----

void BLEHelper::log(std::string_view message) {
  // The breadcrumb is written on the caller's thread before the queue task, so it is kept even
  // while no delegate exists.
  CRASHKIT_LOG(message);
  RunOnQueue(*queue_, [&] {
    // Until a delegate is set, lines wait in the buffer with a date prefix; a delegate gets the
    // bare message, and setting one does not pass on the buffered lines.
    if (!delegate_) {
      pre_launch_log_buffer_.push_back(FormatLogDate(platform::foundation::WallMillisNow()) + " " +
                                       std::string(message));
      return;
    }
    delegate_->shouldTriggerEvent("log", Json(std::string(message)));
  });
}

std::vector<std::string> BLEHelper::preLaunchLogBuffer() const {
  return RunOnQueue(*queue_, [this] { return pre_launch_log_buffer_; });
}

void BLEHelper::resetPreLaunchLogBuffer() {
  RunOnQueue(*queue_, [this] { pre_launch_log_buffer_.clear(); });
}

std::shared_ptr<BLEHelperDelegate> BLEHelper::delegate() const {
  return RunOnQueue(*queue_, [this] { return delegate_; });
}

void BLEHelper::setDelegate(std::shared_ptr<BLEHelperDelegate> delegate) {
  RunOnQueue(*queue_, [&] { delegate_ = std::move(delegate); });
}
