#include "platform/bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge/json_lines_front_end.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/testing.h"
#include "platform/bridge/values.h"
#include "platform/bridge/view_manager.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/result.h"
#include "platform/foundation/sanitizers.h"
#include "platform/foundation/test_support.h"

namespace platform::foundation {
// Shows a refusal in a failed expectation.
void PrintTo(const Error& error, std::ostream* out) { *out << error.code << " " << error.message; }
}  // namespace platform::foundation

namespace platform::bridge {
namespace {

using foundation::LogCapture;
using foundation::ParseJson;
using foundation::ToJsonText;

Json J(const char* text) {
  std::optional<Json> value = ParseJson(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

using testing::Answers;
using testing::RecordingListener;

// A module whose name, methods and constants a test gives.
class ScriptedModule : public Module {
 public:
  using Exports = std::function<void(ScriptedModule&, MethodTable&)>;
  explicit ScriptedModule(std::string reported_name, Exports exports = {},
                          Json constants = Json::object(),
                          std::shared_ptr<dispatch::DispatchQueue> own_queue = nullptr)
      : reported_name_(std::move(reported_name)),
        exports_(std::move(exports)),
        constants_(std::move(constants)),
        own_queue_(std::move(own_queue)) {}

  std::string ModuleName() const override { return reported_name_; }
  std::shared_ptr<dispatch::DispatchQueue> OwnMethodQueue() const override { return own_queue_; }
  void ExportMethods(MethodTable& methods) override {
    if (exports_) exports_(*this, methods);
  }
  Json ConstantsToExport() override {
    ++constants_asked;
    return constants_;
  }

  std::atomic<int> constants_asked{0};

 private:
  std::string reported_name_;
  Exports exports_;
  Json constants_;
  std::shared_ptr<dispatch::DispatchQueue> own_queue_;
};

// Echoes each kind of argument back, exported from member functions as a real module would.
class EchoModule : public Module {
 public:
  void ExportMethods(MethodTable& methods) override {
    methods.Export("echoText:resolver:rejecter:", this, &EchoModule::echoText);
    methods.Export("echoNumber:resolver:rejecter:", this, &EchoModule::echoNumber);
    methods.Export("echoBoolean:resolver:rejecter:", this, &EchoModule::echoBoolean);
    methods.Export("echoInteger:resolver:rejecter:", this, &EchoModule::echoInteger);
    methods.Export("echoDictionary:resolver:rejecter:", this, &EchoModule::echoDictionary);
    methods.Export("echoArray:resolver:rejecter:", this, &EchoModule::echoArray);
    methods.Export("echoNullableText:resolver:rejecter:", this, &EchoModule::echoNullableText);
    methods.Export("echoPair:second:resolver:rejecter:", this, &EchoModule::echoPair);
  }
  void echoText(const std::string& value, Resolver resolve, Rejecter) { resolve(value); }
  void echoNumber(double value, Resolver resolve, Rejecter) { resolve(value); }
  void echoBoolean(bool value, Resolver resolve, Rejecter) { resolve(value); }
  void echoInteger(int64_t value, Resolver resolve, Rejecter) { resolve(value); }
  void echoDictionary(Dictionary value, Resolver resolve, Rejecter) { resolve(value); }
  void echoArray(Array value, Resolver resolve, Rejecter) { resolve(value); }
  void echoNullableText(std::optional<std::string> value, Resolver resolve, Rejecter) {
    resolve(value ? Json(*value) : Json());
  }
  void echoPair(std::string first, std::optional<int64_t> second, Resolver resolve, Rejecter) {
    resolve(Json::array({first, second ? Json(*second) : Json()}));
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  // Starts a bridge over `registry`, listened to by `listener_`.
  void Start(const ModuleRegistry& registry) {
    bridge_ = Bridge::Start(registry);
    bridge_->SetEventListener(listener_);
  }
  // Calls and runs the queues; the refusal, if any.
  std::optional<foundation::Error> Call(const std::string& module, const std::string& method,
                                        const Json& args) {
    foundation::Result<void> accepted = bridge_->Invoke(module, method, args, answers_.replies());
    env_.RunUntilIdle();
    if (accepted) return std::nullopt;
    return accepted.error();
  }

  dispatch::ManualTimeEnvironment env_;
  LogCapture log_;
  Answers answers_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<Bridge> bridge_;
};

// ---------------------------------------------------------------- names

TEST(NamesTest, ModuleMethodAndComponentNames) {
  struct Case {
    const char* class_name;
    const char* reported;
    const char* expected;
  };
  const Case modules[] = {
      {"OVClient", "", "OVClient"},
      {"JSBGoogleAnalyticsBridge", "", "GoogleAnalyticsBridge"},
      {"JSBGoogleTagManagerBridge", "", "GoogleTagManagerBridge"},
      {"DADOD", "DADOD", "DADOD"},
      {"OVCalendarSync", "JSOVCalendarSync", "JSOVCalendarSync"},
      {"JSBThing", "Reported", "Reported"},  // a reported name is taken as it stands
      {"MyJSBModule", "", "MyJSBModule"},    // only a leading "JSB" goes
  };
  for (const Case& c : modules) {
    SCOPED_TRACE(c.class_name);
    EXPECT_EQ(ScriptModuleName(c.class_name, c.reported), c.expected);
  }

  EXPECT_EQ(ComponentName("NAVMapManager"), "NAVMap");
  EXPECT_EQ(ComponentName("OVColorBlendingImageViewManager"), "OVColorBlendingImageView");
  EXPECT_EQ(ComponentName("ManagerView"), "ManagerView");

  EXPECT_EQ(ScriptMethodName("commandUnlock:rejecter:"), "commandUnlock");
  EXPECT_EQ(ScriptMethodName("getStatus:reject:"), "getStatus");
  EXPECT_EQ(ScriptMethodName("stopMonitoringRSSI"), "stopMonitoringRSSI");
}

TEST_F(BridgeTest, ModulesAreMadeOnceAtStartUnderTheirScriptNames) {
  int made = 0;
  ModuleRegistry registry;
  auto add = [&](const char* class_name, const char* reported) {
    registry.Add(class_name, [&made, reported] {
      ++made;
      return std::make_shared<ScriptedModule>(reported);
    });
  };
  add("OVClient", "");
  add("JSBGoogleAnalyticsBridge", "");
  add("DADOD", "DADOD");
  add("OVCalendarSync", "JSOVCalendarSync");
  add("OtherClient", "OVClient");  // the name is taken: refused
  registry.Add("Nothing", [] { return nullptr; });
  Start(registry);

  EXPECT_EQ(made, 5);
  EXPECT_EQ(bridge_->ModuleNames(),
            (std::vector<std::string>{"UIManager", "OVClient", "GoogleAnalyticsBridge", "DADOD",
                                      "JSOVCalendarSync"}));
  EXPECT_TRUE(log_.Contains("module \"OVClient\" (class OtherClient) refused"));
  EXPECT_TRUE(log_.Contains("the factory of Nothing made no module"));
  // One instance, handed the bridge.
  auto client = bridge_->ModuleNamed("OVClient");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client, bridge_->ModuleNamed("OVClient"));
  EXPECT_EQ(client->bridge(), bridge_);
  EXPECT_EQ(bridge_->ModuleNamed("JSBGoogleAnalyticsBridge"), nullptr);
}

// ---------------------------------------------------------------- calls and arguments

TEST_F(BridgeTest, ArgumentsAreConvertedByKindAndWrongOnesRefused) {
  ModuleRegistry registry;
  registry.Add<EchoModule>("JSBEcho");
  Start(registry);

  struct Case {
    const char* method;
    const char* args;
    const char* resolved;  // nullptr: refused
    const char* refusal;   // part of the refusal
  };
  const Case cases[] = {
      {"echoText", R"(["hi"])", R"("hi")", nullptr},
      {"echoText", "[5]", nullptr, "Echo.echoText: argument 1: expected text, got number"},
      {"echoText", "[null]", nullptr, "expected text, got null"},
      {"echoNumber", "[2.5]", "2.5", nullptr},
      {"echoNumber", "[7]", "7.0", nullptr},  // a number is a double
      {"echoNumber", R"(["7"])", nullptr, "expected number, got text"},
      {"echoNumber", "[true]", nullptr, "expected number, got boolean"},
      {"echoBoolean", "[true]", "true", nullptr},
      {"echoBoolean", "[0]", "false", nullptr},
      {"echoBoolean", "[2]", "true", nullptr},
      {"echoBoolean", R"(["yes"])", nullptr, "expected boolean, got text"},
      {"echoBoolean", "[null]", nullptr, "expected boolean, got null"},
      {"echoInteger", "[42]", "42", nullptr},
      {"echoInteger", "[-2.9]", "-2", nullptr},
      {"echoInteger", "[9223372036854775807]", "9223372036854775807", nullptr},
      {"echoInteger", "[-9223372036854775808]", "-9223372036854775808", nullptr},
      {"echoInteger", "[9223372036854775808]", nullptr, "expected integer, got number"},
      {"echoInteger", "[-9223372036854775809]", nullptr, "expected integer, got number"},
      {"echoInteger", "[-9223372036854776833]", nullptr, "expected integer, got number"},
      {"echoInteger", "[18446744073709551615]", nullptr, "expected integer, got number"},
      {"echoInteger", "[18446744073709551616]", nullptr, "expected integer, got number"},
      {"echoInteger", "[1e300]", nullptr, "expected integer, got number"},
      {"echoInteger", "[-1e19]", nullptr, "expected integer, got number"},
      {"echoInteger", R"(["1"])", nullptr, "expected integer, got text"},
      {"echoDictionary", R"([{"a":1}])", R"({"a":1})", nullptr},
      {"echoDictionary", "[[1]]", nullptr, "expected dictionary, got array"},
      {"echoArray", R"([[1,"x"]])", R"([1,"x"])", nullptr},
      {"echoArray", "[{}]", nullptr, "expected array, got dictionary"},
      {"echoNullableText", R"(["x"])", R"("x")", nullptr},
      {"echoNullableText", "[null]", "null", nullptr},
      {"echoNullableText", "[]", "null", nullptr},
      {"echoNullableText", "[3]", nullptr, "expected text or null, got number"},
      {"echoPair", R"(["a"])", R"(["a",null])", nullptr},
      {"echoPair", R"(["a",4])", R"(["a",4])", nullptr},
      {"echoPair", R"([4,"a"])", nullptr, "argument 1: expected text, got number"},
      {"echoPair", R"(["a","b"])", nullptr, "argument 2: expected integer or null, got text"},
      // wrong counts
      {"echoText", "[]", nullptr, "Echo.echoText: expected 1 argument, got 0"},
      {"echoText", R"(["a","b"])", nullptr, "expected 1 argument, got 2"},
      {"echoPair", "[]", nullptr, "expected 1 to 2 arguments, got 0"},
      {"echoPair", R"(["a",1,2])", nullptr, "expected 1 to 2 arguments, got 3"},
      {"echoText", R"({"0":"a"})", nullptr, "arguments must be an array, got dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    std::optional<foundation::Error> refusal = Call("Echo", c.method, J(c.args));
    if (c.resolved != nullptr) {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_EQ(answers_.Take(), std::vector<std::string>{"resolve " + ToJsonText(J(c.resolved))});
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->code, kWrongArguments);
      EXPECT_NE(refusal->message.find(c.refusal), std::string::npos) << refusal->message;
      EXPECT_TRUE(answers_.Take().empty());
    }
  }
  // A refused call makes no promise, so none is dropped.
  EXPECT_FALSE(log_.Contains("dropped"));
}

TEST_F(BridgeTest, MethodsAreCalledByTheirFirstKeywordInTheirKind) {
  std::vector<std::string> calls;
  ModuleRegistry registry;
  registry.Add("DADOD", [&calls] {
    return std::make_shared<ScriptedModule>("DADOD", [&calls](ScriptedModule&, MethodTable& m) {
      m.Export("commandUnlock:rejecter:", [](Resolver resolve, Rejecter) {
        resolve(Json{{"success", true}});
      });
      m.Export("getStatus", [](Resolver, Rejecter reject) { reject("E_NOPE", "no status"); });
      m.Export("setSelectedVIN:", [&calls](std::string vin) { calls.push_back(vin); });
      m.Export("takeSnapshot:withWidth:withCallback:", [](int64_t tag, double width, Callback cb) {
        cb({nullptr, Json{{"tag", tag}, {"width", width}}});
      });
    });
  });
  Start(registry);

  EXPECT_EQ(Call("DADOD", "commandUnlock", J("[]")), std::nullopt);
  EXPECT_EQ(Call("DADOD", "getStatus", J("[]")), std::nullopt);
  EXPECT_EQ(Call("DADOD", "setSelectedVIN", J(R"(["5YJ"])")), std::nullopt);
  EXPECT_EQ(Call("DADOD", "takeSnapshot", J("[3, 100]")), std::nullopt);
  EXPECT_EQ(answers_.Take(), (std::vector<std::string>{
                                 R"(resolve {"success":true})",
                                 "reject E_NOPE no status",
                                 R"(callback [null,{"tag":3,"width":100.0}])",
                             }));
  EXPECT_EQ(calls, std::vector<std::string>{"5YJ"});

  EXPECT_EQ(
      Call("DADOD", "commandUnlock:rejecter:", J("[]")),
      (foundation::Error{kUnknownMethod, R"(unknown method "DADOD.commandUnlock:rejecter:")"}));
  EXPECT_EQ(Call("DADOD", "nothing", J("[]")),
            (foundation::Error{kUnknownMethod, R"(unknown method "DADOD.nothing")"}));
  EXPECT_EQ(Call("Nobody", "getStatus", J("[]")),
            (foundation::Error{kUnknownModule, R"(unknown module "Nobody")"}));

  Json methods = bridge_->Describe()["modules"]["DADOD"]["methods"];
  EXPECT_EQ(methods["commandUnlock"], J(R"({"kind":"promise","args":[]})"));
  EXPECT_EQ(methods["setSelectedVIN"], J(R"({"kind":"void","args":["text"]})"));
  EXPECT_EQ(methods["takeSnapshot"], J(R"({"kind":"callback","args":["integer","number"]})"));
}

TEST_F(BridgeTest, ADuplicateMethodNameKeepsTheFirst) {
  ModuleRegistry registry;
  registry.Add("Twice", [] {
    return std::make_shared<ScriptedModule>("", [](ScriptedModule&, MethodTable& m) {
      m.Export("open:", [](std::string, Resolver resolve, Rejecter) { resolve(1); });
      m.Export("open:animated:", [](std::string, bool, Resolver resolve, Rejecter) { resolve(2); });
    });
  });
  Start(registry);
  EXPECT_TRUE(log_.Contains("Twice exports \"open\" twice; the first is kept"));
  EXPECT_EQ(Call("Twice", "open", J(R"(["x"])")), std::nullopt);
  EXPECT_EQ(answers_.Take(), std::vector<std::string>{"resolve 1"});
}

// ---------------------------------------------------------------- promises

TEST_F(BridgeTest, APromiseSettlesOnceWhicheverThreadsRaceToSettleIt) {
  std::optional<std::pair<Resolver, Rejecter>> kept;
  ModuleRegistry registry;
  registry.Add("Keeper", [&kept] {
    return std::make_shared<ScriptedModule>("", [&kept](ScriptedModule&, MethodTable& m) {
      m.Export("hold",
               [&kept](Resolver resolve, Rejecter reject) { kept.emplace(resolve, reject); });
    });
  });
  Start(registry);
  ASSERT_EQ(Call("Keeper", "hold", J("[]")), std::nullopt);
  ASSERT_TRUE(kept.has_value());

  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([promise = *kept, i] {
      if (i % 2 == 0) {
        promise.first(Json{{"thread", i}});
      } else {
        promise.second("E_LATE", "thread " + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  kept.reset();

  EXPECT_EQ(answers_.Take().size(), 1u);
  EXPECT_EQ(log_.Count("Keeper.hold: promise"), static_cast<size_t>(kThreads - 1));
  EXPECT_FALSE(log_.Contains("dropped"));
}

TEST_F(BridgeTest, ASecondResolveIsIgnoredAndLogged) {
  ModuleRegistry registry;
  registry.Add("Twice", [] {
    return std::make_shared<ScriptedModule>("", [](ScriptedModule&, MethodTable& m) {
      m.Export("answer", [](Resolver resolve, Rejecter reject) {
        resolve(1);
        resolve(2);
        reject("E_LATE", "late");
      });
      m.Export("call", [](Callback callback) {
        callback({1});
        callback({2});
      });
    });
  });
  Start(registry);
  Call("Twice", "answer", J("[]"));
  Call("Twice", "call", J("[]"));
  EXPECT_EQ(answers_.Take(), (std::vector<std::string>{"resolve 1", "callback [1]"}));
  EXPECT_TRUE(log_.Contains("Twice.answer: promise resolved after it was settled; ignored"));
  EXPECT_TRUE(log_.Contains("Twice.answer: promise rejected after it was settled; ignored"));
  EXPECT_TRUE(log_.Contains("Twice.call: callback called after it was settled; ignored"));
}

TEST_F(BridgeTest, DroppedPromisesAndThrowingMethodsAreDefects) {
  ModuleRegistry registry;
  registry.Add("Careless", [] {
    return std::make_shared<ScriptedModule>("", [](ScriptedModule&, MethodTable& m) {
      m.Export("forget", [](Resolver, Rejecter) {});
      m.Export("forgetCallback", [](Callback) {});
      m.Export("explode", [](Dictionary dict, Resolver resolve, Rejecter) {
        resolve(Json(dict).at("missing"));  // throws on the script's bad input
      });
    });
  });
  Start(registry);

  Call("Careless", "forget", J("[]"));
  EXPECT_TRUE(log_.Contains("[bridge] defect: Careless.forget: promise dropped unsettled"));
  Call("Careless", "forgetCallback", J("[]"));
  EXPECT_TRUE(log_.Contains("Careless.forgetCallback: callback dropped unsettled"));
  EXPECT_TRUE(answers_.Take().empty());

  Call("Careless", "explode", J("[{}]"));
  EXPECT_TRUE(log_.Contains("[bridge] defect: Careless.explode threw:"));
  std::vector<std::string> answers = answers_.Take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("reject E_NATIVE_EXCEPTION ", 0), 0u) << answers[0];
}

TEST(PromiseTest, AModuleTestCanMakeItsOwnPromise) {
  LogCapture log;
  std::vector<std::string> seen;
  {
    auto [resolve, reject] = MakePromise(
        "Test.promise",
        {[&](const Json& v) { seen.push_back(ToJsonText(v)); }, nullptr, nullptr, nullptr});
    resolve(Json{{"result", "OK"}});
    reject("E", "ignored");
  }
  EXPECT_EQ(seen, std::vector<std::string>{R"({"result":"OK"})"});
  EXPECT_FALSE(log.Contains("dropped"));
}

// ---------------------------------------------------------------- events

TEST_F(BridgeTest, EventsFromAnyThreadReachTheListenerOnlyWhileThereIsOne) {
  ModuleRegistry registry;
  registry.Add("Sender", [] { return std::make_shared<ScriptedModule>(""); });
  Start(registry);
  std::shared_ptr<Module> sender = bridge_->ModuleNamed("Sender");

  bridge_->SetEventListener(nullptr);
  sender->bridge()->SendDeviceEvent("status", Json{{"early", true}});  // before ready: dropped
  bridge_->SetEventListener(listener_);

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender, t] {
      for (int i = 0; i < kEach; ++i) {
        sender->bridge()->SendDeviceEvent("log", Json{{"t", t}, {"i", i}});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> events = listener_->Take();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {  // each thread's events in its order
    int next = 0;
    for (const std::string& event : events) {
      Json body = J(event.substr(std::string("event log ").size()).c_str());
      if (body["t"] == t) {
        EXPECT_EQ(body["i"], next++);
      }
    }
    EXPECT_EQ(next, kEach);
  }
  sender->bridge()->SendDeviceEvent("status");
  EXPECT_EQ(listener_->Take(), std::vector<std::string>{"event status null"});
}

// ---------------------------------------------------------------- queues

TEST_F(BridgeTest, EachModuleRunsItsCallsInOrderOnItsOwnSerialQueue) {
  auto own_queue = dispatch::DispatchQueue::Create("own.queue");
  std::vector<std::string> ran;
  auto exports = [&ran](ScriptedModule& self, MethodTable& m) {
    m.Export("record:", [&ran, &self](int64_t n) {
      std::string queue = self.method_queue()->IsCurrent() ? self.method_queue()->name() : "?";
      ran.push_back(self.ModuleName() + std::to_string(n) + "@" + queue);
    });
  };
  ModuleRegistry registry;
  registry.Add("A", [&] { return std::make_shared<ScriptedModule>("A", exports); });
  registry.Add("B", [&] { return std::make_shared<ScriptedModule>("B", exports); });
  registry.Add("C", [&] {
    return std::make_shared<ScriptedModule>("C", exports, Json::object(), own_queue);
  });
  Start(registry);

  auto a = bridge_->ModuleNamed("A")->method_queue();
  auto b = bridge_->ModuleNamed("B")->method_queue();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->kind(), dispatch::DispatchQueue::Kind::kSerial);
  EXPECT_EQ(bridge_->ModuleNamed("C")->method_queue(), own_queue);

  for (int n = 1; n <= 3; ++n) {
    for (const char* module : {"A", "B", "C"}) {
      ASSERT_TRUE(bridge_->Invoke(module, "record", Json::array({n}), {}).ok());
    }
  }
  EXPECT_TRUE(ran.empty());  // nothing runs on the caller's thread
  bridge_->WaitForQueuedCalls();

  auto of = [&ran](char module) {
    std::vector<std::string> mine;
    for (const std::string& entry : ran) {
      if (entry[0] == module) mine.push_back(entry);
    }
    return mine;
  };
  EXPECT_EQ(of('A'), (std::vector<std::string>{"A1@bridge.A", "A2@bridge.A", "A3@bridge.A"}));
  EXPECT_EQ(of('B'), (std::vector<std::string>{"B1@bridge.B", "B2@bridge.B", "B3@bridge.B"}));
  EXPECT_EQ(of('C'), (std::vector<std::string>{"C1@own.queue", "C2@own.queue", "C3@own.queue"}));
}

// ---------------------------------------------------------------- constants

TEST_F(BridgeTest, ConstantsAreAskedOnceAtStart) {
  ModuleRegistry registry;
  registry.Add("JSBGoogleAnalyticsBridge", [] {
    return std::make_shared<ScriptedModule>("", nullptr, Json{{"nativeTrackerId", nullptr}});
  });
  registry.Add("Plain", [] { return std::make_shared<ScriptedModule>("", nullptr, Json()); });
  registry.Add("Odd", [] { return std::make_shared<ScriptedModule>("", nullptr, Json(5)); });
  Start(registry);

  EXPECT_EQ(bridge_->Constants("GoogleAnalyticsBridge"), J(R"({"nativeTrackerId":null})"));
  EXPECT_EQ(bridge_->Describe()["modules"]["GoogleAnalyticsBridge"]["constants"],
            J(R"({"nativeTrackerId":null})"));
  EXPECT_EQ(bridge_->Constants("GoogleAnalyticsBridge"), J(R"({"nativeTrackerId":null})"));
  auto module =
      std::dynamic_pointer_cast<ScriptedModule>(bridge_->ModuleNamed("GoogleAnalyticsBridge"));
  EXPECT_EQ(module->constants_asked.load(), 1);

  EXPECT_EQ(bridge_->Constants("Plain"), Json::object());
  EXPECT_EQ(bridge_->Constants("Odd"), Json::object());
  EXPECT_TRUE(log_.Contains("Odd exports constants that are no dictionary"));
  EXPECT_TRUE(bridge_->Constants("Nobody").is_null());
}

// ---------------------------------------------------------------- views

class Dial : public View {
 public:
  void LayoutSubviews() override { ++layouts; }
  int layouts = 0;
  double turns = 0;
  bool shiny = false;
  std::optional<std::string> label;
  EventBlock on_spin;
};

class Plate : public View {};

class DialManager : public ViewManager {
 public:
  std::shared_ptr<View> CreateView() override { return std::make_shared<Dial>(); }
  void ExportProps(PropTable& props) override {
    props.Prop("turns", [](Dial& dial, double turns) { dial.turns = turns; });
    props.Prop("shiny", [](Dial& dial, bool shiny) { dial.shiny = shiny; });
    props.Prop("label", [](Dial& dial, std::optional<std::string> label) { dial.label = label; });
    props.Event("onSpin", EventKind::kBubbling,
                [](Dial& dial, EventBlock block) { dial.on_spin = std::move(block); });
  }
  void ExportMethods(MethodTable& methods) override {
    methods.Export("spin:by:", this, &DialManager::spin);
  }
  // A view command: the tag first.
  void spin(int64_t tag, double by) {
    RunOnView<Dial>(tag, [by](Dial& dial) {
      dial.turns += by;
      if (dial.on_spin) dial.on_spin(Json{{"turns", dial.turns}});
    });
  }
};

class PlateManager : public ViewManager {
 public:
  std::shared_ptr<View> CreateView() override { return std::make_shared<Plate>(); }
};

class ViewTest : public BridgeTest {
 protected:
  void SetUp() override {
    ModuleRegistry registry;
    registry.Add<DialManager>("DialManager");
    registry.Add<PlateManager>("PlateManager");
    Start(registry);
  }
  // The tag of a new view, or 0.
  int64_t Create(const char* component, const char* props) {
    Call("UIManager", "createView", Json::array({component, J(props)}));
    std::vector<std::string> answers = answers_.Take();
    if (answers.size() != 1 || answers[0].rfind("resolve ", 0) != 0) {
      ADD_FAILURE() << (answers.empty() ? "no answer" : answers[0]);
      return 0;
    }
    return std::stoll(answers[0].substr(8));
  }
  std::shared_ptr<Dial> DialAt(int64_t tag) {
    return std::dynamic_pointer_cast<Dial>(bridge_->ViewForTag(tag));
  }
};

TEST_F(ViewTest, ComponentsAreNamedAfterTheirManagersAndDescribed) {
  Json components = bridge_->Describe()["components"];
  EXPECT_EQ(components["Dial"],
            J(R"({"manager":"DialManager","props":{"turns":"number","shiny":"boolean",
                 "label":"text or null","onSpin":"bubbling event"}})"));
  EXPECT_EQ(components["Plate"], J(R"({"manager":"PlateManager","props":{}})"));
  EXPECT_NE(bridge_->ModuleNamed("DialManager"), nullptr);
}

TEST_F(ViewTest, CreateViewGivesNewTagsAndSetsConvertedProps) {
  int64_t first = Create("Dial", R"({"turns": 2, "shiny": 1, "label": "fan"})");
  int64_t second = Create("Dial", "{}");
  ASSERT_GT(first, 0);
  EXPECT_NE(first, second);
  std::shared_ptr<Dial> dial = DialAt(first);
  ASSERT_NE(dial, nullptr);
  EXPECT_EQ(dial->tag(), first);
  EXPECT_EQ(dial->turns, 2);
  EXPECT_TRUE(dial->shiny);
  EXPECT_EQ(dial->label, "fan");

  // null resets a prop to its zero value.
  Call("UIManager", "updateView", Json::array({first, J(R"({"turns": null, "label": null})")}));
  EXPECT_EQ(answers_.Take(), std::vector<std::string>{"resolve null"});
  EXPECT_EQ(dial->turns, 0);
  EXPECT_EQ(dial->label, std::nullopt);

  // The frame comes from the script's layout.
  Call("UIManager", "setFrame", Json::array({first, 5, 6, 200, 100}));
  EXPECT_EQ(answers_.Take(), std::vector<std::string>{"resolve null"});
  EXPECT_EQ(dial->frame().size.width, 200);
  EXPECT_EQ(dial->frame().origin.y, 6);
  // A new frame is laid out at once, the same frame again is not.
  EXPECT_EQ(dial->layouts, 1);
  Call("UIManager", "setFrame", Json::array({first, 5, 6, 200, 100}));
  EXPECT_EQ(dial->layouts, 1);
  Call("UIManager", "setFrame", Json::array({first, 5, 6, 210, 100}));
  EXPECT_EQ(dial->layouts, 2);
  answers_.Take();
}

TEST_F(ViewTest, BadPropsAndTagsAreRejectedAndChangeNothing) {
  int64_t tag = Create("Dial", R"({"turns": 1, "shiny": true})");
  struct Case {
    const char* method;
    Json args;
    const char* answer;
  };
  const Case cases[] = {
      {"updateView", Json::array({tag, J(R"({"shiny": false, "turns": "x"})")}),
       R"(reject E_INVALID_PROPS Dial prop "turns": expected number, got text)"},
      {"updateView", Json::array({tag, J(R"({"shiny": false, "colour": 1})")}),
       R"(reject E_INVALID_PROPS Dial has no prop "colour")"},
      {"updateView", Json::array({tag, J(R"({"onSpin": "yes"})")}),
       R"(reject E_INVALID_PROPS Dial prop "onSpin": expected boolean, got text)"},
      {"updateView", Json::array({999, J("{}")}), "reject E_UNKNOWN_VIEW no view has tag 999"},
      {"removeView", Json::array({999}), "reject E_UNKNOWN_VIEW no view has tag 999"},
      {"setFrame", Json::array({999, 0, 0, 10, 10}), "reject E_UNKNOWN_VIEW no view has tag 999"},
      {"setFrame", Json::array({tag, 0, 0, -1, 10}),
       "reject E_INVALID_FRAME a frame's width and height must not be negative"},
      {"createView", Json::array({"Knob", nullptr}),
       R"(reject E_UNKNOWN_COMPONENT unknown component "Knob")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(Call("UIManager", c.method, c.args), std::nullopt);
    EXPECT_EQ(answers_.Take(), std::vector<std::string>{c.answer});
  }
  std::shared_ptr<Dial> dial = DialAt(tag);
  EXPECT_EQ(dial->turns, 1);
  EXPECT_TRUE(dial->shiny);
}

TEST_F(ViewTest, CommandsFindTheirViewByTagAndViewsSendEvents) {
  int64_t dial = Create("Dial", R"({"turns": 1, "onSpin": true})");
  int64_t plate = Create("Plate", "{}");

  EXPECT_EQ(Call("DialManager", "spin", Json::array({dial, 0.5})), std::nullopt);
  EXPECT_EQ(DialAt(dial)->turns, 1.5);
  EXPECT_EQ(listener_->Take(), std::vector<std::string>{"view_event " + std::to_string(dial) +
                                                        R"( onSpin {"turns":1.5})"});

  // Not listening any more: no event.
  Call("UIManager", "updateView", Json::array({dial, J(R"({"onSpin": false})")}));
  Call("DialManager", "spin", Json::array({dial, 1}));
  EXPECT_EQ(DialAt(dial)->turns, 2.5);
  EXPECT_TRUE(listener_->Take().empty());

  // A tag of another component, or of no view: logged, nothing else.
  Call("DialManager", "spin", Json::array({plate, 1}));
  EXPECT_TRUE(
      log_.Contains("Invalid view returned from registry, expecting Dial, got: Plate (tag " +
                    std::to_string(plate) + ")"));
  Call("UIManager", "removeView", Json::array({dial}));
  EXPECT_EQ(bridge_->ViewForTag(dial), nullptr);
  Call("DialManager", "spin", Json::array({dial, 1}));
  EXPECT_TRUE(log_.Contains("Invalid view returned from registry, expecting Dial, got: null"));
}

// The script places children through the parent's hooks; bad placements change nothing.
TEST_F(ViewTest, ChildrenArePlacedThroughTheParentsHooksAndLeaveWithTheirParent) {
  int64_t plate = Create("Plate", "{}");
  int64_t a = Create("Dial", "{}");
  int64_t b = Create("Dial", "{}");
  int64_t c = Create("Dial", "{}");
  auto insert = [&](int64_t parent, int64_t child, int64_t index) {
    Call("UIManager", "insertChild", Json::array({parent, child, index}));
    std::vector<std::string> answers = answers_.Take();
    return answers.empty() ? std::string("no answer") : answers[0];
  };
  EXPECT_EQ(insert(plate, a, 0), "resolve null");
  EXPECT_EQ(insert(plate, b, 0), "resolve null");
  EXPECT_EQ(insert(plate, c, 7), "resolve null") << "the plain view clamps the index";
  std::shared_ptr<View> parent = bridge_->ViewForTag(plate);
  auto tags = [&] {
    std::vector<int64_t> out;
    for (const auto& child : parent->ScriptSubviews()) out.push_back(child->tag());
    return out;
  };
  EXPECT_EQ(tags(), (std::vector<int64_t>{b, a, c}));
  EXPECT_EQ(parent->subviews().size(), 3u);

  const std::string id = std::to_string(a);
  struct Case {
    int64_t parent, child, index;
    std::string answer;
  };
  const Case cases[] = {
      {plate, a, 0,
       "reject E_INVALID_CHILD view " + id + " is a child of view " + std::to_string(plate) +
           " already"},
      {a, plate, 0,
       "reject E_INVALID_CHILD view " + std::to_string(plate) + " cannot be placed inside itself"},
      {plate, 999, 0, "reject E_UNKNOWN_VIEW no view has tag 999"},
      {c, b, -1, "reject E_INVALID_CHILD a child's index must not be negative"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.answer);
    EXPECT_EQ(insert(bad.parent, bad.child, bad.index), bad.answer);
  }
  Call("UIManager", "removeChild", Json::array({c, a}));
  EXPECT_EQ(answers_.Take(), std::vector<std::string>{"reject E_INVALID_CHILD view " + id +
                                                      " is no child of view " + std::to_string(c)});
  EXPECT_EQ(tags(), (std::vector<int64_t>{b, a, c}));

  Call("UIManager", "removeChild", Json::array({plate, b}));
  EXPECT_EQ(answers_.Take(), std::vector<std::string>{"resolve null"});
  EXPECT_EQ(tags(), (std::vector<int64_t>{a, c}));
  // A removed child leaves its parent; a removed parent lets its children go.
  Call("UIManager", "removeView", Json::array({a}));
  EXPECT_EQ(tags(), (std::vector<int64_t>{c}));
  Call("UIManager", "removeView", Json::array({plate}));
  answers_.Take();
  EXPECT_TRUE(parent->ScriptSubviews().empty());
  EXPECT_EQ(insert(b, c, 0), "resolve null") << "a freed child can be placed again";
}

// ---------------------------------------------------------------- JSON-lines front end

// A serial method queue that the test runs by hand: what is handed to it waits, not started,
// until RunHeld. Sync runs what waits, then its task, on the calling thread.
class GateQueue : public dispatch::DispatchQueue {
 public:
  const std::string& name() const override { return name_; }
  Kind kind() const override { return Kind::kSerial; }
  bool IsCurrent() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ == std::this_thread::get_id();
  }
  void Async(dispatch::Task task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(task));
      most_held_ = std::max(most_held_, held_.size());
    }
    dispatch::DispatchQueue::Main()->Async([] {});  // wakes RunUntil on the test thread
  }
  void AsyncAfter(dispatch::Duration, dispatch::Task task) override { Async(std::move(task)); }
  void Sync(dispatch::Task task) override {
    if (IsCurrent()) return task();
    RunHeld();
    task();
  }
  void AsyncBarrier(dispatch::Task task) override { Async(std::move(task)); }
  void SyncBarrier(dispatch::Task task) override { Sync(std::move(task)); }

  // How many blocks wait, and the most that waited at once since ResetMostHeld.
  size_t held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  size_t most_held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_held_;
  }
  void ResetMostHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    most_held_ = 0;
  }

  // Runs the blocks that wait, in order, on the calling thread (one thread at a time).
  void RunHeld() {
    std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!held_.empty()) {
      dispatch::Task next = std::move(held_.front());
      held_.pop_front();
      running_ = std::this_thread::get_id();
      lock.unlock();
      next();
      lock.lock();
      running_ = std::thread::id();
    }
  }

