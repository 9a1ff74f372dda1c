// The keychain and the settings store on a real file system (the temporary directory), with the
// work a plain file costs beside them.
//
// - Keychain: a counter write (4 bytes, an item that exists, so add then update) and a read of
//   one item, each in a store of 10 and of 10,000 items, through KeychainAccessHelper as the
//   phone key does it. "fsyncs" counts the fsync and fdatasync calls per write.
// - Settings: a commit of one changed key into a suite of about 1 MB, against writing 1 MB to a
//   new file and syncing it once.
//
// Run from the release preset: store_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/keychain_access_helper.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/sqlite_keychain.h"

namespace {

std::atomic<int64_t> g_syncs{0};

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every sync of the process passes here on its way to the C library: SQLite's and ours.
extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

using platform::keychain::SqliteKeychain;

constexpr const char* kCounterItem =
    "VEHICLE_bench.owner@example.com_5YJ3E1EA7KF317042_INITIALIZATION_VECTOR";

// One store of `items` items in its own directory, made once per size.
struct KeychainFixture {
  explicit KeychainFixture(int items)
      : store(std::make_shared<SqliteKeychain>(directory.path() / "Keychains")) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("R4W7N2K9TZ",
                                                              "com.orvanemotors.OrvaneApp");
    KeychainAccessHelper& helper = KeychainAccessHelper::sharedInstance();
    // The other items as the helper writes value items, in one transaction to save time.
    store->InTransaction([&](platform::keychain::Keychain& keychain) {
      for (int i = 0; i + 1 < items; ++i) {
        platform::keychain::Query item;
        item.service = helper.serviceName();
        item.generic = item.account = "FILLER_" + std::to_string(i);
        item.access_group = helper.accessGroup();
        keychain.Add(item, {KeychainAccessHelper::Bytes(64, 'f'), nullptr},
                     {platform::keychain::Accessibility::kAfterFirstUnlock, 0});
      }
      return platform::keychain::kSuccess;
    });
    platform::keychain::ScopedKeychain scope(store);
    helper.storeItemSynchronous(kCounterItem,
                                std::optional<KeychainAccessHelper::Bytes>({1, 0, 0, 0}), 1, 0);
  }

  platform::foundation::TempDirectory directory;
  std::shared_ptr<SqliteKeychain> store;
};

constexpr int kStoreSizes[] = {10, 10000};

// Both stores are made before either is measured, so that both runs find the process alike.
KeychainFixture& Keychain(int items) {
  static auto* fixtures = [] {
    auto* made = new std::map<int, std::unique_ptr<KeychainFixture>>();
    for (int size : kStoreSizes) (*made)[size] = std::make_unique<KeychainFixture>(size);
    return made;
  }();
  return *fixtures->at(items);
}

void BM_KeychainCounterWrite(benchmark::State& state) {
  KeychainFixture& fixture = Keychain(static_cast<int>(state.range(0)));
  platform::keychain::ScopedKeychain scope(fixture.store);
  KeychainAccessHelper& helper = KeychainAccessHelper::sharedInstance();
  uint32_t counter = 1;
  int64_t syncs_before = g_syncs.load();
  for (auto _ : state) {
    ++counter;
    KeychainAccessHelper::Bytes bytes = {
        static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
        static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
    if (!helper.storeItemSynchronous(kCounterItem, std::optional(bytes), 1, 0)) {
      state.SkipWithError("the counter was not stored");
      break;
    }
  }
  state.counters["fsyncs"] = benchmark::Counter(static_cast<double>(g_syncs.load() - syncs_before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KeychainCounterWrite)
    ->Arg(kStoreSizes[0])
    ->Arg(kStoreSizes[1])
    ->Unit(benchmark::kMicrosecond);

void BM_KeychainRead(benchmark::State& state) {
  KeychainFixture& fixture = Keychain(static_cast<int>(state.range(0)));
  platform::keychain::ScopedKeychain scope(fixture.store);
  KeychainAccessHelper& helper = KeychainAccessHelper::sharedInstance();
  for (auto _ : state) {
    std::optional<KeychainAccessHelper::Bytes> value =
        helper.retrieveItemDataSynchronous(kCounterItem);
    if (!value) {
      state.SkipWithError("the counter was not read");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_KeychainRead)->Arg(kStoreSizes[0])->Arg(kStoreSizes[1])->Unit(benchmark::kMicrosecond);

constexpr size_t kSuiteBytes = 1 << 20;
constexpr size_t kValueBytes = 1000;

// A suite of about 1 MB: 1,000 texts of 1,000 characters under their own keys.
struct SettingsFixture {
  SettingsFixture() : suite(directory.path() / "Preferences" / "group.json") {
    for (size_t i = 0; i < kSuiteBytes / kValueBytes; ++i) {
      suite.Set("KEY_" + std::to_string(i),
                std::string(kValueBytes, static_cast<char>('a' + i % 26)));
    }
    suite.Synchronize();
  }

  platform::foundation::TempDirectory directory;
  platform::defaults::Defaults suite;
};

void BM_SettingsCommitOneKeyInto1MB(benchmark::State& state) {
  static auto* fixture = new SettingsFixture();
  int64_t value = 0;
  int64_t syncs_before = g_syncs.load();
  for (auto _ : state) {
    fixture->suite.Set("LAST_BACKGROUND_APP_REFRESH_TIMESTAMP", ++value);
    if (!fixture->suite.Synchronize()) {
      state.SkipWithError("the commit failed");
      break;
    }
  }
  state.counters["fsyncs"] = benchmark::Counter(static_cast<double>(g_syncs.load() - syncs_before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SettingsCommitOneKeyInto1MB)->Unit(benchmark::kMicrosecond);

// Reference: 1 MB written to a new file and synced once.
void BM_Reference_Write1MBAndFsync(benchmark::State& state) {
  static auto* directory = new platform::foundation::TempDirectory();
  const std::string data(kSuiteBytes, 'x');
  const std::filesystem::path path = directory->path() / "reference.bin";
  for (auto _ : state) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 &&
              ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("the reference write failed");
      break;
    }
  }
}
BENCHMARK(BM_Reference_Write1MBAndFsync)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// For comparison: the same 1 MB through WriteFileAtomically (new file, fsync, rename, fsync of
// the directory).
void BM_AtomicReplace1MB(benchmark::State& state) {
  static auto* directory = new platform::foundation::TempDirectory();
  const std::string data(kSuiteBytes, 'x');
  for (auto _ : state) {
    if (!platform::foundation::WriteFileAtomically(directory->path() / "replaced.bin", data)) {
      state.SkipWithError("the write failed");
      break;
    }
  }
}
BENCHMARK(BM_AtomicReplace1MB)->Unit(benchmark::kMicrosecond);

}  // namespace
