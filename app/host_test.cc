#include "app/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "client/keychain_access_helper.h"
#include "client/user_defaults_access_helper.h"
#include "platform/application/application.h"
#include "platform/application/bundle.h"
#include "platform/bluetooth/unix_socket.h"
#include "platform/bridge/json_lines_front_end.h"
#include "platform/dispatch/dispatch_testing.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/sanitizers.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/graphics_testing.h"
#include "platform/graphics/image.h"
#include "sim/owner_service/owner_service_sim.h"

extern char** environ;

namespace {

using nlohmann::json;
using platform::bridge::JsonLinesFrontEnd;
using std::chrono::milliseconds;
using std::chrono::seconds;

// RunHost in this process, which then is left as it was found: the dispatch work that the host's
// end shut down runs again, and the home, the bundle and the application state are the earlier.
int RunHostInThisProcess(const HostOptions& options, std::istream& in, std::ostream& out) {
  using platform::application::Application;
  using platform::application::Bundle;
  const std::filesystem::path home = platform::foundation::HomeDirectory();
  const std::shared_ptr<const Bundle> bundle = Bundle::Main();
  const auto state = Application::Shared()->applicationState();
  const int status = RunHost(options, nullptr, in, out);
  platform::dispatch::testing::ReopenAfterShutDown();
  Application::Shared()->SetApplicationState(state);
  Bundle::Install(bundle);
  platform::foundation::SetHomeDirectory(home);
  return status;
}

// How a child process starts, beyond its arguments.
struct SpawnOptions {
  // Standard error: empty, the test's; else this file.
  std::filesystem::path stderr_path;
  // Standard output: empty, a pipe the test reads; else this file (such as /dev/full).
  std::filesystem::path stdout_path;
  // No file the child writes may grow past this size (RLIMIT_FSIZE, from its start), and SIGXFSZ
  // is at its default: a shell's `ulimit -f`.
  std::optional<rlim_t> max_file_bytes;
  // Its address space is limited to this many bytes: a shell's `ulimit -v`.
  std::optional<rlim_t> max_address_bytes;
  // The standard descriptors (0, 1, 2) it starts with closed.
  std::vector<int> closed;
  // SIGPIPE ignored, as a parent process may leave it.
  bool ignore_sigpipe = false;
  // Its input a pipe whose reading end is non-blocking.
  bool nonblocking_input = false;
};

// A program run as a child process, its standard input and output on pipes (standard error is
// the test's, or the file `stderr_path`). Killed, if still running, when dropped.
class Child {
 public:
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                                      const std::filesystem::path& stderr_path = {},
                                      std::optional<rlim_t> max_file_bytes = std::nullopt) {
    SpawnOptions options;
    options.stderr_path = stderr_path;
    options.max_file_bytes = max_file_bytes;
    return Spawn(argv, options);
  }

  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                                      const SpawnOptions& options) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    if (options.nonblocking_input) fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = Fork(args.data(), in[0], out[1], options);
    close(in[0]);
    close(out[1]);
    auto child = std::unique_ptr<Child>(new Child(pid, in[1], out[0]));
    return pid > 0 ? std::move(child) : nullptr;
  }

  ~Child() {
    CloseInput();
    CloseOutput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // True when all of `text` reached its input. A child that has ended (or closed its input) fails
  // the write, which ends nothing here.
  bool Write(const std::string& text) { return platform::foundation::WriteToPeer(in_, text); }

  bool WriteAndCloseInput(const std::string& text) {
    const bool written = Write(text);
    CloseInput();
    return written;
  }

  // Reads standard output until `done(all read so far)`, its end, or `limit`; all read so far.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && !(done && done(output_))) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{out_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) {
        ended_ = true;
      } else {
        output_.append(buffer, static_cast<size_t>(n));
      }
    }
    return output_;
  }
  bool ended() const { return ended_; }

  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same, or nullopt while it is still running after `limit`.
  std::optional<int> WaitFor(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Waits for its output to end or for a moment to pass, whichever comes first.
      ReadUntil(nullptr, milliseconds(20));
    }
  }
  void Terminate() {
    kill(pid_, SIGTERM);
    Wait();
  }
  // Stops reading its output: its writes then fail (EPIPE), or kill it with SIGPIPE.
  void CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    ended_ = true;
  }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  // fork, and in the child only async-signal-safe calls until exec.
  static pid_t Fork(char* const* args, int in, int out, const SpawnOptions& options) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    struct sigaction disposition {};
    disposition.sa_handler = SIG_DFL;
    if (sigaction(SIGXFSZ, &disposition, nullptr) != 0) _exit(127);
    disposition.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    if (sigaction(SIGPIPE, &disposition, nullptr) != 0) _exit(127);
    if (options.max_file_bytes) {
      const struct rlimit limit = {*options.max_file_bytes, *options.max_file_bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.max_address_bytes) {
      const struct rlimit limit = {*options.max_address_bytes, *options.max_address_bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (dup2(in, STDIN_FILENO) < 0) _exit(127);
    const int stdout_fd =
        options.stdout_path.empty() ? out : open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (stdout_fd < 0 || dup2(stdout_fd, STDOUT_FILENO) < 0) _exit(127);
    if (!options.stderr_path.empty()) {
      const int fd =
          open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
    }
    for (int fd : options.closed) close(fd);
    execve(args[0], args, environ);
    _exit(127);
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  pid_t pid_;
  int in_;
  int out_;
  std::string output_;
  bool ended_ = false;
};

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::filesystem::path SourcePath(const char* relative) {
  return std::filesystem::path(ORVANE_SOURCE_DIR) / relative;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// What the demo script must show: the key whitelisted, the vehicle unlocked and locked again.
void ExpectDemoWorked(const std::vector<std::string>& lines) {
  ASSERT_FALSE(lines.empty());
  std::vector<json> messages;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind(R"({"type":)", 0), 0u);  // standard output carries JSON lines only
    std::optional<json> message = platform::foundation::ParseJson(line);
    ASSERT_TRUE(message && message->is_object());
    EXPECT_NE((*message)["type"], "error");
    EXPECT_NE((*message)["type"], "reject");
    messages.push_back(std::move(*message));
  }
  EXPECT_EQ(messages.front()["type"], "ready");
  EXPECT_TRUE(messages.front()["modules"].contains("DADOD"));

  struct Answer {
    const char* id;
    json contains;
  };
  const Answer answers[] = {
      {"key-hash", {{"success", true}}},
      {"scan", {{"success", true}, {"total_found", 4}}},
      {"add-key", {{"success", true}}},
      {"update-whitelist", {{"success", true}}},
      {"unlock", {{"success", true}}},
      {"lock", {{"success", true}}},
      {"read-status",
       {{"locked", true}, {"whitelist_has_key", true}, {"vin", kSimulatedVehicleVin}}},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.id);
    std::optional<json> value;
    for (const json& message : messages) {
      if (message["type"] == "resolve" && message["id"] == answer.id) value = message["value"];
    }
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(JsonLinesFrontEnd::BodyMatches(*value, answer.contains)) << *value;
  }
  bool unlocked = false;
  for (const json& message : messages) {
    unlocked |= message["type"] == "event" && message["name"] == "status" &&
                JsonLinesFrontEnd::BodyMatches(message["body"], {{"locked", false}});
  }
  EXPECT_TRUE(unlocked) << "no status event showed the vehicle unlocked";
}

std::vector<json> Messages(const std::string& output) {
  std::vector<json> messages;
  for (const std::string& line : Lines(output)) {
    std::optional<json> message = platform::foundation::ParseJson(line);
    if (message) messages.push_back(std::move(*message));
  }
  return messages;
}

// An app directory like the demo's whose owner service is `base_url`.
void WriteAppDirectory(const std::filesystem::path& dir, const std::string& base_url) {
  for (const char* name : {"Info.json", "ownerapi_endpoints.json", "main.jsbundle"}) {
    std::filesystem::copy_file(SourcePath("examples/app") / name, dir / name);
  }
  json env = json::parse(Slurp(SourcePath("examples/app/env.json")));
  env["OWNERAPI_BASE_URL"] = base_url;
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(dir / "env.json", env.dump()));
}

// A child that ended without reading its input: writing to it fails, and the test goes on to
// check what it checks, with SIGPIPE at its default (which would end the whole test program) and
// this thread's signals as they were.
TEST(ChildTest, AWriteToAChildThatHasEndedFailsAndEndsNothing) {
  struct sigaction default_disposition {};
  default_disposition.sa_handler = SIG_DFL;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &default_disposition, &previous), 0);
  std::unique_ptr<Child> child = Child::Spawn({"/bin/true"});
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Wait(), 0);
  // More than a pipe holds: a reader would have to take some before the write could end.
  EXPECT_FALSE(child->Write(std::string(1 << 20, 'x')));
  EXPECT_FALSE(child->WriteAndCloseInput("{}\n"));
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_FALSE(sigismember(&blocked, SIGPIPE)) << "SIGPIPE left held back";
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "SIGPIPE left waiting";
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(HostStartUpTest, RootViewLineRedactsTheSecretAndTheFileKeepsItForTheOwner) {
  platform::foundation::TempDirectory home;
  const std::filesystem::path properties = home.path() / "initial-properties.json";
  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                    home.path().string(), "--initial-properties-file", properties.string(),
                    "--launch-options", R"({"remoteNotification": {"vehicle_id": 42}})"});
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(
      R"({"os": "willPresent", "id": "p", "userInfo": {}, "await": true})"
      "\n"
      R"({"os": "backgroundFetch", "id": "f", "await": true})"
      "\n"
      R"({"os": "openURL", "id": "u", "url": "orvane://vehicle", "await": true})"
      "\n"
      R"({"os": "wakeUp", "id": "w"})"
      "\n");
  const std::string output = host->ReadUntil(nullptr, seconds(20));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  const std::string secret =
      json::parse(Slurp(SourcePath("examples/app/env.json")))["OWNERAPI_CLIENT_SECRET"]
          .get<std::string>();
  EXPECT_EQ(output.find(secret), std::string::npos);
  std::vector<json> messages = Messages(output);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "ready");
  EXPECT_TRUE(messages[0]["modules"].contains("PushNotifications"));
  const json& root = messages[1];
  EXPECT_EQ(root["type"], "rootView");
  EXPECT_EQ(root["moduleName"], "OrvaneApp");
  EXPECT_EQ(root["initialProperties"]["ownerAPIClientSecret"], kRedactedSecret);
  EXPECT_EQ(root["initialProperties"]["launchedAppState"], "inactive");
  EXPECT_EQ(root["launchOptions"]["remoteNotification"]["vehicle_id"], "42");
  EXPECT_EQ(output.rfind(R"({"type":"ready")", 0), 0u);

  const json expected[] = {
      {{"type", "presentationOptions"}, {"id", "p"}, {"options", 1}},  // active after launch
      {{"type", "fetchResult"}, {"id", "f"}, {"result", 1}},           // no vehicle selected
      {{"type", "event"}, {"name", "url"}, {"body", {{"url", "orvane://vehicle"}}}},
      {{"type", "openURLResult"}, {"id", "u"}, {"handled", true}},
      {{"type", "error"}, {"id", "w"}, {"message", "unknown os report \"wakeUp\""}},
  };
  for (const json& line : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }

  struct stat file_status {};
  ASSERT_EQ(stat(properties.c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(Slurp(properties))["ownerAPIClientSecret"], secret);
}