 private:
  const std::string name_ = "gate";
  std::mutex run_mutex_;
  mutable std::mutex mutex_;
  std::deque<dispatch::Task> held_;
  size_t most_held_ = 0;
  std::thread::id running_;
};

class FrontEndTest : public BridgeTest {
 protected:
  void SetUp() override {
    ModuleRegistry registry;
    registry.Add("Echo", [this] {
      return std::make_shared<ScriptedModule>("", [this](ScriptedModule&, MethodTable& m) {
        m.Export("echoText:resolver:rejecter:",
                 [](std::string text, Resolver resolve, Rejecter) { resolve(text); });
        m.Export("fail", [](Resolver, Rejecter reject) { reject("E_FAIL", "it failed"); });
        m.Export("emit:body:",
                 [this](std::string name, Json body) { bridge_->SendDeviceEvent(name, body); });
        m.Export("emitEach:bodies:", [this](std::string name, Array bodies) {
          for (const Json& body : bodies) bridge_->SendDeviceEvent(name, body);
        });
        m.Export("emitViewEvent:name:body:", [this](int64_t tag, std::string name, Json body) {
          bridge_->SendViewEvent(tag, name, body);
        });
        m.Export("snapshot", [](Callback callback) { callback({nullptr, "path"}); });
        m.Export("hold", [this](Resolver resolve, Rejecter) { held_.push_back(resolve); });
        m.Export("holdCallback",
                 [this](Callback callback) { held_callbacks_.push_back(callback); });
        m.Export("drop", [](Resolver, Rejecter) {});
        // Resolves `millis` later on the dispatch clock.
        m.Export("answerAfter:resolver:rejecter:", [](double millis, Resolver resolve, Rejecter) {
          dispatch::DispatchQueue::Global()->AsyncAfter(
              std::chrono::milliseconds(static_cast<int64_t>(millis)),
              [resolve] { resolve("answered"); });
        });
        m.Export("note:", [this](std::string note) { notes_.push_back(note); });
      });
    });
    registry.Add<DialManager>("DialManager");
    registry.Add("Gated", [this] {
      return std::make_shared<ScriptedModule>(
          "",
          [this](ScriptedModule&, MethodTable& m) {
            m.Export("echoText:resolver:rejecter:",
                     [](std::string text, Resolver resolve, Rejecter) { resolve(text); });
            // Counts the answers it has handed over.
            m.Export("echoCounted:resolver:rejecter:",
                     [this](std::string text, Resolver resolve, Rejecter) {
                       resolve(text);
                       ++gated_answers_;
                     });
          },
          Json::object(), gate_);
    });
    bridge_ = Bridge::Start(registry);
  }
  // Runs a front end over `input` to its end, on the test thread: the calls that have not
  // answered once their queues have run are answered as stopped, with no grace. The lines it
  // wrote.
  std::vector<std::string> Serve(const std::string& input) {
    std::istringstream in(input);
    JsonLinesFrontEnd::Limits no_grace;
    no_grace.answer_grace = std::chrono::milliseconds(0);
    JsonLinesFrontEnd front_end(bridge_, in, out_, no_grace);
    front_end.Run();
    front_end.Finish();
    std::vector<std::string> lines;
    std::istringstream written(out_.str());
    for (std::string line; std::getline(written, line);) lines.push_back(line);
    return lines;
  }

