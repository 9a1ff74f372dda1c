#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"

// The failure texts of the owner-service client: every failure callback of an owner-service
// request gets exactly one of these.
struct OwnerAPIErrorCode {
  static constexpr std::string_view kEmptyResponse = "EMPTY_RESPONSE";
  static constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
  static constexpr std::string_view kNotFound = "NOT_FOUND";
  static constexpr std::string_view kMobileAccessDisabled = "MOBILE_ACCESS_DISABLED";
  static constexpr std::string_view kVehicleUnavailable = "VEHICLE_UNAVAILABLE";
  static constexpr std::string_view kAccountLocked = "ACCOUNT_LOCKED";
  static constexpr std::string_view kTooManyRequests = "TOO_MANY_REQUESTS";
  static constexpr std::string_view kServerError = "SERVER_ERROR";
  static constexpr std::string_view kServiceMaintenance = "SERVICE_MAINTENANCE";
  static constexpr std::string_view kBadResponse = "BAD_RESPONSE";
  static constexpr std::string_view kTimeout = "TIMEOUT";
  static constexpr std::string_view kRequestFailedError = "REQUEST_FAILED_ERROR";
  static constexpr std::string_view kAborted = "ABORTED";

  // Codes that end a retried request at once.
  static bool IsFinal(std::string_view code);
  // "REQUEST_FAILED_ERROR" and "TIMEOUT": the request got no answer.
  static bool IsTransport(std::string_view code);
  // The code of a transport error: "TIMEOUT" for the timed-out error (-1001), else
  // "REQUEST_FAILED_ERROR".
  static std::string_view ForTransportError(int transport_error_code);
};

// How the client judged one answer: a failure code, or the result handed to the success callback.
struct OwnerAPIAnswer {
  std::optional<std::string> error;
  // On success: the answer's "response" value when it has one that is not null, else the whole
  // parsed answer. Never null on success.
  platform::foundation::Json result;
};

// Judges an owner-service answer (HTTP status and body). Pure; never throws.
//
// - No body: "EMPTY_RESPONSE", whatever the status.
// - An "error" text (the answer being an object) that contains "timeout in request" or "unable to
//   connect to", in any case: "VEHICLE_UNAVAILABLE", whatever the status; with status 401, one
//   that contains "mobile_access_disabled": "MOBILE_ACCESS_DISABLED". An "error" value that is
//   not text is ignored.
// - Success takes a 2xx status and a body that is JSON other than null.
// - Otherwise the status's code (401, 404, 405, 408, 423, 429, 500, 503), or "BAD_RESPONSE" for
//   any other status. So an error answer with an unmapped status (400, 403, 502, ...) is never a
//   success, whether or not its body is JSON.
OwnerAPIAnswer JudgeOwnerAPIAnswer(int status_code, std::string_view body);
