// Feeds arbitrary text to the vehicle snapshot: as stored JSON text, as a full owner-service
// answer and as a JSON-coder text, then runs every reader and change and the text, archive and
// coder round trips over what it made. The corpus holds texts nested to the readers' limit and one
// level past it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "client/json_coder.h"
#include "client/keyed_archive.h"
#include "client/shared_vehicle_data.h"
#include "client/units_helpers.h"
#include "platform/foundation/json.h"

namespace {

// std::abort rather than assert, so a failed check stops the run in every build and the fuzzer
// records the input as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Calls every reader and each UnitsAndDisplayHelper reading once and discards the values; only a
// crash or a sanitizer report counts here, whatever shape the snapshot's data has.
void ReadAll(const SharedVehicleData& s) {
  (void)s.vehicleID(), (void)s.vin(), (void)s.displayName(), (void)s.connectionState();
  (void)s.vehicleInService(), (void)s.vehicleDataTimestampMS(), (void)s.hasFullVehicleData();
  (void)s.lastUpdateAttemptMS(), (void)s.dataError(), (void)s.isMobileAccessEnabled();
  (void)s.remoteStartAttemptTime(), (void)s.chargingState(), (void)s.chargePortLatchState();
  (void)s.usableBatteryLevel(), (void)s.batteryLevel(), (void)s.idealDistanceRemaining();
  (void)s.distanceRemaining(), (void)s.timeToFullCharge(), (void)s.isTripCharging();
  (void)s.isFastCharging(), (void)s.fastChargerType(), (void)s.isChargingScheduled();
  (void)s.scheduledChargingStartTime(), (void)s.shiftState(), (void)s.currentSpeed();
  (void)s.latitude(), (void)s.longitude(), (void)s.heading(), (void)s.climatePowerStatus();
  (void)s.climateFanSpeed(), (void)s.climateDriverSetTemperature();
  (void)s.climateMinAvailableTemperature(), (void)s.climateMaxAvailableTemperature();
  (void)s.temperatureUnits(), (void)s.distanceUnits(), (void)s.batteryRangeDisplayType();
  (void)s.chargeRateUnits(), (void)s.show24HourTime(), (void)s.isLocked();
  (void)s.isRemoteStartActive(), (void)s.vehicleType();
  (void)UnitsAndDisplayHelper::show24HourTime(&s), (void)UnitsAndDisplayHelper::distanceUnits(&s);
  (void)UnitsAndDisplayHelper::chargeUnits(&s), (void)UnitsAndDisplayHelper::temperatureUnits(&s);
  (void)UnitsAndDisplayHelper::chargeRangeDisplayState(&s);
}

// Runs one snapshot through all checks: the text round trip must succeed exactly when the
// snapshot's data is a JSON object, archiving must always succeed, and the changes must hold on
// any input.
void Exercise(const SharedVehicleData& snapshot) {
  ReadAll(snapshot);

  // Text and archive round trips.
  Check(SharedVehicleData::initWithDataString(snapshot.ToJsonText()).has_value() ==
        snapshot.data()->is_object());
  auto archive = KeyedArchiver::Archive(snapshot);
  Check(archive.has_value());
  // Unarchiving allows only SharedVehicleData's coding class, so a null result from the cast means
  // the archive came back as another type or not at all.
  auto unarchived = std::dynamic_pointer_cast<SharedVehicleData>(
      KeyedUnarchiver::Unarchive(*archive, {SharedVehicleData::CodingClass()}));
  Check(unarchived != nullptr);
  (void)JSONEncoder::JSONValueOfObject(snapshot);

  // Changes.
  SharedVehicleData changed = snapshot;
  changed.setClimatePowerStatus(true);
  // value_or(true) lets an absent reading pass, so the check fails only when the reading is
  // present and false; the isLocked check below works the same way the other way round.
  Check(changed.climatePowerStatus().value_or(true));
  changed.setIsLocked(false);
  Check(!changed.isLocked().value_or(false));
  changed.setDataError(std::nullopt);
  // Passes the snapshot's whole data as the attempt time, so the setter meets every JSON shape the
  // fuzzer builds.
  changed.setRemoteStartAttemptTime(*snapshot.data());
  changed.removeSensitiveData();
  // After removeSensitiveData the full-data flag must be false and the two climate limits must
  // read 17 and 32 whatever the input held.
  Check(!changed.hasFullVehicleData());
  Check(changed.climateMinAvailableTemperature() == 17);
  Check(changed.climateMaxAvailableTemperature() == 32);
  ReadAll(changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view over the raw bytes, with no terminating zero, so every reader must respect the length.
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto snapshot = SharedVehicleData::initWithDataString(text)) Exercise(*snapshot);
  // The same text, when it parses as JSON, also goes through both object constructors, which must
  // accept any JSON value, not only objects.
  if (auto json = platform::foundation::ParseJson(text)) {
    Exercise(SharedVehicleData::initWithSharedDataObject(*json));
    Exercise(SharedVehicleData::initWithFullVehicleDataResponse(*json, "1"));
  }
  // The decoder is allowed only SharedVehicleData's coding class; when it yields another type or
  // nothing, the cast gives null and the text is skipped.
  CodingValue decoded = JSONDecoder::decodeWithData(text, {SharedVehicleData::CodingClass()});
  if (auto snapshot = std::dynamic_pointer_cast<SharedVehicleData>(decoded.object)) {
    Exercise(*snapshot);
  }
  return 0;
}
