#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/completion.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/result.h"

namespace platform::http {

// Transport error codes, numbered as the phone's URL-loading system numbers them.
inline constexpr int kErrorOther = -1;
inline constexpr int kErrorCancelled = -999;
inline constexpr int kErrorTimedOut = -1001;
inline constexpr int kErrorDataLengthExceedsMaximum = -1103;

// The request got no answer: one of the transport codes above, and a message for logs that says
// what failed and never carries a header value or a body.
using Error = foundation::Error;

// The request got an answer, whatever its status.
struct Response {
  int status_code = 0;
  std::string body;  // decoded when the server compressed it
};

using Result = foundation::Result<Response>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{15'000};
// The largest answer body a session takes, counted after decoding, unless told otherwise.
inline constexpr size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;
// Connections a session opens to one host at most; further requests wait for one of them.
inline constexpr long kMaxConnectionsPerHost = 6;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. An "Accept-Encoding" header names the encodings offered; without
  // one the session offers every encoding it can decode.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // not sent with GET or HEAD
  // The whole request, from its start to the last byte of the answer decoded.
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// True when credentials may go to `url`: over https, or over plain http to a loopback host
// ("localhost", 127.0.0.0/8, ::1). A URL without a scheme would go out as http.
bool MayCarryCredentials(const std::string& url);

class Session;

// One request on a session. Made suspended; Resume() sends it. Its completion runs exactly once,
// on the session's callback queue: with the answer, or with a transport error (kErrorTimedOut,
// kErrorCancelled, kErrorDataLengthExceedsMaximum, kErrorOther). A task dropped before it was
// resumed completes with kErrorCancelled.
class DataTask : public std::enable_shared_from_this<DataTask> {
 public:
  using Completion = dispatch::Completion<void(const Result& result)>;
  enum class State { kSuspended, kRunning, kCompleted };

  ~DataTask();
  DataTask(const DataTask&) = delete;
  DataTask& operator=(const DataTask&) = delete;

  uint64_t id() const { return id_; }
  const Request& request() const { return request_; }
  State state() const;

  void Resume();
  // Ends the task with kErrorCancelled unless it has already ended: its completion is queued on
  // the callback queue before this returns. Thread-safe.
  void Cancel();

 private:
  friend class Session;
  struct SessionCore;
  DataTask(uint64_t id, Request request, Completion completion,
           std::shared_ptr<dispatch::DispatchQueue> callback_queue,
           std::weak_ptr<SessionCore> session);

  // Posts the completion with `result`; later calls do nothing.
  void Complete(Result result);
  bool cancel_requested() const;

  const uint64_t id_;
  const Request request_;
  const std::shared_ptr<dispatch::DispatchQueue> callback_queue_;
  const std::weak_ptr<SessionCore> session_;
  mutable std::mutex mutex_;
  State state_ = State::kSuspended;
  bool cancel_requested_ = false;
  Completion completion_;  // moved out by Complete
};

// A URL session: requests run on one worker thread of its own over libcurl's multi interface,
// which keeps connections open between requests: at most kMaxConnectionsPerHost to one host, and
// requests beyond those wait in turn. The worker hands each completion straight to the callback
// queue. An answer whose body, decoded, grows past the session's limit is cut off and ends with
// kErrorDataLengthExceedsMaximum; one still arriving when its time-out has passed ends with
// kErrorTimedOut, however fast its bytes come. Redirects to http and https are followed; a
// custom "Authorization" header is not sent on to another host, port or scheme. TLS peers and
// host names are always verified. A request that carries "Authorization" over plain http to a
// host other than the loopback is refused without being sent. Memory that runs out on the worker
// fails the request it was for with kErrorOther ("out of memory"; the requests in flight, when it
// runs out outside a transfer), is reported (dispatch::ReportOutOfMemory) and the worker goes on.
class Session {
 public:
  // The process-wide session; its completions run on the serial "url_session_callback_queue".
  static Session& Shared();

  // `callback_queue`: the serial queue that runs every completion; a new one when null.
  explicit Session(std::shared_ptr<dispatch::DispatchQueue> callback_queue = nullptr);
  // Ends every unfinished task with kErrorCancelled and stops the worker.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::shared_ptr<DataTask> CreateDataTask(Request request, DataTask::Completion completion);

  // The largest answer body taken, after decoding; applies to requests started afterwards.
  void SetMaxBodyBytes(size_t bytes);
  size_t max_body_bytes() const;

  const std::shared_ptr<dispatch::DispatchQueue>& callback_queue() const { return callback_queue_; }

 private:
  std::shared_ptr<dispatch::DispatchQueue> callback_queue_;
  std::shared_ptr<DataTask::SessionCore> core_;
};

}  // namespace platform::http
