#include "platform/http/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"
#include "platform/http/curl_library.h"

namespace platform::http {
namespace {

constexpr long kMaxRedirects = 16;
constexpr int kIdlePollMillis = 1000;
constexpr size_t kMaxIdleHandles = 8;
// Scheme-and-authority texts whose credential decision a session keeps at most.
constexpr size_t kMaxCredentialOrigins = 64;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// RFC 9110 token characters: what a method or a header name may hold.
bool IsToken(std::string_view text) {
  static constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// One pass over the text (find_first_of looks each character up in the set with a call).
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsLoopbackHost(std::string host) {
  if (EqualsIgnoringCase(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The scheme and host of `url`, lower-cased scheme; empty strings when libcurl cannot parse it.
std::pair<std::string, std::string> SchemeAndHost(const std::string& url) {
  std::pair<std::string, std::string> parts;
  const internal::CurlLibrary* curl = internal::Curl(nullptr);
  CURLU* handle = curl != nullptr ? curl->url() : nullptr;
  if (handle == nullptr) return parts;
  if (curl->url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl->url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) parts.first = scheme;
    if (curl->url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.second = host;
    curl->free(scheme);
    curl->free(host);
  }
  curl->url_cleanup(handle);
  std::transform(parts.first.begin(), parts.first.end(), parts.first.begin(), AsciiLower);
  return parts;
}

// Why `request` must not be sent, or empty when it may. `may_carry_credentials` answers
// MayCarryCredentials for the request's URL.
template <typename CredentialCheck>
std::string RefusalReason(const Request& request, CredentialCheck may_carry_credentials) {
  if (!IsToken(request.method)) return "invalid method";
  bool has_authorization = false;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsFieldValue(value)) return "invalid header field";
    has_authorization = has_authorization || EqualsIgnoringCase(name, "Authorization");
  }
  if (has_authorization && !may_carry_credentials(request.url)) {
    return "credentials are not sent over plain http to a remote host";
  }
  return {};
}

// The scheme and authority that begin `url` ("http://127.0.0.1:8080"): everything before the
// path, query or fragment, which is all that libcurl reads the scheme and the host from. Empty
// when `url` does not begin with a scheme and "://".
std::string_view OriginOf(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return {};
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator),
                   is_scheme_char)) {
    return {};
  }
  const auto end = std::find_if(url.begin() + static_cast<std::ptrdiff_t>(separator) + 3, url.end(),
                                [](char c) { return c == '/' || c == '?' || c == '#'; });
  return url.substr(0, static_cast<size_t>(end - url.begin()));
}

std::atomic<uint64_t> next_task_id{1};

}  // namespace

bool MayCarryCredentials(const std::string& url) {
  constexpr std::string_view kHttps = "https:";
  if (EqualsIgnoringCase(std::string_view(url).substr(0, kHttps.size()), kHttps)) return true;
  const auto [scheme, host] = SchemeAndHost(url);
  return scheme == "https" || (scheme == "http" && IsLoopbackHost(host));
}

// The worker: owns the multi handle and every transfer. Only the worker thread touches them;
// other threads hand it tasks to start and cancel through the two lists under `mutex`.
struct DataTask::SessionCore {
  // Why the worker cut a transfer off.
  enum class Cutoff { kNone, kTooLarge, kPastDeadline, kWouldResend, kOutOfMemory };

  // One easy handle with what its request needs while it runs. A handle is configured once and
  // kept for the next request when it ends: only what differs from one request to the next is
  // set again, and the header list is built again only when the headers change.
  struct Transfer {
    explicit Transfer(const internal::CurlLibrary& library) : curl(library) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const internal::CurlLibrary& curl;
    CURL* easy = nullptr;
    std::shared_ptr<DataTask> task;
    curl_slist* headers = nullptr;
    // What `headers` and libcurl's Accept-Encoding were made from.
    std::vector<std::pair<std::string, std::string>> header_fields;
    bool headers_set = false;
    std::string body;
    size_t max_body_bytes = kDefaultMaxBodyBytes;
    foundation::Clock::TimePoint deadline;
    Cutoff cutoff = Cutoff::kNone;
    // The redirects followed when the request last went out; -1 before it first does.
    long sent_after_redirects = -1;
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer() {
      if (easy != nullptr) curl.easy_cleanup(easy);
      curl.slist_free_all(headers);
    }
  };
  using TransferPtr = std::unique_ptr<Transfer>;

