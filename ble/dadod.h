#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ble/ble_helper.h"
#include "ble/ble_logic.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"

// The phone key's script module "DADOD": passes the account and the selected vehicle on to the
// phone key, starts the search for the vehicle's endpoints, asks for the status and the
// public-key hash, sends the keyless-entry commands and whitelist operations, and switches
// region, signal-strength and location monitoring. It holds no phone-key state: every method
// forwards to the transport (BLEHelper, or its signal-strength and region monitors) or the
// session logic (BLELogic) and resolves the script's promise with their result, never rejecting
// it. It is the transport's delegate and turns its "status" and "log" reports into script events
// once the script says it listens.
//
// Threading: the exported methods run on the module's serial queue (the bridge makes it).
// Completions, and with them the promise resolutions, run on whatever queue the transport or
// the session logic calls them from. shouldTriggerEvent runs on the caller's queue.
//
// Ownership: the transport keeps the module as its delegate (a strong reference) and the module
// keeps the transport and the session logic; whoever tears the phone key down breaks that cycle
// with setDelegate(nullptr) on the transport.
class DADOD final : public platform::bridge::Module, public BLEHelperDelegate {
 public:
  using Json = nlohmann::json;
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;
  using CompletionHandler = PhoneKeyTransport::CompletionHandler;

  // Makes the module and makes it the transport's delegate: from now on the transport's log
  // lines come here instead of its pre-launch buffer, and are dropped until the script calls
  // markEventSubscriptionsReady with true.
  static std::shared_ptr<DADOD> Create(std::shared_ptr<BLEHelper> transport,
                                       std::shared_ptr<BLELogic> logic);

  // ---- Module ----
  std::string ModuleName() const override { return "DADOD"; }
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // ---- Exported: events ----
  // Sets eventSubscriptionsReady; with true it also sends the transport's pre-launch log lines
  // as "log" events ("PRE-LAUNCH - <line>"), empties that buffer and has the transport send its
  // status, when there were lines.
  void markEventSubscriptionsReady(bool isReady);

  // ---- Exported: endpoints and status (promises) ----
  // The transport's scan result.
  void scanForPeripherals(std::optional<std::string> vin, Resolver resolve, Rejecter reject);
  // {} right after the call.
  void resetCentralPeripheral(Resolver resolve, Rejecter reject);
  // {"success": true} once the transport has forgotten the endpoints.
  void clearPeripherals(Resolver resolve, Rejecter reject);
  // {"success": true, "public_key": "<8 hex digits>", "error": null}, or
  // {"success": false, "error": "PHONE_KEY_PUBLIC_KEY_NOT_FOUND"} before a key pair is loaded.
  void getPublicKeyHash(Resolver resolve, Rejecter reject);
  // The transport's status dictionary (null before its set-up).
  void getStatus(Resolver resolve, Rejecter reject);

  // ---- Exported: monitoring, account and vehicle (no answer) ----
  void startMonitoringForRegion(std::optional<platform::bridge::Dictionary> dict);
  void stopMonitoringForRegions();
  void startMonitoringRSSI();
  void stopMonitoringRSSI();
  void startUpdatingLocation();
  void setAccountEmail(std::optional<std::string> email);
  void setSelectedVIN(std::optional<std::string> vin);

  // ---- Exported: keyless entry and whitelist (promises of the command result) ----
  void commandUnlock(Resolver resolve, Rejecter reject);
  void commandLock(Resolver resolve, Rejecter reject);
  void commandFrunk(Resolver resolve, Rejecter reject);
  void commandTrunk(Resolver resolve, Rejecter reject);
  void commandChargePort(Resolver resolve, Rejecter reject);
  void updateWhitelist(Resolver resolve, Rejecter reject);
  void addToWhitelist(Resolver resolve, Rejecter reject);
  void removeFromWhitelist(Resolver resolve, Rejecter reject);

  // Sends the keyless-entry `action` (RKEAction_E); not exported.
  void handleCommands(int32_t action, CompletionHandler completionHandler);

  // ---- BLEHelperDelegate ----
  // Sends the event to the script when the module has a bridge and the script listens;
  // otherwise drops it. Nothing is queued.
  void shouldTriggerEvent(const std::string& event, const Json& params) override;

  bool eventSubscriptionsReady() const { return event_subscriptions_ready_.load(); }

 private:
  DADOD(std::shared_ptr<BLEHelper> transport, std::shared_ptr<BLELogic> logic);

  // Resolves the promise with the transport's or session logic's result.
  static CompletionHandler ResolveWith(Resolver resolve);

  const std::shared_ptr<BLEHelper> transport_;
  const std::shared_ptr<BLELogic> logic_;
  // Written on the module's queue, read on the transport's queues.
  std::atomic<bool> event_subscriptions_ready_{false};
};
