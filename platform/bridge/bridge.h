#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/image_loader.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/bridge/view_manager.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/result.h"
#include "platform/ui/view_registry.h"

namespace platform::bridge {

namespace internal {
class UIManagerModule;
}  // namespace internal

// Receives what the native side sends to the script unasked. Called on the sending thread.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void OnDeviceEvent(const std::string& name, const Json& body) = 0;
  virtual void OnViewEvent(int64_t tag, const std::string& name, const Json& body) = 0;
};

// The script framework's core: the modules, their method queues, calls, events and views. A
// front end (json_lines_front_end.h, later a script engine) turns the script's side into calls
// of Invoke and listens for events.
//
// Besides the registered modules the bridge has one of its own, "UIManager" (on the main queue),
// through which the script creates, updates and removes views:
//   createView(component: text, props: dictionary or null) -> promise of the new view's tag
//   updateView(tag: integer, props: dictionary)            -> promise of null
//   removeView(tag: integer)                               -> promise of null
//   insertChild(parent: integer, child: integer, index: integer) -> promise of null
//   removeChild(parent: integer, child: integer)           -> promise of null
// They reject "E_UNKNOWN_COMPONENT", "E_UNKNOWN_VIEW", "E_INVALID_PROPS" (an unknown prop or a
// value of the wrong kind; then no prop is set and no view is made) or "E_INVALID_CHILD" (a
// negative index, a child placed already, a view inside itself, a view that is no child). The
// children reach the parent through its script-child hooks (ui::View::InsertScriptSubview); a
// removed view leaves its parent and its children leave it.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Makes one instance of every registered module, in registry order (the UIManager first),
  // gives each its method queue, collects its methods, constants and (for a view manager) its
  // component and props, and then hands each module the bridge. A module whose name is taken
  // already, or a factory that makes nothing, is refused and logged as a defect.
  static std::shared_ptr<Bridge> Start(const ModuleRegistry& registry);

  struct Passkey {
   private:
    friend class Bridge;
    Passkey() = default;
  };
  explicit Bridge(Passkey);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Modules, by script name. Fixed once Start has returned.
  std::vector<std::string> ModuleNames() const;
  std::shared_ptr<Module> ModuleNamed(std::string_view name) const;
  // The module's constants, exported once at start; null for an unknown module.
  Json Constants(std::string_view module) const;
  // Every module's methods (kind and argument kinds) and constants, and every component's
  // manager and props: {"modules": {...}, "components": {...}}.
  Json Describe() const;

  // Calls `method` of `module` with the script's arguments (a JSON array). The arguments are
  // converted on the calling thread; the method then runs on the module's queue and answers
  // through `replies`. A refused call (kUnknownModule, kUnknownMethod, or kWrongArguments for a
  // wrong kind or count of arguments; module.h) returns the error, whose message says why: then
  // nothing runs and nothing is answered. `started`, when given, runs on the module's queue
  // right before the method (a front end counts the calls that have not started yet); a refused
  // call never runs it.
  foundation::Result<void> Invoke(std::string_view module, std::string_view method,
                                  const Json& args, Replies replies,
                                  std::function<void()> started = nullptr);
  // Returns once every module's queue, and then the main queue, has run the blocks submitted to
  // it before the call. Call it from a thread other than the main run loop's (or in a test, under
  // manual time). Work that modules start later (timers, replies from other threads) is not
  // awaited.
  void WaitForQueuedCalls();

  // Events go to the listener; while there is none (before the front end is ready) they are
  // dropped. Any thread.
  void SetEventListener(std::shared_ptr<EventListener> listener);
  void SendDeviceEvent(std::string_view name, const Json& body = nullptr);
  void SendViewEvent(int64_t tag, std::string_view name, const Json& body = nullptr);

  // The UI manager's side for view commands: `block` runs on the main queue, where views live.
  void AddUIBlock(dispatch::Task block);
  // The view registered under `tag`, or nullptr. Any thread; the view itself is touched on the
  // main queue only.
  std::shared_ptr<View> ViewForTag(int64_t tag) const;

  // The image loader that views load their images through. Any thread; tests replace it.
  std::shared_ptr<ImageLoader> image_loader() const;
  void SetImageLoader(std::shared_ptr<ImageLoader> loader);

 private:
  friend class internal::UIManagerModule;

  struct ModuleEntry {
    std::string name;
    std::shared_ptr<Module> module;
    std::shared_ptr<dispatch::DispatchQueue> queue;
    MethodTable methods;
    Json constants;
  };
  struct Component {
    std::shared_ptr<ViewManager> manager;
    std::string manager_name;
    PropTable props;
  };
  struct Refusal {
    std::string code;
    std::string message;
  };

  void AddModule(const std::string& class_name, std::shared_ptr<Module> module);
  const ModuleEntry* FindModule(std::string_view name) const;
  std::shared_ptr<EventListener> listener() const;

  // The UIManager's work, on the main queue. CreateView returns the new tag, or 0.
  int64_t CreateView(const std::string& component, const Json& props, Refusal* refusal);
  bool UpdateView(int64_t tag, const Json& props, Refusal* refusal);
  bool RemoveView(int64_t tag, Refusal* refusal);
  bool InsertChild(int64_t parent_tag, int64_t child_tag, int64_t index, Refusal* refusal);
  bool RemoveChild(int64_t parent_tag, int64_t child_tag, Refusal* refusal);
  void DetachChild(View& parent, const std::shared_ptr<View>& child);
  bool SetProps(const Component& component, View& view, const Json& props, Refusal* refusal);

  std::vector<ModuleEntry> modules_;
  std::map<std::string, Component, std::less<>> components_;

  mutable std::mutex mutex_;  // guards the listener and the image loader
  std::shared_ptr<EventListener> listener_;
  std::shared_ptr<ImageLoader> image_loader_ = std::make_shared<ImageLoader>();
  ui::ViewRegistry views_;
  std::map<int64_t, int64_t> parents_;  // child tag -> parent tag; main queue only
};

}  // namespace platform::bridge
