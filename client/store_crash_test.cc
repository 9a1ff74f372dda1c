// A process that writes the keychain (a counter and a key pair) and the application-group
// settings in a loop is killed many times, after a random number of completed writes; after each
// kill every store must open and hold the old or the new values, and the key pair must be whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/config_data_v3.h"
#include "client/keychain_item.h"
#include "client/store_crash_writer.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/sanitizers.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/sqlite_keychain.h"

extern char** environ;

namespace {

// Each kill starts a process, which a sanitizer makes slow (about 0.4 s): fewer kills there.
// ORVANE_STORE_CRASH_KILLS sets another count for a longer run by hand.
#ifdef ORVANE_SANITIZED
constexpr int kDefaultKills = 25;
#else
constexpr int kDefaultKills = 100;
#endif

int Kills() {
  const char* text = std::getenv("ORVANE_STORE_CRASH_KILLS");
  int kills = text != nullptr ? std::atoi(text) : 0;
  return kills > 0 ? kills : kDefaultKills;
}
constexpr uint32_t kValuesPerRun = 100000;     // run k writes values from k * kValuesPerRun + 1
constexpr uint32_t kMostWritesBeforeKill = 9;  // three steps of three writes

// A directory for the stores. A kill loses nothing that the page cache holds, so tmpfs serves
// as well as a disk and its syncs cost nothing.
class CrashHome {
 public:
  CrashHome() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "orvane-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~CrashHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts the writer with its reports on a pipe; its own output goes nowhere.
pid_t StartWriter(const std::filesystem::path& home, uint32_t first, int* report) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string first_text = std::to_string(first);
  std::vector<char*> argv = {const_cast<char*>(STORE_CRASH_WRITER), const_cast<char*>(home.c_str()),
                             first_text.data(), const_cast<char*>("3"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, STORE_CRASH_WRITER, &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  *report = fds[0];
  return pid;
}

bool ReadReport(int report, uint32_t* done) {
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(done);
  while (got < sizeof *done) {
    ssize_t n = ::read(report, bytes + got, sizeof *done - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

size_t TemporaryFilesIn(const std::filesystem::path& dir) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.find(".corrupt-") != std::string::npos) ++count;
  }
  return count;
}

TEST(StoreCrashTest, EveryStoreHoldsOldOrNewValuesAfterEachKill) {
  CrashHome home;
  ASSERT_FALSE(home.path().empty());
  const std::string group = std::string(store_crash::kAppPrefix) + "." +
                            store_crash::kBundleIdentifier + ".SharedKeychainAccess";
  const std::filesystem::path suite_file = home.path() / "AppGroup" / store_crash::kGroup /
                                           "Library" / "Preferences" /
                                           (std::string(store_crash::kGroup) + ".json");
  std::mt19937 random(20);
  // What the stores held after the last kill (0: nothing yet).
  uint32_t last_counter = 0;
  uint32_t last_group_value = 0;
  bool pair_seen = false;
  int ran_on = 0, temporaries_left = 0;

  const int kills = Kills();
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const uint32_t first = static_cast<uint32_t>(kill + 1) * kValuesPerRun;
    int report = -1;
    pid_t pid = StartWriter(home.path(), first, &report);
    ASSERT_GT(pid, 0);
    const uint32_t writes =
        std::uniform_int_distribution<uint32_t>(0, kMostWritesBeforeKill)(random);
    uint32_t done = 0;
    bool reported = true;
    for (uint32_t i = 0; i < writes && reported; ++i) reported = ReadReport(report, &done);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(report);
    ASSERT_TRUE(reported && WIFSIGNALED(status))
        << "the writer stopped by itself with status " << WEXITSTATUS(status);
    // Writes of each store known to be done: the counter is the first of a step's three.
    const uint32_t counters_done = (writes + 2) / 3, pairs_done = (writes + 1) / 3,
                   group_values_done = writes / 3;

    // Each store holds a value that a write left whole: the one before this run, or one of this
    // run from the last reported write on.
    auto old_or_new = [&](uint32_t value, uint32_t before, uint32_t writes_done) {
      if (writes_done == 0 && value == before) return true;
      return value >= first + std::max<uint32_t>(writes_done, 1) && value < first + kValuesPerRun;
    };

    auto store =
        std::make_shared<platform::keychain::SqliteKeychain>(home.path() / "Library" / "Keychains");
    platform::keychain::ScopedKeychain scope(store);
    KeychainItem counter_item(ConfigDataV3::ItemName(ConfigDataV3::kCryptoCounter,
                                                     store_crash::kEmail, store_crash::kVin),
                              store_crash::kBundleIdentifier, group);
    KeychainItem::Error error;
    std::optional<KeychainItem::Bytes> counter = counter_item.retrieveValue(std::nullopt, &error);
    ASSERT_FALSE(error) << error->code;
    uint32_t counter_value = 0;
    if (counter) {
      ASSERT_EQ(counter->size(), 4u);
      counter_value = static_cast<uint32_t>((*counter)[0]) |
                      (static_cast<uint32_t>((*counter)[1]) << 8) |
                      (static_cast<uint32_t>((*counter)[2]) << 16) |
                      (static_cast<uint32_t>((*counter)[3]) << 24);
    }
    EXPECT_TRUE(old_or_new(counter_value, last_counter, counters_done)) << counter_value;

    // Once a pair was stored there is always a whole one: the earlier or the new.
    KeychainItem::KeyRef public_key, private_key;
    error = KeychainItem(store_crash::kKeyPair, store_crash::kBundleIdentifier, group)
                .retrieveKeyPair(std::nullopt, &public_key, &private_key);
    if (pair_seen || pairs_done >= 1) {
      ASSERT_FALSE(error) << error->code;
    }
    if (!error) {
      EXPECT_EQ(public_key->public_point(), private_key->public_point());
      pair_seen = true;
    } else {
      EXPECT_EQ(error->code, platform::keychain::kItemNotFound);
    }

    temporaries_left += static_cast<int>(TemporaryFilesIn(suite_file.parent_path()) > 0);
    platform::defaults::Defaults suite(suite_file);
    std::optional<platform::defaults::Value> group_value = suite.Get(store_crash::kGroupKey);
    uint32_t group_number = 0;
    if (group_value) {
      ASSERT_TRUE(group_value->is_string());
      group_number = static_cast<uint32_t>(std::stoul(group_value->get<std::string>()));
    }
    EXPECT_TRUE(old_or_new(group_number, last_group_value, group_values_done)) << group_number;
    EXPECT_EQ(TemporaryFilesIn(suite_file.parent_path()), 0u);  // none left, none set aside

    ran_on += counter_value > first + counters_done ? 1 : 0;
    last_counter = counter_value;
    last_group_value = group_number;
  }
  RecordProperty("kills_after_further_writes", ran_on);
  RecordProperty("kills_that_left_a_temporary_file", temporaries_left);
}

}  // namespace
