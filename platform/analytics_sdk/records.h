#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/json_fwd.h"

namespace platform::analytics_sdk {

// A record that would take its file past this size first moves the file to "<file_name>.1"
// (replacing the one there): each file and the one before it keep the latest megabyte or two.
inline constexpr uint64_t kMaxRecordFileBytes = uint64_t{1} << 20;
// One record's line is at most this long; a longer one is not written (it is logged). A hit or
// a data-layer push takes a few hundred bytes, and the bound keeps at least sixteen records in a
// file.
inline constexpr size_t kMaxRecordBytes = size_t{64} << 10;

// Appends `record`, with the current wall time as "time" (ms since 1970), as one JSON line to
// Library/Logs/<file_name> under the home directory (mode 0600), whole or not at all, on a line of
// its own after a record cut by a crash, moving the file aside at kMaxRecordFileBytes
// (foundation::AppendLineToFile; what stands in the file's place, a link or a folder, is moved to
// "<file_name>.aside"). Best effort: a record longer than kMaxRecordBytes is lost, with a line in
// the system log; so is one the file cannot take (its folder not writable, a full disk), the
// system log hearing when such losses start and when they end (foundation::RecordLossReport).
void AppendRecordLine(std::string_view file_name, foundation::Json record);

// While alive, keeps every `Record` the SDK delivers in the process (for tests). Captures nest:
// each live capture gets every record.
template <typename Record>
class Capture {
 public:
  Capture() {
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().captures.push_back(this);
  }
  virtual ~Capture() {
    std::lock_guard<std::mutex> lock(Live().mutex);
    auto& captures = Live().captures;
    captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

  // Hands `record` to every live capture.
  static void Deliver(const Record& record) {
    std::lock_guard<std::mutex> lock(Live().mutex);
    for (Capture* capture : Live().captures) capture->Add(record);
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::vector<Capture*> captures;
  };
  static Registry& Live() {
    static auto* const registry = new Registry();  // reachable from any thread until exit
    return *registry;
  }
  void Add(Record record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
  }

  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace platform::analytics_sdk