  std::ostringstream out_;
  std::vector<Resolver> held_;
  std::vector<Callback> held_callbacks_;
  std::vector<std::string> notes_;
  std::shared_ptr<GateQueue> gate_ = std::make_shared<GateQueue>();
  std::atomic<int> gated_answers_{0};
};

TEST_F(FrontEndTest, CallsInAnswersAndEventsOutInOrder) {
  bridge_->SendDeviceEvent("status", Json{{"early", true}});  // before the front end: dropped
  std::vector<std::string> lines =
      Serve(R"({"id": 1, "module": "Echo", "method": "echoText", "args": ["hi"]})"
            "\n"
            "not json\n"
            "\n"
            R"({"id": 2, "module": "Nope", "method": "x"})"
            "\n"
            R"({"id": 3, "module": "Echo", "method": "echoText", "args": [1]})"
            "\n"
            R"({"id": "four", "module": "Echo", "method": "fail"})"
            "\n"
            R"({"id": 5, "module": "Echo", "method": "emit", "args": ["status", {"locked": true}]})"
            "\n"
            R"({"id": 6, "module": "Echo", "method": "snapshot", "args": []})"
            "\n"
            R"({"id": 7, "module": "Echo", "method": "hold", "args": []})"
            "\n"
            R"({"module": "Echo", "method": "fail"})"
            "\n"
            R"({"id": 8, "module": "Echo", "method": "fail", "args": {}})"
            "\n"
            R"({"id": 9, "module": "Echo"})");

  ASSERT_FALSE(lines.empty());
  Json ready = J(lines[0].c_str());
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["modules"]["Echo"]["methods"]["echoText"],
            J(R"({"kind":"promise","args":["text"]})"));
  EXPECT_EQ(ready["components"]["Dial"]["manager"], "DialManager");
  EXPECT_EQ(lines[0].rfind(R"({"type":"ready",)", 0), 0u);

