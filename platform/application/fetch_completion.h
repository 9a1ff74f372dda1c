#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::application {

// The result handed to a background-fetch completion handler.
using BackgroundFetchResult = uint64_t;
inline constexpr BackgroundFetchResult kBackgroundFetchResultNewData = 0;
inline constexpr BackgroundFetchResult kBackgroundFetchResultNoData = 1;
inline constexpr BackgroundFetchResult kBackgroundFetchResultFailed = 2;

// The completion handler the system hands with a background fetch or a remote notification. It
// is to be called exactly once: a second call is a defect, logged and ignored; a handler dropped
// without a call is a defect, logged. Handlers are compared by identity (the shared pointer), so
// a set of them tells which are still pending. Thread-safe.
class FetchCompletionHandler {
 public:
  using Function = std::function<void(BackgroundFetchResult result)>;

  static std::shared_ptr<FetchCompletionHandler> Create(Function function);
  ~FetchCompletionHandler();
  FetchCompletionHandler(const FetchCompletionHandler&) = delete;
  FetchCompletionHandler& operator=(const FetchCompletionHandler&) = delete;

  void operator()(BackgroundFetchResult result);
  bool called() const;
  // How a log line names the handler: "<completionHandler: 0x...>".
  std::string Description() const;

 private:
  explicit FetchCompletionHandler(Function function);

  mutable std::mutex mutex_;
  Function function_;  // guarded; empty once called
  bool called_ = false;
};

using FetchHandler = std::shared_ptr<FetchCompletionHandler>;

}  // namespace platform::application
