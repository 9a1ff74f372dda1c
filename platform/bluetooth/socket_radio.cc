/*
 * Implements the socket-backed radio. Each operation is encoded as one JSON line and written under
 * write_mutex_. One reader thread parses the peer's lines, turning them into observer reports or
 * into known-peripheral records. Every kReportsPerBatch reports, the reader waits in AwaitRoom
 * until fewer than kBatchesInFlight batches are unhandled, and it shares the Window with the
 * observer's callbacks for this. Stop sets stopping_, closes the window and shuts the socket, so
 * the reader ends without a report; a stream that ends any other way goes through EndLink, which
 * reports powered off.
 */
#include "platform/bluetooth/socket_radio.h"

#include <new>
#include <system_error>

#include "platform/bluetooth/radio_protocol.h"
#include "platform/bluetooth/unix_socket.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"

namespace platform::bluetooth {

SocketRadio::SocketRadio(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)) {}

SocketRadio::~SocketRadio() {
  // Stop joins the reader before the descriptor is closed, so the reader never reads a closed or
  // reused descriptor.
  Stop();
  CloseSocket(fd_);
}

void SocketRadio::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once set, ReadLines and EndLink give up at their next check without reporting anything.
    stopping_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(window_->mutex);
    // Wakes a reader blocked in AwaitRoom, which then returns false.
    window_->closed = true;
  }
  window_->changed.notify_all();
  ShutdownSocket(fd_);  // wakes the reader, and a send blocked on a peer that does not read
  if (reader_.joinable()) reader_.join();
}

void SocketRadio::Start(std::shared_ptr<RadioObserver> observer) {
  int fd = ConnectToUnixSocket(socket_path_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the reader starts, so the reader's first line finds it; a failed connect
    // reports powered off on the caller's thread.
    observer_ = observer;
  }
  if (fd < 0) {
    if (observer) observer->OnStateChanged(CentralState::kPoweredOff);
    return;
  }
  fd_ = fd;
  try {
    reader_ = std::thread([this, fd] { ReadLoop(fd); });
  } catch (const std::system_error& error) {
    // Without its reader the link cannot serve: the radio is off, as without a peer.
    foundation::SystemLogf("[bluetooth] socket radio: cannot make its reader thread: %s",
                           error.what());
    // Later Sends fail; the descriptor stays in fd_ for the destructor to close.
    ShutdownSocket(fd_);
    if (observer) observer->OnStateChanged(CentralState::kPoweredOff);
  }
}

std::optional<std::string> SocketRadio::KnownPeripheralName(const std::string& peripheral) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A lookup counts as a use, making the entry the most recently used.
  const std::string* name = known_.Use(peripheral);
  if (!name) return std::nullopt;
  return *name;
}

void SocketRadio::Send(const foundation::Json& message) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!WriteLine(fd_, foundation::ToJsonText(message))) {
    foundation::SystemLogf("[bluetooth] socket radio: \"%s\" not sent, no peer",
                           message.value("type", "").c_str());
  }
}

void SocketRadio::SetScanning(bool scanning) { Send(EncodeScan(scanning)); }

void SocketRadio::Connect(const std::string& peripheral) { Send(EncodeConnect(peripheral)); }

void SocketRadio::Disconnect(const std::string& peripheral) { Send(EncodeDisconnect(peripheral)); }

void SocketRadio::DiscoverServices(const std::string& peripheral, const std::vector<Uuid>& filter) {
  Send(EncodeDiscoverServices(peripheral, filter));
}

void SocketRadio::DiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                                          const std::vector<Uuid>& filter) {
  Send(EncodeDiscoverCharacteristics(peripheral, service, filter));
}

void SocketRadio::SetNotify(const std::string& peripheral, const Uuid& service,
                            const Uuid& characteristic, bool enabled) {
  Send(EncodeSetNotify(peripheral, service, characteristic, enabled));
}

void SocketRadio::Write(const std::string& peripheral, const Uuid& service,
                        const Uuid& characteristic, const Bytes& value) {
  Send(EncodeWrite(peripheral, service, characteristic, value));
}

void SocketRadio::ReadRssi(const std::string& peripheral) { Send(EncodeReadRssi(peripheral)); }

void SocketRadio::ReadLoop(int fd) {
  bool out_of_memory = false;
  bool stopped = false;
  try {
    // ReadLines returns false only when stopping; a stream that ended gives true, so EndLink runs.
    stopped = !ReadLines(fd);
  } catch (const std::bad_alloc&) {
    // A line or a report lost: what the central believes of the peer can no longer be trusted.
    out_of_memory = true;
    stopped = false;
  }
  if (!stopped) {
    try {
      EndLink(fd, out_of_memory);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  // Reported once, after the link has been ended and the observer told.
  if (out_of_memory) dispatch::ReportOutOfMemory();
}

bool SocketRadio::ReadLines(int fd) {
  LineReader reader(fd);
  size_t reports = 0;  // in the batch being made
  while (std::optional<std::string> line = reader.Next()) {
    std::shared_ptr<RadioObserver> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      observer = observer_.lock();
    }
    // Lines with no observer, known-peripheral records and malformed lines do not count toward a
    // batch.
    if (!observer || !HandleLine(*line, *observer)) continue;
    // E.g. the 256th report completes the fourth batch: unhandled reaches 4 and the reader blocks
    // until the first batch's callback runs.
    if (++reports < kReportsPerBatch) continue;
    reports = 0;
    if (!AwaitRoom(*observer)) return false;
  }
  return true;
}

void SocketRadio::EndLink(int fd, bool out_of_memory) {
  std::shared_ptr<RadioObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    observer = observer_.lock();
  }
  ShutdownSocket(fd);  // later sends fail instead of reaching a half-closed peer
  foundation::SystemLog(out_of_memory ? "[bluetooth] socket radio: out of memory: link ended"
                                      : "[bluetooth] socket radio: peer went away");
  if (observer) observer->OnStateChanged(CentralState::kPoweredOff);
}

bool SocketRadio::HandleLine(const std::string& line, RadioObserver& observer) {
  std::optional<foundation::Json> message = foundation::ParseJson(line);
  if (message) {
    if (auto known = DecodeKnownPeripheral(*message)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Records are stored with the lock held because KnownPeripheralName reads the map from other
      // threads.
      known_.Put(known->first, known->second, [](const std::string&) { return false; });
      return false;
    }
    if (DecodeEvent(*message, observer)) return true;
  }
  // Reached both for unparsable text and for JSON that is neither a record nor an event; at most
  // 200 characters are logged.
  foundation::SystemLogf("[bluetooth] socket radio: malformed line ignored: %.200s", line.c_str());
  return false;
}

bool SocketRadio::AwaitRoom(RadioObserver& observer) {
  {
    std::lock_guard<std::mutex> lock(window_->mutex);
    ++window_->unhandled;
  }
  // The callback holds the shared Window, not this, so it stays valid if it runs after the radio
  // is destroyed.
  observer.WhenHandled([window = window_] {
    {
      std::lock_guard<std::mutex> lock(window->mutex);
      --window->unhandled;
    }
    window->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(window_->mutex);
  window_->changed.wait(lock,
                        [&] { return window_->closed || window_->unhandled < kBatchesInFlight; });
  // A closed window means false even if room has opened.
  return !window_->closed;
}

}  // namespace platform::bluetooth