  // Refusals are answered as each line is read; the calls run when the input has ended.
  const std::vector<std::string> expected = {
      R"({"type":"error","id":null,"message":"malformed call: not a JSON object"})",
      R"({"type":"error","id":2,"message":"unknown module \"Nope\""})",
      R"({"type":"error","id":3,"message":"Echo.echoText: argument 1: expected text, got number"})",
      R"({"type":"error","id":null,"message":"malformed call: \"id\" must be a number or text"})",
      R"({"type":"error","id":8,"message":"malformed call: \"args\" must be an array"})",
      R"({"type":"error","id":9,"message":"malformed call: \"module\" and \"method\" must be text"})",
      R"({"type":"resolve","id":1,"value":"hi"})",
      R"({"type":"reject","id":"four","code":"E_FAIL","message":"it failed"})",
      R"({"type":"event","name":"status","body":{"locked":true}})",
      R"({"type":"callback","id":6,"args":[null,"path"]})",
      // Held by its module at the end of input: the host's stop answers it.
      R"({"type":"reject","id":7,"code":"E_HOST_STOPPED","message":"the host stopped before the call answered"})",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);

  // Once the front end has finished nothing more is written.
  ASSERT_EQ(held_.size(), 1u);
  std::string written = out_.str();
  held_[0]("late");
  bridge_->SendDeviceEvent("status");
  EXPECT_EQ(out_.str(), written);
}

TEST_F(FrontEndTest, IdsAreEchoedAsWrittenAndANulByteMakesALineMalformed) {
  struct Case {
    std::string line;
    std::string answer;  // the line written for it
  };
  const std::string echo = R"(, "module": "Echo", "method": "echoText", "args": ["a"]})";
  const std::string too_large =
      "malformed call: a number is out of range (beyond 1.7976931348623157e308 either way)";
  const std::vector<Case> cases = {
      {R"({"id": 123456789012345678901234567890)" + echo,
       R"({"type":"resolve","id":123456789012345678901234567890,"value":"a"})"},
      {R"({"id": -9223372036854775809)" + echo,
       R"({"type":"resolve","id":-9223372036854775809,"value":"a"})"},
      {R"({"id": 18446744073709551615)" + echo,
       R"({"type":"resolve","id":18446744073709551615,"value":"a"})"},
      {R"({"id": 1.50)" + echo, R"({"type":"resolve","id":1.50,"value":"a"})"},
      {R"({"id": 1.0, "id": 2E3)" + echo, R"({"type":"resolve","id":2E3,"value":"a"})"},
      {R"({"id": 4e1, "module": "Nope", "method": "x"})",
       R"({"type":"error","id":4e1,"message":"unknown module \"Nope\""})"},
      {R"({"id": 0.5, "await_event": 1})",
       R"({"type":"error","id":0.5,"message":"malformed await_event: \"await_event\" must be text"})"},
      {R"({"id": 5)" + echo + std::string(1, '\0') + "junk",
       R"({"type":"error","id":null,"message":"malformed call: not a JSON object"})"},
      {R"({"id": 6)" + std::string(1, '\0') + echo,
       R"({"type":"error","id":null,"message":"malformed call: not a JSON object"})"},
      {R"({"id": -0)" + echo, R"({"type":"resolve","id":-0,"value":"a"})"},
      {R"({"id": -0, "await_event": 1})",
       R"({"type":"error","id":-0,"message":"malformed await_event: \"await_event\" must be text"})"},
      // Valid JSON, but beyond a double's range: refused by its own message, the id echoed.
      {R"({"id": 1E400)" + echo, R"({"type":"error","id":1E400,"message":")" + too_large + "\"}"},
      {R"({"id": "big", "module": "Echo", "method": "echoText", "args": [-1e400]})",
       R"({"type":"error","id":"big","message":")" + too_large + "\"}"},
      {R"([1E400])", R"({"type":"error","id":null,"message":")" + too_large + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    out_.str("");
    std::vector<std::string> lines = Serve(c.line + "\n");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              std::vector<std::string>{c.answer});
  }
}

