/*
 * Coordinates a Bluetooth central for the phone key: it builds the helper with its command writer
 * and RSSI monitor, creates the central during setup, and tracks the account and VIN that select
 * which stored endpoints apply. Scans and central callbacks feed EndpointRegistry and
 * EndpointScan, and found endpoints are saved per VIN and account through the client. Central
 * state, the registry, the scan and the account and VIN are read and changed on queue_. Public
 * entry points hop there with RunOnQueue, and callbacks check with CheckOnQueue. setup must run
 * before scans or recovery can reach a central, since central_ stays null until then.
 */
#include "ble/ble_helper.h"

#include <algorithm>
#include <cstdarg>
#include <utility>

#include "ble/ble_logic.h"
#include "ble/phone_key_client.h"
#include "ble/run_on_queue.h"
#include "platform/application/application.h"
#include "platform/dispatch/queue_check.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/uuid.h"

// The transport's coordination: creation and set-up, account and vehicle, the central's states,
// the scan, and the endpoints stored per account and vehicle. Connections and frames are in
// ble_helper_connections.cc, the status record and the log in ble_helper_status.cc.

using platform::bluetooth::AdvertisementData;
using platform::bluetooth::CentralState;
using platform::bluetooth::PeripheralState;
using platform::bluetooth::RestoredState;
using platform::bluetooth::Uuid;
using platform::dispatch::DispatchQueue;

// kAdvertisedService is both the filter passed to ScanForPeripherals and the UUID each discovery
// must list in its advertisement before it is connected.
const Uuid BLEHelper::kAdvertisedService{"1122"};
const Uuid BLEHelper::kPhoneKeyService{"00000211-b2d1-43f0-9b88-960cebf8b91e"};
const Uuid BLEHelper::kWriteCharacteristic{"00000212-b2d1-43f0-9b88-960cebf8b91e"};
const Uuid BLEHelper::kNotifyCharacteristic{"00000213-b2d1-43f0-9b88-960cebf8b91e"};
const Uuid BLEHelper::kThirdCharacteristic{"00000214-b2d1-43f0-9b88-960cebf8b91e"};

namespace {

// Error codes handed to createScanResult. A nullopt error instead means the scan finished
// normally.
constexpr std::string_view kScanInProgressError = "PHONE_KEY_SCAN_IN_PROGRESS";
constexpr std::string_view kBluetoothDisabledError = "PHONE_KEY_BLUETOOTH_DISABLED";

}  // namespace

// ---- Creation ----

std::shared_ptr<BLEHelper> BLEHelper::Create(Options options) {
  // Taken out before options is moved into the constructor, because Options moves whole and this
  // field goes to the RSSI monitor, not the helper.
  std::function<bool()> application_active = std::move(options.application_active);
  std::shared_ptr<BLEHelper> helper(new BLEHelper(std::move(options)));
  std::weak_ptr<BLEHelper> weak = helper;
  // The writer's and monitor's callbacks hold only weak pointers, so these children never keep the
  // helper alive. Once it is gone, their callbacks do nothing.
  helper->writer_ = CommandWriter::Create(
      helper->queue_,
      [weak](std::string_view line) {
        if (std::shared_ptr<BLEHelper> self = weak.lock()) self->log(line);
      },
      [weak](const std::string& identifier) {
        if (std::shared_ptr<BLEHelper> self = weak.lock()) self->DropLink(identifier);
      });
  helper->rssi_ = RssiMonitor::Create(helper->queue_, std::move(application_active), [weak] {
    if (std::shared_ptr<BLEHelper> self = weak.lock()) self->readRSSIValues();
  });
  // setTransport is called only here, once a shared_ptr owns the helper, so the logic can hold it
  // like any other owner.
  if (std::shared_ptr<BLELogic> logic = helper->Logic()) logic->setTransport(helper);
  return helper;
}

