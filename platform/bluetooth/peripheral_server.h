#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/bluetooth/sim_radio.h"
#include "platform/foundation/result.h"

namespace platform::bluetooth {

// Serves the peripherals of a SimRadio over a Unix-domain socket, to one central (a SocketRadio
// in another process, or in this one) at a time, in the line protocol of docs/radio-protocol.md.
// The radio's latency and fault script apply as they do in process. One thread accepts and reads;
// commands go to the radio, which works on its queue; its reports are written back as events.
// When the central goes away, the scan stops and every link is dropped; so it does when memory
// runs out while the central is served (the central is dropped, and that is reported:
// dispatch::ReportOutOfMemory).
class PeripheralServer {
 public:
  // Listens at `socket_path` (replacing only a stale socket there: ListenOnUnixSocket), or says
  // why it cannot. The radio must have no other observer.
  static foundation::Result<std::unique_ptr<PeripheralServer>> Create(
      const std::filesystem::path& socket_path, std::shared_ptr<SimRadio> radio);
  // Closes the connection, stops the thread and removes the socket file it bound, when that is
  // still what the path names (not a file or a newer server's socket put there since).
  ~PeripheralServer();
  PeripheralServer(const PeripheralServer&) = delete;
  PeripheralServer& operator=(const PeripheralServer&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  class Link;

  // The socket file it bound, by device and inode.
  struct BoundFile {
    dev_t device = 0;
    ino_t inode = 0;
  };

  PeripheralServer(std::filesystem::path socket_path, std::shared_ptr<SimRadio> radio,
                   int listen_fd, BoundFile bound);
  void AcceptLoop();
  // Reads the commands of the central connected on `fd` until it goes away.
  void Serve(int fd);

  const std::filesystem::path socket_path_;
  const BoundFile bound_;
  const std::shared_ptr<SimRadio> radio_;
  const int listen_fd_;
  std::shared_ptr<Link> link_;  // the radio's observer: writes events to the connected central
  std::thread thread_;
};

}  // namespace platform::bluetooth
