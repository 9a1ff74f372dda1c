#pragma once

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/json_fwd.h"

namespace platform::analytics_sdk {

// Appends `record`, with the current wall time as "time" (ms since 1970), as one JSON line to
// Library/Logs/<file_name> under the home directory (mode 0600). Best effort: a file that cannot
// be written loses the line.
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
