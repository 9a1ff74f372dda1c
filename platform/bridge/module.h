#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/result.h"

namespace platform::bridge {

class Bridge;
class MethodTable;

// The name under which the script reaches a module: the name it reports, or, when it reports
// the empty text, its class name less a leading "JSB" ("JSBGoogleAnalyticsBridge" gives
// "GoogleAnalyticsBridge").
std::string ScriptModuleName(std::string_view class_name, std::string_view reported_name);
// The component of a view manager: its class name less a trailing "Manager".
std::string ComponentName(std::string_view manager_class_name);
// The name under which the script calls an operation: the part before the first colon
// ("getStatus:rejecter:" gives "getStatus").
std::string ScriptMethodName(std::string_view operation);

// The framework's error log (a system-log line).
void LogError(std::string_view message);

// A script module. The bridge makes one instance of each registered module when it starts and
// keeps it for its life; the module's exported methods run on its method queue.
//
//   class DADOD : public platform::bridge::Module {
//    public:
//     std::string ModuleName() const override { return "DADOD"; }
//     void ExportMethods(MethodTable& methods) override {
//       methods.Export("getStatus:rejecter:", this, &DADOD::getStatus);
//       methods.Export("setSelectedVIN:", this, &DADOD::setSelectedVIN);
//     }
//     void getStatus(Resolver resolve, Rejecter reject);
//     void setSelectedVIN(std::string vin);
//   };
//   registry.Add<DADOD>("DADOD");
class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // The script-visible name; the empty text (the default) means the class name (less "JSB").
  virtual std::string ModuleName() const { return {}; }
  // A queue of the module's own for its methods (the main queue, say); nullptr (the default)
  // has the bridge make a serial queue for the module.
  virtual std::shared_ptr<dispatch::DispatchQueue> OwnMethodQueue() const { return nullptr; }
  // Adds the exported methods; called once, when the bridge starts.
  virtual void ExportMethods(MethodTable& /*methods*/) {}
  // A JSON object of values the script reads without a call; asked once, when the bridge starts.
  virtual Json ConstantsToExport() { return Json::object(); }
  // The bridge hands itself to the module once it has made it. An override calls the base.
  virtual void SetBridge(std::weak_ptr<Bridge> bridge);

  // The bridge, while it lives (nullptr before SetBridge and after the bridge is gone).
  std::shared_ptr<Bridge> bridge() const;
  // The queue the module's methods run on, set by the bridge before SetBridge.
  std::shared_ptr<dispatch::DispatchQueue> method_queue() const;

 private:
  friend class Bridge;
  void set_method_queue(std::shared_ptr<dispatch::DispatchQueue> queue);

  mutable std::mutex mutex_;
  std::weak_ptr<Bridge> bridge_;
  std::shared_ptr<dispatch::DispatchQueue> method_queue_;
};

enum class MethodKind {
  kVoid,      // returns nothing to the script
  kPromise,   // ends in (Resolver, Rejecter)
  kCallback,  // ends in (Callback)
};
const char* MethodKindName(MethodKind kind);  // "void", "promise", "callback"

// The codes of a refused call (foundation::Error::code); the message says what was wrong.
inline constexpr int kUnknownModule = 1;
inline constexpr int kUnknownMethod = 2;
inline constexpr int kWrongArguments = 3;  // a wrong kind or count

// One exported method, its arguments described by kind (values.h).
struct ExportedMethod {
  std::string name;
  MethodKind kind = MethodKind::kVoid;
  std::vector<std::string> arg_kinds;
  // Converts the script's arguments (a JSON array) and binds them, with a promise or callback
  // answering to `replies`, into the call that the module's queue runs. On a wrong kind or count
  // it returns a kWrongArguments error, and nothing is settled.
  std::function<foundation::Result<dispatch::Task>(const Json& args, const std::string& label,
                                                   Replies replies)>
      bind;
};

