#include "ble/ble_helper.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <ctime>
#include <type_traits>
#include <utility>

#include "ble/ble_logic.h"
#include "ble/ov_crypto.h"
#include "ble/phone_key_client.h"
#include "ble/phone_key_status.h"
#include "platform/application/application.h"
#include "platform/crashkit/crashkit.h"
#include "platform/dispatch/queue_check.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/uuid.h"

using platform::bluetooth::AdvertisementData;
using platform::bluetooth::CentralState;
using platform::bluetooth::Characteristic;
using platform::bluetooth::DescribeError;
using platform::bluetooth::Error;
using platform::bluetooth::PeripheralState;
using platform::bluetooth::RestoredState;
using platform::bluetooth::Service;
using platform::bluetooth::Uuid;
using platform::dispatch::DispatchQueue;
using platform::location::BeaconRegion;

const Uuid BLEHelper::kAdvertisedService{"1122"};
const Uuid BLEHelper::kPhoneKeyService{"00000211-b2d1-43f0-9b88-960cebf8b91e"};
const Uuid BLEHelper::kWriteCharacteristic{"00000212-b2d1-43f0-9b88-960cebf8b91e"};
const Uuid BLEHelper::kNotifyCharacteristic{"00000213-b2d1-43f0-9b88-960cebf8b91e"};
const Uuid BLEHelper::kThirdCharacteristic{"00000214-b2d1-43f0-9b88-960cebf8b91e"};

namespace {

constexpr std::string_view kNoPeripheralsError = "PHONE_KEY_NO_PERIPHERALS";
constexpr std::string_view kNotConnectedError = "PHONE_KEY_NOT_CONNECTED";
constexpr std::string_view kTransmissionFailureError = "PHONE_KEY_TRANSMISSION_FAILURE";
constexpr std::string_view kCommandTimeoutError = "PHONE_KEY_COMMAND_TIMEOUT";
constexpr std::string_view kScanInProgressError = "PHONE_KEY_SCAN_IN_PROGRESS";
constexpr std::string_view kBluetoothDisabledError = "PHONE_KEY_BLUETOOTH_DISABLED";

// The vehicle's lock and closure state in the status record.
constexpr std::array<const char*, 7> kVehicleStateKeys = {"locked", "df", "pf", "dr",
                                                          "pr",     "ft", "rt"};

nlohmann::json Failure(std::string_view code) {
  return {{"success", false}, {"error", std::string(code)}};
}

// "MM/dd/yy HH:mm:ss.SSS" in local time.
std::string FormatLogDate(int64_t wall_millis) {
  int64_t seconds = wall_millis / 1000;
  int64_t millis = wall_millis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%m/%d/%y %H:%M:%S", &local);
  return platform::foundation::StringPrintf("%s.%03d", text, static_cast<int>(millis));
}

std::string Describe(const platform::bluetooth::Peripheral& peripheral) {
  return peripheral.identifier() + " '" + peripheral.name() + "'";
}

std::string Describe(const std::vector<BLEHelper::PeripheralPtr>& peripherals) {
  std::string text = "[";
  for (const BLEHelper::PeripheralPtr& peripheral : peripherals) {
    text += (text.size() > 1 ? ", " : "") + Describe(*peripheral);
  }
  return text + "]";
}

std::string DescribeServices(const std::optional<std::vector<std::shared_ptr<Service>>>& services) {
  if (!services) return "(null)";
  std::string text = "[";
  for (const std::shared_ptr<Service>& service : *services) {
    text += (text.size() > 1 ? ", " : "") + service->uuid().ToString();
  }
  return text + "]";
}

// The first write characteristic of the phone-key service, once its characteristics are known.
std::shared_ptr<Characteristic> FindWriteCharacteristic(
    const std::vector<std::shared_ptr<Service>>& services) {
  for (const std::shared_ptr<Service>& service : services) {
    if (service->uuid() != BLEHelper::kPhoneKeyService) continue;
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics =
        service->characteristics();
    if (!characteristics) continue;
    for (const std::shared_ptr<Characteristic>& characteristic : *characteristics) {
      if (characteristic->uuid() == BLEHelper::kWriteCharacteristic) return characteristic;
    }
  }
  return nullptr;
}

// Runs `task` on `queue` and returns its result: at once when the caller is already on the queue
// (or on a queue that shares its target), otherwise when the queue gets to it.
template <typename Task>
auto RunOn(DispatchQueue& queue, Task task) {
  using Result = decltype(task());
  if constexpr (std::is_void_v<Result>) {
    queue.Sync(task);
  } else {
    std::optional<Result> result;
    queue.Sync([&] { result.emplace(task()); });
    return std::move(*result);
  }
}

}  // namespace

// ---- Creation ----

