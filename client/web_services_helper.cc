/*
 * Turns a method, a URL, headers and a JSON data object into an HTTP request on a session. It
 * tracks each started task in a shared Pending list until that task's completion removes it. A GET
 * turns an object into a percent-encoded query that replaces the URL's own, and a POST sends JSON
 * text, optionally gzipped. Headers merge case-insensitively, so the fixed headers win over the
 * caller's. The two-handler sendRequest wraps its handlers into one ResultHandler and delegates.
 * The timeout and the task list share one mutex.
 */
#include "client/web_services_helper.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/http/gzip.h"

namespace {

using platform::foundation::Json;
using platform::http::DataTask;

// Appends `text` percent-encoded: everything but the unreserved characters of RFC 3986.
void AppendQueryEncoded(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Two uppercase hex digits, high nibble first: a space (0x20) becomes "%20" and "&" (0x26)
      // becomes "%26".
      out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
}

// One "name=value" item per key of `object`, in its key order. A null value gives an item
// without a value; a value that is not text gives its JSON text.
std::string QueryFromObject(const Json& object) {
  std::string query;
  // Keys come in the object's iteration order, which the tests show sorted: drive_state and
  // charge_state give "charge_state=&drive_state=". An empty string value still writes "=", so
  // "key=" differs from a null value's bare "key".
  for (const auto& [key, value] : object.items()) {
    if (!query.empty()) query += '&';
    AppendQueryEncoded(key, query);
    if (value.is_null()) continue;
    query += '=';
    AppendQueryEncoded(value.is_string() ? value.get_ref<const std::string&>()
                                         : platform::foundation::ToJsonText(value),
                       query);
  }
  return query;
}

// `url` with its query (what lies between "?" and "#") replaced by `query`; the "?" stays even
// when `query` is empty.
std::string ReplaceQuery(const std::string& url, const std::string& query) {
  const size_t fragment = url.find('#');
  // Only a "?" before the "#" starts the query; a "?" inside the fragment belongs to the fragment.
  const size_t question = url.substr(0, fragment).find('?');
  // With neither present, both are npos and the whole URL is the base. Example: "h/p?old=1#top"
  // with query "a=b" keeps "h/p", adds "?a=b", then "#top".
  const size_t base_end = std::min(question, fragment);
  std::string out = url.substr(0, base_end) + "?" + query;
  if (fragment != std::string::npos) out += url.substr(fragment);
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Sets header `name` to `value`, replacing one of the same name in any case.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& header) {
    // The first entry whose name matches in any case keeps its own spelling and takes the new
    // value.
    return EqualsIgnoringCase(header.first, name);
  });
  if (it != headers.end()) {
    it->second = value;
  } else {
    headers.emplace_back(name, value);
  }
}

// The shared instance, once made.
std::atomic<WebServicesHelper*> made_shared_instance{nullptr};

}  // namespace

// The tasks in flight. Shared with their completions, so that a completion that comes after the
// helper has gone still finds it.
struct WebServicesHelper::Pending {
  // Matches by address, since the completion knows its task only through the slot pointer. A task
  // that is not found is ignored.
  void Remove(const DataTask* task) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(tasks.begin(), tasks.end(),
                           [task](const auto& pending) { return pending.get() == task; });
    if (it != tasks.end()) tasks.erase(it);
  }

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<DataTask>> tasks;
  // Read under the mutex as each request is built, so a changed timeout affects only later sends.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

WebServicesHelper& WebServicesHelper::sharedInstance() {
  // The function-local static runs the lambda once, even under concurrent first calls. Publishing
  // the result into the atomic lets sharedInstanceIfMade report the instance without creating it.
  static WebServicesHelper* shared = [] {
    auto* made = new WebServicesHelper(platform::http::Session::Shared());
    made_shared_instance.store(made);
    return made;
  }();
  return *shared;
}

WebServicesHelper* WebServicesHelper::sharedInstanceIfMade() { return made_shared_instance.load(); }

WebServicesHelper::WebServicesHelper(platform::http::Session& session)
    : session_(session), pending_(std::make_shared<Pending>()) {}

