#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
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
// state the central's state stays unknown; without a peer, or when the peer goes away (or memory
// runs out on the reader), the radio reports powered off. Malformed lines are logged and ignored.
class SocketRadio : public Radio {
 public:
  // The peripherals the peer's "peripheral" records name that the radio keeps for retrieval by
  // identifier: a peer hosts a few (a vehicle four), so thousands leave room while a peer that
  // sends record after record cannot fill memory. Past it the records least recently sent or
  // looked up go first; a peripheral in use is the central's own and does not depend on them.
  static constexpr size_t kMaxKnownPeripherals = 4096;
  // How far the reader runs ahead of the observer: after each kReportsPerBatch reports it asks
  // to hear when they are handled (RadioObserver::WhenHandled), and it reads no further while
  // kBatchesInFlight batches are not. So at most 256 reports wait on the central's queue: enough
  // to keep it busy, few enough that work queued behind them (a time-out's hop onto the queue)
  // waits milliseconds, not until a flood ends; a faster peer waits on its socket instead.
  static constexpr size_t kReportsPerBatch = 64;
  static constexpr size_t kBatchesInFlight = 4;

  explicit SocketRadio(std::filesystem::path socket_path);
  // Stops.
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

  // Ends the link for good, at once however much the peer is sending: the reader stops (the
  // reports it handed on stay queued) and the socket is shut down, without a report. Later
  // operations are not sent. Call it from one thread at a time; the destructor calls it too.
  void Stop();

 private:
  // The reader's batches not yet handled. Shared with the observer's callbacks, which may come
  // after the radio is gone.
  struct Window {
    std::mutex mutex;
    std::condition_variable changed;
    size_t unhandled = 0;
    bool closed = false;  // Stop: the reader waits no more
  };

  void Send(const foundation::Json& message);
  // The reader's thread. Memory that runs out while it reads or reports ends the link as when
  // the peer goes away (a lost line would leave the central believing what is no longer so),
  // and is reported (dispatch::ReportOutOfMemory).
  void ReadLoop(int fd);
  // Hands the peer's lines on until the stream ends (true) or the radio stops (false).
  bool ReadLines(int fd);
  // The stream ended, unless the radio is stopping: later sends fail and the radio is off.
  void EndLink(int fd, bool out_of_memory);
  // True when the line became a report to `observer`.
  bool HandleLine(const std::string& line, RadioObserver& observer);
  // Counts a batch unhandled until `observer` has handled it, then waits while kBatchesInFlight
  // are; false when the radio stops meanwhile.
  bool AwaitRoom(RadioObserver& observer);

  const std::filesystem::path socket_path_;
  std::mutex write_mutex_;   // one line at a time; never held while waiting for the reader
  std::atomic<int> fd_{-1};  // set by Start; shut down by Stop, closed by the destructor
  std::mutex mutex_;
  bool stopping_ = false;
  std::weak_ptr<RadioObserver> observer_;
  LruMap<std::string> known_{kMaxKnownPeripherals};  // identifier to name
  const std::shared_ptr<Window> window_ = std::make_shared<Window>();
  std::thread reader_;
};

}  // namespace platform::bluetooth