  // Without libcurl there is no worker: every request fails with the reason (Start). Without a
  // thread for the worker, a request fails with the reason until the system grants one.
  SessionCore() : curl(internal::Curl(&unavailable)) {
    if (curl == nullptr) return;
    multi = curl->multi_init();
    curl->multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    idle.reserve(kMaxIdleHandles);  // so that keeping a handle never allocates
    std::lock_guard lock(mutex);
    WorkerRunsLocked();
  }

  ~SessionCore() {
    if (curl == nullptr) return;
    bool worker_runs;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      worker_runs = worker.joinable();
    }
    if (worker_runs) {
      curl->multi_wakeup(multi);
      worker.join();
    }
    for (auto& task : to_start) task->Complete(Error{kErrorCancelled, "cancelled"});
    for (auto& [easy, transfer] : in_flight) {
      curl->multi_remove_handle(multi, easy);
      transfer->task->Complete(Error{kErrorCancelled, "cancelled"});
    }
    in_flight.clear();
    idle.clear();
    curl->multi_cleanup(multi);
  }

  // False once the session is stopping.
  bool Start(std::shared_ptr<DataTask> task) {
    if (curl == nullptr) {
      task->Complete(Error{kErrorOther, unavailable});
      return true;
    }
    std::string refused;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      if (WorkerRunsLocked()) {
        to_start.push_back(task);
      } else {
        refused = thread_refused;
      }
    }
    if (!refused.empty()) {
      task->Complete(Error{kErrorOther, refused});
      return true;
    }
    curl->multi_wakeup(multi);
    return true;
  }

  void Cancel(std::shared_ptr<DataTask> task) {
    if (curl == nullptr) return;  // Start has ended it
    {
      std::lock_guard lock(mutex);
      if (stopping) return;            // the destructor ends it
      if (!worker.joinable()) return;  // Start has ended it
      to_cancel.push_back(std::move(task));
    }
    curl->multi_wakeup(multi);
  }

  // Makes the worker unless it runs, under `mutex`; false when the system refuses the thread:
  // why is in `thread_refused`, and on the log once until a thread is granted.
  bool WorkerRunsLocked() {
    if (worker.joinable()) return true;
    try {
      worker = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
      const bool said = !thread_refused.empty();
      thread_refused = std::string("cannot make the session's thread: ") + error.what();
      if (!said) foundation::SystemLogf("[URLSession] %s", thread_refused.c_str());
      return false;
    }
    thread_refused.clear();
    return true;
  }

  void Run() {
    // Swapped with the hand-over lists, so that neither allocates once warm.
    std::vector<std::shared_ptr<DataTask>> starts;
    std::vector<std::shared_ptr<DataTask>> cancels;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        starts.swap(to_start);
        cancels.swap(to_cancel);
      }
      try {
        Turn(starts, cancels);
      } catch (const std::bad_alloc&) {
        dispatch::ReportOutOfMemory();  // before the tasks fail: whoever sees them fail knows why
        FailEverythingOutOfMemory(starts);
      }
      starts.clear();
      cancels.clear();
    }
  }

  // One pass of the worker. Each task of `starts` stays in it until the pass ends, so that none
  // is lost to memory running out on the way.
  void Turn(const std::vector<std::shared_ptr<DataTask>>& starts,
            const std::vector<std::shared_ptr<DataTask>>& cancels) {
    for (const auto& task : starts) Begin(task);
    for (const auto& task : cancels) End(task.get());
    int running = 0;
    curl->multi_perform(multi, &running);
    // A transfer that ends frees its connection for a request waiting for one. libcurl moves
    // that request on, but can leave it without a timer or a socket to wake the poll for it:
    // after an end, pass again at once instead of sleeping.
    const bool ended = CollectFinished();
    curl->multi_poll(multi, nullptr, 0, ended ? 0 : kIdlePollMillis, nullptr);
  }

  // Memory ran out in a pass: the tasks it was starting and every transfer in flight fail, as
  // when the session ends, and what they held is let go. The worker goes on with what comes next.
  void FailEverythingOutOfMemory(const std::vector<std::shared_ptr<DataTask>>& starts) {
    const auto fail = [](DataTask& task) {
      try {
        task.Complete(Error{kErrorOther, "out of memory"});
      } catch (const std::bad_alloc&) {
        // Its completion is lost with the memory to post it.
      }
    };
    for (const auto& task : starts) fail(*task);
    for (auto& [easy, transfer] : in_flight) {
      curl->multi_remove_handle(multi, easy);
      if (transfer->task) fail(*transfer->task);
    }
    in_flight.clear();
    idle.clear();
  }

  // libcurl's write callback: takes the answer's body as it is decoded. A body growing past its
  // limit, or still coming after the deadline, is cut off (returning less than was given ends the
  // transfer), so that neither a compressed bomb nor a fast endless stream outlasts the bounds.
  // So is a body that memory runs out for: no exception may leave a callback through libcurl.
  static size_t ReceiveBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (bytes > transfer.max_body_bytes - transfer.body.size()) {
      transfer.cutoff = Cutoff::kTooLarge;
      return 0;
    }
    if (foundation::MonotonicNow() >= transfer.deadline) {
      transfer.cutoff = Cutoff::kPastDeadline;
      return 0;
    }
    try {
      transfer.body.append(data, bytes);
    } catch (const std::bad_alloc&) {
      transfer.cutoff = Cutoff::kOutOfMemory;
      return 0;
    }
    return bytes;
  }

  // libcurl's pre-request callback: runs each time the request is about to go out on a
  // connection. libcurl sends a request again on a new connection, POSTs included, when a kept
  // connection closes without an answer; whether the server acted on the first copy is unknown,
  // so the transfer ends there instead, with the transport error, and the caller decides what
  // follows. A redirect is a new request (one more redirect followed) and goes out.
  static int BeforeSending(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                           int /*local_port*/) {
    auto& transfer = *static_cast<Transfer*>(user);
    long redirects = 0;
    transfer.curl.easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects == transfer.sent_after_redirects) {
      transfer.cutoff = Cutoff::kWouldResend;
      return CURL_PREREQFUNC_ABORT;
    }
    transfer.sent_after_redirects = redirects;
    return CURL_PREREQFUNC_OK;
  }

  // An idle transfer, or a new one with every option that no request changes set.
  TransferPtr TakeTransfer() {
    if (!idle.empty()) {
      TransferPtr transfer = std::move(idle.back());
      idle.pop_back();
      return transfer;
    }
    auto transfer = std::make_unique<Transfer>(*curl);
    CURL* easy = curl->easy_init();
    if (easy == nullptr) return nullptr;
    transfer->easy = easy;
    curl->easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl->easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ReceiveBody);
    curl->easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    curl->easy_setopt(easy, CURLOPT_PREREQFUNCTION, &BeforeSending);
    curl->easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    return transfer;
  }

  // Takes `transfer` out of the multi handle and keeps it for the next request, or lets it go.
  void Release(TransferPtr transfer) {
    curl->multi_remove_handle(multi, transfer->easy);
    transfer->task.reset();
    if (idle.size() < kMaxIdleHandles) {
      transfer->body.clear();
      idle.push_back(std::move(transfer));
    }
  }

  // Sets the request's header list (and the encodings it offers) on `transfer`, unless the last
  // request on it had the same headers. "Expect:" keeps libcurl from waiting for a 100 Continue
  // before larger bodies.
  static void SetHeaders(Transfer& transfer, const Request& request) {
    if (transfer.headers_set && transfer.header_fields == request.headers) return;
    transfer.curl.slist_free_all(transfer.headers);
    transfer.headers = transfer.curl.slist_append(nullptr, "Expect:");
    std::string accept_encoding;  // empty: every encoding libcurl decodes
    std::string line;
    for (const auto& [name, value] : request.headers) {
      if (EqualsIgnoringCase(name, "Accept-Encoding")) {
        accept_encoding = value;  // libcurl sends it, and decodes what comes back
        continue;
      }
      // "Name;" is how libcurl is told to send a header with an empty value.
      line.assign(name).append(value.empty() ? ";" : ": ").append(value);
      transfer.headers = transfer.curl.slist_append(transfer.headers, line.c_str());
    }
    transfer.curl.easy_setopt(transfer.easy, CURLOPT_HTTPHEADER, transfer.headers);
    transfer.curl.easy_setopt(transfer.easy, CURLOPT_ACCEPT_ENCODING, accept_encoding.c_str());
    transfer.header_fields = request.headers;
    transfer.headers_set = true;
  }

  // MayCarryCredentials, decided once for each scheme and authority.
  bool MayCarryCredentialsCached(const std::string& url) {
    const std::string_view origin = OriginOf(url);
    if (origin.empty()) return MayCarryCredentials(url);
    if (auto it = credential_origins.find(origin); it != credential_origins.end()) {
      return it->second;
    }
    if (credential_origins.size() >= kMaxCredentialOrigins) credential_origins.clear();
    const bool allowed = MayCarryCredentials(std::string(origin));
    credential_origins.emplace(origin, allowed);
    return allowed;
  }

  void Begin(const std::shared_ptr<DataTask>& task) {
    if (task->cancel_requested()) {
      task->Complete(Error{kErrorCancelled, "cancelled"});
      return;
    }
    const Request& request = task->request();
    std::string reason = RefusalReason(
        request, [this](const std::string& url) { return MayCarryCredentialsCached(url); });
    if (!reason.empty()) {
      foundation::SystemLogf("[URLSession] Request %llu refused: %s",
                             static_cast<unsigned long long>(task->id()), reason.c_str());
      task->Complete(Error{kErrorOther, std::move(reason)});
      return;
    }
    TransferPtr transfer = TakeTransfer();
    if (transfer == nullptr) {
      task->Complete(Error{kErrorOther, "out of memory"});
      return;
    }
    CURL* easy = transfer->easy;
    transfer->task = task;
    transfer->max_body_bytes = max_body_bytes.load(std::memory_order_relaxed);
    transfer->deadline = foundation::MonotonicNow() + request.timeout;
    transfer->cutoff = Cutoff::kNone;
    transfer->sent_after_redirects = -1;
    transfer->error[0] = '\0';
    SetHeaders(*transfer, request);
    curl->easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

    // A GET first: that also clears what an earlier request on this handle set (a body, no body).
    const std::string& method = request.method;
    curl->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
      curl->easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" && (method == "POST" || !request.body.empty())) {
      curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request.body.size()));
      curl->easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    const bool custom = method != "GET" && method != "HEAD" && method != "POST";
    curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom ? method.c_str() : nullptr);

    // In the list before it is added, so that adding it is the last step that can fail.
    const auto slot = in_flight.emplace(easy, std::move(transfer)).first;
    if (curl->multi_add_handle(multi, easy) != CURLM_OK) {
      TransferPtr refused = std::move(slot->second);
      in_flight.erase(slot);
      auto finished = std::move(refused->task);
      Release(std::move(refused));
      finished->Complete(Error{kErrorOther, "could not start the request"});
    }
  }

  // Cancels `task` when it is still in flight.
  void End(DataTask* task) {
    auto it = std::find_if(in_flight.begin(), in_flight.end(),
                           [task](const auto& entry) { return entry.second->task.get() == task; });
    if (it == in_flight.end()) return;
    TransferPtr transfer = std::move(it->second);
    in_flight.erase(it);
    auto finished = std::move(transfer->task);
    Release(std::move(transfer));
    finished->Complete(Error{kErrorCancelled, "cancelled"});
  }

  // Completes the tasks whose transfers have ended; true when there were any. A transfer stays
  // in flight until its result is made, so that memory running out meanwhile loses no task.
  bool CollectFinished() {
    bool ended = false;
    int left = 0;
    while (CURLMsg* message = curl->multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      ended = true;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto it = in_flight.find(easy);
      if (it == in_flight.end()) continue;
      Transfer& ending = *it->second;
      const bool out_of_memory = code != CURLE_OK && ending.cutoff == Cutoff::kOutOfMemory;
      Result result = ResultOf(ending, code);
      TransferPtr transfer = std::move(it->second);
      in_flight.erase(it);
      if (out_of_memory) {
        std::string().swap(transfer->body);  // the memory goes back at once
        dispatch::ReportOutOfMemory();
      }
      auto finished = std::move(transfer->task);
      Release(std::move(transfer));
      finished->Complete(std::move(result));
    }
    return ended;
  }

  // What a transfer that ended with `code` answers; takes its body when there was an answer.
  Result ResultOf(Transfer& transfer, CURLcode code) const {
    if (code == CURLE_OK) {
      long status = 0;
      curl->easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      return Response{static_cast<int>(status), std::move(transfer.body)};
    }
    switch (transfer.cutoff) {
      case Cutoff::kTooLarge:
        return Error{
            kErrorDataLengthExceedsMaximum,
            "the answer is larger than " + std::to_string(transfer.max_body_bytes) + " bytes"};
      case Cutoff::kPastDeadline:
        return Error{kErrorTimedOut, "the answer was still arriving at the time-out"};
      case Cutoff::kWouldResend:
        return Error{kErrorOther, "the connection closed before an answer came"};
      case Cutoff::kOutOfMemory:
        return Error{kErrorOther, "out of memory"};
      case Cutoff::kNone:
        break;
    }
    std::string message_text = curl->easy_strerror(code);
    if (transfer.error[0] != '\0') message_text += std::string(": ") + transfer.error;
    return Error{code == CURLE_OPERATION_TIMEDOUT ? kErrorTimedOut : kErrorOther,
                 std::move(message_text)};
  }

  std::string unavailable;                  // why libcurl could not be loaded
  const internal::CurlLibrary* const curl;  // null when it could not
  CURLM* multi = nullptr;
  std::thread worker;

  std::atomic<size_t> max_body_bytes{kDefaultMaxBodyBytes};

  std::mutex mutex;
  bool stopping = false;
  std::string thread_refused;  // why the worker's thread was refused; empty while it runs
  std::vector<std::shared_ptr<DataTask>> to_start;
  std::vector<std::shared_ptr<DataTask>> to_cancel;

  // Worker thread only.
  std::unordered_map<CURL*, TransferPtr> in_flight;
  std::vector<TransferPtr> idle;
  std::map<std::string, bool, std::less<>> credential_origins;
};

