/*
 * Maps each ErrorCode to the name used in log lines through one table, which both lookups scan in
 * order, so the code-to-name and name-to-code directions always agree. DescribeError builds on the
 * name lookup to render an optional error for logging.
 */
#include "platform/bluetooth/types.h"

namespace platform::bluetooth {
namespace {

struct NamedCode {
  ErrorCode code;
  std::string_view name;
};

constexpr NamedCode kErrorNames[] = {
    {ErrorCode::kUnknown, "unknown"},
    {ErrorCode::kConnectionFailed, "connection_failed"},
    {ErrorCode::kLinkLost, "link_lost"},
    {ErrorCode::kPoweredOff, "powered_off"},
    {ErrorCode::kAttributeNotFound, "attribute_not_found"},
    {ErrorCode::kNotPermitted, "not_permitted"},
    {ErrorCode::kWriteFailed, "write_failed"},
};

}  // namespace

std::string_view ErrorCodeName(ErrorCode code) {
  for (const NamedCode& named : kErrorNames) {
    if (named.code == code) return named.name;
  }
  // A code missing from the table reads "unknown", the same as kUnknown.
  return "unknown";
}

ErrorCode ErrorCodeFromName(std::string_view name) {
  for (const NamedCode& named : kErrorNames) {
    if (named.name == name) return named.code;
  }
  // An empty or unfamiliar name gives kUnknown rather than failing.
  return ErrorCode::kUnknown;
}

std::string DescribeError(const std::optional<Error>& error) {
  if (!error) return "none";
  std::string text(ErrorCodeName(error->code));
  // The ": " and message are added only when a message exists, so an empty one yields the bare
  // name, such as "link_lost".
  if (!error->message.empty()) text += ": " + error->message;
  return text;
}

}  // namespace platform::bluetooth