// Run every 900 seconds, this is a phone's background refresh.
TEST(HostStartUpTest, OneShotBackgroundFetchAgainstTheOwnerService) {
  sim::OwnerServiceSim server;
  ASSERT_TRUE(server.Start());
  server.ServeDefaultVehicle(42);
  platform::foundation::ScopedTempHome home;
  platform::foundation::TempDirectory app;
  WriteAppDirectory(app.path(), server.base_url());
  // What an earlier run of the application left: a sign-in and a selected vehicle.
  KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(AppDelegate::kAppIdentifierPrefix,
                                                            AppDelegate::kBundleIdentifier);
  UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(AppDelegate::kAppGroupIdentifier);
  ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
      "OWNERAPI_AUTH_TOKEN", std::optional<std::string>("owner-token"), 0, 0));
  ASSERT_TRUE(KeychainAccessHelper::sharedInstance().storeItemSynchronous(
      "SELECTED_PRODUCT", std::optional<std::string>(R"({"type":"VEHICLE","id":42})"), 0, 0));
  ASSERT_TRUE(UserDefaultsAccessHelper::sharedInstance().storeSharedValue(
      json("1.0.0"), "APP_PREVIOUSLY_LAUNCHED", true));

  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", app.path().string(), "--home",
                    home.path().string(), "--background-fetch"});
  ASSERT_NE(host, nullptr);
  const std::string output = host->ReadUntil(nullptr, seconds(20));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  std::vector<json> messages = Messages(output);
  ASSERT_EQ(messages.size(), 2u) << output;
  EXPECT_EQ(messages[0]["type"], "rootView");
  EXPECT_EQ(messages[0]["initialProperties"]["launchedAppState"], "background");
  EXPECT_EQ(messages[1], (json{{"type", "fetchResult"}, {"result", 0}}));
  size_t full = 0;
  for (const auto& request : server.Requests()) full += request.endpoint == "VEHICLE_DATA";
  EXPECT_EQ(full, 1u);
}

TEST(HostOptionsTest, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::string radio;
  };
  const Case cases[] = {
      {{}, "", "sim"},
      {{"--radio", "unix:/tmp/radio.sock", "--home", "/tmp/h"}, "", "unix:/tmp/radio.sock"},
      {{"--radio", "sim", "--vehicle-vin", "VIN1", "--app-dir", "/a"}, "", "sim"},
      {{"--radio", "bluetooth"}, "unknown radio \"bluetooth\": use sim or unix:PATH", ""},
      {{"--radio", "unix:"}, "unknown radio \"unix:\": use sim or unix:PATH", ""},
      {{"--home"}, "--home needs a value", ""},
      {{"--app-dir", ""}, "--app-dir needs a value", ""},
      {{"--verbose", "1"}, "unknown option \"--verbose\"", ""},
      {{"--background-fetch", "--radio", "sim"}, "", "sim"},
      {{"--launch-options", "[1]"}, "--launch-options must be a JSON object", ""},
      {{"--launch-state", "asleep"},
       "unknown launch state \"asleep\": use active, inactive or background",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    platform::foundation::Result<HostOptions> options = ParseHostOptions(c.args);
    EXPECT_EQ(options.ok(), c.error.empty());
    if (options) {
      EXPECT_EQ(options->radio, c.radio);
    } else {
      EXPECT_EQ(options.error(), (platform::foundation::Error{kHostBadCommandLine, c.error}));
    }
  }
  platform::foundation::Result<HostOptions> defaults = ParseHostOptions({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->app_directory, DefaultAppDirectory());
  EXPECT_FALSE(defaults->home_directory);
  EXPECT_EQ(defaults->vehicle_vin, kSimulatedVehicleVin);
  EXPECT_EQ(defaults->launch_state, platform::application::kApplicationStateInactive);
  platform::foundation::Result<HostOptions> one_shot = ParseHostOptions({"--background-fetch"});
  ASSERT_TRUE(one_shot);
  EXPECT_TRUE(one_shot->background_fetch);
  EXPECT_EQ(one_shot->launch_state, platform::application::kApplicationStateBackground);
}

// The demo of scripts/run, end to end: the host program on the simulated radio.
TEST(HostTest, PhoneKeyDemoOverTheSimulatedRadio) {
  platform::foundation::TempDirectory home;
  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                    home.path().string()});
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(Slurp(SourcePath("examples/phonekey-demo.jsonl")));
  const std::string output = host->ReadUntil(nullptr, seconds(20));
  ASSERT_TRUE(host->ended()) << "the host did not finish:\n" << output;
  EXPECT_EQ(host->Wait(), 0);
  ExpectDemoWorked(Lines(output));
}

// Without --app-dir and $ORVANE_APP_DIR the program takes the app directory of its own layout,
// which in the build tree is the demo's.
TEST(HostTest, WithoutAnAppDirectoryTheProgramUsesTheOneBesideIt) {
  const char* const set = std::getenv("ORVANE_APP_DIR");
  const std::optional<std::string> previous = set ? std::optional<std::string>(set) : std::nullopt;
  unsetenv("ORVANE_APP_DIR");
  platform::foundation::TempDirectory home;
  std::unique_ptr<Child> host = Child::Spawn({ORVANE_HOST_PATH, "--home", home.path().string()});
  if (previous) setenv("ORVANE_APP_DIR", previous->c_str(), 1);
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput("");
  const std::string output = host->ReadUntil(nullptr, seconds(20));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  std::vector<json> messages = Messages(output);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1]["type"], "rootView");
  ASSERT_TRUE(messages[1]["bundleURL"].is_string()) << messages[1];  // the demo's script
  const std::string url = messages[1]["bundleURL"].get<std::string>();
  const std::string script = "/share/orvane/app/main.jsbundle";
  EXPECT_EQ(url.compare(url.size() - std::min(url.size(), script.size()), script.size(), script), 0)
      << url;
}

// Input that ends while phone-key work is queued or waiting (keychain work of the account and
// vehicle, a scan, a command) ends the host in order: exit status 0, and nothing on standard
// error but log lines (no sanitizer report, no defect, no abort).
TEST(HostTest, ExitsCleanlyWithWorkInFlight) {
  const char* const inputs[] = {
      R"({"id": 1, "module": "DADOD", "method": "setAccountEmail", "args": ["owner@example.com"]}
{"id": 2, "module": "DADOD", "method": "setSelectedVIN", "args": ["SIMORVANE00000001"]}
)",
      R"({"id": 1, "module": "DADOD", "method": "setAccountEmail", "args": ["owner@example.com"]}
{"id": 2, "module": "DADOD", "method": "setSelectedVIN", "args": ["SIMORVANE00000001"]}
{"id": 3, "module": "DADOD", "method": "scanForPeripherals", "args": ["SIMORVANE00000001"]}
{"id": 4, "module": "DADOD", "method": "commandUnlock"}
)",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    platform::foundation::TempDirectory home;
    const std::filesystem::path errors = home.path() / "stderr.txt";
    std::unique_ptr<Child> host =
        Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                      (home.path() / "home").string()},
                     errors);
    ASSERT_NE(host, nullptr);
    host->WriteAndCloseInput(input);
    const std::string output = host->ReadUntil(nullptr, seconds(20));
    ASSERT_TRUE(host->ended()) << "the host did not finish:\n" << output;
    EXPECT_EQ(host->Wait(), 0);
    const std::string stderr_text = Slurp(errors);
    for (const char* fault : {"Sanitizer", "runtime error", "pure virtual", "defect", "terminate",
                              "Aborted", "Segmentation"}) {
      EXPECT_EQ(stderr_text.find(fault), std::string::npos) << fault << " in:\n" << stderr_text;
    }
    EXPECT_NE(stderr_text.find("[host] stopped"), std::string::npos) << stderr_text;
  }
}

// The same over the socket radio, the vehicle in its own process and the host in this one.
TEST(HostTest, PhoneKeyDemoOverTheSocketRadio) {
  platform::foundation::TempDirectory dir;
  const std::string socket = (dir.path() / "radio.sock").string();
  std::unique_ptr<Child> vehicle =
      Child::Spawn({VEHICLE_RADIO_SERVER_PATH, "--socket", socket, "--vin", kSimulatedVehicleVin});
  ASSERT_NE(vehicle, nullptr);
  ASSERT_EQ(
      vehicle->ReadUntil([](const std::string& text) { return text == "ready\n"; }, seconds(10)),
      "ready\n");

  HostOptions options;
  options.app_directory = SourcePath("examples/app");
  options.home_directory = dir.path() / "home";
  options.radio = "unix:" + socket;
  std::istringstream in(Slurp(SourcePath("examples/phonekey-demo.jsonl")));
  std::ostringstream out;
  EXPECT_EQ(RunHostInThisProcess(options, in, out), 0);
  ExpectDemoWorked(Lines(out.str()));
  vehicle->Terminate();
}