// A line past the size limit is refused whole, without parsing, and reading goes on after it;
// too long or too deep, the refusal carries the line's id when it was read.
TEST_F(FrontEndTest, LongAndDeepLinesAreRefusedWithTheirIds) {
  const size_t limit = JsonLinesFrontEnd::kMaxLineBytes;
  auto echo_line = [](const std::string& id, size_t length) {
    const std::string head =
        R"({"id": )" + id + R"(, "module": "Echo", "method": "echoText", "args": [")";
    const std::string tail = R"("]})";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::string too_long = "malformed call: longer than " + std::to_string(limit) + " bytes";
  const std::string too_deep = "malformed call: nested more than 64 levels deep";
  auto deep = [](const std::string& id, int levels) {
    return R"({"id": )" + id + R"(, "module": "Echo", "method": "echoText", "args": )" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {echo_line("1", limit + 1), R"({"type":"error","id":1,"message":")" + too_long + R"("})"},
      {echo_line("1.50", 3 * limit),
       R"({"type":"error","id":1.50,"message":")" + too_long + R"("})"},
      {R"({"args": [")" + std::string(limit, 'x') + R"("], "id": 2})",
       R"({"type":"error","id":null,"message":")" + too_long + R"("})"},
      {deep("3", 65), R"({"type":"error","id":3,"message":")" + too_deep + R"("})"},
      {deep(R"("deep")", 512), R"({"type":"error","id":"deep","message":")" + too_deep + R"("})"},
      {deep("4e1", 600), R"({"type":"error","id":4e1,"message":")" + too_deep + R"("})"},
      {deep("-0", 65), R"({"type":"error","id":-0,"message":")" + too_deep + R"("})"},
      {deep("[5]", 100), R"({"type":"error","id":null,"message":")" + too_deep + R"("})"},
      {R"([{"id": 6, "x": )" + std::string(70, '[') + std::string(70, ']') + "}]",
       R"({"type":"error","id":null,"message":")" + too_deep + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    out_.str("");
    std::vector<std::string> lines = Serve(
        c.line + "\n" + R"({"id": "next", "module": "Echo", "method": "echoText", "args": ["n"]})");
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 1, lines.end()),
        (std::vector<std::string>{c.answer, R"({"type":"resolve","id":"next","value":"n"})"}));
  }
  // A line of exactly the limit is a call.
  out_.str("");
  std::vector<std::string> lines = Serve(echo_line("7", limit) + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind(R"({"type":"resolve","id":7,"value":"xxxxx)", 0), 0u);
}

TEST_F(FrontEndTest, ViewsThroughTheFrontEnd) {
  std::vector<std::string> lines = Serve(
      R"({"id": 1, "module": "UIManager", "method": "createView", "args": ["Dial", {"onSpin": true}]})"
      "\n"
      R"({"id": 2, "module": "DialManager", "method": "spin", "args": [1, 2]})"
      "\n");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{
                R"({"type":"resolve","id":1,"value":1})",
                R"({"type":"view_event","tag":1,"name":"onSpin","body":{"turns":2.0}})",
            }));
}

// ---------------------------------------------------------------- pacing: await and await_event

TEST(BodyMatchesTest, ObjectsMatchByTheirMembersEverythingElseByValue) {
  struct Case {
    const char* body;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {R"({"locked":false,"vin":"V"})", R"({"locked":false})", true},
      {R"({"locked":false,"vin":"V"})", R"({"locked":true})", false},
      {R"({"locked":false})", R"({"locked":false,"vin":"V"})", false},
      {R"({"p":{"C":{"connected":true,"rssi":-40}},"n":2})", R"({"p":{"C":{"connected":true}}})",
       true},
      {R"({"p":{"C":{"connected":false}}})", R"({"p":{"C":{"connected":true}}})", false},
      {R"({"p":"C"})", R"({"p":{"C":true}})", false},
      {R"({"n":1.0})", R"({"n":1})", true},
      {R"({"n":null})", R"({"n":null})", true},
      {R"({})", R"({"n":null})", false},
      {R"({"a":1})", R"({})", true},
      {R"("text")", R"({})", false},
      {R"("text")", R"("text")", true},
      {R"([1,2,3])", R"([1,2])", false},
      {R"(null)", R"(null)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " ~ " + c.pattern);
    EXPECT_EQ(JsonLinesFrontEnd::BodyMatches(J(c.body), J(c.pattern)), c.matches);
  }
}

TEST_F(FrontEndTest, MalformedPacingIsRefusedAndNothingRunsOrWaits) {
  std::vector<std::string> lines = Serve(
      std::string() +
      R"({"id": 1, "module": "Echo", "method": "echoText", "args": ["a"], "await": "yes"})"
      "\n"
      R"({"id": 2, "module": "Echo", "method": "echoText", "args": ["a"], "await": true, "timeout_ms": 0})"
      "\n"
      R"({"id": 3, "module": "Echo", "method": "echoText", "args": ["a"], "timeout_ms": "5"})"
      "\n"
      R"({"id": 4, "module": "Echo", "method": "echoText", "args": ["a"], "timeout_ms": 1e12})"
      "\n"
      R"({"id": 5, "await_event": 7})"
      "\n"
      R"({"id": [5], "await_event": "status"})"
      "\n"
      R"({"await_event": "status", "timeout_ms": -1})"
      "\n" +
      R"({"await_event": "status", "timeout_ms": 1, "matching": )" + std::string(64, '[') +
      std::string(64, ']') + "}\n" +
      R"({"id": 6, "module": "Echo", "method": "echoText", "args": )" + std::string(63, '[') +
      std::string(63, ']') + "}\n");
  const std::string kTimeout = R"(\"timeout_ms\" must be a number from 1 to 86400000)";
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 1, lines.end()),
      (std::vector<std::string>{
          R"({"type":"error","id":1,"message":"malformed call: \"await\" must be true or false"})",
          R"({"type":"error","id":2,"message":"malformed call: )" + kTimeout + R"("})",
          R"({"type":"error","id":3,"message":"malformed call: )" + kTimeout + R"("})",
          R"({"type":"error","id":4,"message":"malformed call: )" + kTimeout + R"("})",
          R"({"type":"error","id":5,"message":"malformed await_event: \"await_event\" must be text"})",
          R"({"type":"error","id":null,"message":"malformed await_event: \"id\" must be a number or text"})",
          R"({"type":"error","id":null,"message":"malformed await_event: )" + kTimeout + R"("})",
          R"({"type":"error","id":null,"message":"malformed call: nested more than 64 levels deep"})",
          R"({"type":"error","id":6,"message":"Echo.echoText: argument 1: expected text, got array"})",
      }));
}

// An output stream that the test thread reads while the front end writes it from its own thread.
// Held, it is an output that is not read: a write waits in it until the test releases it.
class SharedOutput : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  // From now on each write waits until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  // Lets the write that waits through, and those after it.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Takes `writes` more writes; each one after them fails.
  void FailAfter(int writes) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_left_ = writes;
  }
  // Waits until a write waits in the held output.
  void WaitForAWriteThatWaits() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return write_waits_; });
  }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
      write_waits_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      write_waits_ = false;
    }
    if (writes_left_ == 0) return 0;
    if (writes_left_ > 0) --writes_left_;
    text_.append(text, static_cast<size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char one = traits_type::to_char_type(c);
      xsputn(&one, 1);
    }
    return traits_type::not_eof(c);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool held_ = false;
  bool write_waits_ = false;
  int writes_left_ = -1;  // -1: no end
};

// The front end reads on a thread of its own, as in the host, while the test thread runs the
// queues and moves the manual clock.
class PacedFrontEndTest : public FrontEndTest {
 protected:
  ~PacedFrontEndTest() override {
    // After a failed expectation the reader may still wait: let every time-out pass, and the
    // output and the gated calls go.
    output_.Release();
    while (reader_.joinable() && !finished_) {
      env_.FastForwardBy(JsonLinesFrontEnd::kMaxTimeout);
      env_.RunUntil([&] { return finished_.load(); }, std::chrono::milliseconds(100));
      gate_->RunHeld();
    }
    if (reader_.joinable()) reader_.join();
  }

  // `before_run` sets the front end up before it runs.
  void Start(const std::string& input, const JsonLinesFrontEnd::Limits& limits = {},
             const std::function<void(JsonLinesFrontEnd&)>& before_run = nullptr) {
    in_.clear();
    in_.str(input);
    output_.Clear();
    shared_out_.clear();
    finished_ = false;
    front_end_ = std::make_unique<JsonLinesFrontEnd>(bridge_, in_, shared_out_, limits);
    if (before_run) before_run(*front_end_);
    reader_ = std::thread([this] {
      front_end_->Run();
      finished_ = true;
      dispatch::DispatchQueue::Main()->Async([] {});  // wakes RunUntil on the test thread
    });
  }
  static void SpinUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
  }
  // Runs what is due until the reader waits with its time-out armed on the manual clock. Arming
  // it wakes no one, so this polls rather than wait in RunUntil.
  void WaitForTheReadersTimeOut() {
    SpinUntil([&] {
      env_.RunUntilIdle();
      return front_end_->WaitingForTesting().timed;
    });
  }
  // Runs the queues until `text` has been written.
  bool RunUntilWritten(const std::string& text) {
    return env_.RunUntil([&] { return output_.Text().find(text) != std::string::npos; });
  }
  // Runs the queues until the front end has returned; the lines after the ready line.
  std::vector<std::string> Finish() {
    EXPECT_TRUE(env_.RunUntil([&] { return finished_.load(); }));
    reader_.join();
    std::vector<std::string> lines;
    std::istringstream written(output_.Text());
    for (std::string line; std::getline(written, line);) lines.push_back(line);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  // Runs the queues to the end, letting each wait's time-out pass whenever the reader waits.
  std::vector<std::string> FinishPassingTimeOuts() {
    while (!finished_) {
      env_.RunUntil([&] { return finished_ || env_.PendingTaskCount() > 0; });
      env_.FastForwardBy(std::chrono::milliseconds(100));
    }
    return Finish();
  }

  std::istringstream in_;
  SharedOutput output_;
  std::ostream shared_out_{&output_};
  std::unique_ptr<JsonLinesFrontEnd> front_end_;
  std::thread reader_;
  std::atomic<bool> finished_{false};
};