void WebServicesHelper::sendRequest(const std::string& method, const std::string& url,
                                    const Headers& headers, const Json& data_object,
                                    bool should_compress, CompletionHandler completion_handler,
                                    FailureHandler failure_handler) {
  sendRequest(
      method, url, headers, data_object, should_compress,
      ResultHandler("WebServicesHelper.sendRequest",
                    [completion = std::move(completion_handler),
                     failure = std::move(failure_handler)](const platform::http::Result& result) {
                      // Only a non-ok result reaches the failure handler; every answered request,
                      // whatever its status, goes to the completion. A handler left unset just
                      // drops its outcome.
                      if (!result.ok()) {
                        if (failure) failure(result.error());
                      } else if (completion) {
                        completion(result->status_code, result->body);
                      }
                    }));
}

void WebServicesHelper::sendRequest(const std::string& method, const std::string& url,
                                    const Headers& headers, const Json& data_object,
                                    bool should_compress, ResultHandler done) {
  platform::http::Request request;
  request.method = method;
  request.headers.reserve(headers.size() + 3);
  request.url = url;
  // Only an object rewrites the query. A null data object, or one of another kind, keeps the URL
  // as given.
  if (method == "GET" && data_object.is_object()) {
    request.url = ReplaceQuery(url, QueryFromObject(data_object));
  }
  if (method == "POST") {
    // Only POST gets a body, so the compression step below does nothing for other methods.
    request.body =
        platform::foundation::ToJsonText(data_object.is_null() ? Json::object() : data_object);
  }
  for (const auto& [name, value] : headers) SetHeader(request.headers, name, value);
  // Set after the caller's headers, so these values replace any the caller gave.
  if (should_compress) {
    SetHeader(request.headers, "Accept-Encoding", "gzip, deflate");
    SetHeader(request.headers, "Content-Encoding", "gzip");
  }
  // Set last, so the request is labelled JSON whatever the caller passed.
  SetHeader(request.headers, "Content-Type", "application/json");
  {
    std::lock_guard lock(pending_->mutex);
    request.timeout = pending_->request_timeout;
  }

  if (should_compress && !request.body.empty()) {
    std::optional<std::string> compressed = platform::http::GzipCompress(request.body);
    if (!compressed) {
      // Posted to the callback queue rather than run here, so done never runs inside sendRequest
      // and lands on the same queue as every other outcome.
      session_.callback_queue()->Async([done = std::move(done)]() mutable {
        if (done) {
          done(platform::http::Error{platform::http::kErrorOther,
                                     "the request body could not be compressed"});
        }
      });
      return;
    }
    request.body = std::move(*compressed);
  }

  // The completion learns its task through `slot`, filled before the task starts.
  auto slot = std::make_shared<const DataTask*>(nullptr);
  std::string name = done.name();
  auto task = session_.CreateDataTask(
      std::move(request),
      ResultHandler(std::move(name), [pending = pending_, slot, done = std::move(done)](
                                         const platform::http::Result& result) mutable {
        pending->Remove(*slot);
        if (done) done(result);
      }));
  *slot = task.get();
  {
    // Added before Resume, so a completion that runs at once on another thread still finds its
    // entry to remove.
    std::lock_guard lock(pending_->mutex);
    pending_->tasks.push_back(task);
  }
  task->Resume();
}

void WebServicesHelper::cancelRequestsToURL(const std::string& url) {
  std::shared_ptr<DataTask> match;
  {
    std::lock_guard lock(pending_->mutex);
    auto it = std::find_if(pending_->tasks.begin(), pending_->tasks.end(),
                           [&url](const auto& task) { return task->request().url == url; });
    if (it == pending_->tasks.end()) return;
    match = *it;
  }
  // Cancel runs after the lock is released, so a completion it triggers can take the mutex in
  // Remove. The entry leaves the list only when that completion runs.
  match->Cancel();
}

std::vector<std::shared_ptr<DataTask>> WebServicesHelper::pendingRequestTasks() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->tasks;
}

void WebServicesHelper::SetRequestTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::lock_guard lock(pending_->mutex);
  pending_->request_timeout = timeout;
}