std::shared_ptr<BLEHelper> BLEHelper::Create(Options options) {
  std::function<bool()> application_active = std::move(options.application_active);
  std::shared_ptr<BLEHelper> helper(new BLEHelper(std::move(options)));
  std::weak_ptr<BLEHelper> weak = helper;
  helper->writer_ = CommandWriter::Create(helper->queue_, [weak](std::string_view line) {
    if (std::shared_ptr<BLEHelper> self = weak.lock()) self->log(line);
  });
  helper->rssi_ = RssiMonitor::Create(helper->queue_, std::move(application_active), [weak] {
    if (std::shared_ptr<BLEHelper> self = weak.lock()) self->readRSSIValues();
  });
  if (std::shared_ptr<BLELogic> logic = helper->Logic()) logic->setTransport(helper);
  return helper;
}

BLEHelper::BLEHelper(Options options)
    : radio_(std::move(options.radio)),
      logic_(std::move(options.logic)),
      queues_(options.queues.cbcentral ? std::move(options.queues) : PhoneKeyQueues::Shared()),
      queue_(queues_.cbcentral),
      client_(std::move(options.client)),
      regions_([client = client_] { return client->locationManager(); },
               [this](std::string_view line) { log(line); }) {}

// The last reference is gone, so no block of the queue can reach this transport any more.
BLEHelper::~BLEHelper() {
  if (central_) central_->set_delegate(nullptr);
  if (peripherals_) {
    for (const auto& [identifier, peripheral] : *peripherals_) {
      if (peripheral->delegate() == this) peripheral->set_delegate(nullptr);
    }
  }
}

std::shared_ptr<BLELogic> BLEHelper::Logic() const { return logic_.lock(); }

void BLEHelper::CheckOnQueue() const { platform::dispatch::CheckOnQueue(*queue_, "BLEHelper"); }

std::shared_ptr<BLEHelper::CentralManager> BLEHelper::centralManager() const {
  return RunOn(*queue_, [this] { return central_; });
}

bool BLEHelper::IsPoweredOn() const {
  CheckOnQueue();
  return central_ && central_->state() == CentralState::kPoweredOn;
}

void BLEHelper::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = platform::foundation::StringVPrintf(format, args);
  va_end(args);
  log(line);
}

// ---- Set-up ----

void BLEHelper::setup() {
  RunOn(*queue_, [this] {
    Log("[DADOD] Initializing");
    client_->triggerBeaconListening(true);
    stop_scan_valid_after_ = platform::foundation::MonotonicNow();
    rssi_->Clear();
    vehicle_status_ = Json{{"local_key_pair", false}};
    peripherals_.emplace();
    // The central reports on the queue only, so its first callback finds everything above made
    // and the central stored.
    central_ = CentralManager::Create(radio_, this, queue_, {std::string(kRestoreIdentifier)});
    checkRssiMonitoring();
    if (!client_->appVersionHasChanged()) {
      std::optional<std::string> email = client_->accountEmail();
      setAccountEmail(email);
      if (std::shared_ptr<BLELogic> logic = Logic()) logic->authDidChange(email);
      setSelectedVIN(getCurrentVIN());
    }
  });
}

void BLEHelper::shutdown() {
  ScanCompletionHandler scan;
  std::vector<CompletionHandler> commands;
  queue_->Sync([&] {
    if (central_) {
      if (central_->is_scanning()) central_->StopScan();
      central_->set_delegate(nullptr);
    }
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      if (peripheral->delegate() == this) peripheral->set_delegate(nullptr);
    }
    scan = TakeScanCompletionHandler();
    commands = writer_->Stop();
  });
  if (scan) scan(createScanResult(std::nullopt));
  for (CompletionHandler& completion : commands) completion(Failure(kCommandTimeoutError));
}

// ---- Account and vehicle ----

std::optional<std::string> BLEHelper::accountEmail() const {
  return RunOn(*queue_, [this] { return account_email_; });
}

std::optional<std::string> BLEHelper::selectedVIN() const {
  return RunOn(*queue_, [this] { return selected_vin_; });
}

void BLEHelper::setAccountEmail(const std::optional<std::string>& email) {
  RunOn(*queue_, [&] {
    Log("[DADOD] selected account email %s",
        platform::foundation::Redact(email.value_or("")).c_str());
    if (email && account_email_ == email) return;
    clearStateInformation(true);
    if (std::shared_ptr<BLELogic> logic = Logic()) logic->authDidChange(email);
    account_email_ = email;
    if (HasRegistry()) {
      Log("[DADOD] auth changed, disconnecting from peripherals");
      forceDisconnectPeripherals();
      EmptyRegistry();
    }
  });
}

void BLEHelper::setSelectedVIN(const std::optional<std::string>& vin) {
  RunOn(*queue_, [&] {
    Log("[DADOD] selected VIN %s", platform::foundation::Redact(vin.value_or("")).c_str());
    if (vin && selected_vin_ == vin) return;
    clearStateInformation(false);
    if (std::shared_ptr<BLELogic> logic = Logic()) logic->VINChanged(vin);
    selected_vin_ = vin;
    if (HasRegistry()) {
      Log("[DADOD] selected VIN changed, disconnecting from peripherals");
      forceDisconnectPeripherals();
      EmptyRegistry();
      recoverPeripherals();
    }
  });
}

