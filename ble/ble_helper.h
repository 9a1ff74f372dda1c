#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/command_writer.h"
#include "ble/endpoint_registry.h"
#include "ble/endpoint_scan.h"
#include "ble/phone_key_queues.h"
#include "ble/phone_key_transport.h"
#include "ble/region_monitor.h"
#include "ble/rssi_monitor.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/bluetooth/peripheral.h"
#include "platform/bluetooth/radio.h"
#include "platform/bluetooth/uuid.h"
#include "platform/dispatch/dispatch_queue.h"

class BLELogic;
class PhoneKeyClient;

// Receives the phone key's script events. The phone-key script module implements it.
class BLEHelperDelegate {
 public:
  virtual ~BLEHelperDelegate() = default;
  // `event` is "status" (params: the status dictionary, null before set-up) or "log" (params: the
  // log line as a JSON string). Called on whatever queue raised the event; whether the event
  // reaches the script is the delegate's decision.
  virtual void shouldTriggerEvent(const std::string& event, const nlohmann::json& params) = 0;
};

// The phone key's Bluetooth Low Energy transport: owns the central, finds the selected vehicle's
// endpoints (peripherals named after the VIN, ending in "R", "D", "P" or "C"), keeps them
// connected, prepares the center endpoint "C" for the key protocol, carries the session logic's
// frames to it, hands every notification to the session logic, and keeps the status record that
// the script sees; it is the log path of the whole phone key.
//
// It coordinates parts that each keep one concern: the endpoint registry (endpoint_registry.h),
// the scan's state and rules (endpoint_scan.h), the command writer (command_writer.h), the
// signal strengths (rssi_monitor.h) and beacon regions (region_monitor.h). Callers reach the
// registry, the scan and the two monitors through the accessors below. Its own operations live
// in ble_helper.cc (set-up, account and vehicle, central state, scan, stored endpoints),
// ble_helper_connections.cc (links, the center endpoint, notifications, frames) and
// ble_helper_status.cc (the status record and the log).
//
// Threading: all state belongs to "ble_cbcentral_queue", where every Bluetooth callback, delayed
// connect and write acknowledgement runs (it shares its target with the session logic's queue
// through PhoneKeyQueues). Public operations called from elsewhere (the script module's queue,
// the main queue) run there synchronously; called on it, or on the session logic's queue, they
// run at once. Debug builds check that the state is touched on the queue only. The scan time-out,
// the command time-outs and the RSSI timer run on the main queue and hand their work over.
class BLEHelper final : public PhoneKeyTransport,
                        public platform::bluetooth::CentralManagerDelegate,
                        public platform::bluetooth::PeripheralDelegate,
                        public std::enable_shared_from_this<BLEHelper> {
 public:
  using Json = nlohmann::json;
  using Peripheral = platform::bluetooth::Peripheral;
  using PeripheralPtr = std::shared_ptr<Peripheral>;
  using CentralManager = platform::bluetooth::CentralManager;
  using ScanCompletionHandler = EndpointScan::ScanCompletionHandler;
  using StatusHandler = std::function<void(const Json& status)>;

  // What a transport is made of: a radio, the session logic, the phone key's queues, the client
  // services and the application's state.
  struct Options {
    std::shared_ptr<platform::bluetooth::Radio> radio;
    // Told of connections, notifications, account and vehicle changes; becomes this transport's
    // user (setTransport) at Create.
    std::weak_ptr<BLELogic> logic;
    PhoneKeyQueues queues;
    // The client services: stored account, vehicle and endpoints, beacon listening and the
    // location manager. Required.
    std::shared_ptr<PhoneKeyClient> client;
    // Whether the application is active; empty: always.
    std::function<bool()> application_active;
  };

  // A stored endpoint of older vehicles, removed on the next load.
  static constexpr std::string_view kFrontEndpointPosition = "F";
  static constexpr int64_t kPoweredOnState = 5;
  static constexpr int64_t kResettingState = 1;
  static constexpr std::string_view kRestoreIdentifier = "centralManagerID";
  static constexpr size_t kChunkSize = CommandWriter::kChunkSize;
  static constexpr std::chrono::milliseconds kReconnectDelay{1000};
  static constexpr std::chrono::milliseconds kCommandTimeout = CommandWriter::kCommandTimeout;

  static const platform::bluetooth::Uuid kAdvertisedService;     // "1122"
  static const platform::bluetooth::Uuid kPhoneKeyService;       // 00000211-b2d1-...
  static const platform::bluetooth::Uuid kWriteCharacteristic;   // 00000212-b2d1-...
  static const platform::bluetooth::Uuid kNotifyCharacteristic;  // 00000213-b2d1-...
  static const platform::bluetooth::Uuid kThirdCharacteristic;   // 00000214-b2d1-... (unused)

  static std::shared_ptr<BLEHelper> Create(Options options);
  ~BLEHelper() override;
  BLEHelper(const BLEHelper&) = delete;
  BLEHelper& operator=(const BLEHelper&) = delete;

  // ---- The parts ----
  // Made with the transport and never replaced. The registry, the scan and the RSSI monitor keep
  // their state on "ble_cbcentral_queue" and may be called from any queue.
  EndpointRegistry& registry() { return registry_; }
  EndpointScan& endpointScan() { return scan_; }
  RssiMonitor& rssiMonitor() { return *rssi_; }
  RegionMonitor& regionMonitor() { return regions_; }

  // ---- Central and endpoint discovery ----
  // Starts the transport: beacon listening, the central (with state restoration), the empty
  // registry and status record, the RSSI check, and the stored account and vehicle.
  void setup();
  // Stops the transport for good, at the application's end: the scan stops and its completion is
  // answered as at its time-out, the frames awaiting acknowledgement fail as timed out, and the
  // central and the endpoints report to this transport no more. Runs on "ble_cbcentral_queue",
  // so no Bluetooth callback is inside this transport once it returns.
  void shutdown();
  // Looks for the VIN's endpoints. `completionHandler` is called exactly once: at once when
  // refused, otherwise when all four endpoints are registered or at the scan's time-out.
  void scanForPeripherals(const std::optional<std::string>& vin,
                          ScanCompletionHandler completionHandler);
  // Forgets the vehicle's endpoints (stored and registered) and its session keys.
  void clearPeripherals(std::function<void()> completionHandler);
  void setAccountEmail(const std::optional<std::string>& email);
  void setSelectedVIN(const std::optional<std::string>& vin);
  std::optional<std::string> accountEmail() const;
  std::optional<std::string> selectedVIN() const;
  // The VIN of the stored vehicle snapshot.
  std::optional<std::string> getCurrentVIN();
  void savePeripherals(const std::vector<PeripheralPtr>& peripherals);
  // The stored endpoints' identifiers.
  std::vector<std::string> loadPeripherals();
  void recoverPeripherals();
  // Connects on "ble_cbcentral_queue", after 1 second when delayed.
  void connectToPeripheral(const PeripheralPtr& peripheral,
                           const std::shared_ptr<CentralManager>& central, bool delayed);
  void forceDisconnectPeripherals();
  static std::string centralStateName(int64_t state);
  static std::string bluetoothStateName(int64_t state);
  std::shared_ptr<CentralManager> centralManager() const;

  // ---- Connections and command transport ----
  int64_t getCenterEndpointPeripheralState() override;
  // Drops the center endpoint's link; it reconnects as any dropped endpoint does.
  void resetCentralPeripheral();
  void sendBLECommandNSData(std::span<const uint8_t> frame, int32_t destination,
                            CompletionHandler completion) override;

  // ---- Status ----
  void sendCryptoKeyUpdate(bool localKeyPair, bool remoteKeyPair, bool sharedSecret,
                           uint32_t permissions) override;
  void sendWhiteListUpdate(int32_t numberOfEntries, bool isKeyOnWhitelist) override;
  void sendCryptoInitializationVectorUpdate(uint32_t counter) override;
  void sendProtobufStatusUpdate(bool locked, bool isDriverFrontDoorOpen,
                                bool isPassengerFrontDoorOpen, bool isDriverRearDoorOpen,
                                bool isPassengerRearDoorOpen, bool isFrunkOpen,
                                bool isTrunkOpen) override;
  // Removes the vehicle's lock and closure keys.
  void clearTransientStateInformation();
  // Empties the record; without `includingKeyPair`, "local_key_pair" stays.
  void clearStateInformation(bool includingKeyPair);
  // The status dictionary; null before set-up.
  Json getStatusData();
  void sendStatus();
  void getStatus(StatusHandler completionHandler);

  // ---- Log ----
  // To the crash kit's breadcrumbs, and to the delegate as a "log" event (or, without a delegate,
  // to the pre-launch buffer with its date).
  void log(std::string_view message) override;
  std::vector<std::string> preLaunchLogBuffer() const;
  void resetPreLaunchLogBuffer();
  std::shared_ptr<BLEHelperDelegate> delegate() const;
  void setDelegate(std::shared_ptr<BLEHelperDelegate> delegate);

  // ---- Platform callbacks (on "ble_cbcentral_queue") ----
  void DidUpdateState(CentralManager& central) override;
  void WillRestoreState(CentralManager& central,
                        const platform::bluetooth::RestoredState& state) override;
  void DidDiscoverPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                             const platform::bluetooth::AdvertisementData& data, int rssi) override;
  void DidConnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral) override;
  void DidFailToConnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                                  const std::optional<platform::bluetooth::Error>& error) override;
  void DidDisconnectPeripheral(CentralManager& central, const PeripheralPtr& peripheral,
                               const std::optional<platform::bluetooth::Error>& error) override;
  void DidDiscoverServices(Peripheral& peripheral,
                           const std::optional<platform::bluetooth::Error>& error) override;
  void DidDiscoverCharacteristics(Peripheral& peripheral, platform::bluetooth::Service& service,
                                  const std::optional<platform::bluetooth::Error>& error) override;
  void DidUpdateNotificationState(Peripheral& peripheral,
                                  platform::bluetooth::Characteristic& characteristic,
                                  const std::optional<platform::bluetooth::Error>& error) override;
  void DidUpdateValue(Peripheral& peripheral, platform::bluetooth::Characteristic& characteristic,
                      const std::optional<platform::bluetooth::Error>& error) override;
  void DidWriteValue(Peripheral& peripheral, platform::bluetooth::Characteristic& characteristic,
                     const std::optional<platform::bluetooth::Error>& error) override;
  void DidReadRssi(Peripheral& peripheral, int rssi,
                   const std::optional<platform::bluetooth::Error>& error) override;

 private:
  explicit BLEHelper(Options options);

  void CheckOnQueue() const;
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // For log lines: "<identifier> '<name>'", and a list of them in brackets.
  static std::string Describe(const Peripheral& peripheral);
  static std::string Describe(const std::vector<PeripheralPtr>& peripherals);
  std::shared_ptr<BLELogic> Logic() const;
  // ---- On queue_ ----
  bool IsPoweredOn() const;
  // Runs 5 seconds after a scan started.
  void ScanTimedOut();
  // Answers the running scan, when one waits, with its result.
  void CompleteScan();
  // One pass of the RSSI timer: reads the connected endpoints, -1000 for the others, and sends
  // the status.
  void readRSSIValues();
  // Changes the status record when it exists.
  void UpdateStatus(const std::function<void(Json& record)>& change);
  // Cancels the connection of the endpoint `identifier`, whose command writes went
  // unacknowledged; a registered endpoint is then connected again, as after any disconnection.
  void DropLink(const std::string& identifier);

  const std::shared_ptr<platform::bluetooth::Radio> radio_;
  const std::weak_ptr<BLELogic> logic_;
  const PhoneKeyQueues queues_;
  // "ble_cbcentral_queue": the queue that owns the state below.
  const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
  const std::shared_ptr<PhoneKeyClient> client_;
  RegionMonitor regions_;
  // Made by Create; never changed afterwards. Each keeps its state on queue_ (and, for the RSSI
  // timer, the main queue).
  std::shared_ptr<CommandWriter> writer_;
  std::shared_ptr<RssiMonitor> rssi_;

  // On queue_ only.
  std::shared_ptr<BLEHelperDelegate> delegate_;
  std::vector<std::string> pre_launch_log_buffer_;
  std::shared_ptr<CentralManager> central_;
  std::optional<std::string> selected_vin_;
  std::optional<std::string> account_email_;
  std::optional<Json> vehicle_status_;  // absent before setup

  // Their state lives on queue_. The registry's end detaches the endpoints from this transport.
  EndpointRegistry registry_;
  EndpointScan scan_;
};
