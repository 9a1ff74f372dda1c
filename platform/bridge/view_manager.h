#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/bridge/module.h"
#include "platform/bridge/values.h"
#include "platform/foundation/result.h"
#include "platform/ui/view.h"

namespace platform::bridge {

// A view that the script placed: a view of platform/ui. The bridge makes it through its
// component's manager, gives it a tag and its component's name, sets its props and keeps it in
// the registry of views until the script removes it. Views live on the main queue.
using View = ui::View;

// A view's member for one of its event props: sends the event, with its body, to the script.
// Empty while the script does not listen (has not set the prop, or set it false).
using EventBlock = std::function<void(const Json& body)>;

// A bubbling event travels up the script's component tree; a direct event goes to its component
// only. The script side tells them apart; the bridge delivers both the same way.
enum class EventKind { kBubbling, kDirect };

struct PropSetter {
  std::string kind;  // as values.h names it, or "bubbling event" / "direct event"
  // Converts the script's value for `view` and returns the call that sets it; a kWrongArguments
  // error when the value is of the wrong kind or the view of the wrong class (nothing is set
  // then).
  std::function<foundation::Result<std::function<void()>>(View& view, const Json& value,
                                                          const std::weak_ptr<Bridge>& bridge)>
      bind;
};

namespace internal {
std::string PropError(std::string_view component, std::string_view prop, const std::string& kind,
                      const Json& value);
std::string WrongViewClass(std::string_view component, std::string_view prop, const View& view);
EventBlock MakeEventBlock(const std::weak_ptr<Bridge>& bridge, int64_t tag, std::string name);
}  // namespace internal

// The props of one component, by name.
class PropTable {
 public:
  explicit PropTable(std::string component) : component_(std::move(component)) {}

  // A prop converted like a method argument (values.h) and handed to `setter(ViewClass&, T)`.
  // Null resets it: the setter gets T's zero value (std::nullopt for an optional, null for Json,
  // which hands the setter the raw script value to convert itself).
  template <typename F>
  void Prop(std::string name, F setter) {
    PropCallable(std::move(name), std::move(setter), &F::operator());
  }
  // An event prop: the script sets it true to receive the view's events of that name, and false
  // or null to stop; `setter(ViewClass&, EventBlock)` gets the block, or an empty one.
  template <typename F>
  void Event(std::string name, EventKind kind, F setter) {
    EventCallable(std::move(name), kind, std::move(setter), &F::operator());
  }

  // Adds a prop; a second prop of the same name is refused (a defect, logged).
  void Add(std::string name, PropSetter setter);
  const PropSetter* Find(std::string_view name) const;
  const std::map<std::string, PropSetter, std::less<>>& props() const { return props_; }

 private:
  template <typename F, typename C, typename V, typename T>
  void PropCallable(std::string name, F setter, void (C::*)(V&, T) const) {
    using Value = std::decay_t<T>;
    static_assert(kIsScriptValue<Value>, "a prop takes a script value (values.h)");
    PropSetter prop;
    prop.kind = ScriptValue<Value>::Kind();
    prop.bind =
        [setter, name, component = component_](
            View& view, const Json& value,
            const std::weak_ptr<Bridge>& /*bridge*/) -> foundation::Result<std::function<void()>> {
      auto* typed = dynamic_cast<V*>(&view);
      if (typed == nullptr) {
        return foundation::Error{kWrongArguments, internal::WrongViewClass(component, name, view)};
      }
      Value converted{};
      if (!value.is_null() || kIsNullable<Value>) {
        if (!ScriptValue<Value>::Read(value, &converted)) {
          return foundation::Error{
              kWrongArguments,
              internal::PropError(component, name, ScriptValue<Value>::Kind(), value)};
        }
      }
      return std::function<void()>([setter, typed, converted] { setter(*typed, converted); });
    };
    Add(std::move(name), std::move(prop));
  }

  template <typename F, typename C, typename V>
  void EventCallable(std::string name, EventKind kind, F setter,
                     void (C::*)(V&, EventBlock) const) {
    PropSetter prop;
    prop.kind = kind == EventKind::kBubbling ? "bubbling event" : "direct event";
    prop.bind =
        [setter, name, component = component_](
            View& view, const Json& value,
            const std::weak_ptr<Bridge>& bridge) -> foundation::Result<std::function<void()>> {
      auto* typed = dynamic_cast<V*>(&view);
      if (typed == nullptr) {
        return foundation::Error{kWrongArguments, internal::WrongViewClass(component, name, view)};
      }
      bool listening = false;
      if (!value.is_null() && !ScriptValue<bool>::Read(value, &listening)) {
        return foundation::Error{kWrongArguments,
                                 internal::PropError(component, name, "boolean", value)};
      }
      EventBlock block;
      if (listening) block = internal::MakeEventBlock(bridge, view.tag(), name);
      return std::function<void()>([setter, typed, block] { setter(*typed, block); });
    };
    Add(std::move(name), std::move(prop));
  }

  std::string component_;
  std::map<std::string, PropSetter, std::less<>> props_;
};

// A view manager: the module behind one view component. The component's name is the manager's
// class name less a trailing "Manager" ("NAVMapManager" gives "NAVMap"); the manager is also a
// module under its own name, whose exported methods are the component's view commands (each
// taking the view tag first).
class ViewManager : public Module {
 public:
  // A new view for each view of the component that the script creates (on the main queue).
  virtual std::shared_ptr<View> CreateView() = 0;
  // Adds the component's props; called once, when the bridge starts.
  virtual void ExportProps(PropTable& /*props*/) {}

  // Set by the bridge when it registers the manager.
  const std::string& component_name() const { return component_name_; }

 protected:
  // For view commands: runs `block` on the main queue with the view registered under `tag` when
  // it is a V; otherwise writes "Invalid view returned from registry, expecting <component>,
  // got: <the view found, or null>" to the error log and does nothing else. `otherwise`, when
  // given, runs (on the main queue, or at once when the bridge is gone) whenever `block` does
  // not: for a command that must answer its caller.
  template <typename V>
  void RunOnView(int64_t tag, std::function<void(V&)> block,
                 std::function<void()> otherwise = nullptr) {
    RunOnViewOfClass(
        tag,
        [block = std::move(block)](View* view) {
          auto* typed = dynamic_cast<V*>(view);
          if (typed == nullptr) return false;
          block(*typed);
          return true;
        },
        std::move(otherwise));
  }

 private:
  friend class Bridge;
  // `block` returns false when the view (or nullptr) is not of its class.
  void RunOnViewOfClass(int64_t tag, std::function<bool(View*)> block,
                        std::function<void()> otherwise);

  std::string component_name_;
};

}  // namespace platform::bridge