// A second vehicle server started on a live one's socket says why it cannot listen and exits 1;
// the first goes on serving there.
TEST(HostTest, VehicleRadioServerLeavesALiveServersSocketAlone) {
  platform::foundation::TempDirectory dir;
  const std::string socket = (dir.path() / "radio.sock").string();
  const std::vector<std::string> command = {VEHICLE_RADIO_SERVER_PATH, "--socket", socket, "--vin",
                                            kSimulatedVehicleVin};
  std::unique_ptr<Child> first = Child::Spawn(command);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(
      first->ReadUntil([](const std::string& text) { return text == "ready\n"; }, seconds(10)),
      "ready\n");

  const std::filesystem::path errors = dir.path() / "stderr.txt";
  std::unique_ptr<Child> second = Child::Spawn(command, errors);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->ReadUntil(nullptr, seconds(10)), "");
  ASSERT_TRUE(second->ended());
  EXPECT_EQ(second->Wait(), 1);
  const std::string why = Slurp(errors);
  EXPECT_NE(why.find("vehicle_radio_server: cannot listen on " + socket +
                     ": a server is listening on it\n"),
            std::string::npos)
      << why;

  // A central that connects still reaches the first: its known peripherals come first.
  const int central = platform::bluetooth::ConnectToUnixSocket(socket);
  ASSERT_GE(central, 0);
  std::optional<std::string> line = platform::bluetooth::LineReader(central).Next();
  platform::bluetooth::CloseSocket(central);
  ASSERT_TRUE(line);
  std::optional<json> known = platform::foundation::ParseJson(*line);
  ASSERT_TRUE(known) << *line;
  EXPECT_EQ(known->value("type", ""), "peripheral") << *line;
  first->Terminate();
}

// The "sim" radio comes from the program; a host given none refuses it before starting.
TEST(HostTest, SimRadioWithoutASimulatedRadioFactoryIsRefused) {
  platform::foundation::TempDirectory dir;
  HostOptions options;
  options.app_directory = SourcePath("examples/app");
  options.home_directory = dir.path() / "home";
  ASSERT_EQ(options.radio, "sim");
  std::istringstream in;
  std::ostringstream out;
  platform::foundation::LogCapture log;
  EXPECT_EQ(RunHostInThisProcess(options, in, out), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(log.Count("[host] this program has no simulated radio: use --radio unix:PATH"), 1u);
}

// ---- The script's stores and the rest of the application ----

// Every request the owner service received that needs the account's token carried `token`.
void ExpectEveryRequestCarries(const sim::OwnerServiceSim& server, const std::string& token) {
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + token);
  }
}

const json* Answer(const std::vector<json>& messages, const char* type, const char* id) {
  for (const json& message : messages) {
    if (message["type"] == type && message.value("id", json()) == id) return &message;
  }
  return nullptr;
}

// The owner service on loopback serving one vehicle to requests with `token`, an app directory
// that points there and a fresh home directory.
struct ServedApp {
  ServedApp(uint64_t vehicle_id, const std::string& token) {
    started = server.Start();
    server.ServeDefaultVehicle(vehicle_id);
    server.RequireBearerToken(token);
    WriteAppDirectory(app.path(), server.base_url());
  }
  std::vector<std::string> HostArguments() const {
    return {ORVANE_HOST_PATH, "--app-dir", app.path().string(), "--home", home.path().string()};
  }

  sim::OwnerServiceSim server;
  bool started = false;
  platform::foundation::TempDirectory home;
  platform::foundation::TempDirectory app;
};

// A token and a selected product stored by the script through OVDeviceStorageAccess are what the
// background fetch sends; committed values and secure items survive a restart.
TEST(HostTest, ScriptStoredTokenIsWhatTheBackgroundFetchSends) {
  ServedApp served(42, "script-token-42");
  ASSERT_TRUE(served.started);
  const sim::OwnerServiceSim& server = served.server;
  const std::vector<std::string> host_argv = served.HostArguments();

  std::unique_ptr<Child> host = Child::Spawn(host_argv);
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(
      R"({"id": "fetch-signed-out", "os": "backgroundFetch", "await": true})"
      "\n"
      R"({"id": "store", "module": "OVDeviceStorageAccess", "method": "storeSecureValues", )"
      R"("args": [{"OWNERAPI_AUTH_TOKEN": "script-token-42", )"
      R"("SELECTED_PRODUCT": "{\"type\":\"VEHICLE\",\"id\":42}"}, true], "await": true})"
      "\n"
      R"({"id": "launched", "module": "OVDeviceStorageAccess", "method": "storeNonSecureSharedValues", )"
      R"("args": [{"APP_PREVIOUSLY_LAUNCHED": "1.0.0"}, true], "await": true})"
      "\n"
      R"({"id": "keep", "module": "OVDeviceStorageAccess", "method": "storeNonSecureValues", )"
      R"("args": [{"REFERRAL_CODE": "abc"}, true], "await": true})"
      "\n"
      R"({"id": "fetch", "os": "backgroundFetch", "await": true, "timeout_ms": 20000})"
      "\n");
  std::string output = host->ReadUntil(nullptr, seconds(30));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  std::vector<json> messages = Messages(output);
  const json* signed_out = Answer(messages, "fetchResult", "fetch-signed-out");
  ASSERT_NE(signed_out, nullptr) << output;
  EXPECT_EQ((*signed_out)["result"], 1) << "nothing selected yet: nothing fetched";
  const json* stored = Answer(messages, "resolve", "store");
  ASSERT_NE(stored, nullptr) << output;
  for (const json& entry : (*stored)["value"])
    EXPECT_EQ(entry["result"], "SECURE_STORAGE_NO_ERROR");
  const json* fetched = Answer(messages, "fetchResult", "fetch");
  ASSERT_NE(fetched, nullptr) << output;
  EXPECT_EQ((*fetched)["result"], 0) << output;
  ExpectEveryRequestCarries(server, "script-token-42");
  for (const auto& request : server.Requests()) {
    EXPECT_NE(request.path.find("/vehicles/42/"), std::string::npos) << request.path;
  }

  // The next launch finds what was committed.
  host = Child::Spawn(host_argv);
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(
      R"({"id": "read", "module": "OVDeviceStorageAccess", "method": "retrieveNonSecureValues", )"
      R"("args": [["REFERRAL_CODE"]], "await": true})"
      "\n"
      R"({"id": "secure", "module": "OVDeviceStorageAccess", "method": "retrieveSecureValues", )"
      R"("args": [["SELECTED_PRODUCT"], null], "await": true})"
      "\n");
  output = host->ReadUntil(nullptr, seconds(20));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  messages = Messages(output);
  const json* read = Answer(messages, "resolve", "read");
  ASSERT_NE(read, nullptr) << output;
  EXPECT_EQ((*read)["value"], json::parse(R"([{"identifier": "REFERRAL_CODE",
      "result": "NON_SECURE_STORAGE_NO_ERROR", "value": "abc"}])"));
  const json* secure = Answer(messages, "resolve", "secure");
  ASSERT_NE(secure, nullptr) << output;
  EXPECT_EQ((*secure)["value"][0]["value"], R"({"type":"VEHICLE","id":42})");
}

// One process at a time runs on a home. A second one, interactive or a background fetch, refuses
// at once with "in use" on standard error, before it reads or writes anything there: the running
// host keeps its sign-in (a second start-up used to take the home for a fresh install and wipe
// the keychain). Once the first has ended, or was killed, the home serves again.
TEST(HostTest, ASecondProcessOnAHomeInUseRefusesAndTouchesNothing) {
  ServedApp served(42, "token-42");
  ASSERT_TRUE(served.started);
  const std::vector<std::string> host_argv = served.HostArguments();
  std::vector<std::string> fetch_argv = host_argv;
  fetch_argv.push_back("--background-fetch");
  const std::filesystem::path errors = served.app.path() / "second-stderr.txt";

  std::unique_ptr<Child> host = Child::Spawn(host_argv);
  ASSERT_NE(host, nullptr);
  host->Write(
      R"({"id": "store", "module": "OVDeviceStorageAccess", "method": "storeSecureValues", )"
      R"("args": [{"OWNERAPI_AUTH_TOKEN": "token-42", )"
      R"("SELECTED_PRODUCT": "{\"type\":\"VEHICLE\",\"id\":42}"}, true], "await": true})"
      "\n"
      R"({"id": "launched", "module": "OVDeviceStorageAccess", )"
      R"("method": "storeNonSecureSharedValues", )"
      R"("args": [{"APP_PREVIOUSLY_LAUNCHED": "1.0.0"}, true], "await": true})"
      "\n");
  std::string output = host->ReadUntil(
      [](const std::string& text) { return text.find(R"("id":"launched")") != std::string::npos; },
      seconds(20));
  ASSERT_NE(output.find(R"("id":"launched")"), std::string::npos) << output;

  struct Second {
    const char* what;
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  const Second seconds_in[] = {
      {"interactive", host_argv, 1, ""},
      {"background fetch", fetch_argv, 0, "{\"type\":\"fetchResult\",\"result\":2}\n"},
  };
  for (const Second& second : seconds_in) {
    SCOPED_TRACE(second.what);
    std::unique_ptr<Child> other = Child::Spawn(second.argv, errors);
    ASSERT_NE(other, nullptr);
    other->WriteAndCloseInput("");
    EXPECT_EQ(other->ReadUntil(nullptr, seconds(20)), second.output);
    EXPECT_EQ(other->Wait(), second.status);
    EXPECT_NE(Slurp(errors).find("in use"), std::string::npos) << Slurp(errors);
  }
  EXPECT_TRUE(served.server.Requests().empty()) << "the refused fetch asked the owner service";

  host->WriteAndCloseInput(
      R"({"id": "read", "module": "OVDeviceStorageAccess", "method": "retrieveSecureValues", )"
      R"("args": [["OWNERAPI_AUTH_TOKEN"], null], "await": true})"
      "\n");
  output = host->ReadUntil(nullptr, seconds(20));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  std::vector<json> messages = Messages(output);
  const json* read = Answer(messages, "resolve", "read");
  ASSERT_NE(read, nullptr) << output;
  EXPECT_EQ((*read)["value"][0]["value"], "token-42") << output;

  // Ended, or killed while it ran: the next process runs as ever.
  host = Child::Spawn(host_argv);
  ASSERT_NE(host, nullptr);
  output = host->ReadUntil(
      [](const std::string& text) {
        return text.find(R"("type":"rootView")") != std::string::npos;
      },
      seconds(20));
  ASSERT_NE(output.find(R"("type":"rootView")"), std::string::npos) << output;
  host.reset();  // SIGKILL
  std::unique_ptr<Child> fetch = Child::Spawn(fetch_argv);
  ASSERT_NE(fetch, nullptr);
  output = fetch->ReadUntil(nullptr, seconds(30));
  ASSERT_TRUE(fetch->ended()) << output;
  EXPECT_EQ(fetch->Wait(), 0);
  messages = Messages(output);
  ASSERT_EQ(messages.size(), 2u) << output;
  EXPECT_EQ(messages[1], (json{{"type", "fetchResult"}, {"result", 0}})) << output;
}

