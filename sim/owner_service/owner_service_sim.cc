/*
 * Runs an httplib server on loopback in a listener thread and routes every request, of any method,
 * through Impl::Handle. Handle records the request, matches it against routes built from the
 * endpoint table and picks an answer under one mutex. A missing token gives 401; otherwise the
 * endpoint's next queued answer is used, then its default, then 404. The same mutex and condition
 * variable carry the stall, delay and stop coordination: ReleaseStalled bumps a generation, and
 * Stop sets stopping, then shuts sockets down until the listener reports it is done.
 */
#include "sim/owner_service/owner_service_sim.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"

namespace sim {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ. Casting to unsigned char
  // keeps tolower's argument in range for bytes above 127.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// -1 marks a non-hex character, so PercentDecode copies that escape as it stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present and valid, so "%zz" or a trailing "%4" is copied literally.
    // For example, "a%20b" gives "a b"; "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

HeaderList QueryItems(std::string_view query) {
  HeaderList items;
  while (!query.empty()) {
    // find gives npos when there is no '&'; min turns that into the whole rest.
    const size_t end = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, end);
    // Empty items such as the one in "a=1&&b" are skipped, and an item without '=' gets an empty
    // value. For example, "a=1&flag" gives ("a","1") and ("flag","").
    if (!item.empty()) {
      const size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        items.emplace_back(PercentDecode(item), "");
      } else {
        items.emplace_back(PercentDecode(item.substr(0, equals)),
                           PercentDecode(item.substr(equals + 1)));
      }
    }
    // end + 1 steps over the '&'. min clamps the last item, where end already equals size.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return items;
}

// "{vehicle_id}" matches a decimal number; everything else of the URI matches itself.
std::regex UriPattern(const std::string& uri) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  static constexpr std::string_view kPlaceholder = "{vehicle_id}";
  std::string pattern;
  size_t from = 0;
  for (;;) {
    const size_t at = uri.find(kPlaceholder, from);
    // When `at` is npos, `at - from` wraps to a huge count and substr takes the rest. For example,
    // "/a.b/{vehicle_id}" becomes "/a\.b/[0-9]+".
    pattern += std::regex_replace(uri.substr(from, at - from), kSpecial, R"(\$&)");
    if (at == std::string::npos) break;
    pattern += "[0-9]+";
    from = at + kPlaceholder.size();
  }
  // Handle uses regex_match, so the whole path must fit the pattern, not just a part of it.
  return std::regex(pattern);
}

// httplib adds these to the received headers; the client sent none of them.
bool IsServerSideHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Shuts down the accepted connections of the server on `port` (only the one from `peer_port`
// when that is given), so that workers waiting on a connection that the client keeps open return
// at once instead of after httplib's keep-alive time-out. Client-side sockets of this process
// have another local port and are left alone.
void ShutDownAcceptedSockets(int port, std::optional<int> peer_port = std::nullopt) {
  std::error_code error;
  // The error_code overload leaves the loop empty instead of throwing when /proc cannot be listed.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int fd = std::stoi(name);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Descriptors that are not IPv4 sockets fail here or differ in family. The listening socket
    // passes this check, too.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    // The listening socket has no peer, so getpeername fails and that socket stays open; only
    // accepted connections are shut down.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        (!peer_port || ntohs(peer.sin_port) == *peer_port)) {
      // shutdown rather than close: the descriptor stays httplib's to close, while its blocked
      // read returns at once.
      shutdown(fd, SHUT_RDWR);
    }
  }
}

