#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/biometrics/biometrics.h"

namespace platform::biometrics {

// A scriptable authenticator for tests. Thread-safe.
class FakeAuthenticator : public Authenticator {
 public:
  struct Request {
    std::string reason;
    std::string fallback_title;
  };

  // What CanEvaluate answers (kSuccess at first).
  void SetCanEvaluate(Status status);
  // The answer of the next evaluation; several calls queue answers in order. Once the queue is
  // empty every evaluation answers the default answer.
  void QueueAnswer(Status status);
  void SetDefaultAnswer(Status status);  // kSuccess at first

  // Every evaluation asked for, in order.
  std::vector<Request> requests() const;
  size_t evaluation_count() const;

  Status CanEvaluate() override;
  Status Evaluate(std::string_view reason, std::string_view fallback_title) override;

 private:
  mutable std::mutex mutex_;
  Status can_evaluate_ = kSuccess;
  Status default_answer_ = kSuccess;
  std::deque<Status> answers_;
  std::vector<Request> requests_;
};

}  // namespace platform::biometrics