DataTask::DataTask(uint64_t id, Request request, Completion completion,
                   std::shared_ptr<dispatch::DispatchQueue> callback_queue,
                   std::weak_ptr<SessionCore> session)
    : id_(id),
      request_(std::move(request)),
      callback_queue_(std::move(callback_queue)),
      session_(std::move(session)),
      completion_(std::move(completion)) {
  if (completion_ && completion_.name().empty()) completion_.set_name("DataTask");
}

DataTask::~DataTask() {
  // Only a task that never started still holds its completion here.
  if (!completion_) return;
  callback_queue_->Async([completion = std::move(completion_)]() mutable {
    completion(Error{kErrorCancelled, "cancelled"});
  });
}

DataTask::State DataTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool DataTask::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

void DataTask::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kSuspended) return;
    state_ = State::kRunning;
  }
  auto session = session_.lock();
  if (session == nullptr || !session->Start(shared_from_this())) {
    Complete(Error{kErrorCancelled, "the session has ended"});
  }
}

void DataTask::Cancel() {
  State state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    cancel_requested_ = true;
  }
  if (state == State::kCompleted) return;
  // Its completion is on the callback queue before this returns; the worker then drops the
  // transfer.
  Complete(Error{kErrorCancelled, "cancelled"});
  if (state == State::kRunning) {
    if (auto session = session_.lock()) session->Cancel(shared_from_this());
  }
}

