#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/dispatch/manual_time.h"

namespace modules_testing {

using Json = platform::bridge::Json;

// The answers of one call, as the script would see them: "resolve <json>" / "reject <code>".
struct Answers {
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.empty();
  }
  // The one value the call resolved with ("no answer" otherwise, with a test failure).
  Json Resolved() const {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1 || lines[0].rfind("resolve ", 0) != 0) return "no answer";
    return Json::parse(lines[0].substr(8));
  }
};

// Calls one module's methods through a bridge as the script does, under manual time.
class ScriptCalls {
 public:
  ScriptCalls(platform::dispatch::ManualTimeEnvironment& env, std::string module)
      : env_(env), module_(std::move(module)) {}

  void set_bridge(std::shared_ptr<platform::bridge::Bridge> bridge) { bridge_ = std::move(bridge); }
  const std::shared_ptr<platform::bridge::Bridge>& bridge() const { return bridge_; }

  // Calls `method` without running the queues; `on_resolve` (when given) runs inside the resolve,
  // on the resolving thread.
  std::shared_ptr<Answers> Send(const std::string& method, Json args,
                                std::function<void(const Json&)> on_resolve = nullptr) {
    auto answers = std::make_shared<Answers>();
    platform::bridge::Replies replies;
    replies.resolve = [answers, on_resolve](const Json& value) {
      if (on_resolve) on_resolve(value);
      std::lock_guard<std::mutex> lock(answers->mutex);
      answers->lines.push_back("resolve " + value.dump());
    };
    replies.reject = [answers](const std::string& code, const std::string&) {
      std::lock_guard<std::mutex> lock(answers->mutex);
      answers->lines.push_back("reject " + code);
    };
    auto refusal = bridge_->Invoke(module_, method, args, std::move(replies));
    EXPECT_FALSE(refusal) << *refusal;
    return answers;
  }

  // Runs the queues until `answers` has an answer, then what is left.
  void Await(const Answers& answers) {
    env_.RunUntil([&] { return !answers.empty(); });
    env_.RunUntilIdle();
  }

  // Calls a promise method and runs the queues until it answers; the value it resolved with.
  Json Call(const std::string& method, Json args = Json::array()) {
    auto answers = Send(method, std::move(args));
    Await(*answers);
    return answers->Resolved();
  }

  // Calls a method that answers nothing and runs the queues.
  void CallVoid(const std::string& method, Json args = Json::array()) {
    auto refusal = bridge_->Invoke(module_, method, args, platform::bridge::Replies{});
    EXPECT_FALSE(refusal) << *refusal;
    env_.RunUntilIdle();
  }

  // The reason the bridge refuses the call (empty when it takes it).
  std::string Refusal(const std::string& method, Json args) {
    return bridge_->Invoke(module_, method, args, platform::bridge::Replies{}).value_or("");
  }

 private:
  platform::dispatch::ManualTimeEnvironment& env_;
  const std::string module_;
  std::shared_ptr<platform::bridge::Bridge> bridge_;
};

}  // namespace modules_testing
