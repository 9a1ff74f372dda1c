#include "platform/bridge/promise.h"

#include <atomic>

#include "platform/foundation/log.h"

namespace platform::bridge {
namespace internal {

// The shared state of one promise or callback: settled at most once, from any thread.
class Settlement {
 public:
  Settlement(std::string label, const char* what, Replies replies)
      : label_(std::move(label)), what_(what), replies_(std::move(replies)) {}
  Settlement(const Settlement&) = delete;
  Settlement& operator=(const Settlement&) = delete;

  ~Settlement() {
    if (settled_.load()) return;
    if (replies_.dropped && replies_.dropped()) return;
    foundation::SystemLogf("[bridge] defect: %s: %s dropped unsettled", label_.c_str(), what_);
  }

  // The replies, to the one caller that settles; nullopt (and a log line) to every later one.
  std::optional<Replies> Take(const char* how) {
    bool expected = false;
    if (!settled_.compare_exchange_strong(expected, true)) {
      foundation::SystemLogf("[bridge] %s: %s %s after it was settled; ignored", label_.c_str(),
                             what_, how);
      return std::nullopt;
    }
    // Only the winner of the exchange above reaches the replies.
    return std::move(replies_);
  }

 private:
  const std::string label_;
  const char* const what_;
  std::atomic<bool> settled_{false};
  Replies replies_;
};

}  // namespace internal

void Resolver::operator()(const Json& value) const {
  auto replies = state_->Take("resolved");
  if (replies && replies->resolve) replies->resolve(value);
}

void Rejecter::operator()(std::string_view code, std::string_view message) const {
  auto replies = state_->Take("rejected");
  if (replies && replies->reject) replies->reject(std::string(code), std::string(message));
}

void Callback::operator()(std::vector<Json> args) const {
  auto replies = state_->Take("called");
  if (replies && replies->callback) replies->callback(args);
}

std::pair<Resolver, Rejecter> MakePromise(std::string label, Replies replies) {
  auto state =
      std::make_shared<internal::Settlement>(std::move(label), "promise", std::move(replies));
  return {Resolver(state), Rejecter(state)};
}

Callback MakeCallback(std::string label, Replies replies) {
  return Callback(
      std::make_shared<internal::Settlement>(std::move(label), "callback", std::move(replies)));
}

}  // namespace platform::bridge