std::optional<std::string> BLEHelper::getCurrentVIN() {
  std::optional<std::string> vin;
  if (!client_->selectedVehicleVIN(&vin)) {
    Log("[DADOD] - could not determine current vehicle");
    return std::nullopt;
  }
  return vin;
}

// ---- Scanning ----

std::string BLEHelper::VinIdentifier(std::string_view vin) {
  const std::string text(vin);  // never a null pointer, whatever its length
  std::array<uint8_t, OVCrypto::kSha1Size> digest{};
  OVCrypto::doSHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest.data());
  return platform::foundation::HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

void BLEHelper::updateDesiredVinIdentifier(const std::optional<std::string>& vin) {
  std::string identifier = VinIdentifier(vin.value_or(""));
  RunOn(*queue_, [&] { desired_vin_identifier_ = std::move(identifier); });
}

std::string BLEHelper::desiredVINIdentifier() const {
  return RunOn(*queue_, [this] { return desired_vin_identifier_; });
}

BLEHelper::ScanCompletionHandler BLEHelper::TakeScanCompletionHandler() {
  CheckOnQueue();
  return std::exchange(scan_completion_handler_, nullptr);
}

void BLEHelper::scanForPeripherals(const std::optional<std::string>& vin,
                                   ScanCompletionHandler completionHandler) {
  completionHandler.set_name("BLEHelper.scanForPeripherals");
  RunOn(*queue_, [&] {
    Log("[DADOD] scanForPeripherals");
    const CentralState state = central_ ? central_->state() : CentralState::kUnknown;
    if (state == CentralState::kPoweredOn && central_->is_scanning()) {
      Log("[DADOD] could not scan - already scanning");
      if (completionHandler) completionHandler(createScanResult(kScanInProgressError));
      return;
    }
    ScanCompletionHandler displaced =
        std::exchange(scan_completion_handler_, std::move(completionHandler));
    discovery_count_ = 0;
    updateDesiredVinIdentifier(vin);
    // A scan stopped by clearPeripherals still waits for its time-out; the new scan takes its
    // place, so its caller is answered now.
    if (displaced) {
      Log("[DADOD] a new scan replaces the one still waiting for its time-out");
      displaced(createScanResult(kScanInProgressError));
    }
    if (state != CentralState::kPoweredOn) {
      Log("[DADOD] could not scan - BLE was in state %s",
          bluetoothStateName(static_cast<int64_t>(state)).c_str());
      if (ScanCompletionHandler handler = TakeScanCompletionHandler()) {
        handler(createScanResult(kBluetoothDisabledError));
      }
      return;
    }
    Log("[DADOD] scanningForPeripherals");
    central_->ScanForPeripherals({kAdvertisedService});
    stop_scan_valid_after_ = platform::foundation::MonotonicNow() + kScanValidAfter;
    DispatchQueue::Main()->AsyncAfter(kScanTimeout, [weak = weak_from_this()] {
      if (std::shared_ptr<BLEHelper> self = weak.lock()) self->ScanTimedOut();
    });
  });
}

void BLEHelper::ScanTimedOut() {
  RunOn(*queue_, [this] {
    if (platform::foundation::MonotonicNow() <= stop_scan_valid_after_) return;
    Log("[DADOD] stopping scan after timeout");
    if (central_ && central_->state() == CentralState::kPoweredOn) central_->StopScan();
    if (ScanCompletionHandler handler = TakeScanCompletionHandler()) {
      handler(createScanResult(std::nullopt));
    }
    if (getPeripheralCount() >= 1) savePeripherals(getPeripherals());
  });
}

bool BLEHelper::belongsToVehicle(const Peripheral& peripheral) const {
  const std::string name = peripheral.name();
  return !name.empty() && name.find(desiredVINIdentifier()) != std::string::npos &&
         getPeripheralPosition(peripheral) != kUnknownPosition;
}

std::string BLEHelper::getPeripheralPosition(const Peripheral& peripheral) {
  const std::string name = peripheral.name();
  if (!name.empty()) {
    const std::string_view last(&name.back(), 1);
    for (std::string_view position : kEndpointPositions) {
      if (last == position) return std::string(position);
    }
  }
  return std::string(kUnknownPosition);
}

void BLEHelper::DidDiscoverPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                      const AdvertisementData& data, int /*rssi*/) {
  CheckOnQueue();
  ++discovery_count_;
  Log("[DADOD] didDiscoverPeripheral %s, %s, %s", peripheral->name().c_str(),
      data.local_name.c_str(), peripheral->identifier().c_str());
  if (!belongsToVehicle(*peripheral)) return;
  const std::vector<Uuid>& advertised = data.service_uuids;
  if (std::find(advertised.begin(), advertised.end(), kAdvertisedService) != advertised.end() &&
      !(hasSeenPeripheral(*peripheral) && peripheral->state() == PeripheralState::kConnected)) {
    addPeripheral(peripheral);
    Log("[DADOD] Stopping scan and connecting to peripheral: %s", peripheral->identifier().c_str());
    connectToPeripheral(peripheral, central.shared_from_this(), false);
  }
  if (getPeripheralCount() >= static_cast<int64_t>(kEndpointPositions.size())) {
    Log("[DADOD] found all periperhals - stopping scan");
    central.StopScan();
    if (ScanCompletionHandler handler = TakeScanCompletionHandler()) {
      handler(createScanResult(std::nullopt));
    }
    savePeripherals(getPeripherals());
  }
}

