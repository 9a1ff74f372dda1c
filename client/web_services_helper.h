#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/http/session.h"

// The one HTTP sender: turns a method, a URL text, headers and a data object into a request on a
// URL session and hands back the HTTP status code and body, or the transport error. Callbacks run
// on the session's callback queue. Thread-safe.
class WebServicesHelper {
 public:
  using Headers = std::map<std::string, std::string>;
  // Every answered request, whatever its status; the body may be empty.
  using CompletionHandler =
      platform::dispatch::MoveOnlyFunction<void(int status_code, const std::string& body)>;
  // The transport error: platform::http::kErrorTimedOut, kErrorCancelled or another code.
  using FailureHandler = platform::dispatch::MoveOnlyFunction<void(const platform::http::Error&)>;
  // The answer or the transport error, exactly once.
  using ResultHandler = platform::http::DataTask::Completion;

  static constexpr std::chrono::milliseconds kRequestTimeout{15'000};

  // The process-wide sender, on the shared URL session.
  static WebServicesHelper& sharedInstance();
  // The same once something has made it, else null: nothing has been sent through it.
  static WebServicesHelper* sharedInstanceIfMade();

  explicit WebServicesHelper(platform::http::Session& session);
  WebServicesHelper(const WebServicesHelper&) = delete;
  WebServicesHelper& operator=(const WebServicesHelper&) = delete;

  // "GET" sends an object `data_object` as the URL's query, one item per key; "POST" sends it
  // (an empty object when null) as compact JSON, gzip-compressed when `should_compress`. Returns
  // at once; one of the two handlers runs later, when it is set.
  void sendRequest(const std::string& method, const std::string& url, const Headers& headers,
                   const platform::foundation::Json& data_object, bool should_compress,
                   CompletionHandler completion_handler, FailureHandler failure_handler);
  // The same with one handler for either outcome.
  void sendRequest(const std::string& method, const std::string& url, const Headers& headers,
                   const platform::foundation::Json& data_object, bool should_compress,
                   ResultHandler done);

  // Cancels the first pending task whose request URL is `url`; later matches keep running.
  void cancelRequestsToURL(const std::string& url);

  // The serial queue that runs every completion and failure handler.
  const std::shared_ptr<platform::dispatch::DispatchQueue>& callbackQueue() const {
    return session_.callback_queue();
  }

  // Tasks started and not yet completed, oldest first.
  std::vector<std::shared_ptr<platform::http::DataTask>> pendingRequestTasks() const;

  void SetRequestTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  struct Pending;

  platform::http::Session& session_;
  std::shared_ptr<Pending> pending_;  // shared with the completions of the tasks in flight
};