// The demo of scripts/run, end to end: the script's stores, a background fetch from the owner
// service, the snapshot reconciled and handed to the widget, then the phone key.
TEST(HostTest, ApplicationDemo) {
  ServedApp served(1, "demo-owner-token");
  ASSERT_TRUE(served.started);
  const sim::OwnerServiceSim& server = served.server;
  std::unique_ptr<Child> host = Child::Spawn(served.HostArguments());
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(Slurp(SourcePath("examples/app-demo.jsonl")));
  const std::string output = host->ReadUntil(nullptr, seconds(40));
  ASSERT_TRUE(host->ended()) << "the host did not finish:\n" << output;
  EXPECT_EQ(host->Wait(), 0);
  ExpectDemoWorked(Lines(output));
  const std::vector<json> messages = Messages(output);
  EXPECT_EQ(output.find("demo-owner-token"), std::string::npos) << "the token never comes back";

  for (const char* id : {"store-account", "store-settings"}) {
    SCOPED_TRACE(id);
    const json* stored = Answer(messages, "resolve", id);
    ASSERT_NE(stored, nullptr);
    for (const json& entry : (*stored)["value"]) {
      EXPECT_NE(entry["result"].get<std::string>().find("_NO_ERROR"), std::string::npos) << entry;
    }
  }
  const json* fetched = Answer(messages, "fetchResult", "background-fetch");
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ((*fetched)["result"], 0);
  ExpectEveryRequestCarries(server, "demo-owner-token");

  // The fetched snapshot is ahead of the script's and comes back to it.
  const json* synced = Answer(messages, "resolve", "sync-snapshot");
  ASSERT_NE(synced, nullptr);
  EXPECT_EQ((*synced)["value"]["result"], "SHARED_DATA_AHEAD");
  const json snapshot = json::parse(
      (*synced)["value"]["data"].get<std::string>())["sharedVehicleData"]["shared_data"];
  EXPECT_EQ(snapshot["id"], "1");
  EXPECT_EQ(snapshot["vehicle_data"]["state"], "online");
  EXPECT_GT(snapshot["last_update_attempt"].get<double>(), 1700000000000.0);

  // The widget's channel holds that snapshot.
  bool widget_has_it = false;
  for (const auto& file :
       std::filesystem::recursive_directory_iterator(served.home.path() / "AppGroup")) {
    if (file.path().filename().string().rfind("FORCE_TODAY_UPDATE", 0) != 0) continue;
    widget_has_it = Slurp(file.path()).find(R"("state":"online")") != std::string::npos;
  }
  EXPECT_TRUE(widget_has_it);
  const json* location = Answer(messages, "resolve", "location-enabled");
  ASSERT_NE(location, nullptr);
  EXPECT_EQ((*location)["value"], json({{"result", true}}));
}

// How many lines of `messages` answer the call or "os" line `id`.
size_t AnswersTo(const std::vector<json>& messages, const json& id) {
  static const std::set<std::string> kAnswers = {"resolve", "reject", "callback", "error",
                                                 "fetchResult"};
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const json& m) {
    return kAnswers.count(m.value("type", "")) != 0 && m.value("id", json()) == id;
  }));
}

// The lines that sign the script in (the token and the selected vehicle), mark the app as
// launched before (so that the next launch keeps the keychain) and switch calendar sync on, each
// awaited.
std::string SignInLines(uint64_t vehicle_id, const std::string& token) {
  return json({{"id", "sign-in"},
               {"module", "OVDeviceStorageAccess"},
               {"method", "storeSecureValues"},
               {"args",
                {{{"OWNERAPI_AUTH_TOKEN", token},
                  {"SELECTED_PRODUCT", json({{"type", "VEHICLE"}, {"id", vehicle_id}}).dump()}},
                 true}},
               {"await", true}})
             .dump() +
         "\n" +
         json({{"id", "launched"},
               {"module", "OVDeviceStorageAccess"},
               {"method", "storeNonSecureSharedValues"},
               {"args",
                {{{"APP_PREVIOUSLY_LAUNCHED", "1.0.0"}, {"CALENDAR_SYNC_ENABLED", true}}, true}},
               {"await", true}})
             .dump() +
         "\n";
}

// A call line, not awaited.
std::string CallLine(const json& id, const char* module, const char* method, json args) {
  return json({{"id", id}, {"module", module}, {"method", method}, {"args", std::move(args)}})
             .dump() +
         "\n";
}

// The input ends right after calls that nothing awaited: each call read, and each "os" line with
// an outcome, is answered exactly once before the host exits. Local work (a burst of secure
// stores, reads, a prompt the device profile answers) gives its own answers; what waits on
// something outside is answered as its own code answers a failure once the host stops: a
// calendar sync and a background fetch against an owner service that never answers, a scan for a
// vehicle that is not there.
TEST(HostEndOfInputTest, EveryCallReadIsAnsweredOnceBeforeTheHostExits) {
  ServedApp served(42, "token-42");
  ASSERT_TRUE(served.started);
  sim::Answer silent;
  silent.stall = true;
  for (const char* endpoint : {"VEHICLE_SUMMARY", "VEHICLE_DATA", "CALENDAR_SYNC"}) {
    served.server.SetDefaultAnswer(endpoint, silent);
  }
  const std::filesystem::path preferences = served.home.path() / "Library" / "Preferences";
  std::filesystem::create_directories(preferences);
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(preferences / "device_profile.json",
                                                        R"({"permissions": {"calendar": 3}})"));

  std::string input = SignInLines(42, "token-42");
  json ids = json::array();
  json keys = json::array();
  for (int i = 0; i < 40; ++i) {
    const std::string key = "KEY_" + std::to_string(i);
    keys.push_back(key);
    ids.push_back("store-" + std::to_string(i));
    input += CallLine(ids.back(), "OVDeviceStorageAccess", "storeSecureValues",
                      {{{key, "value " + std::to_string(i)}}, true});
  }
  input += CallLine("read", "OVDeviceStorageAccess", "retrieveSecureValues",
                    {{"KEY_0", "KEY_1", "KEY_2", "KEY_3"}, nullptr});
  input += CallLine("prompt", "OVClient", "requestNotificationPermission", {true});
  input += CallLine("calendar", "JSOVCalendarSync", "performCalendarSync", {true, true, "x"});
  input += R"({"id": "fetch", "os": "backgroundFetch"})"
           "\n";
  input += CallLine("scan", "DADOD", "scanForPeripherals", {"NOSUCHVEHICLE0000"});
  input += CallLine("unlock", "DADOD", "commandUnlock", json::array());
  for (const char* id : {"read", "prompt", "calendar", "fetch", "scan", "unlock"})
    ids.push_back(id);

  std::unique_ptr<Child> host = Child::Spawn(served.HostArguments());
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(input);
  const std::string output = host->ReadUntil(nullptr, seconds(30));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  const std::vector<json> messages = Messages(output);
  for (const json& id : ids) EXPECT_EQ(AnswersTo(messages, id), 1u) << id << "\n" << output;
  for (int i = 0; i < 40; ++i) {
    const json* stored = Answer(messages, "resolve", ("store-" + std::to_string(i)).c_str());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ((*stored)["value"][0]["result"], "SECURE_STORAGE_NO_ERROR");
  }
  const json* calendar = Answer(messages, "resolve", "calendar");
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ((*calendar)["value"], json({{"result", "CALENDAR_SYNC_FAILED_TO_SEND"}}));
  const json* fetched = Answer(messages, "fetchResult", "fetch");
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ((*fetched)["result"], 2) << "the background time ended with the host";

  // What the stores acknowledged, the next launch reads.
  host = Child::Spawn(served.HostArguments());
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(
      CallLine("read-all", "OVDeviceStorageAccess", "retrieveSecureValues", {keys, nullptr}));
  const std::vector<json> read = Messages(host->ReadUntil(nullptr, seconds(20)));
  EXPECT_EQ(host->Wait(), 0);
  const json* values = Answer(read, "resolve", "read-all");
  ASSERT_NE(values, nullptr);
  ASSERT_EQ((*values)["value"].size(), 40u);
  for (const json& entry : (*values)["value"]) {
    const std::string key = entry["identifier"].get<std::string>();
    EXPECT_EQ(entry["value"], "value " + key.substr(key.find('_') + 1)) << entry;
  }
}

// A background fetch as the last line of the input, against a live owner service: the fetch
// brings new data before the host exits.
TEST(HostEndOfInputTest, ABackgroundFetchAsTheLastLineBringsNewData) {
  ServedApp served(42, "token-42");
  ASSERT_TRUE(served.started);
  std::unique_ptr<Child> host = Child::Spawn(served.HostArguments());
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(SignInLines(42, "token-42") +
                           R"({"id": "fetch", "os": "backgroundFetch"})"
                           "\n");
  const std::string output = host->ReadUntil(nullptr, seconds(30));
  ASSERT_TRUE(host->ended()) << output;
  EXPECT_EQ(host->Wait(), 0);
  const std::vector<json> messages = Messages(output);
  EXPECT_EQ(AnswersTo(messages, "fetch"), 1u) << output;
  const json* fetched = Answer(messages, "fetchResult", "fetch");
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ((*fetched)["result"], 0);
  bool full_data = false;
  for (const auto& request : served.server.Requests())
    full_data |= request.endpoint == "VEHICLE_DATA";
  EXPECT_TRUE(full_data);
}

// Whether every line of the file is a JSON object (a missing file has none that is not).
bool EveryLineIsAJsonObject(const std::filesystem::path& file) {
  for (const std::string& line : Lines(Slurp(file))) {
    std::optional<json> parsed = platform::foundation::ParseJson(line);
    if (!parsed || !parsed->is_object()) return false;
  }
  return true;
}

