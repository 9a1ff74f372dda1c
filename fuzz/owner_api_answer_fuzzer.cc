// Feeds arbitrary (status, body) pairs to the owner-service answer judgement: the first two bytes
// are the HTTP status (big-endian, taken modulo 1000), the rest is the body. Checks that every
// answer gets exactly one outcome and that the outcome keeps the judgement's rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/owner_api_answer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsKnownCode(std::string_view code) {
  for (std::string_view known :
       {OwnerAPIErrorCode::kEmptyResponse, OwnerAPIErrorCode::kUnauthorized,
        OwnerAPIErrorCode::kNotFound, OwnerAPIErrorCode::kMobileAccessDisabled,
        OwnerAPIErrorCode::kVehicleUnavailable, OwnerAPIErrorCode::kAccountLocked,
        OwnerAPIErrorCode::kTooManyRequests, OwnerAPIErrorCode::kServerError,
        OwnerAPIErrorCode::kServiceMaintenance, OwnerAPIErrorCode::kBadResponse}) {
    if (code == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = ((data[0] << 8) | data[1]) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const OwnerAPIAnswer answer = JudgeOwnerAPIAnswer(status, body);
  if (answer.error) {
    Check(IsKnownCode(*answer.error));
    Check(answer.result.is_null());
  } else {
    Check(status >= 200 && status <= 299);
    Check(!answer.result.is_null());
  }
  if (body.empty()) Check(answer.error == OwnerAPIErrorCode::kEmptyResponse);
  return 0;
}
