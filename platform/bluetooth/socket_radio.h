#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth/lru_map.h"
#include "platform/bluetooth/radio.h"
#include "platform/foundation/json.h"

namespace platform::bluetooth {

// The radio of peripherals that live in another process, behind a Unix-domain socket, spoken to
// in the line protocol of docs/radio-protocol.md. Start connects; one reader thread turns the
// peer's lines into reports (the central moves them onto its queue). Until the peer reports a
// state the central's state stays unknown; without a peer, or when the peer goes away, the radio
// reports powered off. Malformed lines are logged and ignored.
class SocketRadio : public Radio {
 public:
  // The peripherals the peer's "peripheral" records name that the radio keeps for retrieval by
  // identifier: a peer hosts a few (a vehicle four), so thousands leave room while a peer that
  // sends record after record cannot fill memory. Past it the records least recently sent or
  // looked up go first; a peripheral in use is the central's own and does not depend on them.
  static constexpr size_t kMaxKnownPeripherals = 4096;

  explicit SocketRadio(std::filesystem::path socket_path);
  ~SocketRadio() override;
  SocketRadio(const SocketRadio&) = delete;
  SocketRadio& operator=(const SocketRadio&) = delete;

  void Start(std::shared_ptr<RadioObserver> observer) override;
  std::optional<std::string> KnownPeripheralName(const std::string& peripheral) override;
  void SetScanning(bool scanning) override;
  void Connect(const std::string& peripheral) override;
  void Disconnect(const std::string& peripheral) override;
  void DiscoverServices(const std::string& peripheral, const std::vector<Uuid>& filter) override;
  void DiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                               const std::vector<Uuid>& filter) override;
  void SetNotify(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
                 bool enabled) override;
  void Write(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
             const Bytes& value) override;
  void ReadRssi(const std::string& peripheral) override;

 private:
  void Send(const foundation::Json& message);
  void ReadLoop(int fd);
  void HandleLine(const std::string& line, RadioObserver& observer);

  const std::filesystem::path socket_path_;
  std::mutex write_mutex_;  // one line at a time; never held while waiting for the reader
  int fd_ = -1;             // set by Start, closed by the destructor
  std::mutex mutex_;
  bool stopping_ = false;
  std::weak_ptr<RadioObserver> observer_;
  LruMap<std::string> known_{kMaxKnownPeripherals};  // identifier to name
  std::thread reader_;
};

}  // namespace platform::bluetooth
