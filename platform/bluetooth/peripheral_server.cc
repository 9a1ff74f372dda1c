#include "platform/bluetooth/peripheral_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <optional>

#include "platform/bluetooth/radio_protocol.h"
#include "platform/bluetooth/unix_socket.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"

namespace platform::bluetooth {

// The connection to the current central, if any. Reports of the radio become event lines on it;
// with no central they are dropped, except the radio's state, which a new central gets first.
class PeripheralServer::Link : public EventEncoder {
 public:
  explicit Link(std::shared_ptr<SimRadio> radio)
      : EventEncoder([this](const foundation::Json& event) { Write(event); }),
        radio_(std::move(radio)) {}

  // Kept and sent under one lock, so that a central connecting meanwhile gets it once.
  void OnStateChanged(CentralState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    if (fd_ >= 0) WriteLine(fd_, StateLine(state));
  }

  // A central connected: it learns the known peripherals, then the radio's state.
  void Open(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    if (stopping_) ShutdownSocket(fd_);
    for (const auto& [identifier, name] : radio_->KnownPeripherals()) {
      WriteLine(fd_, foundation::ToJsonText(EncodeKnownPeripheral(identifier, name)));
    }
    if (state_) WriteLine(fd_, StateLine(*state_));
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = -1;
  }

  // Wakes the thread reading the current central, or the next one.
  void Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ShutdownSocket(fd_);
  }

 private:
  static std::string StateLine(CentralState state) {
    std::string line;
    EventEncoder([&](const foundation::Json& event) {
      line = foundation::ToJsonText(event);
    }).OnStateChanged(state);
    return line;
  }

  void Write(const foundation::Json& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) WriteLine(fd_, foundation::ToJsonText(event));
  }

  const std::shared_ptr<SimRadio> radio_;
  std::mutex mutex_;
  int fd_ = -1;
  bool stopping_ = false;
  std::optional<CentralState> state_;
};

foundation::Result<std::unique_ptr<PeripheralServer>> PeripheralServer::Create(
    const std::filesystem::path& socket_path, std::shared_ptr<SimRadio> radio) {
  foundation::Result<int> listen_fd = ListenOnUnixSocket(socket_path);
  if (!listen_fd) return listen_fd.error();
  // The file the bind made, so that only it is removed at the end.
  struct stat bound {};
  if (::lstat(socket_path.c_str(), &bound) != 0) {
    const int error = errno;
    CloseSocket(*listen_fd);
    return foundation::Error{error, "cannot find the socket bound at " + socket_path.string()};
  }
  return std::unique_ptr<PeripheralServer>(new PeripheralServer(
      socket_path, std::move(radio), *listen_fd, BoundFile{bound.st_dev, bound.st_ino}));
}

PeripheralServer::PeripheralServer(std::filesystem::path socket_path,
                                   std::shared_ptr<SimRadio> radio, int listen_fd, BoundFile bound)
    : socket_path_(std::move(socket_path)),
      bound_(bound),
      radio_(std::move(radio)),
      listen_fd_(listen_fd),
      link_(std::make_shared<Link>(radio_)) {
  radio_->Start(link_);
  thread_ = std::thread([this] { AcceptLoop(); });
}

PeripheralServer::~PeripheralServer() {
  ShutdownSocket(listen_fd_);  // wakes accept()
  link_->Shutdown();           // wakes the read of a connected central
  thread_.join();
  CloseSocket(listen_fd_);
  // A file put at the path since, or the socket of a newer server there, is not this one's.
  struct stat named {};
  if (::lstat(socket_path_.c_str(), &named) == 0 && S_ISSOCK(named.st_mode) &&
      named.st_dev == bound_.device && named.st_ino == bound_.inode) {
    ::unlink(socket_path_.c_str());
  }
}

void PeripheralServer::AcceptLoop() {
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Memory that runs out while a central is served drops that central as if it went away (a
    // lost command would leave it waiting for an answer), and the thread goes on accepting.
    bool out_of_memory = false;
    try {
      Serve(fd);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    link_->Close();
    CloseSocket(fd);
    try {
      foundation::SystemLog(out_of_memory
                                ? "[bluetooth] peripheral server: out of memory: central dropped"
                                : "[bluetooth] peripheral server: central went away");
      radio_->SetScanning(false);
      for (const auto& [identifier, name] : radio_->KnownPeripherals()) {
        radio_->Disconnect(identifier);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory) dispatch::ReportOutOfMemory();
  }
}

void PeripheralServer::Serve(int fd) {
  foundation::SystemLog("[bluetooth] peripheral server: central connected");
  link_->Open(fd);
  LineReader reader(fd);
  while (std::optional<std::string> line = reader.Next()) {
    std::optional<foundation::Json> command = foundation::ParseJson(*line);
    if (!command || !DecodeCommand(*command, *radio_)) {
      foundation::SystemLogf("[bluetooth] peripheral server: malformed line ignored: %.200s",
                             line->c_str());
    }
  }
}

}  // namespace platform::bluetooth
