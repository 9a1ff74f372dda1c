/*
 * Links BLELogic straight to a simulated vehicle in the same process. A frame is recorded, copied
 * onto the radio queue and written to the vehicle in chunks, and its result is handed back on the
 * cbcentral queue. Vehicle notifications travel the other way, to receiveBytes. connection_
 * numbers each connection, and every posted block compares the number it captured with the current
 * one through IsLive, so blocks from before a Disconnect or a reconnect are dropped. Status
 * reports and log lines are stored under mutex_ for tests to read.
 */
#include "ble/testing/direct_vehicle_link.h"

#include <algorithm>
#include <utility>

#include "ble/ble_logic.h"
#include "ble/phone_key_status.h"

using platform::dispatch::DispatchQueue;

DirectVehicleLink::DirectVehicleLink(std::shared_ptr<sim::VehicleSim> vehicle,
                                     std::shared_ptr<DispatchQueue> cbcentral_queue)
    : vehicle_(std::move(vehicle)),
      cbcentral_(std::move(cbcentral_queue)),
      radio_(DispatchQueue::Create("direct_vehicle_link_radio")) {
  // The vehicle calls the sink on the radio queue, inside WriteFromPhone or a test control.
  vehicle_->SetNotificationSink([this](const Bytes& chunk) { OnVehicleNotification(chunk); });
}

DirectVehicleLink::~DirectVehicleLink() { vehicle_->SetNotificationSink(nullptr); }

void DirectVehicleLink::Attach(std::weak_ptr<BLELogic> logic) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held weakly: each delivery locks it and is dropped once the logic is gone.
  logic_ = std::move(logic);
}

void DirectVehicleLink::SetLatency(Duration one_way) {
  std::lock_guard<std::mutex> lock(mutex_);
  latency_ = one_way;
}

void DirectVehicleLink::Post(const std::shared_ptr<DispatchQueue>& queue,
                             platform::dispatch::Task task) {
  // The latency is copied under the lock and posting happens after the lock is released. A
  // positive value delays both the frame's hop to the radio queue and each notification's hop
  // back.
  Duration latency;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    latency = latency_;
  }
  if (latency > Duration::zero()) {
    queue->AsyncAfter(latency, std::move(task));
  } else {
    queue->Async(std::move(task));
  }
}

bool DirectVehicleLink::IsLive(uint64_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_ && connection_ == connection;
}

void DirectVehicleLink::Connect() {
  uint64_t connection;
  std::weak_ptr<BLELogic> logic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    // A fresh number: blocks captured under the old number, say 3, fail IsLive once the number is
    // 4.
    connection = ++connection_;
    logic = logic_;
  }
  radio_->Async([self = shared_from_this()] { self->vehicle_->OnPhoneConnected(); });
  cbcentral_->Async([self = shared_from_this(), connection, logic] {
    // A Disconnect between posting and running makes this block skip connectionEstablished.
    if (!self->IsLive(connection)) return;
    if (std::shared_ptr<BLELogic> session = logic.lock()) session->connectionEstablished();
  });
}

void DirectVehicleLink::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  // Bumping the number drops in-flight blocks even if the link connects again later.
  // SetEndpointConnected keeps the number, so those blocks become live again once it is set back
  // to true.
  ++connection_;
}

void DirectVehicleLink::SetEndpointConnected(bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = connected;
}