// Started with standard descriptors closed, the host never hands their numbers to the files of
// its home: the record logs hold JSON objects only, and stored values read back. Without a
// standard output it cannot serve: it says so where it can and stops before touching the home.
TEST(HostStreamsTest, ClosedStandardDescriptorsAreNeverTheHomesFiles) {
  struct Case {
    std::vector<int> closed;
    int status;
  };
  const Case cases[] = {{{1}, 1}, {{1, 2}, 1}, {{0, 1}, 1}, {{0}, 0}, {{2}, 0}, {{0, 2}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.closed));
    platform::foundation::TempDirectory dir;
    const std::filesystem::path home = dir.path() / "home";
    const std::vector<std::string> argv = {ORVANE_HOST_PATH, "--app-dir",
                                           SourcePath("examples/app").string(), "--home",
                                           home.string()};
    SpawnOptions options;
    options.closed = c.closed;
    options.stderr_path = dir.path() / "stderr.txt";
    std::unique_ptr<Child> host = Child::Spawn(argv, options);
    ASSERT_NE(host, nullptr);
    host->WriteAndCloseInput(SignInLines(1, "token-1"));
    const std::string output = host->ReadUntil(nullptr, seconds(20));
    EXPECT_EQ(host->Wait(), c.status) << output;
    const bool stderr_open = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
    if (c.status == 1) {
      EXPECT_FALSE(std::filesystem::exists(home)) << "the home was touched";
      if (stderr_open) {
        EXPECT_NE(Slurp(dir.path() / "stderr.txt").find("standard output is closed"),
                  std::string::npos);
      }
      continue;
    }
    const std::vector<json> messages = Messages(output);
    ASSERT_GE(messages.size(), 2u) << output;
    EXPECT_EQ(messages[0]["type"], "ready");
    EXPECT_EQ(messages[1]["type"], "rootView");
    for (const char* log : {"crashkit.jsonl", "analytics.jsonl", "tag_manager.jsonl"}) {
      EXPECT_TRUE(EveryLineIsAJsonObject(home / "Library" / "Logs" / log)) << log;
    }
    const bool input_open = std::find(c.closed.begin(), c.closed.end(), 0) == c.closed.end();
    if (!input_open) continue;
    // What was stored is there for the next launch, run as usual.
    host = Child::Spawn(argv, dir.path() / "stderr-next.txt");
    ASSERT_NE(host, nullptr);
    host->WriteAndCloseInput(CallLine("read", "OVDeviceStorageAccess", "retrieveSecureValues",
                                      {{"OWNERAPI_AUTH_TOKEN"}, nullptr}));
    const std::vector<json> read = Messages(host->ReadUntil(nullptr, seconds(20)));
    EXPECT_EQ(host->Wait(), 0);
    const json* value = Answer(read, "resolve", "read");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ((*value)["value"][0]["value"], "token-1");
  }
}

// A write to the output that fails (a full device; a reader gone while SIGPIPE is ignored) is
// said once on standard error with the reason, and the host stops in order, reading no more input
// however long it stays open, with a status of its own. The one-shot fetch does the same.
TEST(HostStreamsTest, AFailedOutputEndsTheHostWithItsOwnStatus) {
  struct Case {
    const char* name;
    bool reader_gone;  // else standard output is /dev/full
    bool background_fetch;
    const char* reason;
  };
  const Case cases[] = {
      {"full device", false, false, "No space left on device"},
      {"reader gone", true, false, "Broken pipe"},
      {"one-shot fetch on a full device", false, true, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::foundation::TempDirectory dir;
    std::vector<std::string> argv = {ORVANE_HOST_PATH, "--app-dir",
                                     SourcePath("examples/app").string(), "--home",
                                     (dir.path() / "home").string()};
    if (c.background_fetch) argv.push_back("--background-fetch");
    SpawnOptions options;
    options.stderr_path = dir.path() / "stderr.txt";
    options.ignore_sigpipe = c.reader_gone;
    if (!c.reader_gone) options.stdout_path = "/dev/full";
    std::unique_ptr<Child> host = Child::Spawn(argv, options);
    ASSERT_NE(host, nullptr);
    if (c.reader_gone) {
      host->ReadUntil([](const std::string& out) { return !Lines(out).empty(); }, seconds(20));
      host->CloseOutput();
    }
    // The input stays open: the host stops by itself.
    host->Write(CallLine(1, "OVClient", "checkLocationServicesEnabled", json::array()));
    const std::optional<int> status = host->WaitFor(seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, kExitOutputFailed);
    const std::string errors = Slurp(dir.path() / "stderr.txt");
    EXPECT_NE(errors.find(std::string("cannot write to standard output: ") + c.reason),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("[host] stopped"), std::string::npos) << errors;
  }
}

// A write that fails after the end of input counts as one while the host reads: the reader goes
// away during the grace, with SIGPIPE ignored, while a scan for a vehicle that is not there
// still runs; the stop answers the scan (as at its time-out), that answer cannot be written, and
// the host says so and exits with the status of a failed output. (On a loaded machine the scan
// may answer before the end of input is read; the status is the same.)
TEST(HostStreamsTest, AWriteThatFailsAfterTheEndOfInputEndsTheHostWithItsOwnStatus) {
  platform::foundation::TempDirectory dir;
  SpawnOptions options;
  options.stderr_path = dir.path() / "stderr.txt";
  options.ignore_sigpipe = true;
  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                    (dir.path() / "home").string()},
                   options);
  ASSERT_NE(host, nullptr);
  host->ReadUntil([](const std::string& out) { return Lines(out).size() >= 2; }, seconds(20));
  host->CloseOutput();
  host->WriteAndCloseInput(CallLine("scan", "DADOD", "scanForPeripherals", {"NOSUCHVEHICLE0000"}));
  const std::optional<int> status = host->WaitFor(seconds(20));
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, kExitOutputFailed);
  const std::string errors = Slurp(dir.path() / "stderr.txt");
  EXPECT_NE(
      errors.find(
          "[host] cannot write to standard output: Broken pipe: taking no more calls, stopping"),
      std::string::npos)
      << errors;
  EXPECT_NE(errors.find("[host] stopped"), std::string::npos) << errors;
}

// --help writes its text to standard output and exits 0; when the text cannot be written it says
// why on standard error and exits with the status of a failed output.
TEST(HostStreamsTest, HelpThatCannotBeWrittenEndsWithTheStatusOfAFailedOutput) {
  struct Case {
    const char* stdout_path;  // empty: a pipe the test reads
    int status;
  };
  const Case cases[] = {{"", 0}, {"/dev/full", kExitOutputFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdout_path);
    platform::foundation::TempDirectory dir;
    SpawnOptions options;
    options.stdout_path = c.stdout_path;
    options.stderr_path = dir.path() / "stderr.txt";
    std::unique_ptr<Child> host = Child::Spawn({ORVANE_HOST_PATH, "--help"}, options);
    ASSERT_NE(host, nullptr);
    const std::string output = host->ReadUntil(nullptr, seconds(20));
    const std::optional<int> status = host->WaitFor(seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status);
    const std::string errors = Slurp(dir.path() / "stderr.txt");
    if (c.status == 0) {
      EXPECT_EQ(output, HostUsage());
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(
          errors.find("orvane_host: cannot write to standard output: No space left on device"),
          std::string::npos)
          << errors;
    }
  }
}

// Input left non-blocking by whoever started the host: only its end ends the reading; calls
// that come later are waited for and answered.
TEST(HostStreamsTest, NonBlockingInputIsWaitedFor) {
  platform::foundation::TempDirectory home;
  SpawnOptions options;
  options.nonblocking_input = true;
  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                    home.path().string()},
                   options);
  ASSERT_NE(host, nullptr);
  // Written once the host reads, with nothing waiting in its input.
  host->ReadUntil([](const std::string& out) { return Lines(out).size() >= 2; }, seconds(20));
  std::string calls;
  for (int i = 1; i <= 5; ++i) {
    calls += CallLine(i, "OVClient", "checkLocationServicesEnabled", json::array());
  }
  host->WriteAndCloseInput(calls);
  const std::vector<json> messages = Messages(host->ReadUntil(nullptr, seconds(20)));
  EXPECT_EQ(host->Wait(), 0);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(AnswersTo(messages, i), 1u) << i;
}

// The demo host with its home in `dir` and its standard error in dir/stderr.txt, its address
// space limited to `kib` KiB (a shell's `ulimit -v`).
std::unique_ptr<Child> SpawnHostInAddressSpace(const std::filesystem::path& dir, rlim_t kib) {
  SpawnOptions options;
  options.max_address_bytes = kib * 1024;
  options.stderr_path = dir / "stderr.txt";
  return Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                       (dir / "home").string()},
                      options);
}

// Whatever the address space it is given, the host never aborts: it serves, or it ends with
// status 1 and a line that says what it could not have (at start, a thread it needs, as under
// `ulimit -v 50000`, or memory, a little above; or memory that ran short once it served).
TEST(HostStreamsTest, ASmallAddressSpaceEndsTheHostWithStatusOneOrLetsItServe) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit the limit";
#endif
  bool refused = false;
  bool served = false;
  for (rlim_t kib = 48000; kib <= 64000; kib += 1000) {
    SCOPED_TRACE(testing::Message() << "ulimit -v " << kib);
    platform::foundation::TempDirectory dir;
    std::unique_ptr<Child> host = SpawnHostInAddressSpace(dir.path(), kib);
    ASSERT_NE(host, nullptr);
    host->WriteAndCloseInput("");
    host->ReadUntil(nullptr, seconds(20));
    const int status = host->Wait();
    const std::string errors = Slurp(dir.path() / "stderr.txt");
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << errors;
    if (status == 1) {
      refused = true;
      const size_t line = errors.find("[host] cannot start: ");
      if (line == std::string::npos) {
        EXPECT_NE(errors.find("[host] out of memory: taking no more calls, stopping"),
                  std::string::npos)
            << errors;
      } else {
        const std::string why = errors.substr(line, errors.find('\n', line) - line);
        EXPECT_TRUE(why.find("cannot make ") != std::string::npos ||
                    why.find("out of memory") != std::string::npos)
            << why;
      }
    }
    if (status == 0) served = true;
    EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(served);
}

// A flood of the demos' calls, each without its wait and with an id of its own: stores and reads,
// the phone key's scans and commands, snapshots and views, arriving as fast as they are read.
std::string DemoFlood(size_t count) {
  std::vector<json> calls;
  for (const char* demo :
       {"examples/app-demo.jsonl", "examples/phonekey-demo.jsonl", "examples/map-demo.jsonl"}) {
    for (const std::string& line : Lines(Slurp(SourcePath(demo)))) {
      std::optional<json> call = platform::foundation::ParseJson(line);
      if (!call || !call->is_object() || call->contains("await_event")) continue;
      call->erase("await");
      calls.push_back(std::move(*call));
    }
  }
  std::string flood;
  for (size_t i = 0; i < count && !calls.empty(); ++i) {
    json call = calls[(i * 7) % calls.size()];
    call["id"] = "f" + std::to_string(i);
    flood += call.dump() + "\n";
  }
  return flood;
}