// queues_ falls back to the shared phone-key queues when no cbcentral queue is given. The
// registry's RSSI lambda reads rssi_, which Create sets only after this constructor returns, so
// that lambda must not run before then.
BLEHelper::BLEHelper(Options options)
    : radio_(std::move(options.radio)),
      logic_(std::move(options.logic)),
      queues_(options.queues.cbcentral ? std::move(options.queues)
                                       : PhoneKeyQueues(PhoneKeyQueues::Shared())),
      queue_(queues_.cbcentral),
      client_(std::move(options.client)),
      regions_([client = client_] { return client->locationManager(); },
               [this](std::string_view line) { log(line); }),
      registry_(queue_, this,
                [this](const std::string& identifier) { return rssi_->Value(identifier); }),
      scan_(queue_, registry_) {}

// The last reference is gone, so no block of the queue can reach this transport any more; the
// registry's end detaches the endpoints.
BLEHelper::~BLEHelper() {
  // Clears the delegate so the central cannot call back into a destroyed helper. central_ is null
  // if setup never ran.
  if (central_) central_->set_delegate(nullptr);
}

std::shared_ptr<BLELogic> BLEHelper::Logic() const { return logic_.lock(); }

void BLEHelper::CheckOnQueue() const { platform::dispatch::CheckOnQueue(*queue_, "BLEHelper"); }

std::shared_ptr<BLEHelper::CentralManager> BLEHelper::centralManager() const {
  // Other RunOnQueue blocks here call it from inside themselves, as recoverPeripherals and
  // clearPeripherals do.
  return RunOnQueue(*queue_, [this] { return central_; });
}

bool BLEHelper::IsPoweredOn() const {
  CheckOnQueue();
  // Returns false before setup, while central_ is still null.
  return central_ && central_->state() == CentralState::kPoweredOn;
}

void BLEHelper::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = platform::foundation::StringVPrintf(format, args);
  va_end(args);
  log(line);
}

std::string BLEHelper::Describe(const Peripheral& peripheral) {
  return peripheral.identifier() + " '" + peripheral.name() + "'";
}

std::string BLEHelper::Describe(const std::vector<PeripheralPtr>& peripherals) {
  std::string text = "[";
  for (const PeripheralPtr& peripheral : peripherals) {
    // Adds a separator only once something follows the opening bracket. Two peripherals give "[id1
    // 'a', id2 'b']", and an empty vector gives "[]".
    text += (text.size() > 1 ? ", " : "") + Describe(*peripheral);
  }
  return text + "]";
}

// ---- Set-up ----

void BLEHelper::setup() {
  RunOnQueue(*queue_, [this] {
    Log("[DADOD] Initializing");
    client_->triggerBeaconListening(true);
    scan_.Reset();
    rssi_->Clear();
    vehicle_status_ = Json{{"local_key_pair", false}};
    registry_.Open();
    // The central reports on the queue only, so its first callback finds everything above made
    // and the central stored.
    central_ = CentralManager::Create(radio_, this, queue_, {std::string(kRestoreIdentifier)});
    rssi_->checkRssiMonitoring();
    // Account and VIN are restored from the client only when the app version is unchanged.
    // authDidChange is sent again because setAccountEmail skips it when the stored email already
    // matches.
    if (!client_->appVersionHasChanged()) {
      std::optional<std::string> email = client_->accountEmail();
      setAccountEmail(email);
      if (std::shared_ptr<BLELogic> logic = Logic()) logic->authDidChange(email);
      setSelectedVIN(getCurrentVIN());
    }
  });
}

void BLEHelper::shutdown() {
  // The pending handlers are taken out inside Sync and called after it returns. The scan caller
  // gets a normal result, and each queued command fails with the time-out error.
  ScanCompletionHandler scan;
  std::vector<CompletionHandler> commands;
  queue_->Sync([&] {
    if (central_) {
      if (central_->is_scanning()) central_->StopScan();
      central_->set_delegate(nullptr);
    }
    registry_.DetachDelegate();
    scan = scan_.TakeCompletionHandler();
    commands = writer_->Stop();
  });
  if (scan) scan(scan_.createScanResult(std::nullopt));
  for (CompletionHandler& completion : commands) completion(CommandFailure(kCommandTimeoutError));
}