BLEHelper::Json BLEHelper::createScanResult(std::optional<std::string_view> error) {
  return RunOn(*queue_, [&] {
    Json result = {{"peripherals", getPeripheralStatus()},
                   {"total_found", discovery_count_},
                   {"success", !error}};
    if (error) result["error"] = std::string(*error);
    return result;
  });
}

// ---- The endpoint registry ----

bool BLEHelper::HasRegistry() const {
  CheckOnQueue();
  return peripherals_.has_value();
}

void BLEHelper::EmptyRegistry() {
  CheckOnQueue();
  if (peripherals_) peripherals_->clear();
}

bool BLEHelper::hasSeenPeripheral(const Peripheral& peripheral) const {
  return RunOn(*queue_,
               [&] { return peripherals_ && peripherals_->count(peripheral.identifier()) > 0; });
}

int64_t BLEHelper::getPeripheralCount() const {
  return RunOn(*queue_, [this] {
    return peripherals_ ? static_cast<int64_t>(peripherals_->size()) : int64_t{0};
  });
}

std::vector<BLEHelper::PeripheralPtr> BLEHelper::getPeripherals() const {
  return RunOn(*queue_, [this] {
    std::vector<PeripheralPtr> snapshot;
    if (peripherals_) {
      for (const auto& [identifier, peripheral] : *peripherals_) snapshot.push_back(peripheral);
    }
    return snapshot;
  });
}

void BLEHelper::addPeripheral(const PeripheralPtr& peripheral) {
  RunOn(*queue_, [&] {
    peripheral->set_delegate(this);
    if (peripherals_) (*peripherals_)[peripheral->identifier()] = peripheral;
  });
}

void BLEHelper::removePeripheral(const PeripheralPtr& peripheral) {
  RunOn(*queue_, [&] {
    if (!hasSeenPeripheral(*peripheral)) return;
    peripheral->set_delegate(nullptr);
    peripherals_->erase(peripheral->identifier());
  });
}

BLEHelper::Json BLEHelper::getPeripheralStatus() {
  return RunOn(*queue_, [this] {
    Json endpoints = Json::object();
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      const bool connected = peripheral->state() == PeripheralState::kConnected;
      const int rssi = connected ? rssi_->Value(peripheral->identifier()) : kNoRssi;
      endpoints[getPeripheralPosition(*peripheral)] = {{"name", peripheral->name()},
                                                       {"connected", connected},
                                                       {"identifier", peripheral->identifier()},
                                                       {"rssi", rssi}};
    }
    return endpoints;
  });
}

// ---- Stored endpoints ----

void BLEHelper::savePeripherals(const std::vector<PeripheralPtr>& peripherals) {
  RunOn(*queue_, [&] {
    Log("[DADOD] saving peripherals %s", Describe(peripherals).c_str());
    Json stored = Json::object();
    for (const PeripheralPtr& peripheral : peripherals) {
      stored[getPeripheralPosition(*peripheral)] = peripheral->identifier();
    }
    client_->setPeripheralsForVIN(selectedVIN().value_or(""), accountEmail().value_or(""), stored);
    sendStatus();
  });
}

std::vector<std::string> BLEHelper::loadPeripherals() {
  return RunOn(*queue_, [&]() -> std::vector<std::string> {
    const std::string vin = selectedVIN().value_or("");
    const std::string email = accountEmail().value_or("");
    std::optional<Json> stored = client_->peripheralsForVIN(vin, email);
    if (!stored) return {};
    std::vector<std::string> identifiers;
    for (const auto& [position, identifier] : stored->items()) {
      if (position == kFrontEndpointPosition) continue;
      if (identifier.is_string() &&
          platform::foundation::IsUuidString(identifier.get_ref<const std::string&>())) {
        identifiers.push_back(identifier.get<std::string>());
      } else {
        Log("[DADOD] skipping stored peripheral %s - its identifier is not a UUID",
            position.c_str());
      }
    }
    if (stored->contains(kFrontEndpointPosition)) {
      Log("[DADOD] removing front endpoint from persistent storage");
      stored->erase(std::string(kFrontEndpointPosition));
      client_->setPeripheralsForVIN(vin, email, *stored);
    }
    return identifiers;
  });
}

