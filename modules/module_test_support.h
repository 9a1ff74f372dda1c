#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"

namespace modules_testing {

using Json = platform::bridge::Json;
using platform::bridge::testing::Answers;

// The one value `answers` resolved with ("no answer", with a test failure, otherwise).
inline Json Resolved(Answers& answers) {
  std::optional<Json> value = platform::bridge::testing::ResolvedValue(answers.Take());
  EXPECT_TRUE(value.has_value());
  return value.value_or(Json("no answer"));
}

// Calls one module's methods as the script does, under manual time, running the queues until
// each call has answered.
class ScriptCalls {
 public:
  ScriptCalls(platform::dispatch::ManualTimeEnvironment& env, std::string module)
      : env_(env), module_(std::move(module)) {}

  // (Re)starts the bridge over `registry`.
  void Start(const platform::bridge::ModuleRegistry& registry) { harness_.emplace(registry); }
  bool started() const { return harness_.has_value(); }
  platform::bridge::Bridge& bridge() { return harness_->bridge(); }

  // Calls `method` without running the queues.
  std::shared_ptr<Answers> Send(const std::string& method, const Json& args) {
    platform::bridge::testing::ModuleHarness::Call call = harness_->Invoke(module_, method, args);
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    return call.answers;
  }
  // Runs the queues until `answers` has an answer, then what is left.
  void Await(Answers& answers) {
    env_.RunUntil([&] { return answers.Count() > 0; });
    env_.RunUntilIdle();
  }
  // Calls a promise method; the value it resolved with.
  Json Call(const std::string& method, const Json& args = Json::array()) {
    std::shared_ptr<Answers> answers = Send(method, args);
    Await(*answers);
    return Resolved(*answers);
  }
  // Calls a method that answers nothing and runs the queues.
  void CallVoid(const std::string& method, const Json& args = Json::array()) {
    Send(method, args);
    env_.RunUntilIdle();
  }
  // Why the bridge refuses the call (empty when it takes it).
  std::string Refusal(const std::string& method, const Json& args) {
    platform::foundation::Result<void> accepted = harness_->Invoke(module_, method, args).accepted;
    return accepted.ok() ? "" : accepted.error().message;
  }

 private:
  platform::dispatch::ManualTimeEnvironment& env_;
  const std::string module_;
  std::optional<platform::bridge::testing::ModuleHarness> harness_;
};

}  // namespace modules_testing