// Memory that runs out while the host serves, on whichever of its threads, ends it in order:
// said once, status 1, never an abort nor a hang; each line of its output one JSON object, and no
// call answered twice. Where the limit leaves room, it serves to the end of input.
TEST(HostStreamsTest, MemoryThatRunsOutWhileServingEndsTheHostInOrder) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit the limit";
#endif
  const std::string flood = DemoFlood(1500);
  bool ran_out = false;
  for (rlim_t kib : {65000, 100000, 120000}) {
    SCOPED_TRACE(testing::Message() << "ulimit -v " << kib);
    platform::foundation::TempDirectory dir;
    std::unique_ptr<Child> host = SpawnHostInAddressSpace(dir.path(), kib);
    ASSERT_NE(host, nullptr);
    std::thread writer([&] { host->WriteAndCloseInput(flood); });
    const std::string output = host->ReadUntil(nullptr, seconds(60));
    writer.join();
    const std::optional<int> status = host->WaitFor(seconds(5));
    const std::string errors = Slurp(dir.path() / "stderr.txt");
    ASSERT_TRUE(status.has_value()) << "still running after a minute\n" << errors;
    EXPECT_TRUE(*status == 0 || *status == 1) << *status << "\n" << errors;
    EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
    if (*status == 1) {
      EXPECT_TRUE(errors.find("[host] out of memory: taking no more calls, stopping") !=
                      std::string::npos ||
                  errors.find("[host] cannot start: ") != std::string::npos)
          << errors;
      ran_out = ran_out || errors.find("[host] out of memory") != std::string::npos;
    }
    std::set<std::string> answered;
    for (const std::string& line : Lines(output)) {
      std::optional<json> message = platform::foundation::ParseJson(line);
      ASSERT_TRUE(message && message->is_object()) << line;
      const json& type = (*message)["type"];
      if (type == "resolve" || type == "reject" || type == "callback") {
        EXPECT_TRUE(answered.insert((*message)["id"].dump()).second) << "answered twice: " << line;
      }
    }
  }
  EXPECT_TRUE(ran_out) << "no limit made memory run out while the host served";
}

// An "os" line and the outcome line it gets.
struct OsLineOutcome {
  const char* line;
  const char* outcome;
};

// The device, analytics and view modules through the host program, as the script drives them.
class HostModulesTest : public ::testing::Test {
 protected:
  // Runs the host on `input` to its end; its output lines.
  std::vector<json> RunHost(const std::string& input) { return Messages(RunHostText(input)); }
  // Runs the lines of `cases` and expects each outcome line among the output's lines.
  template <size_t kCount>
  void ExpectOsLineOutcomes(const OsLineOutcome (&cases)[kCount]) {
    std::string input;
    for (const OsLineOutcome& c : cases) input += std::string(c.line) + "\n";
    const std::string output = RunHostText(input);
    for (const OsLineOutcome& c : cases) {
      EXPECT_NE(output.find(std::string("\n") + c.outcome + "\n"), std::string::npos)
          << c.line << "\n"
          << output;
    }
  }
  // The same, its output as written; `max_file_bytes` and `stderr_path` as for Child::Spawn.
  std::string RunHostText(const std::string& input,
                          std::optional<rlim_t> max_file_bytes = std::nullopt,
                          const std::filesystem::path& stderr_path = {}) {
    std::unique_ptr<Child> host =
        Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                      home_.path().string()},
                     stderr_path, max_file_bytes);
    EXPECT_NE(host, nullptr);
    if (!host) return {};
    host->WriteAndCloseInput(input);
    const std::string output = host->ReadUntil(nullptr, seconds(20));
    EXPECT_TRUE(host->ended()) << output;
    EXPECT_EQ(host->Wait(), 0);
    return output;
  }

  // The value the call `id` resolved with; null when it did not resolve.
  static json Resolved(const std::vector<json>& messages, const json& id) {
    for (const json& message : messages) {
      if (message["type"] == "resolve" && message["id"] == id) return message["value"];
    }
    ADD_FAILURE() << "no resolve line for " << id;
    return nullptr;
  }

  static std::vector<std::filesystem::path> FilesEndingIn(const std::filesystem::path& dir,
                                                          const std::string& ending) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.size() > ending.size() &&
          name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  platform::foundation::TempDirectory home_;
};

TEST_F(HostModulesTest, ReadyLineListsTheDeviceAnalyticsAndViewModules) {
  std::vector<json> messages = RunHost("");
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages[0]["type"], "ready");
  const json& modules = messages[0]["modules"];
  struct Expected {
    const char* module;
    std::vector<const char*> methods;
  };
  const Expected expected[] = {
      {"OVContacts", {"retrieveContactList"}},
      {"JSOVCalendarSync", {"performCalendarSync"}},
      {"OVProximitySensorNotifier", {"setProximitySensorMonitoringEnabled"}},
      {"OVNativeLocationUtils", {"reverseGeocodeValueForCoordinate", "openMapsWithDirections"}},
      {"OVBiometricAuthentication",
       {"checkDeviceSupportForBiometricAuthentication", "requestBiometricAuthentication"}},
      {"GoogleAnalyticsBridge",
       {"trackScreenView", "trackEvent", "trackScreenViewWithCustomDimensionValues",
        "trackEventWithCustomDimensionValues", "trackTiming", "setCustomDimensionValue",
        "trackPurchaseEvent", "trackMultiProductsPurchaseEvent", "trackException", "setUser",
        "allowIDFA", "trackSocialInteraction", "setDryRun", "setDispatchInterval",
        "setTrackUncaughtExceptions", "setAnonymizeIp", "setOptOut", "setAppName",
        "setAppVersion"}},
      {"GoogleTagManagerBridge",
       {"openContainerWithId", "stringForKey", "booleanForKey", "doubleForKey",
        "pushDataLayerEvent"}},
      {"OVShakeHandler", {}},
      {"OVViewSnapshotter", {"generateBase64EncodedViewSnapshot"}},
      {"OVCrashlytics", {"setSessionUsername", "logToCrashlytics", "logError"}},
      {"OVColorBlendingImageViewManager", {}},
  };
  for (const Expected& module : expected) {
    SCOPED_TRACE(module.module);
    ASSERT_TRUE(modules.contains(module.module));
    const json& methods = modules[module.module]["methods"];
    EXPECT_EQ(methods.size(), module.methods.size()) << methods;
    for (const char* method : module.methods) EXPECT_TRUE(methods.contains(method)) << method;
  }
  EXPECT_TRUE(modules.contains("DADOD"));
  EXPECT_EQ(messages[0]["components"]["OVColorBlendingImageView"],
            (json{{"manager", "OVColorBlendingImageViewManager"},
                  {"props", {{"blendingSpecification", "any"}, {"resizeMode", "any"}}}}));
}

// A script that waits for answers before it writes on: the calls it wrote are answered while
// its input stays open, whether they came one at a time or several in one write.
TEST_F(HostModulesTest, CallsAreAnsweredWhileTheInputStaysOpen) {
  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                    home_.path().string()});
  ASSERT_NE(host, nullptr);
  const auto call = [](int id) {
    return json({{"id", id},
                 {"module", "OVProximitySensorNotifier"},
                 {"method", "setProximitySensorMonitoringEnabled"},
                 {"args", {id % 2}}})
               .dump() +
           "\n";
  };
  const auto answered = [](int id) {
    return [id](const std::string& output) {
      return output.find(R"({"type":"resolve","id":)" + std::to_string(id) + ",") !=
             std::string::npos;
    };
  };
  host->Write(call(1));
  EXPECT_TRUE(answered(1)(host->ReadUntil(answered(1), seconds(20))));
  host->Write(call(2) + call(3) + call(4));
  EXPECT_TRUE(answered(4)(host->ReadUntil(answered(4), seconds(20))));
  EXPECT_FALSE(host->ended());
  host->WriteAndCloseInput("");
  host->ReadUntil(nullptr, seconds(20));
  EXPECT_EQ(host->Wait(), 0);
}

// More calls than the read-ahead takes, written at once for one module's queue, whose wake-ups
// the reader holds while input is buffered: reading stops until they have started and goes on,
// and every call is answered, in order.
TEST_F(HostModulesTest, CallsBeyondTheReadAheadAreAllAnsweredInOrder) {
  std::unique_ptr<Child> host =
      Child::Spawn({ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home",
                    home_.path().string()});
  ASSERT_NE(host, nullptr);
  const int calls = 3 * static_cast<int>(JsonLinesFrontEnd::kMaxReadAheadCalls);
  std::string input;
  for (int id = 1; id <= calls; ++id) {
    input += json({{"id", id},
                   {"module", "OVProximitySensorNotifier"},
                   {"method", "setProximitySensorMonitoringEnabled"},
                   {"args", {id % 2}}})
                 .dump() +
             "\n";
  }
  // Written while the output is read, as a script that writes much must.
  std::thread writer([&] { host->WriteAndCloseInput(input); });
  const std::string output = host->ReadUntil(nullptr, seconds(30));
  const bool ended = host->ended();
  if (!ended) host->Terminate();
  writer.join();
  ASSERT_TRUE(ended);
  std::vector<int> answered;
  for (const json& message : Messages(output)) {
    if (message["type"] == "resolve") answered.push_back(message["id"].get<int>());
  }
  std::vector<int> expected(static_cast<size_t>(calls));
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(host->Wait(), 0);
}

TEST_F(HostModulesTest, OsLinesEchoTheirIdExactlyAsWritten) {
  const OsLineOutcome cases[] = {
      {R"({"os": "willPresent", "id": 1.50, "userInfo": {}, "await": true})",
       R"({"type":"presentationOptions","id":1.50,"options":1})"},
      {R"({"os": "backgroundFetch", "id": 123456789012345678901234567890, "await": true})",
       R"({"type":"fetchResult","id":123456789012345678901234567890,"result":1})"},
      {R"({"os": "notificationResponse", "id": 7E-1, "userInfo": {}, "await": true})",
       R"({"type":"responseHandled","id":7E-1})"},
      {R"({"os": "openURL", "id": "u", "url": "orvane://vehicle", "await": true})",
       R"({"type":"openURLResult","id":"u","handled":true})"},
      {R"({"os": "tap", "id": 1e2, "tag": 99, "x": 1, "y": 1, "await": true})",
       R"({"type":"error","id":1e2,"message":"os line: no view has tag 99"})"},
      {R"({"os": "wakeUp", "id": 2.50})",
       R"({"type":"error","id":2.50,"message":"unknown os report \"wakeUp\""})"},
      {R"({"os": "wakeUp", "id": [1]})",
       R"({"type":"error","id":null,"message":"malformed os line: \"id\" must be a number or text"})"},
  };
  ExpectOsLineOutcomes(cases);
}

