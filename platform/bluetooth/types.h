#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth/uuid.h"

namespace platform::bluetooth {

using Bytes = std::vector<uint8_t>;

// The central's radio state; the numbers are those the phone platform reports.
enum class CentralState {
  kUnknown = 0,
  kResetting = 1,
  kUnsupported = 2,
  kUnauthorized = 3,
  kPoweredOff = 4,
  kPoweredOn = 5,
};

enum class PeripheralState {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kDisconnecting = 3,
};

enum class ErrorCode {
  kUnknown,
  kConnectionFailed,   // a connection attempt failed
  kLinkLost,           // an established link dropped
  kPoweredOff,         // the radio left the powered-on state
  kAttributeNotFound,  // no such service or characteristic on the peripheral
  kNotPermitted,       // the characteristic does not allow the operation
  kWriteFailed,        // the peripheral rejected a write
};

// A failed operation, as a value. Callbacks carry std::optional<Error>: nullopt is success.
struct Error {
  ErrorCode code = ErrorCode::kUnknown;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// "link_lost" and so on: the names used in log lines and on the socket.
std::string_view ErrorCodeName(ErrorCode code);
// kUnknown for a name it does not know.
ErrorCode ErrorCodeFromName(std::string_view name);
// "link_lost: peripheral out of range", for log lines; "none" for nullopt.
std::string DescribeError(const std::optional<Error>& error);

// Characteristic properties, as a bit mask (the values of the attribute protocol).
inline constexpr uint32_t kPropertyRead = 0x02;
inline constexpr uint32_t kPropertyWrite = 0x08;
inline constexpr uint32_t kPropertyNotify = 0x10;

struct CharacteristicInfo {
  Uuid uuid;
  uint32_t properties = 0;

  friend bool operator==(const CharacteristicInfo&, const CharacteristicInfo&) = default;
};

// What a peripheral advertises. Empty members were not advertised.
struct AdvertisementData {
  std::string local_name;
  std::vector<Uuid> service_uuids;

  friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;
};

}  // namespace platform::bluetooth
