/*
 * Keeps the endpoint scan's state on queue_: the desired VIN identifier, the discovery count, the
 * single completion slot and the moment after which a time-out is honoured. Reset, Begin,
 * TakeCompletionHandler, MarkStarted, TimeOutHonoured and CountDiscovery assert they are on the
 * queue. The identifier and result accessors marshal through RunOnQueue. Begin calls
 * updateDesiredVinIdentifier from the queue, relying on RunOnQueue running the block at once
 * there.
 */
#include "ble/endpoint_scan.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "ble/ov_crypto.h"
#include "ble/run_on_queue.h"
#include "platform/dispatch/queue_check.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/hex.h"

EndpointScan::EndpointScan(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                           const EndpointRegistry& registry)
    : queue_(std::move(queue)), registry_(registry) {}

void EndpointScan::CheckOnQueue() const {
  platform::dispatch::CheckOnQueue(*queue_, "EndpointScan");
}

std::string EndpointScan::VinIdentifier(std::string_view vin) {
  const std::string text(vin);  // never a null pointer, whatever its length
  std::array<uint8_t, OVCrypto::kSha1Size> digest{};
  OVCrypto::doSHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest.data());
  // Only the first 8 digest bytes are encoded, giving 16 hex digits whatever the digest size.
  return platform::foundation::HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

void EndpointScan::updateDesiredVinIdentifier(const std::optional<std::string>& vin) {
  // The hash is computed before entering the queue. Only the assignment runs there, moving the
  // text that the reference capture still sees because RunOnQueue returns after the block.
  std::string identifier = VinIdentifier(vin.value_or(""));
  RunOnQueue(*queue_, [&] { desired_vin_identifier_ = std::move(identifier); });
}

std::string EndpointScan::desiredVINIdentifier() const {
  return RunOnQueue(*queue_, [this] { return desired_vin_identifier_; });
}

bool EndpointScan::belongsToVehicle(const EndpointRegistry::Peripheral& peripheral) const {
  const std::string name = peripheral.name();
  // Each call reads the desired identifier through RunOnQueue. The identifier may sit anywhere in
  // the name, so "<id>-front-P" passes as long as the name ends in a position letter.
  return !name.empty() && name.find(desiredVINIdentifier()) != std::string::npos &&
         EndpointRegistry::getPeripheralPosition(peripheral) != EndpointRegistry::kUnknownPosition;
}

EndpointScan::Json EndpointScan::createScanResult(std::optional<std::string_view> error) const {
  return RunOnQueue(*queue_, [&] {
    // getPeripheralStatus runs its own RunOnQueue from inside this block, again relying on
    // immediate re-entry on the same queue.
    Json result = {{"peripherals", registry_.getPeripheralStatus()},
                   {"total_found", discovery_count_},
                   {"success", !error}};
    if (error) result["error"] = std::string(*error);
    return result;
  });
}

void EndpointScan::Reset() {
  CheckOnQueue();
  // The window's end becomes now, so any time-out that fires afterwards passes the strict
  // comparison in TimeOutHonoured.
  stop_scan_valid_after_ = platform::foundation::MonotonicNow();
}

EndpointScan::ScanCompletionHandler EndpointScan::Begin(const std::optional<std::string>& vin,
                                                        ScanCompletionHandler completion) {
  CheckOnQueue();
  ScanCompletionHandler displaced = std::exchange(scan_completion_handler_, std::move(completion));
  discovery_count_ = 0;
  updateDesiredVinIdentifier(vin);
  return displaced;
}

EndpointScan::ScanCompletionHandler EndpointScan::TakeCompletionHandler() {
  CheckOnQueue();
  return std::exchange(scan_completion_handler_, nullptr);
}

void EndpointScan::MarkStarted() {
  CheckOnQueue();
  // Starts at 0 s and 1 s give windows ending at 4 s and 5 s. The first scan's time-out fires at 5
  // s, which is not later than the second window's end, so it is ignored.
  stop_scan_valid_after_ = platform::foundation::MonotonicNow() + kScanValidAfter;
}

bool EndpointScan::TimeOutHonoured() const {
  CheckOnQueue();
  return platform::foundation::MonotonicNow() > stop_scan_valid_after_;
}

void EndpointScan::CountDiscovery() {
  CheckOnQueue();
  ++discovery_count_;
}
