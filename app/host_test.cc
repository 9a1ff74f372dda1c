#include "app/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bridge/json_lines_front_end.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

extern char** environ;

namespace {

using nlohmann::json;
using platform::bridge::JsonLinesFrontEnd;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A program run as a child process, its standard input and output on pipes (standard error is
// the test's, or the file `stderr_path`). Killed, if still running, when dropped.
class Child {
 public:
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                                      const std::filesystem::path& stderr_path = {}) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    auto child = std::unique_ptr<Child>(new Child(spawned == 0 ? pid : -1, in[1], out[0]));
    return spawned == 0 ? std::move(child) : nullptr;
  }

  ~Child() {
    CloseInput();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void WriteAndCloseInput(const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(in_, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    CloseInput();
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
  void Terminate() {
    kill(pid_, SIGTERM);
    Wait();
  }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string error;
    std::optional<HostOptions> options = ParseHostOptions(c.args, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(options.has_value(), c.error.empty());
    if (options) {
      EXPECT_EQ(options->radio, c.radio);
    }
  }
  std::string error;
  std::optional<HostOptions> defaults = ParseHostOptions({}, &error);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->app_directory, DefaultAppDirectory());
  EXPECT_FALSE(defaults->home_directory);
  EXPECT_EQ(defaults->vehicle_vin, kSimulatedVehicleVin);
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
  EXPECT_EQ(RunHost(options, in, out), 0);
  ExpectDemoWorked(Lines(out.str()));
  vehicle->Terminate();
}

}  // namespace
