#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "ble/phone_key_queues.h"
#include "platform/bluetooth/sim_radio.h"
#include "platform/dispatch/completion.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/keychain/keychain.h"

// The ground that every phone-key test stands on: manual time, a temporary home with a fake
// keychain, the system log captured, a fresh set of phone-key queues and a simulated radio for
// the simulated vehicle's endpoints. A test fixture holds one as a member (made first, so it
// outlives what the fixture builds on it). At its end it fails the test for every line the
// script bridge logged as a defect (a promise dropped unsettled, a module that threw), and when
// a completion made during the test is still waiting to be called.
class PhoneKeyTestEnvironment {
 public:
  static constexpr const char* kDefectMarker = "[bridge] defect";

  PhoneKeyTestEnvironment() = default;
  ~PhoneKeyTestEnvironment() {
    EXPECT_EQ(platform::dispatch::OutstandingCompletions(), completions_at_setup_)
        << "completions made during the test and never called";
    for (const std::string& line : system_log.Lines()) {
      if (line.find(kDefectMarker) != std::string::npos) ADD_FAILURE() << line;
    }
  }
  PhoneKeyTestEnvironment(const PhoneKeyTestEnvironment&) = delete;
  PhoneKeyTestEnvironment& operator=(const PhoneKeyTestEnvironment&) = delete;

 private:
  const size_t completions_at_setup_ = platform::dispatch::OutstandingCompletions();

 public:
  platform::dispatch::ManualTimeEnvironment time;
  platform::foundation::ScopedTempHome home;
  std::shared_ptr<platform::keychain::FakeKeychain> keychain =
      std::make_shared<platform::keychain::FakeKeychain>();
  platform::keychain::ScopedKeychain keychain_scope{keychain};
  platform::foundation::LogCapture system_log;
  PhoneKeyQueues queues = PhoneKeyQueues::Create();
  std::shared_ptr<platform::bluetooth::SimRadio> radio = platform::bluetooth::SimRadio::Create();
};