// ---- Account and vehicle ----

std::optional<std::string> BLEHelper::accountEmail() const {
  return RunOnQueue(*queue_, [this] { return account_email_; });
}

std::optional<std::string> BLEHelper::selectedVIN() const {
  return RunOnQueue(*queue_, [this] { return selected_vin_; });
}

void BLEHelper::setAccountEmail(const std::optional<std::string>& email) {
  RunOnQueue(*queue_, [&] {
    Log("[DADOD] selected account email %s",
        platform::foundation::Redact(email.value_or("")).c_str());
    // Only a non-null email that equals the current one is ignored. A nullopt email clears state
    // every time. The logic is told before account_email_ changes.
    if (email && account_email_ == email) return;
    clearStateInformation(true);
    if (std::shared_ptr<BLELogic> logic = Logic()) logic->authDidChange(email);
    account_email_ = email;
    // The registry is open only after setup, so before that only the stored values change and
    // nothing is disconnected.
    if (registry_.IsOpen()) {
      Log("[DADOD] auth changed, disconnecting from peripherals");
      forceDisconnectPeripherals();
      registry_.Empty();
    }
  });
}

void BLEHelper::setSelectedVIN(const std::optional<std::string>& vin) {
  RunOnQueue(*queue_, [&] {
    Log("[DADOD] selected VIN %s", platform::foundation::Redact(vin.value_or("")).c_str());
    if (vin && selected_vin_ == vin) return;
    clearStateInformation(false);
    if (std::shared_ptr<BLELogic> logic = Logic()) logic->VINChanged(vin);
    selected_vin_ = vin;
    if (registry_.IsOpen()) {
      Log("[DADOD] selected VIN changed, disconnecting from peripherals");
      forceDisconnectPeripherals();
      registry_.Empty();
      // Runs after selected_vin_ is set, so loadPeripherals reads the endpoints stored for the new
      // VIN.
      recoverPeripherals();
    }
  });
}

std::optional<std::string> BLEHelper::getCurrentVIN() {
  std::optional<std::string> vin;
  // A failed lookup and a successful lookup that finds no vehicle both return nullopt, but only
  // the failure is logged.
  if (!client_->selectedVehicleVIN(&vin)) {
    Log("[DADOD] - could not determine current vehicle");
    return std::nullopt;
  }
  return vin;
}

// ---- Scanning ----

void BLEHelper::scanForPeripherals(const std::optional<std::string>& vin,
                                   ScanCompletionHandler completionHandler) {
  completionHandler.set_name("BLEHelper.scanForPeripherals");
  RunOnQueue(*queue_, [&] {
    Log("[DADOD] scanForPeripherals");
    // With no central yet, the state counts as kUnknown, which is not powered on, so the caller
    // gets the Bluetooth-disabled error.
    const CentralState state = central_ ? central_->state() : CentralState::kUnknown;
    if (state == CentralState::kPoweredOn && central_->is_scanning()) {
      Log("[DADOD] could not scan - already scanning");
      if (completionHandler) completionHandler(scan_.createScanResult(kScanInProgressError));
      return;
    }
    // A scan stopped by clearPeripherals still waits for its time-out; the new scan takes its
    // place, so its caller is answered now.
    if (ScanCompletionHandler displaced = scan_.Begin(vin, std::move(completionHandler))) {
      Log("[DADOD] a new scan replaces the one still waiting for its time-out");
      displaced(scan_.createScanResult(kScanInProgressError));
    }
    if (state != CentralState::kPoweredOn) {
      Log("[DADOD] could not scan - BLE was in state %s",
          bluetoothStateName(static_cast<int64_t>(state)).c_str());
      // When Bluetooth is off, the handler that Begin just stored is taken straight back and
      // answered, so no time-out is armed for it.
      if (ScanCompletionHandler handler = scan_.TakeCompletionHandler()) {
        handler(scan_.createScanResult(kBluetoothDisabledError));
      }
      return;
    }
    Log("[DADOD] scanningForPeripherals");
    central_->ScanForPeripherals({kAdvertisedService});
    scan_.MarkStarted();
    // The time-out fires on the main queue and holds only a weak pointer. ScanTimedOut then moves
    // the work onto queue_.
    DispatchQueue::Main()->AsyncAfter(EndpointScan::kScanTimeout, [weak = weak_from_this()] {
      if (std::shared_ptr<BLEHelper> self = weak.lock()) self->ScanTimedOut();
    });
  });
}

