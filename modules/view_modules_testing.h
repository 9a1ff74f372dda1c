#pragma once

// For the tests of this folder: the modules on an in-process bridge under manual time, in a
// temporary home, with one app directory for the whole test program (the client singleton reads
// its bundle identifier once).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/application/bundle.h"
#include "platform/application/device_profile.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"

namespace view_modules_testing {

using platform::bridge::Json;

// The app directory of the test program: Info.json names the bundle, so the client has a
// colorized-image directory.
inline const std::filesystem::path& AppDirectory() {
  static const auto* dir = [] {
    auto* temp = new platform::foundation::TempDirectory();  // lives for the program
    platform::foundation::WriteFileAtomically(
        temp->path() / "Info.json", R"({"CFBundleIdentifier": "com.orvanemotors.OrvaneApp"})");
    platform::application::Bundle::Install(
        std::make_shared<const platform::application::Bundle>(temp->path()));
    return temp;
  }();
  return dir->path();
}

class RecordingListener : public platform::bridge::EventListener {
 public:
  void OnDeviceEvent(const std::string& name, const Json& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(name, body);
  }
  void OnViewEvent(int64_t, const std::string&, const Json&) override {}
  std::vector<std::pair<std::string, Json>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class ModulesTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  ModulesTest() {
    AppDirectory();
    SetScreenScale(1);
  }

  static void SetScreenScale(double scale) {
    ASSERT_TRUE(platform::application::WriteDeviceProfile(
        {{"screen", {{"width", 390}, {"height", 844}, {"scale", scale}}}}));
  }

  void StartBridge(const std::function<void(platform::bridge::ModuleRegistry&)>& add) {
    platform::bridge::ModuleRegistry registry;
    add(registry);
    bridge_ = platform::bridge::Bridge::Start(registry);
    bridge_->SetEventListener(listener_);
  }

  // Calls a promise method as the script does and runs the queues; the value it resolved with
  // (nullopt when it did not resolve exactly once).
  std::optional<Json> Call(const std::string& module, const std::string& method, Json args) {
    std::vector<Json> answers;
    platform::bridge::Replies replies;
    replies.resolve = [&](const Json& value) { answers.push_back(value); };
    replies.reject = [&](const std::string& code, const std::string& message) {
      ADD_FAILURE() << module << "." << method << " rejected " << code << ": " << message;
    };
    auto accepted = bridge_->Invoke(module, method, args, std::move(replies));
    EXPECT_TRUE(accepted.ok()) << accepted.error().message;
    env_.RunUntilIdle();
    if (answers.size() != 1) return std::nullopt;
    return answers.front();
  }

  // A void method.
  void Send(const std::string& module, const std::string& method, Json args) {
    auto accepted = bridge_->Invoke(module, method, args, {});
    EXPECT_TRUE(accepted.ok()) << accepted.error().message;
    env_.RunUntilIdle();
  }

  void OnMain(const std::function<void()>& block) {
    platform::dispatch::DispatchQueue::Main()->Sync(block);
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::foundation::ScopedTempHome home_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<platform::bridge::Bridge> bridge_;
};

}  // namespace view_modules_testing

#include "platform/graphics/graphics_testing.h"

namespace view_modules_testing {

using platform::graphics::MakeImage;
using platform::graphics::Pixel;

}  // namespace view_modules_testing
