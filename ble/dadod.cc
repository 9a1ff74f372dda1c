/*
 * Connects a script to the phone-key transport and the session logic. Each exported method passes
 * its arguments to BLEHelper, one of its monitors, or BLELogic, and turns their completion into a
 * promise resolution. No promise method uses its rejecter, so failures arrive as resolved
 * dictionaries. Events flow the other way: the transport calls shouldTriggerEvent as its delegate,
 * and markEventSubscriptionsReady gates those events and replays the transport's pre-launch log.
 */
#include "ble/dadod.h"

#include <utility>
#include <vector>

#include "key_protocol/zebran.pb.h"
#include "platform/bridge/bridge.h"

using platform::bridge::MethodTable;

namespace {

// Put in front of each buffered line on replay, so "X" reaches the script as "PRE-LAUNCH - X".
constexpr const char* kPreLaunchPrefix = "PRE-LAUNCH - ";
constexpr const char* kPublicKeyNotFound = "PHONE_KEY_PUBLIC_KEY_NOT_FOUND";

}  // namespace

std::shared_ptr<DADOD> DADOD::Create(std::shared_ptr<BLEHelper> transport,
                                     std::shared_ptr<BLELogic> logic) {
  // Built with new because the constructor is private and std::make_shared cannot reach it. The
  // delegate is registered only after the shared_ptr exists. From then on the transport sends log
  // lines here rather than to its pre-launch buffer.
  std::shared_ptr<DADOD> module(new DADOD(std::move(transport), std::move(logic)));
  module->transport_->setDelegate(module);
  return module;
}

DADOD::DADOD(std::shared_ptr<BLEHelper> transport, std::shared_ptr<BLELogic> logic)
    : transport_(std::move(transport)), logic_(std::move(logic)) {}

void DADOD::ExportMethods(MethodTable& methods) {
  // The number of colons in each name equals the method's parameter count, resolver and rejecter
  // included: "scanForPeripherals:resolver:rejecter:" takes vin, resolve and reject.
  methods.Export("markEventSubscriptionsReady:", this, &DADOD::markEventSubscriptionsReady);
  methods.Export("scanForPeripherals:resolver:rejecter:", this, &DADOD::scanForPeripherals);
  methods.Export("resetCentralPeripheral:rejecter:", this, &DADOD::resetCentralPeripheral);
  methods.Export("clearPeripherals:rejecter:", this, &DADOD::clearPeripherals);
  methods.Export("getPublicKeyHash:rejecter:", this, &DADOD::getPublicKeyHash);
  methods.Export("getStatus:rejecter:", this, &DADOD::getStatus);
  methods.Export("startMonitoringForRegion:", this, &DADOD::startMonitoringForRegion);
  methods.Export("stopMonitoringForRegions", this, &DADOD::stopMonitoringForRegions);
  methods.Export("startMonitoringRSSI", this, &DADOD::startMonitoringRSSI);
  methods.Export("stopMonitoringRSSI", this, &DADOD::stopMonitoringRSSI);
  methods.Export("startUpdatingLocation", this, &DADOD::startUpdatingLocation);
  methods.Export("setAccountEmail:", this, &DADOD::setAccountEmail);
  methods.Export("setSelectedVIN:", this, &DADOD::setSelectedVIN);
  methods.Export("commandUnlock:rejecter:", this, &DADOD::commandUnlock);
  methods.Export("commandLock:rejecter:", this, &DADOD::commandLock);
  methods.Export("commandFrunk:rejecter:", this, &DADOD::commandFrunk);
  methods.Export("commandTrunk:rejecter:", this, &DADOD::commandTrunk);
  methods.Export("commandChargePort:rejecter:", this, &DADOD::commandChargePort);
  methods.Export("updateWhitelist:rejecter:", this, &DADOD::updateWhitelist);
  methods.Export("addToWhitelist:rejecter:", this, &DADOD::addToWhitelist);
  methods.Export("removeFromWhitelist:rejecter:", this, &DADOD::removeFromWhitelist);
}

DADOD::CompletionHandler DADOD::ResolveWith(Resolver resolve) {
  // The resolver is moved into the closure so the handler can outlive the call; the result passes
  // through unchanged.
  return [resolve = std::move(resolve)](const Json& result) { resolve(result); };
}

// ---- Events ----

void DADOD::markEventSubscriptionsReady(bool isReady) {
  // Stored before the replay so the sendStatus below passes the check in shouldTriggerEvent; false
  // only closes the gate and leaves the buffer alone.
  event_subscriptions_ready_ = isReady;
  if (!isReady) return;
  const std::vector<std::string> lines = transport_->preLaunchLogBuffer();
  // With nothing buffered the call stops here, with no reset and no status event, so a second call
  // with true sends nothing.
  if (lines.empty()) return;
  // Log lines go to the bridge directly rather than through shouldTriggerEvent; without a bridge
  // they are dropped, yet the buffer is still emptied below.
  if (std::shared_ptr<platform::bridge::Bridge> bridge = this->bridge()) {
    for (const std::string& line : lines) {
      bridge->SendDeviceEvent("log", Json(kPreLaunchPrefix + line));
    }
  }
  // Emptied after sending so each line is replayed once; the status then follows the last log
  // event.
  transport_->resetPreLaunchLogBuffer();
  transport_->sendStatus();
}