TEST_F(HostModulesTest, OsLinesWhoseObjectMemberIsNoObjectAreRefusedByName) {
  const OsLineOutcome cases[] = {
      {R"({"os": "remoteNotification", "id": 1, "payload": [1]})",
       R"({"type":"error","id":1,"message":"malformed os line: \"payload\" must be an object"})"},
      {R"({"os": "notificationSettings", "id": 2, "settings": 7})",
       R"({"type":"error","id":2,"message":"malformed os line: \"settings\" must be an object"})"},
      {R"({"os": "localNotification", "id": 3, "notification": "n"})",
       R"({"type":"error","id":3,"message":"malformed os line: \"notification\" must be an object"})"},
      {R"({"os": "willPresent", "id": 4, "userInfo": null})",
       R"({"type":"error","id":4,"message":"malformed os line: \"userInfo\" must be an object"})"},
      {R"({"os": "notificationResponse", "id": 5, "userInfo": true})",
       R"({"type":"error","id":5,"message":"malformed os line: \"userInfo\" must be an object"})"},
  };
  ExpectOsLineOutcomes(cases);
}

TEST_F(HostModulesTest, TheSensorsReadingReachesTheScriptAsAnEvent) {
  std::vector<json> messages = RunHost(
      R"({"id": "on", "module": "OVProximitySensorNotifier", "method": "setProximitySensorMonitoringEnabled", "args": [true], "await": true}
{"os": "proximity", "id": "n", "near": "yes"}
{"os": "proximity", "near": true, "await": true}
{"await_event": "proximitySensorStateChanged", "matching": {"near": true}}
{"os": "proximity", "near": false, "await": true}
{"await_event": "proximitySensorStateChanged", "matching": {"near": false}}
{"os": "motionBegan", "id": "m", "subtype": 1.5}
{"os": "deviceMotion", "id": "d", "x": 1, "y": "2", "z": 3}
)");
  EXPECT_EQ(Resolved(messages, "on"), (json{{"result", true}}));
  std::vector<json> events;
  for (const json& message : messages) {
    if (message["type"] == "event" && message["name"] == "proximitySensorStateChanged") {
      events.push_back(message["body"]);
    }
  }
  EXPECT_EQ(events, (std::vector<json>{{{"near", true}}, {{"near", false}}}));
  const json errors[] = {
      {{"type", "error"},
       {"id", "n"},
       {"message", "malformed os line: \"near\" must be true or false"}},
      {{"type", "error"},
       {"id", "m"},
       {"message", "malformed os line: \"subtype\" must be a whole number"}},
      {{"type", "error"}, {"id", "d"}, {"message", "malformed os line: \"y\" must be a number"}},
  };
  for (const json& error : errors) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), error), messages.end()) << error;
  }
  for (const json& message : messages) EXPECT_NE(message["type"], "reject") << message;
}

TEST_F(HostModulesTest, AShakeThroughMotionLinesSendsTheShakeEvent) {
  std::vector<json> messages = RunHost(
      R"({"os": "motionBegan", "subtype": 1, "await": true}
{"os": "deviceMotion", "x": 0.5, "y": -3.2, "z": 0, "await": true}
{"os": "motionEnded", "subtype": 1, "await": true}
{"await_event": "OVShakeEventIdentifier"}
{"os": "motionBegan", "await": true}
{"os": "deviceMotion", "x": 3.0, "y": 0, "z": 0, "await": true}
{"os": "motionEnded", "await": true}
)");
  size_t shakes = 0;
  for (const json& message : messages) {
    EXPECT_NE(message["type"], "error") << message;
    if (message["type"] == "event" && message["name"] == "OVShakeEventIdentifier") {
      EXPECT_TRUE(message["body"].is_null());
      ++shakes;
    }
  }
  EXPECT_EQ(shakes, 1u) << "3 g exactly is no shake";
}

// A colour-blending view writes its blended picture once, and a snapshot of a view keeps its
// proportions at the asked height.
TEST_F(HostModulesTest, ColourBlendingViewWritesItsPictureAndASnapshotIsAJpegOfTheAskedSize) {
  platform::foundation::TempDirectory images;
  const std::filesystem::path source = images.path() / "car.png";
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(
      source,
      *platform::graphics::MakeImage(2, 1, {{255, 0, 0, 255}, {0, 0, 255, 128}})->EncodePNG()));
  const json blending = {{"source", {{"uri", "file://" + source.string()}}},
                         {"hue", 120},
                         {"saturation", 100},
                         {"brightness", 100},
                         {"alpha", 1},
                         {"preLightnessVariant", 0},
                         {"postLightnessVariant", 0}};
  const json calls[] = {
      {{"id", "view"},
       {"module", "UIManager"},
       {"method", "createView"},
       {"args", {"OVColorBlendingImageView", {{"blendingSpecification", blending}}}}},
      {{"id", "same"},
       {"module", "UIManager"},
       {"method", "updateView"},
       {"args", {1, {{"blendingSpecification", blending}}}}},
      {{"id", "frame"},
       {"module", "UIManager"},
       {"method", "setFrame"},
       {"args", {1, 0, 0, 200, 100}}},
      {{"id", "snap"},
       {"module", "OVViewSnapshotter"},
       {"method", "generateBase64EncodedViewSnapshot"},
       {"args", {1, 50, 1, 80}}},
  };
  std::string input;
  for (json call : calls) {
    call["await"] = true;
    input += call.dump() + "\n";
  }
  std::vector<json> messages = RunHost(input);
  EXPECT_EQ(Resolved(messages, "view"), 1);
  EXPECT_EQ(Resolved(messages, "frame"), nullptr);

  std::vector<std::filesystem::path> written = FilesEndingIn(home_.path(), ".png");
  ASSERT_EQ(written.size(), 1u) << "one picture for one set of blending values";
  auto picture = platform::graphics::Image::Decode(Slurp(written[0]));
  ASSERT_NE(picture, nullptr);
  EXPECT_GT(picture->PixelRGBA(0, 0)[3], 0) << "the opaque pixel stays";

  const json snapshot = Resolved(messages, "snap");
  ASSERT_EQ(snapshot.value("result", false), true) << snapshot;
  std::optional<std::string> jpeg =
      platform::foundation::Base64Decode(snapshot["value"].get<std::string>());
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  auto decoded = platform::graphics::Image::Decode(*jpeg);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->pixel_width(), 100);
  EXPECT_EQ(decoded->pixel_height(), 50);
}

// Short hostile lines reach code that would trust their size: each is refused like any bad
// value, nothing hangs or crashes, the main queue still answers, and what the host leaves at
// rest in the home it made is the owner's alone.
TEST_F(HostModulesTest, HostileLinesAreRefusedAndWhatStaysIsPrivate) {
  const std::filesystem::path home = home_.path() / "made" / "home";
  const std::filesystem::path fifo = home_.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto create = [](const char* id, const char* component, const json& props) {
    return json{{"id", id},
                {"module", "UIManager"},
                {"method", "createView"},
                {"args", {component, props}},
                {"await", true}};
  };
  auto blending = [](const json& source) {
    return json{{"blendingSpecification",
                 {{"source", source},
                  {"hue", 120},
                  {"saturation", 100},
                  {"brightness", 100},
                  {"alpha", 1},
                  {"preLightnessVariant", 0},
                  {"postLightnessVariant", 0}}}};
  };
  const std::vector<json> calls = {
      // A snapshot draws the default pin first: cairo hands its freed drawing state on to later
      // drawing, where a senseless scale would lose it.
      create("map", "NAVMap", nullptr),
      {{"id", "snapshot"},
       {"module", "NAVMapManager"},
       {"method", "takeSnapshot"},
       {"args",
        {1,
         100,
         100,
         {{"latitude", 0}, {"longitude", 0}, {"latitudeDelta", 1}, {"longitudeDelta", 1}}}},
       {"await", true}},
      create("colour", "NAVMapPolygon",
             {{"fillColor", "rgb(1,1," + std::string(30000, '7') + ")"}}),
      create("long-path", "NAVMapMarker", {{"image", "/" + std::string(30000, 'a')}}),
      create("zero", "NAVMapMarker", {{"image", "file:///dev/zero"}}),
      create("fifo", "NAVMapMarker", {{"image", fifo.string()}}),
      create("blend-zero", "OVColorBlendingImageView", blending("/dev/zero")),
      create("blend-fifo", "OVColorBlendingImageView", blending(fifo.string())),
      create("blend-long", "OVColorBlendingImageView", blending("/" + std::string(60000, 'b'))),
      create("blend-scale", "OVColorBlendingImageView",
             blending({{"uri", "vehicle"}, {"scale", 1e300}})),
      {{"id", "log"},
       {"module", "OVCrashlytics"},
       {"method", "logToCrashlytics"},
       {"args", {std::string(50000, 'l')}},
       {"await", true}},
  };
  std::string input;
  for (const json& call : calls) input += call.dump() + "\n";
  input += R"({"id": "deep", "module": "UIManager", "method": "createView", "args": )" +
           std::string(100, '[') + std::string(100, ']') + "}\n";
  input += R"({"id": "long", "module": "OVCrashlytics", "method": "logToCrashlytics", "args": [")" +
           std::string(JsonLinesFrontEnd::kMaxLineBytes, 'x') + "\"]}\n";
  input += create("after", "NAVMap", nullptr).dump() + "\n";

  const std::filesystem::path errors = home_.path() / "stderr.txt";
  std::unique_ptr<Child> host = Child::Spawn(
      {ORVANE_HOST_PATH, "--app-dir", SourcePath("examples/app").string(), "--home", home.string()},
      errors);
  ASSERT_NE(host, nullptr);
  host->WriteAndCloseInput(input);
  const std::string output = host->ReadUntil(nullptr, seconds(60));
  ASSERT_TRUE(host->ended()) << "the host did not finish";
  EXPECT_EQ(host->Wait(), 0);
  const std::string stderr_text = Slurp(errors);
  for (const char* fault : {"Sanitizer", "runtime error", "defect", "terminate", "Segmentation"}) {
    EXPECT_EQ(stderr_text.find(fault), std::string::npos) << fault << " in:\n"
                                                          << stderr_text.substr(0, 4000);
  }

  const std::vector<json> messages = Messages(output);
  EXPECT_EQ(Resolved(messages, "map"), 1);
  for (const char* id : {"colour", "long-path", "zero", "fifo", "blend-zero", "blend-fifo",
                         "blend-long", "blend-scale", "after"}) {
    EXPECT_TRUE(Resolved(messages, id).is_number_integer()) << id;
  }
  const json* snapshot = Answer(messages, "callback", "snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ((*snapshot)["args"].size(), 2u);
  auto error_for = [&messages](const char* id) {
    const json* error = Answer(messages, "error", id);
    return error ? (*error)["message"].get<std::string>() : std::string("none");
  };
  EXPECT_EQ(error_for("deep"), "malformed call: nested more than 64 levels deep");
  EXPECT_EQ(error_for("long"), "malformed call: longer than 1048576 bytes");

  // The home made for the host, and everything in it, is private.
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
  };
  EXPECT_EQ(mode_of(home) & 0777, 0700u);
  EXPECT_EQ(mode_of(home.parent_path()) & 0777, 0700u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    const mode_t mode = mode_of(entry.path());
    if (S_ISDIR(mode)) {
      EXPECT_EQ(mode & 0777, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(mode & 0777, 0600u) << entry.path();
    }
  }
  EXPECT_GT(files, 3u);
  const std::filesystem::path log = home / "Library" / "Logs" / "crashkit.jsonl";
  EXPECT_NE(Slurp(log).find(std::string(4000, 'l')), std::string::npos);
  EXPECT_EQ(Slurp(log).find(std::string(5000, 'l')), std::string::npos) << "cut at its limit";
}