void BLEHelper::recoverPeripherals() {
  RunOn(*queue_, [&] {
    if (getPeripheralCount() > 0) {
      Log("[DADOD] skipping peripheral recovery since a peripherals are already referenced: %s",
          Describe(getPeripherals()).c_str());
      return;
    }
    std::vector<std::string> identifiers = loadPeripherals();
    if (identifiers.empty()) {
      Log("[DADOD] unable to recover peripheral(s) - no stored peripherals found");
      return;
    }
    Log("[DADOD] attempting to recover peripherals with UUIDs %s",
        platform::foundation::ToJsonText(Json(identifiers)).c_str());
    std::shared_ptr<CentralManager> central = centralManager();
    if (!central) return;
    for (const PeripheralPtr& peripheral : central->RetrievePeripherals(identifiers)) {
      Log("[DADOD] recovered peripheral %s", peripheral->identifier().c_str());
      addPeripheral(peripheral);
      if (central->state() == CentralState::kPoweredOn) {
        connectToPeripheral(peripheral, central, false);
      }
    }
  });
}

// ---- Connecting and dropping ----

void BLEHelper::connectToPeripheral(const PeripheralPtr& peripheral,
                                    const std::shared_ptr<CentralManager>& central, bool delayed) {
  if (!central) return;
  auto connect = [weak_central = std::weak_ptr<CentralManager>(central), peripheral] {
    if (std::shared_ptr<CentralManager> locked = weak_central.lock()) locked->Connect(peripheral);
  };
  if (delayed) {
    queues_.cbcentral->AsyncAfter(kReconnectDelay, std::move(connect));
  } else {
    queues_.cbcentral->Async(std::move(connect));
  }
}

void BLEHelper::forceDisconnectPeripherals() {
  RunOn(*queue_, [&] {
    if (!HasRegistry()) {
      sendStatus();
      return;
    }
    std::shared_ptr<CentralManager> central = centralManager();
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      Log("[DADOD] disconnecting from peripheral %s", peripheral->identifier().c_str());
      removePeripheral(peripheral);
      if (central) central->CancelPeripheralConnection(peripheral);
    }
    sendStatus();
  });
}

void BLEHelper::clearPeripherals(std::function<void()> completionHandler) {
  RunOn(*queue_, [&] {
    std::shared_ptr<CentralManager> central = centralManager();
    if (central && central->is_scanning()) central->StopScan();
    savePeripherals({});
    Log("[DADOD] clearPeripherals");
    forceDisconnectPeripherals();
    if (std::shared_ptr<BLELogic> logic = Logic()) logic->VINChanged(selectedVIN());
    if (completionHandler) completionHandler();
  });
}

// ---- Central state ----

std::string BLEHelper::centralStateName(int64_t state) {
  static constexpr std::array<const char*, 6> kNames = {
      "CBManagerStateUnknown",      "CBManagerStateResetting",  "CBManagerStateUnsupported",
      "CBManagerStateUnauthorized", "CBManagerStatePoweredOff", "CBManagerStatePoweredOn"};
  static constexpr std::array<const char*, 6> kOlderNames = {
      "CBCentralManagerStateUnknown",     "CBCentralManagerStateResetting",
      "CBCentralManagerStateUnsupported", "CBCentralManagerStateUnauthorized",
      "CBCentralManagerStatePoweredOff",  "CBCentralManagerStatePoweredOn"};
  if (state < 0 || state >= static_cast<int64_t>(kNames.size())) return "UNKNOWN STATE";
  const bool current = platform::application::SystemVersionIsAtLeast("10.0");
  return (current ? kNames : kOlderNames)[static_cast<size_t>(state)];
}

std::string BLEHelper::bluetoothStateName(int64_t state) { return centralStateName(state); }

void BLEHelper::DidUpdateState(CentralManager& central) {
  CheckOnQueue();
  const auto state = static_cast<int64_t>(central.state());
  Log("[DADOD] centralManagerDidUpdateState: %s", centralStateName(state).c_str());
  if (state == kResettingState) {
    Log("[DADOD] CBManagerStateResetting - removing peripherals - will restore on power on");
    forceDisconnectPeripherals();
  }
  if (state != kPoweredOnState) {
    clearTransientStateInformation();
  } else {
    recoverPeripherals();
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      Log("[DADOD] did update state - connecting to peripheral: %s",
          peripheral->identifier().c_str());
      connectToPeripheral(peripheral, central.shared_from_this(), false);
    }
  }
  sendStatus();
}

void BLEHelper::WillRestoreState(CentralManager& central, const RestoredState& state) {
  CheckOnQueue();
  std::vector<std::string> identifiers;
  for (const PeripheralPtr& peripheral : state.peripherals) {
    identifiers.push_back(peripheral->identifier());
  }
  Log("[DADOD] willRestoreState %s",
      platform::foundation::ToJsonText(Json{{"kCBRestoredPeripherals", identifiers}}).c_str());
  if (getPeripheralCount() == 0) {
    Log("[DADOD] no previously-connected peripherals. Must scan to associate a device.");
    return;
  }
  for (const PeripheralPtr& peripheral : state.peripherals) {
    addPeripheral(peripheral);
    if (central.state() == CentralState::kPoweredOn &&
        peripheral->state() != PeripheralState::kConnected) {
      Log("[DADOD] attempting to reconnect to previously-connected peripheral: %s",
          peripheral->identifier().c_str());
      connectToPeripheral(peripheral, central.shared_from_this(), false);
    } else {
      Log("[DADOD] skipping connect because we're still not yet powered on");
    }
  }
}

