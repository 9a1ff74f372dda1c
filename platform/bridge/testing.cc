/*
 * Test doubles for the script's side of the bridge. Answers turns one call's replies into text
 * lines, and RecordingListener does the same for events; each guards its lines with a mutex, so
 * any thread may add while the test takes them. ModuleHarness starts a bridge that sends its
 * events to a RecordingListener, and gives each invoked call a fresh Answers. SettlementWatch
 * reports defect log lines, and completions left outstanding since it was made.
 */
#include "platform/bridge/testing.h"

#include <utility>

#include "platform/dispatch/completion.h"
#include "platform/foundation/json.h"

namespace platform::bridge::testing {

using foundation::ToJsonText;

// The lambdas hold a raw this, so these replies must not outlive the Answers. Invoke below guards
// against that by wrapping them in lambdas that share ownership of it.
Replies Answers::replies() {
  Replies replies;
  replies.resolve = [this](const Json& value) { Add("resolve " + ToJsonText(value)); };
  replies.reject = [this](const std::string& code, const std::string& message) {
    Add("reject " + code + " " + message);
  };
  replies.callback = [this](const std::vector<Json>& args) {
    Add("callback " + ToJsonText(Json(args)));
  };
  return replies;
}

void Answers::Add(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Answers::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping in an empty vector under the lock returns every line so far. A line added at the same
  // moment lands in this batch or the next one.
  return std::exchange(lines_, {});
}

std::optional<Json> ResolvedValue(const std::vector<std::string>& lines) {
  constexpr std::string_view kResolve = "resolve ";
  // Two lines, a reject, a callback or no answer at all give nullopt; only the text after "resolve
  // " is parsed as JSON.
  if (lines.size() != 1 || lines[0].compare(0, kResolve.size(), kResolve) != 0) {
    return std::nullopt;
  }
  return foundation::ParseJson(std::string_view(lines[0]).substr(kResolve.size()));
}

size_t Answers::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

void RecordingListener::OnDeviceEvent(const std::string& name, const Json& body) {
  Add("event " + name + " " + ToJsonText(body));
}

void RecordingListener::OnViewEvent(int64_t tag, const std::string& name, const Json& body) {
  Add("view_event " + std::to_string(tag) + " " + name + " " + ToJsonText(body));
}

std::vector<std::string> RecordingListener::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(events_, {});
}

void RecordingListener::Add(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(line));
}

ModuleHarness::ModuleHarness(const ModuleRegistry& registry) : bridge_(Bridge::Start(registry)) {
  bridge_->SetEventListener(listener_);
}

ModuleHarness::Call ModuleHarness::Invoke(std::string_view module, std::string_view method,
                                          const Json& args) {
  Call call;
  // The answers outlive the bridge's hold on the replies.
  std::shared_ptr<Answers> answers = call.answers;
  Replies replies = answers->replies();
  Replies kept;
  // Each wrapper copies the shared answers pointer, so the Answers lives as long as the bridge
  // keeps these replies. dropped is left empty, so a call dropped unsettled logs the defect line
  // that SettlementWatch reports.
  kept.resolve = [answers, resolve = replies.resolve](const Json& value) { resolve(value); };
  kept.reject = [answers, reject = replies.reject](
                    const std::string& code, const std::string& message) { reject(code, message); };
  kept.callback = [answers, callback = replies.callback](const std::vector<Json>& args_out) {
    callback(args_out);
  };
  call.accepted = bridge_->Invoke(module, method, args, std::move(kept));
  return call;
}

SettlementWatch::SettlementWatch() : completions_at_start_(dispatch::OutstandingCompletions()) {}

std::vector<std::string> SettlementWatch::Faults() const {
  std::vector<std::string> faults;
  for (const std::string& line : log_.Lines()) {
    if (line.find("[bridge] defect") != std::string::npos) faults.push_back(line);
  }
  const size_t outstanding = dispatch::OutstandingCompletions();
  // Only growth counts: with 3 outstanding at the start and 5 now, the fault reads "2
  // completion(s) still waiting to be called".
  if (outstanding > completions_at_start_) {
    faults.push_back(std::to_string(outstanding - completions_at_start_) +
                     " completion(s) still waiting to be called");
  }
  return faults;
}

}  // namespace platform::bridge::testing