void DataTask::Complete(Result result) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kCompleted) return;
    state_ = State::kCompleted;
  }
  callback_queue_->Async([self = shared_from_this(), result = std::move(result)] {
    Completion completion = std::move(self->completion_);
    if (completion) completion(result);
  });
}

Session& Session::Shared() {
  static Session* shared =
      new Session(dispatch::DispatchQueue::Create("url_session_callback_queue"));
  return *shared;
}

Session::Session(std::shared_ptr<dispatch::DispatchQueue> callback_queue)
    : callback_queue_(callback_queue != nullptr
                          ? std::move(callback_queue)
                          : dispatch::DispatchQueue::Create("url_session_callback_queue")),
      core_(std::make_shared<DataTask::SessionCore>()) {}

Session::~Session() { core_.reset(); }

void Session::SetMaxBodyBytes(size_t bytes) {
  core_->max_body_bytes.store(bytes, std::memory_order_relaxed);
}

size_t Session::max_body_bytes() const {
  return core_->max_body_bytes.load(std::memory_order_relaxed);
}

std::shared_ptr<DataTask> Session::CreateDataTask(Request request,
                                                  DataTask::Completion completion) {
  return std::shared_ptr<DataTask>(new DataTask(next_task_id.fetch_add(1), std::move(request),
                                                std::move(completion), callback_queue_, core_));
}

}  // namespace platform::http
