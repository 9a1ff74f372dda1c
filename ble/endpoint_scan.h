#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ble/endpoint_registry.h"
#include "platform/dispatch/completion.h"
#include "platform/dispatch/dispatch_queue.h"

// The scan for the selected vehicle's endpoints, as far as it is state and rules: which
// peripherals belong to the vehicle (the VIN identifier in their name), how many discoveries the
// scan has seen, the one slot for the running scan's completion, the window after which its
// time-out is honoured, and the scan result. The transport drives the central and decides when
// a scan starts and ends.
//
// Threading: the state belongs to the owner's serial queue ("ble_cbcentral_queue"). The
// operations named after the transport's may be called from any queue and run there
// synchronously; the others are called on it (debug builds check).
class EndpointScan {
 public:
  using Json = nlohmann::json;
  using ScanCompletionHandler = platform::dispatch::Completion<void(const Json& result)>;

  // A scan's time-out fires kScanTimeout after its start, and is honoured only when it fires
  // later than kScanValidAfter after the latest start.
  static constexpr std::chrono::milliseconds kScanTimeout{5000};
  static constexpr std::chrono::milliseconds kScanValidAfter{4000};

  // `registry` gives the scan result its endpoint map; it must outlive the scan.
  EndpointScan(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
               const EndpointRegistry& registry);
  EndpointScan(const EndpointScan&) = delete;
  EndpointScan& operator=(const EndpointScan&) = delete;

  // ---- From any queue ----
  // 16 lower-case hexadecimal digits: the first 8 bytes of SHA-1 of the VIN's UTF-8 bytes.
  static std::string VinIdentifier(std::string_view vin);
  // The identifier of `vin` (of the empty text for none) becomes the desired one.
  void updateDesiredVinIdentifier(const std::optional<std::string>& vin);
  std::string desiredVINIdentifier() const;
  // The name contains the desired VIN identifier and ends in an endpoint position.
  bool belongsToVehicle(const EndpointRegistry::Peripheral& peripheral) const;
  // {"peripherals": the endpoint map, "total_found": the discoveries, "success": no error,
  // "error": the error code, only with one}.
  Json createScanResult(std::optional<std::string_view> error) const;

  // ---- On the owner's queue ----
  // The transport's set-up: any time-out from now on is honoured.
  void Reset();
  // A scan for `vin` begins: `completion` takes the slot, the count restarts and the desired
  // identifier is the VIN's. Returns the completion it displaced, if any.
  ScanCompletionHandler Begin(const std::optional<std::string>& vin,
                              ScanCompletionHandler completion);
  // Empties the slot.
  ScanCompletionHandler TakeCompletionHandler();
  // The central runs the scan from now on.
  void MarkStarted();
  // Whether a time-out that fires now ends the scan.
  bool TimeOutHonoured() const;
  void CountDiscovery();

 private:
  void CheckOnQueue() const;

  const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
  const EndpointRegistry& registry_;

  // On queue_ only.
  platform::dispatch::TimePoint stop_scan_valid_after_{};
  std::string desired_vin_identifier_;
  int32_t discovery_count_ = 0;
  ScanCompletionHandler scan_completion_handler_;
};