// The full VEHICLE_DATA document; ServeDefaultVehicle strips the nested sections from a copy for
// the summary.
nlohmann::json DefaultVehicle(uint64_t vehicle_id) {
  return {
      {"id", vehicle_id},
      {"vehicle_id", vehicle_id},
      {"vin", "SIMVIN00000000001"},
      {"display_name", "Demo vehicle"},
      {"state", "online"},
      {"in_service", false},
      {"charge_state",
       {{"charging_state", "Disconnected"},
        {"charge_port_latch", "Engaged"},
        {"battery_level", 80},
        {"usable_battery_level", 79},
        {"battery_range", 240.5},
        {"ideal_battery_range", 250.0},
        {"time_to_full_charge", 0.0},
        {"trip_charging", false},
        {"fast_charger_present", false},
        {"fast_charger_type", "<invalid>"},
        {"scheduled_charging_pending", false},
        {"scheduled_charging_start_time", nullptr}}},
      {"climate_state",
       {{"is_climate_on", false},
        {"fan_status", 0},
        {"driver_temp_setting", 21.0},
        {"min_avail_temp", 15.0},
        {"max_avail_temp", 28.0}}},
      {"drive_state",
       {{"shift_state", nullptr},
        {"speed", nullptr},
        {"latitude", 52.5200},
        {"longitude", 13.4050},
        {"heading", 90}}},
      {"gui_settings",
       {{"gui_temperature_units", "C"},
        {"gui_distance_units", "km/hr"},
        {"gui_range_display", "Rated"}}},
      {"vehicle_config", {{"car_type", "demo"}}},
      {"vehicle_state", {{"locked", true}}},
  };
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins; HeaderCount shows whether there were more.
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [name](const auto& h) {
    return EqualsIgnoringCase(h.first, name);
  }));
}

std::optional<nlohmann::json> LoadEndpoints(const std::filesystem::path& file) {
  const std::optional<std::string> text = platform::foundation::ReadFile(file);
  if (!text) return std::nullopt;
  std::optional<nlohmann::json> table = platform::foundation::ParseJson(*text);
  // A read failure, a parse failure or a non-object such as an array all give nullopt.
  if (!table || !table->is_object()) return std::nullopt;
  return table;
}

nlohmann::json DefaultEndpoints() {
  // Built on first call by static initialisation, which is thread-safe, and returned by copy, so
  // callers can edit theirs. An unreadable file is reported once and yields an empty object.
  static const nlohmann::json* const table = [] {
    std::optional<nlohmann::json> loaded = LoadEndpoints(ORVANE_DEMO_ENDPOINTS_FILE);
    if (!loaded) {
      std::fprintf(stderr, "owner_service_sim: cannot read the endpoint table %s\n",
                   ORVANE_DEMO_ENDPOINTS_FILE);
    }
    return new nlohmann::json(loaded.value_or(nlohmann::json::object()));  // lives for the process
  }();
  return *table;
}

struct OwnerServiceSim::Impl {
  struct Route {
    std::string name;
    std::string method;
    std::regex pattern;
    bool auth = false;
  };

  void Handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    // request.path has no query, while target keeps it as sent, so the raw query is cut from
    // target.
    if (const size_t mark = request.target.find('?'); mark != std::string::npos) {
      record.query = request.target.substr(mark + 1);
    }
    record.query_items = QueryItems(record.query);
    for (const auto& [name, value] : request.headers) {
      if (!IsServerSideHeader(name)) record.headers.emplace_back(name, value);
    }
    record.body = request.body;  // httplib has already undone a gzip Content-Encoding
    record.remote_port = request.remote_port;
    record.arrival = platform::foundation::MonotonicNow();
    bool needs_token = false;
    // The first matching route in the table's iteration order gives the endpoint name.
    for (const Route& route : routes) {
      if (route.method == request.method && std::regex_match(request.path, route.pattern)) {
        record.endpoint = route.name;
        needs_token = route.auth;
        break;
      }
    }

    // Set before the lock; a request that matched no route keeps this 404.
    Answer answer(404, R"({"error":"not_found"})");
    std::unique_lock lock(mutex);
    // Checked only for AUTH routes once RequireBearerToken was called. A missing header is
    // nullopt, which never equals the string, so it gets 401. With token "abc", "Bearer abc"
    // passes and "bearer abc" does not.
    if (needs_token && required_token &&
        record.Header("Authorization") != "Bearer " + *required_token) {
      answer = Answer(401, R"({"error":"invalid_token"})");
    } else if (!record.endpoint.empty()) {
      // Queued answers are used once each, first in first out; the default is copied and reused.
      if (auto it = queued.find(record.endpoint); it != queued.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto found = defaults.find(record.endpoint); found != defaults.end()) {
        answer = found->second;
      }
    }
    // Recorded before any stall or delay, so WaitForRequests sees a request that is still held.
    requests.push_back(std::move(record));
    changed.notify_all();
    if (answer.stall) {
      // Only a ReleaseStalled after this point, or Stop, frees this request; a release made before
      // it arrived does not.
      const uint64_t generation = release_generation;
      ++stalled;
      // Wakes WaitForStalled callers waiting on the new count.
      changed.notify_all();
      changed.wait(lock, [&] { return stopping || release_generation != generation; });
      --stalled;
    }
    if (answer.delay.count() > 0) {
      // The predicate ends the wait early once Stop sets stopping. The delay starts after any
      // stall ends.
      changed.wait_for(lock, answer.delay, [&] { return stopping; });
    }
    // Read under the lock; the socket work and the response below run without the mutex, so other
    // requests are not held up.
    const int server_port = port;
    lock.unlock();