// ---- Connections ----

BLEHelper::PeripheralPtr BLEHelper::getCommandPeripheral() const {
  return RunOn(*queue_, [&]() -> PeripheralPtr {
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      if (getPeripheralPosition(*peripheral) == kCenterEndpointPosition) return peripheral;
    }
    return nullptr;
  });
}

int64_t BLEHelper::getCenterEndpointPeripheralState() {
  return RunOn(*queue_, [&]() -> int64_t {
    PeripheralPtr peripheral = getCommandPeripheral();
    return peripheral ? static_cast<int64_t>(peripheral->state()) : 0;
  });
}

void BLEHelper::resetCentralPeripheral() {
  RunOn(*queue_, [&] {
    PeripheralPtr peripheral = getCommandPeripheral();
    if (!peripheral) return;
    Log("[DADOD] resetting command peripheral");
    if (std::shared_ptr<CentralManager> central = centralManager()) {
      central->CancelPeripheralConnection(peripheral);
    }
  });
}

void BLEHelper::DidConnectPeripheral(CentralManager& /*central*/, const PeripheralPtr& peripheral) {
  CheckOnQueue();
  const bool connected = peripheral->state() == PeripheralState::kConnected;
  Log("[DADOD] didConnectPeripheral %s; connected %d", peripheral->identifier().c_str(),
      connected ? 1 : 0);
  if (connected && getPeripheralPosition(*peripheral) == kCenterEndpointPosition) {
    peripheral->DiscoverServices({kPhoneKeyService});
    sendStatus();
  }
  checkRssiMonitoring();
}

void BLEHelper::DidFailToConnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                           const std::optional<Error>& error) {
  CheckOnQueue();
  // Only the selected vehicle's endpoints are worth another attempt, and only while the radio is
  // on (power-on connects every registered endpoint anyway).
  if (hasSeenPeripheral(*peripheral) && central.state() == CentralState::kPoweredOn) {
    Log("[DADOD] didFailToConnectPeripheral with error code: %s. Connecting again",
        DescribeError(error).c_str());
    connectToPeripheral(peripheral, central.shared_from_this(), true);
  } else {
    Log("[DADOD] didFailToConnectPeripheral with error code: %s. Not connecting again to %s",
        DescribeError(error).c_str(), peripheral->identifier().c_str());
  }
}

void BLEHelper::DidDisconnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                        const std::optional<Error>& error) {
  CheckOnQueue();
  writer_->LinkEnded(peripheral->identifier());
  if (hasSeenPeripheral(*peripheral)) {
    Log("[DADOD] didDisconnectPeripheral %s - error: %s", peripheral->identifier().c_str(),
        DescribeError(error).c_str());
    if (central.state() == CentralState::kPoweredOn) {
      Log("[DADOD] Trying to (potentially background) connect to peripheral %s again",
          peripheral->identifier().c_str());
      addPeripheral(peripheral);
      connectToPeripheral(peripheral, central.shared_from_this(), true);
    }
  } else {
    Log("[DADOD] didDisconnectPeripheral - intentional disconnection; not reconnecting to %s",
        Describe(*peripheral).c_str());
  }
  if (getPeripheralCount() == 0) clearTransientStateInformation();
  checkRssiMonitoring();
  sendStatus();
}

void BLEHelper::DidDiscoverServices(Peripheral& peripheral, const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] didDiscoverServices on %s, error: %s", peripheral.identifier().c_str(),
      DescribeError(error).c_str());
  std::optional<std::vector<std::shared_ptr<Service>>> services = peripheral.services();
  if (!services) return;
  for (const std::shared_ptr<Service>& service : *services) {
    Log("[DADOD] didDiscoverServices found %s", service->uuid().ToString().c_str());
    peripheral.DiscoverCharacteristics(
        {kWriteCharacteristic, kNotifyCharacteristic, kThirdCharacteristic}, *service);
  }
}

void BLEHelper::DidDiscoverCharacteristics(Peripheral& peripheral, Service& service,
                                           const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] didDiscoverCharacteristicsForService on %s, error: %s",
      peripheral.identifier().c_str(), DescribeError(error).c_str());
  if (getPeripheralPosition(peripheral) != kCenterEndpointPosition) return;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics =
      service.characteristics();
  if (!characteristics) return;
  for (const std::shared_ptr<Characteristic>& characteristic : *characteristics) {
    Log("[DADOD] didDiscoverCharacteristicsForService found %s",
        characteristic->uuid().ToString().c_str());
    if (service.uuid() == kPhoneKeyService && characteristic->uuid() == kNotifyCharacteristic) {
      peripheral.SetNotifyValue(true, *characteristic);
      Log("[DADOD] Signed up for notification on %s on %s", service.uuid().ToString().c_str(),
          peripheral.identifier().c_str());
    }
  }
}