void BLEHelper::ScanTimedOut() {
  RunOnQueue(*queue_, [this] {
    // TimeOutHonoured decides whether this time-out still applies. When it does not, for example
    // after discovery already finished the scan, nothing happens.
    if (!scan_.TimeOutHonoured()) return;
    Log("[DADOD] stopping scan after timeout");
    if (central_ && central_->state() == CentralState::kPoweredOn) central_->StopScan();
    CompleteScan();
    // Endpoints are saved only when at least one was found, so a fruitless scan leaves the stored
    // set unchanged.
    if (registry_.getPeripheralCount() >= 1) savePeripherals(registry_.getPeripherals());
  });
}

void BLEHelper::CompleteScan() {
  CheckOnQueue();
  if (ScanCompletionHandler handler = scan_.TakeCompletionHandler()) {
    handler(scan_.createScanResult(std::nullopt));
  }
}

void BLEHelper::DidDiscoverPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                      const AdvertisementData& data, int /*rssi*/) {
  CheckOnQueue();
  scan_.CountDiscovery();
  Log("[DADOD] didDiscoverPeripheral %s, %s, %s", peripheral->name().c_str(),
      data.local_name.c_str(), peripheral->identifier().c_str());
  // Discoveries of other vehicles are counted above but otherwise dropped.
  if (!scan_.belongsToVehicle(*peripheral)) return;
  const std::vector<Uuid>& advertised = data.service_uuids;
  // A peripheral already seen and still connected is neither re-added nor reconnected.
  if (std::find(advertised.begin(), advertised.end(), kAdvertisedService) != advertised.end() &&
      !(registry_.hasSeenPeripheral(*peripheral) &&
        peripheral->state() == PeripheralState::kConnected)) {
    registry_.addPeripheral(peripheral);
    Log("[DADOD] Stopping scan and connecting to peripheral: %s", peripheral->identifier().c_str());
    connectToPeripheral(peripheral, central.shared_from_this(), false);
  }
  // Once the registry holds as many endpoints as there are positions, the scan ends early. The
  // caller is answered and the set saved without waiting for the time-out.
  if (registry_.getPeripheralCount() >=
      static_cast<int64_t>(EndpointRegistry::kEndpointPositions.size())) {
    Log("[DADOD] found all periperhals - stopping scan");
    central.StopScan();
    CompleteScan();
    savePeripherals(registry_.getPeripherals());
  }
}

// ---- Stored endpoints ----

void BLEHelper::savePeripherals(const std::vector<PeripheralPtr>& peripherals) {
  RunOnQueue(*queue_, [&] {
    Log("[DADOD] saving peripherals %s", Describe(peripherals).c_str());
    Json stored = Json::object();
    for (const PeripheralPtr& peripheral : peripherals) {
      // Stored as an object from position to identifier, keyed by VIN and account. An empty string
      // stands in for an unset VIN or account.
      stored[EndpointRegistry::getPeripheralPosition(*peripheral)] = peripheral->identifier();
    }
    client_->setPeripheralsForVIN(selectedVIN().value_or(""), accountEmail().value_or(""), stored);
    sendStatus();
  });
}

