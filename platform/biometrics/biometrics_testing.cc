/*
 * Implements the scripted authenticator. Every setter and getter takes the one mutex, so a test
 * can script answers on its own thread while the code under test evaluates on another. Evaluate
 * records each request before it picks an answer. Queued answers are used first in, first out, and
 * the default answers once the queue is empty.
 */
#include "platform/biometrics/biometrics_testing.h"

namespace platform::biometrics {

void FakeAuthenticator::SetCanEvaluate(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  can_evaluate_ = status;
}

void FakeAuthenticator::QueueAnswer(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(status);
}

void FakeAuthenticator::SetDefaultAnswer(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_answer_ = status;
}

std::vector<FakeAuthenticator::Request> FakeAuthenticator::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeAuthenticator::evaluation_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count is the number of recorded requests, so evaluations answered by the default count as
  // well as those answered from the queue.
  return requests_.size();
}

Status FakeAuthenticator::CanEvaluate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return can_evaluate_;
}

Status FakeAuthenticator::Evaluate(std::string_view reason, std::string_view fallback_title) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({std::string(reason), std::string(fallback_title)});
  // Example: with two queued answers, the first two evaluations consume them in order and the
  // third gets default_answer_.
  if (answers_.empty()) return default_answer_;
  Status answer = answers_.front();
  answers_.pop_front();
  return answer;
}

}  // namespace platform::biometrics