TEST_F(PacedFrontEndTest, AnAwaitedCallHoldsTheNextLineUntilItAnswers) {
  Start(R"({"id": 1, "module": "Echo", "method": "hold", "await": true})"
        "\n"
        R"({"id": 2, "module": "Echo", "method": "echoText", "args": ["after"]})"
        "\n");
  ASSERT_TRUE(env_.RunUntil([&] { return held_.size() == 1; }));
  env_.RunUntilIdle();
  EXPECT_EQ(output_.Text().find(R"("id":2)"), std::string::npos);

  held_[0]("held");
  ASSERT_TRUE(RunUntilWritten(R"("id":2)"));
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          R"({"type":"resolve","id":1,"value":"held"})",
                          R"({"type":"resolve","id":2,"value":"after"})",
                      }));
  // The answered wait released its time-out: nothing is left to fire.
  env_.RunUntilIdle();
  EXPECT_EQ(env_.PendingTaskCount(), 0u);
}

TEST_F(PacedFrontEndTest, AnAwaitedVoidCallHoldsUntilItHasRun) {
  Start(R"({"id": 1, "module": "Echo", "method": "note", "args": ["first"], "await": true})"
        "\n"
        R"({"id": 2, "module": "UIManager", "method": "createView", "args": ["Dial", null]})"
        "\n");
  std::vector<std::string> lines = Finish();
  EXPECT_EQ(notes_, std::vector<std::string>{"first"});
  EXPECT_EQ(lines, std::vector<std::string>{R"({"type":"resolve","id":2,"value":1})"});
}

TEST_F(PacedFrontEndTest, AnAwaitThatTimesOutWritesAnErrorAndReadsOn) {
  // The last call holds the input open, so that the late answer comes before the end of input
  // (answers after it are not written).
  Start(R"({"id": 1, "module": "Echo", "method": "hold", "await": true, "timeout_ms": 2000})"
        "\n"
        R"({"id": 2, "module": "Echo", "method": "echoText", "args": ["after"]})"
        "\n"
        R"({"id": 3, "module": "Echo", "method": "hold", "await": true})"
        "\n");
  ASSERT_TRUE(env_.RunUntil([&] { return held_.size() == 1; }));
  WaitForTheReadersTimeOut();
  env_.FastForwardBy(std::chrono::milliseconds(1999));
  EXPECT_EQ(output_.Text().find(R"("id":)"), std::string::npos);
  env_.FastForwardBy(std::chrono::milliseconds(1));
  ASSERT_TRUE(env_.RunUntil([&] { return held_.size() == 2; }));
  held_[0]("late");  // the call still answers, after its time-out
  held_[1]("end");
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          R"({"type":"error","id":1,"message":"await: no answer within 2000 ms"})",
                          R"({"type":"resolve","id":2,"value":"after"})",
                          R"({"type":"resolve","id":1,"value":"late"})",
                          R"({"type":"resolve","id":3,"value":"end"})",
                      }));
}

// At the end of input every call that answers gets exactly one answer: its own when it comes
// within the grace, else the host's stop, given at once to a promise dropped while the host stops;
// an answer after the stop is not written.
TEST_F(PacedFrontEndTest, AtTheEndOfInputEveryCallGetsExactlyOneAnswer) {
  Start(R"({"id": 1, "module": "Echo", "method": "answerAfter", "args": [400]})"
        "\n"
        R"({"id": 2, "module": "Echo", "method": "hold"})"
        "\n"
        R"({"id": 3, "module": "Echo", "method": "holdCallback"})"
        "\n"
        R"({"id": 4, "module": "Echo", "method": "answerAfter", "args": [5000]})"
        "\n"
        R"({"id": 5, "module": "Echo", "method": "drop"})"
        "\n"
        R"({"id": 6, "module": "Echo", "method": "hold"})"
        "\n");
  ASSERT_TRUE(env_.RunUntil([&] { return held_.size() == 2 && held_callbacks_.size() == 1; }));
  EXPECT_TRUE(log_.Contains("[bridge] defect: Echo.drop: promise dropped unsettled"));
  // The grace is armed once the queued calls have run.
  WaitForTheReadersTimeOut();
  env_.FastForwardBy(std::chrono::milliseconds(400));
  ASSERT_TRUE(RunUntilWritten(R"({"type":"resolve","id":1,"value":"answered"})"));
  env_.FastForwardBy(std::chrono::milliseconds(599));
  env_.RunUntilIdle();
  EXPECT_FALSE(finished_);
  env_.FastForwardBy(std::chrono::milliseconds(1));
  const std::vector<std::string> after_grace = Finish();
  EXPECT_EQ(after_grace,
            std::vector<std::string>{R"({"type":"resolve","id":1,"value":"answered"})"});

  // Dropped while the host stops: answered at once, and no defect.
  const std::string stopped =
      R"(,"code":"E_HOST_STOPPED","message":"the host stopped before the call answered"})";
  log_.Clear();
  held_.pop_back();
  EXPECT_NE(output_.Text().find(R"({"type":"reject","id":6)" + stopped), std::string::npos);
  EXPECT_FALSE(log_.Contains("dropped unsettled"));

  front_end_->Finish();
  held_[0]("too late");
  held_callbacks_[0]({nullptr, "too late"});
  env_.FastForwardBy(std::chrono::seconds(5));
  std::vector<std::string> lines;
  std::istringstream written(output_.Text());
  for (std::string line; std::getline(written, line);) lines.push_back(line);
  lines.erase(lines.begin());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"type":"resolve","id":1,"value":"answered"})",
          R"({"type":"reject","id":6)" + stopped,
          R"({"type":"reject","id":2)" + stopped,
          R"({"type":"callback","id":3,"args":[{"code":"E_HOST_STOPPED","message":"the host stopped before the call answered"}]})",
          R"({"type":"reject","id":4)" + stopped,
          R"({"type":"reject","id":5)" + stopped,
      }));
  EXPECT_FALSE(log_.Contains("dropped unsettled"));
}

// An output whose write fails: the front end takes no more lines, gives no grace, and tells its
// owner once.
TEST_F(PacedFrontEndTest, AFailedWriteEndsTheReadingWithoutTheGrace) {
  output_.FailAfter(1);  // the ready line goes out; the next write fails
  int told = 0;
  Start(R"({"id": 1, "module": "Echo", "method": "echoText", "args": ["lost"], "await": true})"
        "\n"
        R"({"id": 2, "module": "Echo", "method": "note", "args": ["not read"]})"
        "\n"
        R"({"id": 3, "module": "Echo", "method": "hold"})"
        "\n",
        {},
        [&](JsonLinesFrontEnd& front_end) { front_end.SetOutputFailedHandler([&] { ++told; }); });
  EXPECT_TRUE(Finish().empty());
  EXPECT_TRUE(front_end_->output_failed());
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(notes_.empty());
  EXPECT_TRUE(held_.empty());
  front_end_->Finish();
  EXPECT_EQ(told, 1);
}

TEST_F(PacedFrontEndTest, AwaitEventMatchesEventsSinceTheLastCallLine) {
  // The event of the call before the wait counts whether it came before the wait line was read
  // or after; waits do not use events up, so two waits may match the same one.
  Start(
      R"({"id": 1, "module": "Echo", "method": "emit", "args": ["status", {"locked": true, "vin": "V"}]})"
      "\n"
      R"({"id": "w1", "await_event": "status", "matching": {"locked": true}})"
      "\n"
      R"({"await_event": "status", "matching": {"vin": "V"}})"
      "\n"
      R"({"await_event": "status"})"
      "\n"
      R"({"id": 2, "module": "Echo", "method": "emit", "args": ["status", {"locked": false}]})"
      "\n"
      R"({"id": "w2", "await_event": "status", "matching": {"locked": false}})"
      "\n"
      R"({"id": 3, "module": "Echo", "method": "echoText", "args": ["end"]})"
      "\n");
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          R"({"type":"event","name":"status","body":{"locked":true,"vin":"V"}})",
                          R"({"type":"event","name":"status","body":{"locked":false}})",
                          R"({"type":"resolve","id":3,"value":"end"})",
                      }));
}

TEST_F(PacedFrontEndTest, AwaitEventMatchesViewEventsByTheirPropName) {
  Start(
      R"({"id": 1, "module": "Echo", "method": "emitViewEvent", "args": [4, "onChange", {"continuous": false}]})"
      "\n"
      R"({"id": "w", "await_event": "onChange", "matching": {"continuous": false}, "timeout_ms": 50})"
      "\n"
      R"({"id": 2, "module": "Echo", "method": "echoText", "args": ["end"]})"
      "\n");
  EXPECT_EQ(Finish(),
            (std::vector<std::string>{
                R"({"type":"view_event","tag":4,"name":"onChange","body":{"continuous":false}})",
                R"({"type":"resolve","id":2,"value":"end"})",
            }));
}

TEST_F(PacedFrontEndTest, AwaitEventIgnoresEventsBeforeTheLastCallAndTimesOut) {
  Start(
      R"({"id": 1, "module": "Echo", "method": "emit", "args": ["status", {"locked": true}], "await": true})"
      "\n"
      R"({"id": 2, "module": "Echo", "method": "echoText", "args": ["between"]})"
      "\n"
      R"({"id": "w", "await_event": "status", "matching": {"locked": true}, "timeout_ms": 500})"
      "\n"
      R"({"id": 3, "module": "Echo", "method": "echoText", "args": ["after"]})"
      "\n");
  // The first await released its time-out when it answered; the wait arms its own.
  ASSERT_TRUE(RunUntilWritten(R"("id":2)"));
  WaitForTheReadersTimeOut();
  env_.FastForwardBy(std::chrono::milliseconds(500));
  ASSERT_TRUE(RunUntilWritten(R"("id":3)"));
  EXPECT_EQ(
      Finish(),
      (std::vector<std::string>{
          R"({"type":"event","name":"status","body":{"locked":true}})",
          R"({"type":"resolve","id":2,"value":"between"})",
          R"({"type":"error","id":"w","message":"await_event: no \"status\" event matching {\"locked\":true} within 500 ms"})",
          R"({"type":"resolve","id":3,"value":"after"})",
      }));
}