    if (answer.close_unanswered) {
      // httplib still writes its answer to the closed socket: the write fails with EPIPE, its
      // SIGPIPE held back on the server's threads (see Start).
      ShutDownAcceptedSockets(server_port, request.remote_port);
      // Returns with the response left as httplib built it; the connection is already shut.
      return;
    }

    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (answer.content_encoding.empty()) {
      response.set_content(answer.body, "application/json");
    } else {
      // A type the server does not compress, so that the body goes out as encoded.
      response.set_header("Content-Encoding", answer.content_encoding);
      response.set_content(answer.body, "application/octet-stream");
    }
  }

  std::vector<Route> routes;
  httplib::Server server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<Answer>> queued;
  std::map<std::string, Answer> defaults;
  std::optional<std::string> required_token;
  std::vector<RecordedRequest> requests;
  // Bumped by ReleaseStalled; each stalled handler waits until it differs from the value seen on
  // arrival.
  uint64_t release_generation = 0;
  // The number of handlers inside the stall wait right now.
  size_t stalled = 0;
  bool running = false;
  // Set by Stop and cleared by the next Start; it ends stalls and delays early.
  bool stopping = false;
  // Set by the listener thread once listen_after_bind returns.
  bool listener_done = false;
};

OwnerServiceSim::OwnerServiceSim(nlohmann::json endpoints) : impl_(std::make_unique<Impl>()) {
  if (endpoints.is_object()) {
    for (const auto& [name, entry] : endpoints.items()) {
      // Entries that are not objects, or lack a string "URI", are skipped. TYPE defaults to GET
      // and AUTH to false, and a non-object table gives no routes.
      if (!entry.is_object() || !entry.contains("URI") || !entry["URI"].is_string()) continue;
      const std::string method = entry.contains("TYPE") && entry["TYPE"].is_string()
                                     ? entry["TYPE"].get<std::string>()
                                     : "GET";
      const bool auth =
          entry.contains("AUTH") && entry["AUTH"].is_boolean() && entry["AUTH"].get<bool>();
      impl_->routes.push_back({name, method, UriPattern(entry["URI"].get<std::string>()), auth});
    }
  }
  // A raw Impl pointer: the destructor calls Stop, which joins the listener before impl_ goes
  // away.
  const auto handler = [impl = impl_.get()](const httplib::Request& request,
                                            httplib::Response& response) {
    impl->Handle(request, response);
  };
  // ".*" on every method sends all requests to Handle, which routes them itself, so unmatched
  // requests are recorded too.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  // Keep connections open for as many requests as a client sends, as a real service does.
  impl_->server.set_keep_alive_max_count(1'000'000);
  // Headers and body go out in separate writes; without this the body waits for the client's
  // delayed acknowledgement.
  impl_->server.set_tcp_nodelay(true);
}

OwnerServiceSim::~OwnerServiceSim() { Stop(); }