std::vector<std::string> BLEHelper::loadPeripherals() {
  return RunOnQueue(*queue_, [&]() -> std::vector<std::string> {
    const std::string vin = selectedVIN().value_or("");
    const std::string email = accountEmail().value_or("");
    std::optional<Json> stored = client_->peripheralsForVIN(vin, email);
    if (!stored) return {};
    std::vector<std::string> identifiers;
    // Entries at the front position and entries whose identifier is not a UUID string are left
    // out. For example, a front entry plus a valid rear entry returns only the rear identifier.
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
    // Of the skipped entries, only the front one is removed from storage and the object rewritten.
    // Invalid entries stay stored and are skipped again on every load.
    if (stored->contains(kFrontEndpointPosition)) {
      Log("[DADOD] removing front endpoint from persistent storage");
      stored->erase(std::string(kFrontEndpointPosition));
      client_->setPeripheralsForVIN(vin, email, *stored);
    }
    return identifiers;
  });
}

void BLEHelper::recoverPeripherals() {
  RunOnQueue(*queue_, [&] {
    // Recovery never merges. Any endpoint already in the registry means storage is not consulted.
    if (registry_.getPeripheralCount() > 0) {
      Log("[DADOD] skipping peripheral recovery since a peripherals are already referenced: %s",
          Describe(registry_.getPeripherals()).c_str());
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
      registry_.addPeripheral(peripheral);
      // Peripherals are added even when the central is not powered on. DidUpdateState connects
      // every registry peripheral once it reports powered on.
      if (central->state() == CentralState::kPoweredOn) {
        connectToPeripheral(peripheral, central, false);
      }
    }
  });
}

void BLEHelper::clearPeripherals(std::function<void()> completionHandler) {
  RunOnQueue(*queue_, [&] {
    std::shared_ptr<CentralManager> central = centralManager();
    // Stopping the scan does not answer its caller. That handler still waits for the time-out or
    // for the next scan to replace it.
    if (central && central->is_scanning()) central->StopScan();
    // Saving an empty list writes an empty object for the current VIN and account, so a later
    // loadPeripherals finds nothing.
    savePeripherals({});
    Log("[DADOD] clearPeripherals");
    forceDisconnectPeripherals();
    if (std::shared_ptr<BLELogic> logic = Logic()) logic->VINChanged(selectedVIN());
    // The completion runs inside the queue block, after the disconnect and the logic notice.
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
  // Values 0 to 5 index both tables. Anything outside that range, including negatives, gives
  // "UNKNOWN STATE". For example, 5 gives "CBManagerStatePoweredOn" on system 10.0 and later, and
  // the older-prefixed name below that.
  if (state < 0 || state >= static_cast<int64_t>(kNames.size())) return "UNKNOWN STATE";
  const bool current = platform::application::SystemVersionIsAtLeast("10.0");
  return (current ? kNames : kOlderNames)[static_cast<size_t>(state)];
}

std::string BLEHelper::bluetoothStateName(int64_t state) { return centralStateName(state); }

void BLEHelper::DidUpdateState(CentralManager& central) {
  CheckOnQueue();
  const auto state = static_cast<int64_t>(central.state());
  Log("[DADOD] centralManagerDidUpdateState: %s", centralStateName(state).c_str());
  // A reset drops connections first. The state below is not powered on, so transient state is
  // cleared too, and the peripherals return through recovery on power-on.
  if (state == kResettingState) {
    Log("[DADOD] CBManagerStateResetting - removing peripherals - will restore on power on");
    forceDisconnectPeripherals();
  }
  if (state != kPoweredOnState) {
    clearTransientStateInformation();
  } else {
    recoverPeripherals();
    // Reconnects every endpoint in the registry, whether it came from this recovery or was already
    // held.
    for (const PeripheralPtr& peripheral : registry_.getPeripherals()) {
      Log("[DADOD] did update state - connecting to peripheral: %s",
          peripheral->identifier().c_str());
      connectToPeripheral(peripheral, central.shared_from_this(), false);
    }
  }
  // Status is sent after every state change, powered on or not.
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
  // Restored peripherals are used only when the registry already holds endpoints. An empty
  // registry ignores them and waits for a scan.
  if (registry_.getPeripheralCount() == 0) {
    Log("[DADOD] no previously-connected peripherals. Must scan to associate a device.");
    return;
  }
  for (const PeripheralPtr& peripheral : state.peripherals) {
    registry_.addPeripheral(peripheral);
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
