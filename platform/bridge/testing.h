#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/foundation/log.h"
#include "platform/foundation/result.h"

// Test links for script modules: the script's side of calls and events, recorded as text lines.
namespace platform::bridge::testing {

// Records what the native side answers, from any thread, as lines:
//   "resolve <value as JSON text>", "reject <code> <message>", "callback <args as JSON text>".
class Answers {
 public:
  Replies replies();
  void Add(std::string line);
  // The lines so far, and forgets them.
  std::vector<std::string> Take();
  // How many lines there are now.
  size_t Count();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The value of `lines` when they are exactly one "resolve" line; nullopt otherwise.
std::optional<Json> ResolvedValue(const std::vector<std::string>& lines);

// Records events, from any thread, as lines:
//   "event <name> <body as JSON text>", "view_event <tag> <name> <body as JSON text>".
class RecordingListener : public EventListener {
 public:
  void OnDeviceEvent(const std::string& name, const Json& body) override;
  void OnViewEvent(int64_t tag, const std::string& name, const Json& body) override;
  std::vector<std::string> Take();

 private:
  void Add(std::string line);
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A started bridge over `registry` whose events go to a RecordingListener, and calls made as the
// script makes them. The calls run when the test runs the queues.
class ModuleHarness {
 public:
  explicit ModuleHarness(const ModuleRegistry& registry);

  Bridge& bridge() { return *bridge_; }
  RecordingListener& events() { return *listener_; }
  // The module of that script name, as its class; nullptr when there is none of that class.
  template <typename M>
  std::shared_ptr<M> module(std::string_view name) const {
    return std::dynamic_pointer_cast<M>(bridge_->ModuleNamed(name));
  }

  struct Call {
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    foundation::Result<void> accepted;  // the bridge's error when it refused the call
  };
  Call Invoke(std::string_view module, std::string_view method, const Json& args = Json::array());

 private:
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<Bridge> bridge_;
};

// Watches a test for settlement faults. A fixture makes one at its start and, at its end (after
// running what the queues still hold), expects Faults() to be empty: no "[bridge] defect" line
// was logged, and every dispatch::Completion made since is settled.
class SettlementWatch {
 public:
  SettlementWatch();
  std::vector<std::string> Faults() const;

 private:
  foundation::LogCapture log_;
  const size_t completions_at_start_;
};

}  // namespace platform::bridge::testing
