#include "platform/bluetooth/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"

namespace platform::bluetooth {
namespace {

namespace fs = std::filesystem;

// A socket bound at `path`: listening (the file of a live server) or closed again at once (the
// file a server leaves when it ends without removing it). The listening descriptor, or -1.
int BindAt(const fs::path& path, bool keep_listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  if (keep_listening) {
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
  }
  close(fd);
  return -1;
}

struct stat Lstat(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// What the listener finds at its path, and what becomes of it: only a stale socket is replaced;
// everything else is left exactly as it was and refused with the reason.
TEST(UnixSocketTest, ListenReplacesOnlyAStaleSocket) {
  struct Case {
    const char* what;
    // Puts the thing at `path` (in the empty folder `dir`); a descriptor to close after, or -1.
    std::function<int(const fs::path& path, const fs::path& dir)> make;
    int refused_with;    // 0: listens
    const char* reason;  // in the refusal's message
    // What must still hold afterwards, beyond the file at `path` being the same; may be empty.
    std::function<void(const fs::path& path, const fs::path& dir)> kept = nullptr;
  };
  const Case kCases[] = {
      {"nothing", [](const fs::path&, const fs::path&) { return -1; }, 0, ""},
      {"a stale socket", [](const fs::path& path, const fs::path&) { return BindAt(path, false); },
       0, ""},
      {"a live socket", [](const fs::path& path, const fs::path&) { return BindAt(path, true); },
       EADDRINUSE, "a server is listening on it"},
      {"a regular file",
       [](const fs::path& path, const fs::path&) {
         std::ofstream(path) << "keep me";
         return -1;
       },
       EEXIST, "a regular file is there",
       [](const fs::path& path, const fs::path&) {
         EXPECT_EQ(foundation::ReadFile(path).value_or(""), "keep me");
       }},
      {"an empty folder",
       [](const fs::path& path, const fs::path&) {
         fs::create_directory(path);
         return -1;
       },
       EEXIST, "a folder is there"},
      {"a symbolic link to a stale socket",
       [](const fs::path& path, const fs::path& dir) {
         BindAt(dir / "target.sock", false);
         fs::create_symlink(dir / "target.sock", path);
         return -1;
       },
       EEXIST, "a symbolic link is there",
       [](const fs::path&, const fs::path& dir) {
         EXPECT_TRUE(S_ISSOCK(Lstat(dir / "target.sock").st_mode));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    foundation::TempDirectory dir;
    const fs::path path = dir.path() / "radio.sock";
    const int holder = c.make(path, dir.path());
    std::optional<struct stat> before;
    if (fs::exists(fs::symlink_status(path))) before = Lstat(path);

    foundation::Result<int> listening = ListenOnUnixSocket(path);
    if (c.refused_with == 0) {
      ASSERT_TRUE(listening) << listening.error().message;
      const int peer = ConnectToUnixSocket(path);
      EXPECT_GE(peer, 0);
      const int accepted = accept(*listening, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      CloseSocket(accepted);
      CloseSocket(peer);
      CloseSocket(*listening);
    } else if (listening) {
      ADD_FAILURE() << "listens instead of refusing";
      CloseSocket(*listening);
    } else {
      EXPECT_EQ(listening.error().code, c.refused_with);
      EXPECT_NE(listening.error().message.find(c.reason), std::string::npos)
          << listening.error().message;
      EXPECT_NE(listening.error().message.find(path.string()), std::string::npos);
      // Left as it was: the same file (and a live listener still answers, below).
      ASSERT_TRUE(before);
      const struct stat after = Lstat(path);
      EXPECT_EQ(after.st_ino, before->st_ino);
      EXPECT_EQ(after.st_mode, before->st_mode);
    }
    if (holder >= 0) {
      const int peer = ConnectToUnixSocket(path);
      EXPECT_GE(peer, 0);
      CloseSocket(peer);
      CloseSocket(holder);
    }
    if (c.kept) c.kept(path, dir.path());
  }
}

}  // namespace
}  // namespace platform::bluetooth
