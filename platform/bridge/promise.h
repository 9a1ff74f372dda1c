#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge/values.h"

namespace platform::bridge {

// Where the answers of one call go. Each member may be empty. They are called on whichever
// thread settles the call, so they must be thread-safe.
struct Replies {
  std::function<void(const Json& value)> resolve;
  std::function<void(const std::string& code, const std::string& message)> reject;
  std::function<void(const std::vector<Json>& args)> callback;
  // Called instead of the defect's log line when the promise or callback is dropped unsettled:
  // true when the call was answered another way (then nothing is logged).
  std::function<bool()> dropped;
};

namespace internal {
class Settlement;
}  // namespace internal

class Resolver;
class Rejecter;
class Callback;

// A promise whose answers go to `replies`; `label` ("DADOD.getStatus") names it in log lines.
// The bridge makes one per call; tests of a module may make their own.
std::pair<Resolver, Rejecter> MakePromise(std::string label, Replies replies);
Callback MakeCallback(std::string label, Replies replies);

// The resolve and reject halves of one promise to the script, as a promise-returning method
// receives them (its last two parameters). Both are cheap to copy and may be called from any
// thread. The promise settles at most once: whichever half is called first wins, and a later
// call of either is ignored (and logged). When the last copy of both is destroyed without
// either having been called, the promise was dropped unsettled, which is logged as a defect
// unless its replies' `dropped` says the call was answered another way.
class Resolver {
 public:
  void operator()(const Json& value = nullptr) const;

 private:
  friend std::pair<Resolver, Rejecter> MakePromise(std::string, Replies);
  explicit Resolver(std::shared_ptr<internal::Settlement> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::Settlement> state_;
};

class Rejecter {
 public:
  void operator()(std::string_view code, std::string_view message) const;

 private:
  friend std::pair<Resolver, Rejecter> MakePromise(std::string, Replies);
  explicit Rejecter(std::shared_ptr<internal::Settlement> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::Settlement> state_;
};

// A response callback, as a method that answers through one receives it (its last parameter).
// Called at most once, with a list of arguments (`callback({nullptr, record})`); a second call is
// ignored and logged, and a callback dropped uncalled is logged as a defect, as for promises.
class Callback {
 public:
  void operator()(std::vector<Json> args = {}) const;

 private:
  friend Callback MakeCallback(std::string, Replies);
  explicit Callback(std::shared_ptr<internal::Settlement> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::Settlement> state_;
};

}  // namespace platform::bridge