// Of the events written since the last call line, the latest are kept for waits: a wait finds
// one of them however late it is read, but not one that the bounds let go. The latest is kept
// even when it alone is over the bytes.
TEST_F(PacedFrontEndTest, AwaitEventSeesTheLatestEventsWithinTheBounds) {
  JsonLinesFrontEnd::Limits limits;
  limits.kept_events = 3;
  limits.kept_event_bytes = 40;  // three of "status" and {"n":1}, 13 bytes each
  const std::string large(60, 'x');
  auto wait_for = [](int n) {
    return R"({"id": "n)" + std::to_string(n) +
           R"(", "await_event": "status", "matching": {"n": )" + std::to_string(n) +
           R"(}, "timeout_ms": 100})" + "\n";
  };
  Start(
      R"({"id": 1, "module": "Echo", "method": "emitEach", "args": ["status", [{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}]], "await": true, "timeout_ms": 86400000})"
      "\n" +
          wait_for(1) + wait_for(2) + wait_for(3) + wait_for(5) +
          R"({"id": 2, "module": "Echo", "method": "emitEach", "args": ["status", [{"n":6},{"large":")" +
          large + R"("}]], "await": true, "timeout_ms": 86400000})" + "\n" + wait_for(6) +
          R"({"id": "large", "await_event": "status", "timeout_ms": 100, "matching": {"large": ")" +
          large + R"("}})" + "\n" +
          R"({"id": 3, "module": "Echo", "method": "echoText", "args": ["end"]})" + "\n",
      limits);
  std::vector<std::string> expected;
  for (int n = 1; n <= 5; ++n) {
    expected.push_back(R"({"type":"event","name":"status","body":{"n":)" + std::to_string(n) +
                       "}}");
  }
  auto timed_out = [](int n) {
    return R"({"type":"error","id":"n)" + std::to_string(n) +
           R"(","message":"await_event: no \"status\" event matching {\"n\":)" + std::to_string(n) +
           R"(} within 100 ms"})";
  };
  expected.push_back(timed_out(1));
  expected.push_back(timed_out(2));
  expected.push_back(R"({"type":"event","name":"status","body":{"n":6}})");
  expected.push_back(R"({"type":"event","name":"status","body":{"large":")" + large + R"("}})");
  expected.push_back(timed_out(6));
  expected.push_back(R"({"type":"resolve","id":3,"value":"end"})");
  EXPECT_EQ(FinishPassingTimeOuts(), expected);
}

TEST_F(PacedFrontEndTest, AnEventThatComesDuringAWaitIsMatchedAsItComes) {
  Start(R"({"id": "w", "await_event": "status", "matching": {"locked": false}})"
        "\n"
        R"({"id": 1, "module": "Echo", "method": "echoText", "args": ["after"]})"
        "\n");
  WaitForTheReadersTimeOut();
  bridge_->SendDeviceEvent("status", Json{{"locked", true}});
  bridge_->SendDeviceEvent("lock", Json{{"locked", false}});
  env_.RunUntilIdle();
  EXPECT_EQ(output_.Text().find(R"("id":1)"), std::string::npos);
  bridge_->SendDeviceEvent("status", Json{{"locked", false}, {"vin", "V"}});
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          R"({"type":"event","name":"status","body":{"locked":true}})",
                          R"({"type":"event","name":"lock","body":{"locked":false}})",
                          R"({"type":"event","name":"status","body":{"locked":false,"vin":"V"}})",
                          R"({"type":"resolve","id":1,"value":"after"})",
                      }));
}

// A call handed to a busy queue keeps its converted arguments until it starts: reading stops
// while such calls fill the read-ahead, by their count or their lines' bytes, and goes on once
// they have started. Nothing is dropped and the answers keep their order.
TEST_F(PacedFrontEndTest, ReadingStopsWhileCallsNotYetStartedFillTheReadAhead) {
  std::string input;
  std::vector<std::string> answers;
  for (int id = 10; id < 50; ++id) {
    input += R"({"id": )" + std::to_string(id) +
             R"(, "module": "Gated", "method": "echoText", "args": ["abc"]})"
             "\n";
    answers.push_back(R"({"type":"resolve","id":)" + std::to_string(id) + R"(,"value":"abc"})");
  }
  const size_t line_bytes = input.find('\n');
  struct Case {
    const char* bound;
    size_t calls;
    size_t bytes;
    size_t held_at_most;  // calls waiting on the gate at once
  };
  const Case cases[] = {
      {"calls", 4, SIZE_MAX, 4},
      {"one call", 1, SIZE_MAX, 1},
      {"bytes", SIZE_MAX, 2 * line_bytes + 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    JsonLinesFrontEnd::Limits limits;
    limits.read_ahead_calls = c.calls;
    limits.read_ahead_bytes = c.bytes;
    gate_->ResetMostHeld();
    Start(input, limits);
    // The gate runs its calls only once as many wait as may (the rest at the end of input).
    while (!finished_) {
      env_.RunUntil([&] { return finished_ || gate_->held() >= c.held_at_most; });
      gate_->RunHeld();
    }
    EXPECT_EQ(gate_->most_held(), c.held_at_most);
    EXPECT_EQ(Finish(), answers);
  }
}

// ---------------------------------------------------------------- back-pressure

// The front end while its output may not be read: the output is held from the ready line on, and
// helper threads answer and send events, so that they wait, not the test thread. A wait inside the
// front end announces nothing, so the test spins until the front end says a thread waits.
class BackPressureTest : public PacedFrontEndTest {
 protected:
  ~BackPressureTest() override {
    output_.Release();
    AnswerHostLines();
    for (std::thread& helper : helpers_) helper.join();
  }

  // Starts the front end with its output held once the ready line is written; lines with a
  // "host" member go to `handler`.
  void StartHeld(const std::string& input, const JsonLinesFrontEnd::Limits& limits,
                 JsonLinesFrontEnd::LineHandler handler = nullptr) {
    Start(input, limits, [&](JsonLinesFrontEnd& front_end) {
      front_end.SetAfterReady([this] { output_.Hold(); });
      if (handler) front_end.SetLineHandler("host", std::move(handler));
    });
  }
  // Runs `work` on a helper thread of its own, then sets `*done`.
  void OnItsOwnThread(std::function<void()> work, std::atomic<bool>* done = nullptr) {
    helpers_.emplace_back([work = std::move(work), done] {
      work();
      if (done != nullptr) *done = true;
    });
  }
  void JoinHelpers() {
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
  }
  // As the fixture's, once the helpers are done: the front end's return waits for the answers of
  // the calls it read, not for an event that a helper still writes, which only its close does.
  std::vector<std::string> Finish() {
    JoinHelpers();
    return PacedFrontEndTest::Finish();
  }
  bool ReaderWaits() const { return front_end_->WaitingForTesting().reader; }
  size_t WritersWaiting() const { return front_end_->WaitingForTesting().writers; }
  // Runs the queues and the gate until the front end has returned; the lines after the ready line.
  std::vector<std::string> FinishRunningTheGate() {
    while (!finished_) {
      env_.RunUntil([&] { return finished_ || gate_->held() > 0; });
      gate_->RunHeld();
    }
    return Finish();
  }

  // An awaited host line (id 0), whose answer holds the reading, then ten more (ids 1 to 10).
  static std::string AwaitedHostLineThenTen() {
    std::string input = R"({"host": "report", "id": 0, "await": true, "timeout_ms": 86400000})"
                        "\n";
    for (int id = 1; id <= 10; ++id) {
      input += R"({"host": "report", "id": )" + std::to_string(id) + "}\n";
    }
    return input;
  }
  // A host-line handler that counts the lines and keeps each one's `answered` for the test.
  JsonLinesFrontEnd::LineHandler KeepHostLines() {
    return
        [this](const Json&, const JsonLinesFrontEnd::LineWriter&, std::function<void()> answered) {
          ++host_lines_read_;
          Keep(std::move(answered));
        };
  }
  void Keep(std::function<void()> answered) {
    std::unique_lock<std::mutex> lock(kept_mutex_);
    if (answer_at_once_) {
      lock.unlock();
      answered();
      return;
    }
    kept_.push_back(std::move(answered));
  }
  size_t kept() const {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    return kept_.size();
  }
  // Answers the kept host lines, and from now on each as it comes.
  void AnswerHostLines() {
    std::vector<std::function<void()>> kept;
    {
      std::lock_guard<std::mutex> lock(kept_mutex_);
      answer_at_once_ = true;
      kept.swap(kept_);
    }
    for (const auto& answered : kept) answered();
  }

  std::atomic<size_t> host_lines_read_{0};
  mutable std::mutex kept_mutex_;
  std::vector<std::function<void()>> kept_;
  bool answer_at_once_ = false;
  std::vector<std::thread> helpers_;
};

// While the output is not read, a thread that answers waits once the lines waiting to be written
// would pass their bound: it answers no further, and what it answered is all that is held. Once
// the output is read again every answer is written, in order.
TEST_F(BackPressureTest, AnswersWaitOnceTheLinesWaitingToBeWrittenReachTheirBound) {
  const std::string text(1000, 'x');
  std::string input;
  std::vector<std::string> lines = {
      R"({"type":"error","id":null,"message":"malformed call: not a JSON object"})"};
  for (int id = 10; id < 30; ++id) {
    input += R"({"id": )" + std::to_string(id) +
             R"(, "module": "Gated", "method": "echoCounted", "args": [")" + text + "\"]}\n";
    lines.push_back(R"({"type":"resolve","id":)" + std::to_string(id) + R"(,"value":")" + text +
                    "\"}");
  }
  input += "not json\n";  // refused by the reader, whose error line then waits in the output
  const size_t answer_bytes = lines[1].size() + 1;
  JsonLinesFrontEnd::Limits limits;
  limits.pending_output_bytes = 4 * answer_bytes + answer_bytes / 2;  // four answers
  StartHeld(input, limits);
  output_.WaitForAWriteThatWaits();
  std::atomic<bool> all_answered{false};
  OnItsOwnThread([this] { gate_->RunHeld(); }, &all_answered);
  SpinUntil([&] { return WritersWaiting() == 1 || all_answered; });
  EXPECT_FALSE(all_answered);
  EXPECT_EQ(gated_answers_, 4);
  EXPECT_LE(static_cast<size_t>(gated_answers_) * answer_bytes, limits.pending_output_bytes);

  output_.Release();
  EXPECT_EQ(Finish(), lines);
  EXPECT_EQ(gated_answers_, 20);
}

