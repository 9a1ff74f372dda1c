/*
 * Turns one owner-service HTTP answer into either a failure code or a result for the success
 * callback, and sorts failure codes for retry decisions. JudgeOwnerAPIAnswer first rejects an
 * empty body. It then looks in a JSON object's "error" text for phrases that override the status,
 * then accepts a 2xx body that is JSON other than null, and otherwise falls back to the status's
 * mapped code. StatusCode and Failure serve only that path.
 */
#include "client/owner_api_answer.h"

#include <algorithm>
#include <utility>

#include "platform/http/session.h"

namespace {

using platform::foundation::Json;

// The code of an HTTP status, or nullopt for a status without one.
std::optional<std::string_view> StatusCode(int status_code) {
  // Only these eight statuses have a code; for example 403 gives nullopt, which
  // JudgeOwnerAPIAnswer turns into "BAD_RESPONSE".
  switch (status_code) {
    case 401:
      return OwnerAPIErrorCode::kUnauthorized;
    case 404:
      return OwnerAPIErrorCode::kNotFound;
    case 405:
      return OwnerAPIErrorCode::kMobileAccessDisabled;
    case 408:
      return OwnerAPIErrorCode::kVehicleUnavailable;
    case 423:
      return OwnerAPIErrorCode::kAccountLocked;
    case 429:
      return OwnerAPIErrorCode::kTooManyRequests;
    case 500:
      return OwnerAPIErrorCode::kServerError;
    case 503:
      return OwnerAPIErrorCode::kServiceMaintenance;
    default:
      return std::nullopt;
  }
}

std::string AsciiLowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    // Only ASCII letters are lowered, byte by byte; other bytes pass unchanged, which is enough
    // for the ASCII phrases searched below.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

OwnerAPIAnswer Failure(std::string_view code) { return {std::string(code), Json()}; }

}  // namespace

bool OwnerAPIErrorCode::IsFinal(std::string_view code) {
  return code == kUnauthorized || code == kAccountLocked || code == kServiceMaintenance ||
         code == kMobileAccessDisabled || code == kNotFound || code == kTooManyRequests;
}

bool OwnerAPIErrorCode::IsTransport(std::string_view code) {
  return code == kRequestFailedError || code == kTimeout;
}

std::string_view OwnerAPIErrorCode::ForTransportError(int transport_error_code) {
  return transport_error_code == platform::http::kErrorTimedOut ? kTimeout : kRequestFailedError;
}

OwnerAPIAnswer JudgeOwnerAPIAnswer(int status_code, std::string_view body) {
  if (body.empty()) return Failure(OwnerAPIErrorCode::kEmptyResponse);
  const std::optional<std::string_view> mapped = StatusCode(status_code);
  std::optional<Json> parsed = platform::foundation::ParseJson(body);

  // These text checks run before the status is looked at, so a 200 answer whose "error" reads
  // "Timeout in request" still fails as VEHICLE_UNAVAILABLE.
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_string()) {
      const std::string text = AsciiLowerCase(error->get<std::string>());
      if (text.find("timeout in request") != std::string::npos ||
          text.find("unable to connect to") != std::string::npos) {
        return Failure(OwnerAPIErrorCode::kVehicleUnavailable);
      }
      // Example: status 401 with "error" "MOBILE_ACCESS_DISABLED ..." gives MOBILE_ACCESS_DISABLED
      // rather than UNAUTHORIZED; under any other status the phrase is ignored.
      if (status_code == 401 && text.find("mobile_access_disabled") != std::string::npos) {
        return Failure(OwnerAPIErrorCode::kMobileAccessDisabled);
      }
    }
  }

  const bool succeeded = status_code >= 200 && status_code <= 299;
  // A body of "null" parses but fails here, so a 200 answer with it ends as BAD_RESPONSE, because
  // 200 has no mapped code.
  if (succeeded && parsed && !parsed->is_null()) {
    if (parsed->is_object()) {
      auto response = parsed->find("response");
      if (response != parsed->end() && !response->is_null()) {
        return {std::nullopt, std::move(*response)};
      }
    }
    // An object without a usable "response", or a non-object such as an array or number, is
    // returned whole.
    return {std::nullopt, std::move(*parsed)};
  }
  return Failure(mapped.value_or(OwnerAPIErrorCode::kBadResponse));
}