void BLEHelper::DidUpdateNotificationState(Peripheral& peripheral, Characteristic& characteristic,
                                           const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] Updated notification state for charactristic %s on peripheral %s",
      characteristic.uuid().ToString().c_str(), peripheral.identifier().c_str());
  if (error) {
    // A link that cannot receive is no link: drop it, and the reconnection tries again.
    Log("[DADOD] could not subscribe on peripheral %s, error: %s - disconnecting",
        peripheral.identifier().c_str(), DescribeError(error).c_str());
    if (std::shared_ptr<CentralManager> central = centralManager()) {
      central->CancelPeripheralConnection(peripheral.shared_from_this());
    }
    return;
  }
  if (std::shared_ptr<BLELogic> logic = Logic()) logic->connectionEstablished();
}

void BLEHelper::DidUpdateValue(Peripheral& peripheral, Characteristic& characteristic,
                               const std::optional<Error>& error) {
  CheckOnQueue();
  if (characteristic.uuid() != kNotifyCharacteristic) return;
  Log("[DADOD] RX: didUpdateValueForCharacteristic - %s", peripheral.identifier().c_str());
  if (error) {
    // The value of a failed update is not the vehicle's: it would upset the frame reassembly.
    Log("[DADOD] RX: ignoring the value of a failed update, error: %s",
        DescribeError(error).c_str());
    return;
  }
  if (std::shared_ptr<BLELogic> logic = Logic()) logic->receiveBytes(characteristic.value());
}

// ---- Command transport ----

void BLEHelper::sendBLECommandNSData(std::span<const uint8_t> frame, int32_t /*destination*/,
                                     CompletionHandler completion) {
  NameCompletion(completion, "BLEHelper.sendBLECommandNSData");
  RunOn(*queue_, [&] {
    std::string_view outcome = kTransmissionFailureError;
    PeripheralPtr peripheral = getCommandPeripheral();
    if (!peripheral) {
      Log("[DADOD] could not send command on nil peripheral!");
      outcome = kNoPeripheralsError;
    } else if (std::optional<std::vector<std::shared_ptr<Service>>> services =
                   peripheral->services();
               peripheral->state() != PeripheralState::kConnected || !services) {
      Log("[DADOD] could not send command on peripheral %s with services %s",
          Describe(*peripheral).c_str(), DescribeServices(services).c_str());
      outcome = kNotConnectedError;
    } else if (std::shared_ptr<Characteristic> characteristic =
                   FindWriteCharacteristic(*services)) {
      Log("[DADOD] TX: Sending BLE data with length: %d", static_cast<int>(frame.size()));
      if (!frame.empty()) {
        // The writer sends the chunks when the frames before this one are done with.
        writer_->Send(
            peripheral->identifier(), frame,
            [peripheral, characteristic](const platform::bluetooth::Bytes& chunk) {
              if (peripheral->state() != PeripheralState::kConnected) return false;
              peripheral->WriteValue(chunk, *characteristic);
              return true;
            },
            std::move(completion));
        return;
      }
    }
    if (completion) completion(Failure(outcome));
  });
}

void BLEHelper::DidWriteValue(Peripheral& peripheral, Characteristic& characteristic,
                              const std::optional<Error>& error) {
  CheckOnQueue();
  Log("[DADOD] TX success: didWriteValueForCharacteristic. Characteristic: %s, error: %s",
      characteristic.uuid().ToString().c_str(), DescribeError(error).c_str());
  if (characteristic.uuid() == kWriteCharacteristic) {
    writer_->DidWrite(peripheral.identifier(), error.has_value());
  }
}

// ---- Status ----

void BLEHelper::UpdateStatus(const std::function<void(Json& record)>& change) {
  CheckOnQueue();
  if (vehicle_status_) change(*vehicle_status_);
}

void BLEHelper::sendCryptoKeyUpdate(bool localKeyPair, bool remoteKeyPair, bool sharedSecret,
                                    uint32_t permissions) {
  RunOn(*queue_, [&] {
    UpdateStatus([&](Json& record) {
      phone_key_status::WriteKeys(record, localKeyPair, remoteKeyPair, sharedSecret, permissions);
    });
    sendStatus();
  });
}

void BLEHelper::sendWhiteListUpdate(int32_t numberOfEntries, bool isKeyOnWhitelist) {
  RunOn(*queue_, [&] {
    const double now = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
    UpdateStatus([&](Json& record) {
      phone_key_status::WriteWhitelist(record, numberOfEntries, isKeyOnWhitelist);
      record["timestamp"] = now;
    });
    sendStatus();
  });
}

void BLEHelper::sendCryptoInitializationVectorUpdate(uint32_t counter) {
  RunOn(*queue_, [&] {
    UpdateStatus([&](Json& record) { phone_key_status::WriteSessionCounter(record, counter); });
    sendStatus();
  });
}