void DADOD::shouldTriggerEvent(const std::string& event, const Json& params) {
  if (!event_subscriptions_ready_) return;
  if (std::shared_ptr<platform::bridge::Bridge> bridge = this->bridge()) {
    bridge->SendDeviceEvent(event, params);
  }
}

// ---- Endpoints and status ----

void DADOD::scanForPeripherals(std::optional<std::string> vin, Resolver resolve, Rejecter) {
  transport_->scanForPeripherals(vin, ResolveWith(std::move(resolve)));
}

void DADOD::resetCentralPeripheral(Resolver resolve, Rejecter) {
  transport_->resetCentralPeripheral();
  // Resolves at once with an empty object, without waiting on the transport.
  resolve(Json::object());
}

void DADOD::clearPeripherals(Resolver resolve, Rejecter) {
  // Resolves only when the transport calls back, with a fixed success dictionary.
  transport_->clearPeripherals([resolve = std::move(resolve)] {
    resolve(Json{{"success", true}});
  });
}

void DADOD::getPublicKeyHash(Resolver resolve, Rejecter) {
  std::optional<std::string> hash = logic_->getPublicKeyHash();
  // Without a hash the failure dictionary holds only success and error, with no public_key key.
  if (!hash) {
    resolve(Json{{"success", false}, {"error", kPublicKeyNotFound}});
    return;
  }
  resolve(Json{{"success", true}, {"public_key", *hash}, {"error", nullptr}});
}

void DADOD::getStatus(Resolver resolve, Rejecter) {
  transport_->getStatus([resolve = std::move(resolve)](const Json& status) { resolve(status); });
}

// ---- Monitoring, account and vehicle ----

void DADOD::startMonitoringForRegion(std::optional<platform::bridge::Dictionary> dict) {
  // A missing dictionary is passed on as JSON null.
  transport_->regionMonitor().startMonitoringForRegion(dict ? Json(std::move(*dict)) : Json());
}

void DADOD::stopMonitoringForRegions() { transport_->regionMonitor().stopMonitoringForRegions(); }

void DADOD::startMonitoringRSSI() { transport_->rssiMonitor().startMonitoringRSSI(); }

void DADOD::stopMonitoringRSSI() { transport_->rssiMonitor().stopMonitoringRSSI(); }

void DADOD::startUpdatingLocation() { transport_->regionMonitor().startUpdatingLocation(); }

void DADOD::setAccountEmail(std::optional<std::string> email) {
  transport_->setAccountEmail(email);
}

void DADOD::setSelectedVIN(std::optional<std::string> vin) { transport_->setSelectedVIN(vin); }

// ---- Keyless entry and whitelist ----

void DADOD::handleCommands(int32_t action, CompletionHandler completionHandler) {
  // The command methods differ only in this action constant; the result comes back through the
  // session logic's completion.
  logic_->sendRKEAction(action, std::move(completionHandler));
}

void DADOD::commandUnlock(Resolver resolve, Rejecter) {
  handleCommands(RKE_ACTION_UNLOCK, ResolveWith(std::move(resolve)));
}

void DADOD::commandLock(Resolver resolve, Rejecter) {
  handleCommands(RKE_ACTION_LOCK, ResolveWith(std::move(resolve)));
}

void DADOD::commandFrunk(Resolver resolve, Rejecter) {
  handleCommands(RKE_ACTION_OPEN_FRUNK, ResolveWith(std::move(resolve)));
}

void DADOD::commandTrunk(Resolver resolve, Rejecter) {
  handleCommands(RKE_ACTION_OPEN_TRUNK, ResolveWith(std::move(resolve)));
}

void DADOD::commandChargePort(Resolver resolve, Rejecter) {
  handleCommands(RKE_ACTION_OPEN_CHARGE_PORT, ResolveWith(std::move(resolve)));
}

void DADOD::updateWhitelist(Resolver resolve, Rejecter) {
  logic_->getWhitelistUpdate(ResolveWith(std::move(resolve)));
}

void DADOD::addToWhitelist(Resolver resolve, Rejecter) {
  logic_->addToWhitelist(ResolveWith(std::move(resolve)));
}

void DADOD::removeFromWhitelist(Resolver resolve, Rejecter) {
  logic_->removeFromWhitelist(ResolveWith(std::move(resolve)));
}