namespace internal {

template <typename Tuple, size_t... I>
auto TuplePrefix(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I, Tuple>...>;
template <typename Tuple, size_t N>
using TuplePrefixT = decltype(TuplePrefix<Tuple>(std::make_index_sequence<N>{}));

template <typename... P>
constexpr MethodKind KindOfParameters() {
  using All = std::tuple<P...>;
  constexpr size_t n = sizeof...(P);
  if constexpr (n >= 2) {
    if constexpr (std::is_same_v<std::tuple_element_t<n - 2, All>, Resolver> &&
                  std::is_same_v<std::tuple_element_t<n - 1, All>, Rejecter>) {
      return MethodKind::kPromise;
    }
  }
  if constexpr (n >= 1) {
    if constexpr (std::is_same_v<std::tuple_element_t<n - 1, All>, Callback>) {
      return MethodKind::kCallback;
    }
  }
  return MethodKind::kVoid;
}

constexpr size_t TrailingParameters(MethodKind kind) {
  return kind == MethodKind::kPromise ? 2 : kind == MethodKind::kCallback ? 1 : 0;
}

foundation::Result<void> CheckArgumentCount(const Json& args, size_t min, size_t max);
std::string ArgumentError(size_t index, const std::string& kind, const Json& value);
// Runs module code; an exception escaping it is a defect: logged, and `reject` (when given)
// rejects the call's promise with "E_NATIVE_EXCEPTION". Memory running out (std::bad_alloc) is
// none: it goes on to where the block started (dispatch::ReportOutOfMemory).
void RunModuleCode(const std::string& label, const Rejecter* reject,
                   const std::function<void()>& body);

template <typename T>
foundation::Result<void> ReadArgument(const Json& args, size_t index, T* out) {
  static const Json kAbsent;
  const Json& value = index < args.size() ? args[index] : kAbsent;
  if (ScriptValue<T>::Read(value, out)) return foundation::Ok();
  return foundation::Error{kWrongArguments, ArgumentError(index, ScriptValue<T>::Kind(), value)};
}

template <typename Tuple>
struct ScriptArguments;

template <typename... S>
struct ScriptArguments<std::tuple<S...>> {
  static_assert((kIsScriptValue<S> && ...),
                "an exported method takes script values (values.h), then (Resolver, Rejecter) "
                "or (Callback) last");

  static constexpr size_t kMax = sizeof...(S);
  static constexpr size_t kMin = [] {
    size_t min = 0;
    size_t count = 0;
    ((++count, min = kIsNullable<S> ? min : count), ...);
    return min;
  }();

  static std::vector<std::string> Kinds() { return {ScriptValue<S>::Kind()...}; }

  static foundation::Result<void> Read(const Json& args, std::tuple<S...>* out) {
    return ReadEach(args, out, std::index_sequence_for<S...>{});
  }

 private:
  // Reads the arguments in order up to the first that is refused.
  template <size_t... I>
  static foundation::Result<void> ReadEach([[maybe_unused]] const Json& args,
                                           [[maybe_unused]] std::tuple<S...>* out,
                                           std::index_sequence<I...>) {
    foundation::Result<void> read = foundation::Ok();
    (void)((read = ReadArgument(args, I, &std::get<I>(*out))).ok() && ...);
    return read;
  }
};

// The one place where a C++ signature becomes an exported method.
template <typename... P>
ExportedMethod MakeMethod(std::string_view operation, std::function<void(P...)> function) {
  constexpr MethodKind kKind = KindOfParameters<P...>();
  using Values = TuplePrefixT<std::tuple<P...>, sizeof...(P) - TrailingParameters(kKind)>;
  using Arguments = ScriptArguments<Values>;

  ExportedMethod method;
  method.name = ScriptMethodName(operation);
  method.kind = kKind;
  method.arg_kinds = Arguments::Kinds();
  method.bind = [function](const Json& args, const std::string& label,
                           Replies replies) -> foundation::Result<dispatch::Task> {
    if (foundation::Result<void> counted =
            CheckArgumentCount(args, Arguments::kMin, Arguments::kMax);
        !counted) {
      return counted.error();
    }
    Values values;
    if (foundation::Result<void> read = Arguments::Read(args, &values); !read) return read.error();
    if constexpr (kKind == MethodKind::kPromise) {
      auto promise = MakePromise(label, std::move(replies));
      return dispatch::Task([function, values = std::move(values), promise, label]() mutable {
        RunModuleCode(label, &promise.second, [&] {
          std::apply(function, std::tuple_cat(std::move(values),
                                              std::make_tuple(promise.first, promise.second)));
        });
      });
    } else if constexpr (kKind == MethodKind::kCallback) {
      Callback callback = MakeCallback(label, std::move(replies));
      return dispatch::Task([function, values = std::move(values), callback, label]() mutable {
        RunModuleCode(label, nullptr, [&] {
          std::apply(function, std::tuple_cat(std::move(values), std::make_tuple(callback)));
        });
      });
    } else {
      return dispatch::Task([function, values = std::move(values), label]() mutable {
        RunModuleCode(label, nullptr, [&] { std::apply(function, std::move(values)); });
      });
    }
  };
  return method;
}

}  // namespace internal

// The exported methods of one module, by script name.
class MethodTable {
 public:
  explicit MethodTable(std::string module_name) : module_name_(std::move(module_name)) {}

  // Exports a member function under the first keyword of `operation`. Its parameters are script
  // values (values.h), optionally followed by (Resolver, Rejecter) for a promise or by a
  // Callback; by value or by const reference.
  template <typename M, typename... P>
  void Export(std::string_view operation, M* module, void (M::*method)(P...)) {
    Add(internal::MakeMethod(operation, std::function<void(std::decay_t<P>...)>(
                                            [module, method](std::decay_t<P>... args) {
                                              (module->*method)(std::move(args)...);
                                            })));
  }
  // The same for a lambda.
  template <typename F>
  void Export(std::string_view operation, F function) {
    ExportCallable(operation, std::move(function), &F::operator());
  }

  // Adds a method; a second method of the same script name is refused (a defect, logged).
  void Add(ExportedMethod method);
  const ExportedMethod* Find(std::string_view name) const;
  const std::map<std::string, ExportedMethod, std::less<>>& methods() const { return methods_; }

 private:
  template <typename F, typename C, typename... P>
  void ExportCallable(std::string_view operation, F function, void (C::*)(P...) const) {
    Add(internal::MakeMethod(
        operation, std::function<void(std::decay_t<P>...)>(
                       [function](std::decay_t<P>... args) { function(std::move(args)...); })));
  }

  std::string module_name_;
  std::map<std::string, ExportedMethod, std::less<>> methods_;
};

// The modules a host offers to the script, in the order the bridge makes them. Filled by the
// host (the application's start-up, a test) before the bridge starts.
class ModuleRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Module>()>;
  struct Entry {
    std::string class_name;
    Factory factory;
  };

  // `class_name` names the module when it reports the empty text as its name.
  void Add(std::string class_name, Factory factory);
  template <typename M>
  void Add(std::string class_name) {
    Add(std::move(class_name), [] { return std::make_shared<M>(); });
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace platform::bridge