void BLEHelper::sendProtobufStatusUpdate(bool locked, bool isDriverFrontDoorOpen,
                                         bool isPassengerFrontDoorOpen, bool isDriverRearDoorOpen,
                                         bool isPassengerRearDoorOpen, bool isFrunkOpen,
                                         bool isTrunkOpen) {
  RunOn(*queue_, [&] {
    const double now = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
    UpdateStatus([&](Json& record) {
      if (selected_vin_) {
        record["vin"] = *selected_vin_;
      } else {
        record.erase("vin");
      }
      record["timestamp"] = now;
      phone_key_status::WriteVehicle(record, locked, isDriverFrontDoorOpen,
                                     isPassengerFrontDoorOpen, isDriverRearDoorOpen,
                                     isPassengerRearDoorOpen, isFrunkOpen, isTrunkOpen);
    });
    sendStatus();
  });
}

void BLEHelper::clearTransientStateInformation() {
  RunOn(*queue_, [&] {
    UpdateStatus([](Json& record) {
      for (const char* key : kVehicleStateKeys) record.erase(key);
    });
  });
}

void BLEHelper::clearStateInformation(bool includingKeyPair) {
  RunOn(*queue_, [&] {
    UpdateStatus([includingKeyPair](Json& record) {
      const Json earlier = record.value("local_key_pair", Json(false));
      record = Json::object();
      if (!includingKeyPair) record["local_key_pair"] = earlier;
    });
  });
}

BLEHelper::Json BLEHelper::getStatusData() {
  return RunOn(*queue_, [this]() -> Json {
    if (!vehicle_status_) return nullptr;
    Json status = *vehicle_status_;
    if (selected_vin_) {
      status["vin"] = *selected_vin_;
    } else {
      status.erase("vin");
    }
    status["bluetooth_enabled"] = IsPoweredOn();
    status["peripherals"] = getPeripheralStatus();
    status["is_connected"] = getCenterEndpointPeripheralState() == kPeripheralStateConnected;
    return status;
  });
}

void BLEHelper::sendStatus() {
  RunOn(*queue_, [&] {
    Json status = getStatusData();
    if (std::shared_ptr<BLEHelperDelegate> receiver = delegate()) {
      receiver->shouldTriggerEvent("status", status);
    }
  });
}

void BLEHelper::getStatus(StatusHandler completionHandler) {
  RunOn(*queue_, [&] {
    Json status = getStatusData();
    if (std::shared_ptr<BLEHelperDelegate> receiver = delegate()) {
      receiver->shouldTriggerEvent("status", status);
    }
    if (completionHandler) completionHandler(status);
  });
}

// ---- Signal strength ----

void BLEHelper::startMonitoringRSSI() {
  RunOn(*queue_, [this] { rssi_->StartMonitoring(); });
}

void BLEHelper::stopMonitoringRSSI() {
  RunOn(*queue_, [this] { rssi_->StopMonitoring(); });
}

void BLEHelper::checkRssiMonitoring() {
  RunOn(*queue_, [this] { rssi_->Check(); });
}

void BLEHelper::startRSSITimer() { rssi_->StartTimer(); }

void BLEHelper::stopRSSITimer() { rssi_->StopTimer(); }

void BLEHelper::readRSSIValues() {
  RunOn(*queue_, [this] {
    for (const PeripheralPtr& peripheral : getPeripherals()) {
      if (peripheral->state() == PeripheralState::kConnected) {
        peripheral->ReadRssi();  // the answer is stored by DidReadRssi
      } else {
        rssi_->Record(peripheral->identifier(), kNoRssi);
      }
    }
    sendStatus();
  });
}

void BLEHelper::DidReadRssi(Peripheral& peripheral, int rssi,
                            const std::optional<Error>& /*error*/) {
  CheckOnQueue();
  rssi_->Record(peripheral.identifier(), rssi);
}

// ---- Beacon regions and location ----

std::optional<BeaconRegion> BLEHelper::convertDictToBeaconRegion(const Json& description) {
  return RegionMonitor::convertDictToBeaconRegion(description);
}

void BLEHelper::startMonitoringForRegion(const Json& description) {
  regions_.startMonitoringForRegion(description);
}

void BLEHelper::stopMonitoringForRegions() { regions_.stopMonitoringForRegions(); }

void BLEHelper::startUpdatingLocation() { regions_.startUpdatingLocation(); }

// ---- Log ----

void BLEHelper::log(std::string_view message) {
  CRASHKIT_LOG(message);
  RunOn(*queue_, [&] {
    if (!delegate_) {
      pre_launch_log_buffer_.push_back(FormatLogDate(platform::foundation::WallMillisNow()) + " " +
                                       std::string(message));
      return;
    }
    delegate_->shouldTriggerEvent("log", Json(std::string(message)));
  });
}

std::vector<std::string> BLEHelper::preLaunchLogBuffer() const {
  return RunOn(*queue_, [this] { return pre_launch_log_buffer_; });
}

void BLEHelper::resetPreLaunchLogBuffer() {
  RunOn(*queue_, [this] { pre_launch_log_buffer_.clear(); });
}

std::shared_ptr<BLEHelperDelegate> BLEHelper::delegate() const {
  return RunOn(*queue_, [this] { return delegate_; });
}

void BLEHelper::setDelegate(std::shared_ptr<BLEHelperDelegate> delegate) {
  RunOn(*queue_, [&] { delegate_ = std::move(delegate); });
}