// A host line counts toward the read-ahead until its handler has answered it. While the output
// is not read, the thread that answers host lines waits to write the first outcome, and reading
// stops once the host lines read fill the read-ahead, by their count or their bytes. Once the
// output is read again every outcome is written, in order.
TEST_F(BackPressureTest, ReadingStopsWhileHostLinesWaitForTheirAnswers) {
  constexpr size_t kLines = 20;
  std::string input;
  std::vector<std::string> outcomes;
  for (size_t id = 10; id < 10 + kLines; ++id) {
    input += R"({"host": "report", "id": )" + std::to_string(id) + "}\n";
    outcomes.push_back(R"({"type":"outcome","id":)" + std::to_string(id) + "}");
  }
  const size_t line_bytes = input.find('\n');
  // The host's way: the outcome is written on a queue of its own (the gate), then answered.
  JsonLinesFrontEnd::LineHandler handler = [this](const Json&, JsonLinesFrontEnd::LineWriter reply,
                                                  std::function<void()> answered) {
    ++host_lines_read_;
    gate_->Async([reply = std::move(reply), answered = std::move(answered)] {
      reply("outcome", {});
      answered();
    });
  };
  struct Case {
    const char* bound;
    JsonLinesFrontEnd::Limits limits;
    size_t read;  // host lines read once reading stops
  };
  const Case cases[] = {
      {"lines", {.read_ahead_calls = 4}, 4},
      {"bytes", {.read_ahead_bytes = 2 * line_bytes + 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    host_lines_read_ = 0;
    StartHeld(input, c.limits, handler);
    ASSERT_TRUE(env_.RunUntil([&] { return gate_->held() > 0; }));
    OnItsOwnThread([this] { gate_->RunHeld(); });
    output_.WaitForAWriteThatWaits();
    SpinUntil([&] { return ReaderWaits() || host_lines_read_ == kLines; });
    EXPECT_EQ(host_lines_read_, c.read);

    output_.Release();
    EXPECT_EQ(FinishRunningTheGate(), outcomes);
    JoinHelpers();
  }
}

// The reader reads no further while the lines waiting to be written have reached their bound,
// though the read-ahead has room: what it reads next may answer at once.
TEST_F(BackPressureTest, ReadingStopsWhileTheLinesWaitingToBeWrittenReachTheirBound) {
  const std::string input = AwaitedHostLineThenTen();
  const std::string pad(200, 'p');
  auto body = [&](int n) { return Json{{"n", n}, {"pad", pad}}; };
  std::vector<std::string> events = {R"({"type":"event","name":"first","body":null})"};
  for (int n = 0; n < 5; ++n) {
    events.push_back(R"({"type":"event","name":"status","body":)" + ToJsonText(body(n)) + "}");
  }
  const size_t event_bytes = events[1].size() + 1;
  JsonLinesFrontEnd::Limits limits;
  limits.pending_output_bytes = 4 * event_bytes + event_bytes / 2;  // four events
  StartHeld(input, limits, KeepHostLines());
  // The reader waits for the awaited line's answer, while one thread's event waits in the output
  // and another's fill the lines waiting to be written, the last of them waiting for room.
  SpinUntil([&] { return kept() == 1; });
  OnItsOwnThread([this] { bridge_->SendDeviceEvent("first"); });
  output_.WaitForAWriteThatWaits();
  std::atomic<bool> all_sent{false};
  OnItsOwnThread(
      [&] {
        for (int n = 0; n < 5; ++n) bridge_->SendDeviceEvent("status", body(n));
      },
      &all_sent);
  SpinUntil([&] { return WritersWaiting() == 1 || all_sent; });
  EXPECT_FALSE(all_sent);
  AnswerHostLines();
  SpinUntil([&] { return ReaderWaits() || host_lines_read_ == 11; });
  EXPECT_EQ(host_lines_read_, 1u);

  output_.Release();
  EXPECT_EQ(Finish(), events);
  EXPECT_EQ(host_lines_read_, 11u);
}

// The reader reads no further while a long line is being written to an output that is not read,
// though nothing else waits: the answers of what it would read next would queue behind that line
// on the same queue, out of sight of the bound. It reads on once the line is written.
TEST_F(BackPressureTest, ReadingStopsWhileALongLineIsBeingWritten) {
  const std::string input = AwaitedHostLineThenTen();
  const std::string pad(300, 'p');
  const std::vector<std::string> events = {R"({"type":"event","name":"long","body":")" + pad +
                                           "\"}"};
  JsonLinesFrontEnd::Limits limits;
  limits.pending_output_bytes = 4 * 100;  // the reader waits from a quarter of it on
  StartHeld(input, limits, KeepHostLines());
  SpinUntil([&] { return kept() == 1; });
  OnItsOwnThread([&] { bridge_->SendDeviceEvent("long", Json(pad)); });
  output_.WaitForAWriteThatWaits();
  AnswerHostLines();
  SpinUntil([&] { return ReaderWaits() || host_lines_read_ == 11; });
  EXPECT_EQ(host_lines_read_, 1u);
  EXPECT_EQ(WritersWaiting(), 0u);

  output_.Release();
  EXPECT_EQ(Finish(), events);
  EXPECT_EQ(host_lines_read_, 11u);
}

// Lines join the lines waiting to be written in the order they came: one that would fit waits
// behind one that waits for room, and a line longer than the bound goes once nothing waits.
TEST_F(BackPressureTest, LinesWaitingForRoomKeepTheOrderTheyCameIn) {
  JsonLinesFrontEnd::Limits limits;
  limits.pending_output_bytes = 100;
  std::istringstream no_input;
  auto front_end = std::make_unique<JsonLinesFrontEnd>(bridge_, no_input, shared_out_, limits);
  const std::string pad(40, 'p');
  output_.Hold();
  OnItsOwnThread([&] { front_end->WriteLine("writing", {}); });
  output_.WaitForAWriteThatWaits();
  front_end->WriteLine("fits", {{"pad", pad}});  // 65 bytes wait to be written
  // Each line in turn, on a thread of its own: it waits, or is done.
  auto write = [&](std::string type, Json padding) {
    const size_t waiting = front_end->WaitingForTesting().writers;
    auto done = std::make_shared<std::atomic<bool>>(false);
    OnItsOwnThread([&front_end, type, padding, done] {
      front_end->WriteLine(type, {{"pad", padding}});
      *done = true;
    });
    SpinUntil([&] { return front_end->WaitingForTesting().writers > waiting || *done; });
    return !*done;
  };
  EXPECT_TRUE(write("waits", pad)) << "66 bytes more would pass the bound";
  EXPECT_TRUE(write("short", nullptr)) << "it would fit, but comes after a line that waits";
  EXPECT_TRUE(write("long", std::string(300, 'l'))) << "it goes once nothing waits";

  output_.Release();
  JoinHelpers();
  front_end.reset();
  EXPECT_EQ(output_.Text(), std::string(R"({"type":"writing"})") + "\n" +
                                R"({"type":"fits","pad":")" + pad + "\"}\n" +
                                R"({"type":"waits","pad":")" + pad + "\"}\n" +
                                R"({"type":"short","pad":null})" + "\n" +
                                R"({"type":"long","pad":")" + std::string(300, 'l') + "\"}\n");
}

// However its handler answers a host line (at once, twice, or never, dropping its `answered`),
// or when the front end refuses it, the line leaves the read-ahead exactly once: with room for
// two lines, the reader then stops at the second of the lines that wait for their answers.
TEST_F(BackPressureTest, AHostLineLeavesTheReadAheadOnceHoweverItIsAnswered) {
  using Answer = std::function<void(std::function<void()>)>;
  struct Case {
    const char* how;
    std::string line;
    Answer answer;
    std::string outcome;  // the line's outcome line, if any
  };
  const std::string report = R"({"host": "report", "id": 1})";
  const Case cases[] = {
      {"answered at once", report, [](const std::function<void()>& answered) { answered(); }, ""},
      {"answered twice, on two threads", report,
       [](const std::function<void()>& answered) {
         std::thread other(answered);
         answered();
         other.join();
       },
       ""},
      {"dropped unanswered", report, [](const std::function<void()>&) {}, ""},
      {"refused by the front end", R"({"host": "report", "id": 1, "await": "yes"})", nullptr,
       R"({"type":"error","id":1,"message":"malformed line: \"await\" must be true or false"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::string input;
    std::vector<std::string> outcomes;
    for (int n = 0; n < 6; ++n) {
      input += c.line + "\n";
      if (!c.outcome.empty()) outcomes.push_back(c.outcome);
    }
    for (int n = 0; n < 4; ++n) input += std::string(R"({"host": "wait", "id": 2})") + "\n";
    JsonLinesFrontEnd::Limits limits;
    limits.read_ahead_calls = 2;
    {
      std::lock_guard<std::mutex> lock(kept_mutex_);
      answer_at_once_ = false;
    }
    Start(input, limits, [&](JsonLinesFrontEnd& front_end) {
      front_end.SetLineHandler("host", [&](const Json& line, const JsonLinesFrontEnd::LineWriter&,
                                           std::function<void()> answered) {
        if (line["host"] == "wait") return Keep(std::move(answered));
        c.answer(std::move(answered));
      });
    });
    SpinUntil([&] { return ReaderWaits() || kept() == 4; });
    EXPECT_EQ(kept(), 2u);

    AnswerHostLines();
    EXPECT_EQ(Finish(), outcomes);
  }
}

// An answer whose line cannot be queued for writing (memory ran out) is not written at all: the
// resolving thread gets the std::bad_alloc, the line that waited behind it goes on, whole on its
// own line, and at the end the call is answered as stopped, once, and the output closes. Memory
// runs out for real: in a child process whose address space is then limited to what it maps plus
// less than the line, so that the line is built but its copy among the lines to write is not.
TEST_F(BackPressureTest, AnAnswerThatCannotBeQueuedIsNotWrittenAndItsCallIsAnsweredAsStopped) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator does not fail under an address-space limit";
#endif
  // Longer than a heap of one of malloc's arenas (64 MiB), so that its copy maps memory anew.
  constexpr size_t kLongValueBytes = size_t{72} << 20;
  constexpr uint64_t kRoomLeft = uint64_t{16} << 20;
  foundation::TempDirectory dir;
  const std::filesystem::path written = dir.path() / "output";
  const int status = foundation::RunInChild(foundation::kChildTimeLimit, [&] {
    JsonLinesFrontEnd::Limits limits;
    limits.answer_grace = std::chrono::milliseconds(0);
    StartHeld(R"({"id": 1, "module": "Echo", "method": "hold"})"
              "\n",
              limits);
    if (!env_.RunUntil([&] { return held_.size() == 1 && finished_; })) return 3;
    // One line is being written to the output, which is not read, and one waits to be written.
    OnItsOwnThread([this] { bridge_->SendDeviceEvent("writing"); });
    output_.WaitForAWriteThatWaits();
    bridge_->SendDeviceEvent("waiting");
    // The long answer waits for room, and an event behind it waits for its turn.
    std::atomic<bool> refused{false};
    OnItsOwnThread([&] {
      try {
        held_[0](Json(std::string(kLongValueBytes, 'x')));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    });
    SpinUntil([&] { return WritersWaiting() == 1; });
    OnItsOwnThread([this] { bridge_->SendDeviceEvent("next"); });
    SpinUntil([&] { return WritersWaiting() == 2; });
    if (!foundation::LimitAddressSpaceToCurrentPlus(kRoomLeft)) return 4;
    output_.Release();
    JoinHelpers();
    if (!refused) return 5;
    front_end_->Finish();
    std::ofstream(written) << output_.Text();
    return 0;
  });
  ASSERT_EQ(status, 0) << "-1: the child did not finish (the output's close waits for ever); "
                          "3: the call was not held; 4: no limit; 5: the long answer did not fail";
  std::ifstream file(written);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());  // the ready line
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"type":"event","name":"writing","body":null})",
          R"({"type":"event","name":"waiting","body":null})",
          R"({"type":"event","name":"next","body":null})",
          R"({"type":"reject","id":1,"code":"E_HOST_STOPPED","message":"the host stopped before the call answered"})",
      }));
}

}  // namespace
}  // namespace platform::bridge
