/*
 * Holds the non-template half of the module framework, which the templates in module.h call into.
 * It turns class names and operation keywords into the names the script uses, and keeps a module's
 * bridge and method queue behind one mutex. Bind functions built by MakeMethod rely on
 * CheckArgumentCount and ArgumentError for their refusal messages, and run every module body
 * through RunModuleCode. MethodTable and ModuleRegistry collect what the bridge reads at start-up.
 */
#include "platform/bridge/module.h"

#include <exception>
#include <new>

#include "platform/foundation/log.h"

namespace platform::bridge {

// A non-empty reported name wins as given; otherwise "JSB" is removed only once, so "JSBJSBX"
// gives "JSBX".
std::string ScriptModuleName(std::string_view class_name, std::string_view reported_name) {
  if (!reported_name.empty()) return std::string(reported_name);
  constexpr std::string_view kPrefix = "JSB";
  if (class_name.substr(0, kPrefix.size()) == kPrefix) class_name.remove_prefix(kPrefix.size());
  return std::string(class_name);
}

// The size test comes first because substr with a start past the end would throw; "Manager" alone
// gives the empty text.
std::string ComponentName(std::string_view manager_class_name) {
  constexpr std::string_view kSuffix = "Manager";
  if (manager_class_name.size() >= kSuffix.size() &&
      manager_class_name.substr(manager_class_name.size() - kSuffix.size()) == kSuffix) {
    manager_class_name.remove_suffix(kSuffix.size());
  }
  return std::string(manager_class_name);
}

// With no colon, find returns npos and substr(0, npos) keeps the whole text, so "ping" stays
// "ping".
std::string ScriptMethodName(std::string_view operation) {
  return std::string(operation.substr(0, operation.find(':')));
}

void LogError(std::string_view message) {
  foundation::SystemLog("[bridge] error: " + std::string(message));
}

void Module::SetBridge(std::weak_ptr<Bridge> bridge) {
  std::lock_guard<std::mutex> lock(mutex_);
  bridge_ = std::move(bridge);
}

// lock() gives nullptr once the bridge's last owner is gone, so callers must check the result.
std::shared_ptr<Bridge> Module::bridge() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bridge_.lock();
}

std::shared_ptr<dispatch::DispatchQueue> Module::method_queue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return method_queue_;
}

void Module::set_method_queue(std::shared_ptr<dispatch::DispatchQueue> queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  method_queue_ = std::move(queue);
}

const char* MethodKindName(MethodKind kind) {
  switch (kind) {
    case MethodKind::kVoid:
      return "void";
    case MethodKind::kPromise:
      return "promise";
    case MethodKind::kCallback:
      return "callback";
  }
  // Reached only for a value outside the three enumerators, which a cast can produce.
  return "void";
}

namespace internal {

// A non-array is refused before its size is read. For min 1, max 3 and four arguments the message
// is "expected 1 to 3 arguments, got 4". The plural follows max, so max 0 still reads "arguments".
foundation::Result<void> CheckArgumentCount(const Json& args, size_t min, size_t max) {
  if (!args.is_array()) {
    return foundation::Error{kWrongArguments, "arguments must be an array, got " + KindOf(args)};
  }
  if (args.size() >= min && args.size() <= max) return foundation::Ok();
  std::string expected =
      min == max ? std::to_string(max) : std::to_string(min) + " to " + std::to_string(max);
  return foundation::Error{
      kWrongArguments, foundation::StringPrintf("expected %s argument%s, got %zu", expected.c_str(),
                                                max == 1 ? "" : "s", args.size())};
}

std::string ArgumentError(size_t index, const std::string& kind, const Json& value) {
  // The index is zero-based and the message one-based: index 0 reads "argument 1".
  return foundation::StringPrintf("argument %zu: expected %s, got %s", index + 1, kind.c_str(),
                                  KindOf(value).c_str());
}

void RunModuleCode(const std::string& label, const Rejecter* reject,
                   const std::function<void()>& body) {
  std::string failure;
  try {
    body();
    return;
  } catch (const std::bad_alloc&) {
    throw;  // no defect of the module: the process's, reported where the block started
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  foundation::SystemLogf("[bridge] defect: %s threw: %s", label.c_str(), failure.c_str());
  // Void and callback methods pass no rejecter, so their failure is only logged and nothing is
  // answered here.
  if (reject != nullptr) (*reject)("E_NATIVE_EXCEPTION", failure);
}

}  // namespace internal

void MethodTable::Add(ExportedMethod method) {
  // The duplicate is dropped before anything is moved, so the first export stays intact.
  if (methods_.count(method.name) != 0) {
    foundation::SystemLogf("[bridge] defect: %s exports \"%s\" twice; the first is kept",
                           module_name_.c_str(), method.name.c_str());
    return;
  }
  // The key is copied out first because `method` is moved in the same call, and argument
  // evaluation order is unspecified.
  std::string name = method.name;
  methods_.emplace(std::move(name), std::move(method));
}

const ExportedMethod* MethodTable::Find(std::string_view name) const {
  // The transparent comparator lets a string_view look up std::string keys without building a
  // string.
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

void ModuleRegistry::Add(std::string class_name, Factory factory) {
  // Entries are appended, which gives the bridge its making order; repeated class names are not
  // checked.
  entries_.push_back({std::move(class_name), std::move(factory)});
}

}  // namespace platform::bridge
