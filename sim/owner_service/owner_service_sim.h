#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/clock.h"

namespace sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer. Bodies go out as "application/json" and are compressed when the client
// offers gzip, as the owner service does.
struct Answer {
  Answer() = default;
  Answer(int status_code, std::string json_body)
      : status(status_code), body(std::move(json_body)) {}

  int status = 200;
  std::string body;
  HeaderList headers;  // added to the answer, e.g. "Location" for a redirect
  // When set, `body` is already in this encoding (e.g. "gzip") and goes out as it is, with this
  // "Content-Encoding" and the type "application/octet-stream", instead of being compressed here.
  std::string content_encoding;
  // Held this long (real time) before answering; Stop() cuts it short.
  std::chrono::milliseconds delay{0};
  // Held until ReleaseStalled() or Stop(); a client that gave up before then gets nothing.
  bool stall = false;
  // The request is read (and recorded), then its connection is closed without an answer, as a
  // server does that drops a kept-open connection at the moment a request comes in on it.
  bool close_unanswered = false;
};

struct RecordedRequest {
  std::string endpoint;  // the endpoint name, empty when the request matched none
  std::string method;
  std::string path;
  std::string query;       // as sent, without the "?"
  HeaderList query_items;  // decoded, in the order sent
  HeaderList headers;
  std::string body;     // gunzipped when it came with "Content-Encoding: gzip"
  int remote_port = 0;  // the same port for requests on one kept-open connection
  platform::foundation::Clock::TimePoint arrival;  // on the installed clock

  // The first value of header `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// An endpoint table in the form of an ownerapi_endpoints.json (name to {"URI", "TYPE", "AUTH"})
// read from `file`; nullopt when it cannot be read or holds no JSON object.
std::optional<nlohmann::json> LoadEndpoints(const std::filesystem::path& file);

// The owner-service endpoints the demo and the tests use: the table of the demo app directory,
// examples/app/ownerapi_endpoints.json, read once, so that the peer serves exactly what the
// application is configured with. An empty table (every request answered 404) when that file
// cannot be read.
nlohmann::json DefaultEndpoints();

// A loopback owner service: a real HTTP/1.1 server on 127.0.0.1 that serves the endpoints of an
// ownerapi_endpoints.json table ("{vehicle_id}" in a URI matches a decimal number) and answers
// from a script. Each endpoint answers with its queued answers in order, then with its default
// answer; an endpoint without either answers 404, and so does a request that matches no endpoint.
// Every request is recorded. Thread-safe.
class OwnerServiceSim {
 public:
  explicit OwnerServiceSim(nlohmann::json endpoints = DefaultEndpoints());
  ~OwnerServiceSim();  // Stop()
  OwnerServiceSim(const OwnerServiceSim&) = delete;
  OwnerServiceSim& operator=(const OwnerServiceSim&) = delete;

  // Listens on 127.0.0.1:`port` (0: an ephemeral port). False when it cannot.
  bool Start(int port = 0);
  // Releases every held answer, closes every connection and returns when the server has stopped.
  void Stop();

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void Enqueue(const std::string& endpoint, Answer answer);
  void SetDefaultAnswer(const std::string& endpoint, Answer answer);
  // Default answers of one online vehicle for every endpoint of the table that the demo uses.
  void ServeDefaultVehicle(uint64_t vehicle_id);
  // From now on a request to an endpoint whose "AUTH" is true is answered 401
  // {"error":"invalid_token"} (and recorded) unless it carries "Authorization: Bearer <token>".
  void RequireBearerToken(std::string token);

  // Lets every stalled answer go.
  void ReleaseStalled();
  size_t StalledCount() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Waits (on a condition variable, no polling) until `count` requests have been recorded since
  // the last ClearRequests(), or `limit` of real time has passed (false).
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The same for `count` answers held by a stall at once.
  bool WaitForStalled(size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