// Under a file-size limit (`ulimit -f`) a record that would take the crash log past it is
// refused, what of it was written taken back, and the host goes on: it is not killed by SIGXFSZ,
// the next record that fits is written, and the log keeps whole JSON lines only.
TEST_F(HostModulesTest, AFileSizeLimitRefusesALogRecordWithoutEndingTheHost) {
  const rlim_t limit = 128 << 10;
  const std::filesystem::path log = home_.path() / "Library" / "Logs" / "crashkit.jsonl";
  ASSERT_TRUE(platform::foundation::EnsureDirectory(log.parent_path()));
  std::string earlier;  // leaves room for the host's first breadcrumbs and one short one
  while (earlier.size() + 1000 < limit) {
    earlier += json{{"type", "log"}, {"line", "earlier"}, {"time", 1}}.dump() + "\n";
  }
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(log, earlier));
  auto log_call = [](const std::string& message) {
    return json{{"id", message.substr(0, 5)},
                {"module", "OVCrashlytics"},
                {"method", "logToCrashlytics"},
                {"args", {message}},
                {"await", true}}
        .dump();
  };
  const std::string too_long(4000, 'm');

  RunHostText(log_call(too_long) + "\n" + log_call("after") + "\n", limit);
  const std::string text = Slurp(log);
  EXPECT_EQ(text.substr(0, earlier.size()), earlier);
  EXPECT_EQ(text.find(too_long.substr(0, 100)), std::string::npos);
  const std::vector<std::string> lines = Lines(text);
  for (const std::string& line : lines) {
    const std::optional<json> record = platform::foundation::ParseJson(line);
    EXPECT_TRUE(record && record->is_object()) << line.substr(0, 80);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("$ after"), std::string::npos) << lines.back();
}

// The record logs keep their records whatever stands at their paths. Links put at the crash log's
// and the analytics log's paths before the host starts go aside, what they point at stays as it
// was, and the records land in files at the paths. Where nothing can be written at all (the logs'
// folder is a file), each log says so once on standard error, naming itself, and the host goes on.
TEST_F(HostModulesTest, RecordLogsKeepTheirRecordsWhateverStandsAtTheirPaths) {
  const std::filesystem::path logs = home_.path() / "Library" / "Logs";
  const std::filesystem::path crash_log = logs / "crashkit.jsonl";
  const std::filesystem::path hits = logs / "analytics.jsonl";
  platform::foundation::TempDirectory outside;
  const std::filesystem::path target = outside.path() / "target";
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(target, "untouched\n"));
  ASSERT_TRUE(platform::foundation::EnsureDirectory(logs));
  std::filesystem::create_symlink(target, crash_log);
  std::filesystem::create_symlink(target, hits);
  std::string input;
  for (int i = 0; i < 3; ++i) {
    input += json{{"id", "log" + std::to_string(i)},
                  {"module", "OVCrashlytics"},
                  {"method", "logToCrashlytics"},
                  {"args", {"breadcrumb " + std::to_string(i)}},
                  {"await", true}}
                 .dump() +
             "\n";
    input += json{{"id", "hit" + std::to_string(i)},
                  {"module", "GoogleAnalyticsBridge"},
                  {"method", "trackEvent"},
                  {"args", {"UA-host", "category", "action " + std::to_string(i), json::object()}},
                  {"await", true}}
                 .dump() +
             "\n";
  }

  RunHostText(input);
  EXPECT_EQ(Slurp(target), "untouched\n");
  for (const std::filesystem::path& log : {crash_log, hits}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log))) << log;
    EXPECT_TRUE(std::filesystem::is_symlink(log.string() + ".aside")) << log;
  }
  EXPECT_NE(Slurp(crash_log).find("$ breadcrumb 2"), std::string::npos) << Slurp(crash_log);
  EXPECT_NE(Slurp(hits).find("action 2"), std::string::npos) << Slurp(hits);

  std::filesystem::remove_all(logs);
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(logs, "not a folder\n"));
  const std::filesystem::path errors = outside.path() / "stderr.txt";
  const std::vector<json> messages = Messages(RunHostText(input, std::nullopt, errors));
  for (const json& message : messages) EXPECT_NE(message["type"], "error") << message;
  const std::string stderr_text = Slurp(errors);
  for (const std::filesystem::path& log : {crash_log, hits}) {
    const std::string lost = ": record lost: " + log.string() + ": cannot open: Not a directory";
    size_t said = 0;
    for (size_t at = stderr_text.find(lost); at != std::string::npos;
         at = stderr_text.find(lost, at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << lost << " in:\n" << stderr_text;
  }
  EXPECT_EQ(Slurp(logs), "not a folder\n");
}

// A script places a map with a polygon, a circle and a callout, changes their props, and hears
// of the touches it listens to; touches come as the operating system's lines.
TEST_F(HostModulesTest, AMapWithChildrenOverTheLines) {
  const json square = json::array({{{"latitude", 0}, {"longitude", 0}},
                                   {{"latitude", 0}, {"longitude", 1}},
                                   {{"latitude", 1}, {"longitude", 1}}});
  const json calls[] = {
      {{"id", "map"},
       {"module", "UIManager"},
       {"method", "createView"},
       {"args",
        {"NAVMap",
         {{"onMapTouched", true},
          {"mapType", "hybrid"},
          {"region",
           {{"latitude", 0}, {"longitude", 0}, {"latitudeDelta", 10}, {"longitudeDelta", 10}}}}}}},
      {{"id", "frame"},
       {"module", "UIManager"},
       {"method", "setFrame"},
       {"args", {1, 0, 0, 300, 300}}},
      {{"id", "polygon"},
       {"module", "UIManager"},
       {"method", "createView"},
       {"args", {"NAVMapPolygon", {{"coordinates", square}, {"fillColor", "#ff000080"}}}}},
      {{"id", "circle"},
       {"module", "UIManager"},
       {"method", "createView"},
       {"args", {"NAVMapCircle", {{"radius", 100}}}}},
      {{"id", "callout"},
       {"module", "UIManager"},
       {"method", "createView"},
       {"args", {"NAVMapCallout", {{"tooltip", true}}}}},
      {{"id", "in1"}, {"module", "UIManager"}, {"method", "insertChild"}, {"args", {1, 2, 0}}},
      {{"id", "in2"}, {"module", "UIManager"}, {"method", "insertChild"}, {"args", {1, 3, 1}}},
      {{"id", "in3"}, {"module", "UIManager"}, {"method", "insertChild"}, {"args", {1, 4, 7}}},
      {{"id", "centre"},
       {"module", "UIManager"},
       {"method", "updateView"},
       {"args", {3, {{"center", {{"latitude", 0.5}, {"longitude", 0.5}}}, {"strokeWidth", 2}}}}},
      {{"id", "bad"},
       {"module", "UIManager"},
       {"method", "updateView"},
       {"args", {2, {{"radius", 5}}}}},
      {{"os", "tap"}, {"tag", 1}, {"x", 75}, {"y", 150}},
      {{"id", "quiet"},
       {"module", "UIManager"},
       {"method", "updateView"},
       {"args", {1, {{"onMapTouched", false}}}}},
      {{"os", "touch"}, {"phase", "began"}, {"tag", 1}, {"x", 10}, {"y", 10}},
      {{"os", "touch"}, {"phase", "ended"}, {"x", 10}, {"y", 10}},
      {{"id", "t"}, {"os", "tap"}, {"tag", 99}, {"x", 1}, {"y", 1}},
      {{"id", "p"}, {"os", "touch"}, {"phase", "lifted"}, {"x", 1}, {"y", 1}},
  };
  std::string input;
  for (json call : calls) {
    call["await"] = true;
    input += call.dump() + "\n";
  }
  std::vector<json> messages = RunHost(input);
  ASSERT_FALSE(messages.empty());
  for (const char* component : {"NAVMap", "NAVMapMarker", "NAVMapPolygon", "NAVMapPolyline",
                                "NAVMapCircle", "NAVMapCallout"}) {
    EXPECT_TRUE(messages[0]["components"].contains(component)) << component;
  }
  for (const char* id : {"frame", "in1", "in2", "in3", "centre", "quiet"}) {
    EXPECT_EQ(Resolved(messages, id), nullptr) << id;
  }
  EXPECT_EQ(Resolved(messages, "circle"), 3);
  std::vector<json> touches;
  for (const json& message : messages) {
    if (message["type"] == "view_event") {
      EXPECT_EQ(message["tag"], 1);
      EXPECT_EQ(message["name"], "onMapTouched");
      touches.push_back(message["body"]);
    }
  }
  ASSERT_FALSE(touches.empty()) << "the tap reached the map";
  for (const json& body : touches) {
    EXPECT_EQ(body["position"], (json{{"x", 75.0}, {"y", 150.0}}))
        << "none after the script stopped listening";
    EXPECT_NEAR(body["coordinate"]["longitude"].get<double>(), -2.5, 1e-9);
    EXPECT_NEAR(body["coordinate"]["latitude"].get<double>(), 0, 1e-9);
  }
  const json expected[] = {
      {{"type", "reject"},
       {"id", "bad"},
       {"code", "E_INVALID_PROPS"},
       {"message", "NAVMapPolygon has no prop \"radius\""}},
      {{"type", "error"}, {"id", "t"}, {"message", "os line: no view has tag 99"}},
      {{"type", "error"},
       {"id", "p"},
       {"message", "malformed os line: \"phase\" must be began, moved, ended or cancelled"}},
  };
  for (const json& line : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }
}

}  // namespace
