/*
 * Turns a shared vehicle snapshot into the widget's texts and answers two layout questions, all
 * through static functions that keep no state of their own. Texts are looked up by key in the main
 * bundle's Localizable.json, which is re-read and re-parsed on every LocalizedString call; the
 * display-name and temperature rules fall back to those texts. A time of day is broken down in the
 * process's local time zone, and its AM/PM symbol comes from a locale that each call creates and
 * frees. Liveness compares the snapshot's millisecond timestamp with the current wall clock.
 */
#include "app/today_extension_helper.h"

#include <locale.h>  // newlocale, strftime_l (POSIX)

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "client/nsdate_milliseconds.h"
#include "client/units_helpers.h"
#include "platform/application/application.h"
#include "platform/application/bundle.h"
#include "platform/foundation/json.h"

namespace {

using Json = platform::foundation::Json;

constexpr const char* kStringTable = "Localizable";
constexpr double kLiveSeconds = 60.0;
constexpr double kSmallerDeviceHeight = 667;
constexpr size_t kNameSuffixLength = 6;
constexpr size_t kModelLetterIndex = 3;

// The VIN's last six characters, or none when it is shorter.
std::optional<std::string> NameSuffix(const std::string& vin) {
  // Guards the subtraction below: for a 5-character VIN, size() - 6 would wrap around as a size_t.
  if (vin.size() < kNameSuffixLength) return std::nullopt;
  return vin.substr(vin.size() - kNameSuffixLength);
}

// The VIN's model letter (its fourth character), or '\0' when it is shorter.
char ModelLetter(const std::optional<std::string>& vin) {
  // Index 3 needs at least four characters: "ABC7" yields '7', while "AB7" yields '\0', which
  // matches no model letter below.
  return vin && vin->size() > kModelLetterIndex ? (*vin)[kModelLetterIndex] : '\0';
}

// The AM/PM symbol of `local` in the process's locale (the C locale's when it names none).
std::string DayPeriod(const std::tm& local) {
  char text[32] = {};
  // The empty name asks newlocale for the time category named by the environment (LC_ALL, LC_TIME,
  // LANG). If that fails, it falls back to the C locale.
  locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) {
    locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }
  // When both attempts fail, text stays all zeros and the symbol is empty, so a 12-hour time ends
  // in a bare space.
  if (locale != static_cast<locale_t>(nullptr)) {
    strftime_l(text, sizeof text, "%p", &local, locale);
    // Each call owns and frees its own locale object, so calls on different threads share nothing
    // here.
    freelocale(locale);
  }
  return text;
}

// Lowers ASCII letters only; any other bytes, such as those of a non-ASCII day-period symbol, pass
// through unchanged.
std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string TodayExtensionHelper::LocalizedString(const std::string& key) {
  // The table is read from disk and parsed on each call. A missing file, unparsable text, a
  // non-object root or a non-string entry all give the empty text.
  std::optional<std::string> text =
      platform::application::Bundle::Main()->ReadResource(kStringTable, "json");
  if (!text) return {};
  Json table = platform::foundation::ParseJson(*text).value_or(Json());
  if (!table.is_object()) return {};
  auto entry = table.find(key);
  return entry != table.end() && entry->is_string() ? entry->get<std::string>() : std::string();
}

bool TodayExtensionHelper::shouldInvertColorScheme() {
  return !platform::application::SystemVersionIsAtLeast("10.0");
}

bool TodayExtensionHelper::isUsingSmallerDevice() {
  return platform::application::Application::Shared()->ScreenBounds().height < kSmallerDeviceHeight;
}

bool TodayExtensionHelper::sharedVehicleDataIsLive(const SharedVehicleData& data) {
  // Both times become seconds as doubles. An age of 60,000 ms gives exactly 60.0 and counts as
  // live; 60,001 ms does not.
  const double now_seconds = NSDateMilliseconds::millisecondsSince1970() / 1000.0;
  return now_seconds - data.vehicleDataTimestampMS() / 1000.0 <= kLiveSeconds;
}

std::string TodayExtensionHelper::vehicleDisplayNameString(const SharedVehicleData& data) {
  const std::optional<std::string> name = data.displayName();
  const std::optional<std::string> vin = data.vin();
  // The own name wins unless it equals the VIN's last six characters. Name "317001" with VIN
  // "5YJ3E1EA7KF317001" falls through to the defaults. With no VIN, or a VIN under six characters
  // (nullopt never equals a string), the name is kept.
  if (name && (!vin || NameSuffix(*vin) != *name)) return *name;

  const std::optional<std::string> type = data.vehicleType();
  const char letter = ModelLetter(vin);
  // Model 7 is tested before Q, so type "q" with VIN letter '7' gives the model-7 name. The type
  // is compared in lower case and the letter in upper case. No type and no letter gives the
  // model-K name.
  if (type == "7" || letter == '7') return LocalizedString(kDefaultNameModel7);
  if (type == "q" || letter == 'Q') return LocalizedString(kDefaultNameModelQ);
  return LocalizedString(kDefaultNameModelK);
}

std::string TodayExtensionHelper::formattedTimeString(double time,
                                                      const SharedVehicleData& forVehicleData) {
  // Flooring drops the fraction of a second, also before 1970, where a plain cast would round
  // toward zero instead.
  const auto seconds = static_cast<std::time_t>(std::floor(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64] = {};
  if (UnitsAndDisplayHelper::show24HourTime(&forVehicleData)) {
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
  }
  // Maps hour 0 to 12 and hours 13–23 to 1–11: 21 gives 9, 0 gives 12 ("12:05 am"), and 12 stays
  // 12.
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  std::snprintf(text, sizeof text, "%d:%02d %s", hour, local.tm_min, DayPeriod(local).c_str());
  return LowerCase(text);
}

std::string TodayExtensionHelper::formattedTemperatureString(
    double temperature, const SharedVehicleData& forVehicleData) {
  const bool fahrenheit = UnitsAndDisplayHelper::temperatureUnits(&forVehicleData) == "F";
  // In Fahrenheit the limits are compared against the rounded Celsius value: 17.4 rounds to 17 and
  // reaches a lower limit of 17, while 17.6 rounds to 18 and is shown.
  const double compared = fahrenheit ? std::round(temperature) : temperature;
  // The limits are single-precision numbers.
  const auto min = static_cast<float>(forVehicleData.climateMinAvailableTemperature());
  const auto max = static_cast<float>(forVehicleData.climateMaxAvailableTemperature());
  // Both limits are inclusive: a compared value equal to a limit gives that limit's text.
  if (compared <= static_cast<double>(min)) return LocalizedString(kClimateMinTemp);
  if (compared >= static_cast<double>(max)) return LocalizedString(kClimateMaxTemp);
  char text[64] = {};
  // The Fahrenheit figure is converted from the unrounded Celsius value and printed with no
  // decimals (21.4 gives "71"). Celsius keeps one decimal.
  if (fahrenheit) {
    std::snprintf(text, sizeof text, "%.0f\u02DAF",
                  UnitsConversionHelper::degreesFForDegreesC(temperature));
  } else {
    std::snprintf(text, sizeof text, "%.1f\u02DAC", temperature);
  }
  return text;
}
