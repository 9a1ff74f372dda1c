#include "client/vehicle_id.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/foundation/json.h"

namespace {

using platform::foundation::Json;

// Each value as JSON text, so that the case shows how the parser holds it (signed, unsigned or
// floating-point number).
TEST(VehicleIDTest, OnlyAWholeNumberFromOneToTheSigned64BitMaximumNamesAVehicle) {
  struct Case {
    const char* json;
    std::optional<uint64_t> vehicle;
  } const kCases[] = {
      {"42", 42},
      {R"("42")", 42},
      {"1", 1},
      {"9223372036854775807", 9223372036854775807u},
      {R"("9223372036854775807")", 9223372036854775807u},
      // Past the signed 64-bit maximum.
      {"9223372036854775808", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {R"("18446744073709551616")", std::nullopt},
      {R"("99999999999999999999999")", std::nullopt},
      // Zero and negatives.
      {"0", std::nullopt},
      {R"("0")", std::nullopt},
      {"-3", std::nullopt},
      {R"("-3")", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      // Written with a fraction or an exponent, or a fraction.
      {"42.0", std::nullopt},
      {"4.2e1", std::nullopt},
      {"4.5", std::nullopt},
      {R"("42.0")", std::nullopt},
      {R"("4.2e1")", std::nullopt},
      // Text in another form than the number prints.
      {R"("0001")", std::nullopt},
      {R"("042")", std::nullopt},
      {R"("+42")", std::nullopt},
      {R"(" 42")", std::nullopt},
      {R"("42 ")", std::nullopt},
      {R"("4x2")", std::nullopt},
      {R"("")", std::nullopt},
      // Other kinds.
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[42]", std::nullopt},
      {R"({"id": 42})", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(VehicleID::FromValue(Json::parse(c.json)), c.vehicle);
  }
}

}  // namespace