void DirectVehicleLink::sendBLECommandNSData(std::span<const uint8_t> frame,
                                             int32_t /*destination*/,
                                             CompletionHandler completion) {
  NameCompletion(completion, "DirectVehicleLink.sendBLECommandNSData");
  uint64_t connection;
  const char* error = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
    // Being disconnected is checked before an empty frame, and only accepted frames are recorded.
    if (!connected_) {
      error = "PHONE_KEY_NOT_CONNECTED";
    } else if (frame.empty()) {
      error = "PHONE_KEY_TRANSMISSION_FAILURE";
    } else {
      frames_.emplace_back(frame.begin(), frame.end());
    }
  }
  if (error != nullptr) {
    // Refused frames are answered at once on the calling queue, not on cbcentral.
    if (completion) completion({{"success", false}, {"error", error}});
    return;
  }
  // The bytes are copied because the span is valid only during this call.
  Post(radio_, [self = shared_from_this(), connection, bytes = Bytes(frame.begin(), frame.end()),
                completion = std::move(completion)]() mutable {
    // Liveness is read when the block runs on the radio queue, after any latency.
    const bool live = self->IsLive(connection);
    if (live) {
      // A frame one byte longer than kChunkSize is written as two writes, the second of them one
      // byte long.
      for (size_t offset = 0; offset < bytes.size(); offset += kChunkSize) {
        const size_t end = std::min(bytes.size(), offset + kChunkSize);
        self->vehicle_->WriteFromPhone(
            std::span<const uint8_t>(bytes.data() + offset, end - offset));
      }
    }
    if (!completion) return;
    self->cbcentral_->Async([live, completion = std::move(completion)]() mutable {
      if (live) {
        completion({{"success", true}});
      } else {
        // A frame whose connection ended before it was written reports a timeout.
        completion({{"success", false}, {"error", "PHONE_KEY_COMMAND_TIMEOUT"}});
      }
    });
  });
}

void DirectVehicleLink::OnVehicleNotification(const Bytes& chunk) {
  uint64_t connection;
  std::weak_ptr<BLELogic> logic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notifications that arrive while not connected are dropped here, and the connection is
    // checked again on cbcentral.
    if (!connected_) return;
    connection = connection_;
    logic = logic_;
  }
  Post(cbcentral_, [self = shared_from_this(), connection, logic, chunk] {
    if (!self->IsLive(connection)) return;
    if (std::shared_ptr<BLELogic> session = logic.lock()) session->receiveBytes(chunk);
  });
}

int64_t DirectVehicleLink::getCenterEndpointPeripheralState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_ ? kPeripheralStateConnected : 0;
}

void DirectVehicleLink::log(std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_lines_.emplace_back(message);
}

void DirectVehicleLink::sendCryptoKeyUpdate(bool localKeyPair, bool remoteKeyPair,
                                            bool sharedSecret, uint32_t permissions) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each report overwrites only its own keys of the shared status record.
  phone_key_status::WriteKeys(status_, localKeyPair, remoteKeyPair, sharedSecret, permissions);
}

void DirectVehicleLink::sendWhiteListUpdate(int32_t numberOfEntries, bool isKeyOnWhitelist) {
  std::lock_guard<std::mutex> lock(mutex_);
  phone_key_status::WriteWhitelist(status_, numberOfEntries, isKeyOnWhitelist);
}

void DirectVehicleLink::sendCryptoInitializationVectorUpdate(uint32_t counter) {
  std::lock_guard<std::mutex> lock(mutex_);
  phone_key_status::WriteSessionCounter(status_, counter);
}

void DirectVehicleLink::sendProtobufStatusUpdate(bool locked, bool isDriverFrontDoorOpen,
                                                 bool isPassengerFrontDoorOpen,
                                                 bool isDriverRearDoorOpen,
                                                 bool isPassengerRearDoorOpen, bool isFrunkOpen,
                                                 bool isTrunkOpen) {
  std::lock_guard<std::mutex> lock(mutex_);
  phone_key_status::WriteVehicle(status_, locked, isDriverFrontDoorOpen, isPassengerFrontDoorOpen,
                                 isDriverRearDoorOpen, isPassengerRearDoorOpen, isFrunkOpen,
                                 isTrunkOpen);
}

std::vector<DirectVehicleLink::Bytes> DirectVehicleLink::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The accessors return copies taken under the lock.
  return frames_;
}

size_t DirectVehicleLink::frame_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

nlohmann::json DirectVehicleLink::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::vector<std::string> DirectVehicleLink::log_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_lines_;
}

size_t DirectVehicleLink::LogCount(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the lines that contain `text` anywhere.
  return static_cast<size_t>(
      std::count_if(log_lines_.begin(), log_lines_.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void DirectVehicleLink::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  // status_ and the connection state are kept.
  frames_.clear();
  log_lines_.clear();
}