bool OwnerServiceSim::Start(int port) {
  {
    std::lock_guard lock(impl_->mutex);
    // A second Start while running fails without touching the server.
    if (impl_->running) return false;
  }
  httplib::Server& server = impl_->server;
  if (port == 0) {
    // bind_to_any_port returns the port it chose, which is stored for base_url.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return false;
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->port = port;
    impl_->running = true;
    // Reset so a restart after Stop does not inherit the previous run's flags.
    impl_->stopping = false;
    impl_->listener_done = false;
  }
  impl_->listener = std::thread([impl = impl_.get()] {
    // httplib sends without MSG_NOSIGNAL: an answer written to a connection whose peer has gone
    // (a client that was killed or timed out, or one shut down here) raises SIGPIPE on the thread
    // that writes it, which would end the program the sim runs in, a test's. Held back on this
    // thread, and so on the worker threads httplib starts from it, the write fails with EPIPE;
    // the signal stays pending on a thread that never takes it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Blocks until server.stop() ends the accept loop.
    impl->server.listen_after_bind();
    std::lock_guard lock(impl->mutex);
    impl->listener_done = true;
    impl->changed.notify_all();
  });
  // stop() is ignored until the accept loop runs; wait for it so that Stop() always works.
  while (!server.is_running()) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->listener_done) break;
    std::this_thread::yield();
  }
  return true;
}

void OwnerServiceSim::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Stop without a running server, or a second Stop, returns at once, which the destructor
    // relies on.
    if (!impl_->running) return;
    // Set before server.stop(), so stalled and delayed handlers finish instead of holding worker
    // threads.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server.stop();
  {
    std::unique_lock lock(impl_->mutex);
    // Connections can still be open or newly accepted while the server stops, so sockets are shut
    // down again every 20 ms until the listener reports it is done.
    while (!impl_->listener_done) {
      lock.unlock();
      ShutDownAcceptedSockets(impl_->port);
      lock.lock();
      impl_->changed.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return impl_->listener_done; });
    }
  }
  // Joined outside the mutex; the thread only has to leave its lambda now.
  impl_->listener.join();
  std::lock_guard lock(impl_->mutex);
  // Cleared last, so a concurrent Start fails until the join has finished.
  impl_->running = false;
}

int OwnerServiceSim::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string OwnerServiceSim::base_url() const {
  // Gives port 0 before Start.
  return "http://127.0.0.1:" + std::to_string(port());
}

void OwnerServiceSim::Enqueue(const std::string& endpoint, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  // operator[] makes the queue on first use; answers for a name no route carries are never served.
  impl_->queued[endpoint].push_back(std::move(answer));
}

void OwnerServiceSim::SetDefaultAnswer(const std::string& endpoint, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[endpoint] = std::move(answer);
}

void OwnerServiceSim::ServeDefaultVehicle(uint64_t vehicle_id) {
  const nlohmann::json vehicle = DefaultVehicle(vehicle_id);
  nlohmann::json summary = vehicle;
  for (const char* section : {"charge_state", "climate_state", "drive_state", "gui_settings",
                              "vehicle_config", "vehicle_state"}) {
    summary.erase(section);
  }
  std::lock_guard lock(impl_->mutex);
  // Every route gets a default wrapped as {"response": ...}. VEHICLE_SUMMARY gets the vehicle
  // without its sections, VEHICLE_DATA gets all of it, CALENDAR_SYNC gets {"result":true}, and any
  // other route gets {"result":true,"reason":""}. Earlier defaults are overwritten, and queued
  // answers are untouched.
  for (const Impl::Route& route : impl_->routes) {
    nlohmann::json response = {{"result", true}, {"reason", ""}};
    if (route.name == "VEHICLE_SUMMARY") response = summary;
    if (route.name == "VEHICLE_DATA") response = vehicle;
    if (route.name == "CALENDAR_SYNC") response = {{"result", true}};
    impl_->defaults[route.name] = Answer(200, nlohmann::json{{"response", response}}.dump());
  }
}

void OwnerServiceSim::RequireBearerToken(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->required_token = std::move(token);
}

void OwnerServiceSim::ReleaseStalled() {
  std::lock_guard lock(impl_->mutex);
  // Frees every handler stalled so far; stalls that begin later wait for the next call.
  ++impl_->release_generation;
  impl_->changed.notify_all();
}

size_t OwnerServiceSim::StalledCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalled;
}

std::vector<RecordedRequest> OwnerServiceSim::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void OwnerServiceSim::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  // The stalled count is unaffected; WaitForRequests counts from zero after this.
  impl_->requests.clear();
}

bool OwnerServiceSim::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate overload returns the predicate's last value, so a timeout gives false.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

bool OwnerServiceSim::WaitForStalled(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->stalled >= count; });
}

}  // namespace sim
