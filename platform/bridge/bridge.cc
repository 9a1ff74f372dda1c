/*
 * Builds the bridge's modules and keeps the script's view tree. Start makes each module through
 * AddModule, which names it, gives it a queue, collects its methods and constants and, for a view
 * manager, a component with props; only after all are added does each module get the bridge.
 * Invoke finds a module and method, converts the arguments on the caller's thread and queues the
 * bound call on the module's queue. UIManagerModule, added first, turns the script's view commands
 * into CreateView, UpdateView, RemoveView, InsertChild and RemoveChild, which keep parents_ (child
 * to parent) in step with each parent's script-child hooks.
 */
#include "platform/bridge/bridge.h"

#include <optional>
#include <utility>

#include "platform/foundation/log.h"

namespace platform::bridge {
namespace internal {

// Shared by every command that looks up a tag, so each unknown tag rejects with the same text,
// e.g. "no view has tag 999".
std::string NoViewWithTag(int64_t tag) { return "no view has tag " + std::to_string(tag); }

// The bridge's own module: the script's views. Runs on the main queue, where views live.
class UIManagerModule : public Module {
 public:
  // Returning the main queue makes AddModule skip creating a queue of its own, so every method
  // below runs on main, the one queue that touches parents_.
  std::shared_ptr<dispatch::DispatchQueue> OwnMethodQueue() const override {
    return dispatch::DispatchQueue::Main();
  }

  // Each selector's first keyword becomes the script name (createView, setFrame, ...), and the
  // resolver/rejecter pair makes each a promise method.
  void ExportMethods(MethodTable& methods) override {
    methods.Export("createView:props:resolver:rejecter:", this, &UIManagerModule::createView);
    methods.Export("updateView:props:resolver:rejecter:", this, &UIManagerModule::updateView);
    methods.Export("removeView:resolver:rejecter:", this, &UIManagerModule::removeView);
    methods.Export("setFrame:x:y:width:height:resolver:rejecter:", this,
                   &UIManagerModule::setFrame);
    methods.Export("insertChild:child:atIndex:resolver:rejecter:", this,
                   &UIManagerModule::insertChild);
    methods.Export("removeChild:child:resolver:rejecter:", this, &UIManagerModule::removeChild);
  }

  // Places the view `child` among the script's children of `parent` at `index`; an index past
  // the end is the parent's to handle (views clamp it).
  void insertChild(int64_t parent, int64_t child, int64_t index, const Resolver& resolve,
                   const Rejecter& reject) {
    // Capturing by reference holds because Answer calls the lambda before insertChild returns.
    Answer(resolve, reject, [&](Bridge& bridge, Bridge::Refusal* refusal) -> std::optional<Json> {
      if (!bridge.InsertChild(parent, child, index, refusal)) return std::nullopt;
      return Json();
    });
  }

  void removeChild(int64_t parent, int64_t child, const Resolver& resolve, const Rejecter& reject) {
    Answer(resolve, reject, [&](Bridge& bridge, Bridge::Refusal* refusal) -> std::optional<Json> {
      if (!bridge.RemoveChild(parent, child, refusal)) return std::nullopt;
      return Json();
    });
  }

  void createView(const std::string& component, const std::optional<Dictionary>& props,
                  const Resolver& resolve, const Rejecter& reject) {
    Answer(resolve, reject, [&](Bridge& bridge, Bridge::Refusal* refusal) -> std::optional<Json> {
      // A null or absent props argument becomes an empty object, so createView("Dial", null) makes
      // a view with no prop set.
      int64_t tag = bridge.CreateView(component, props ? Json(*props) : Json::object(), refusal);
      // CreateView signals a refusal with 0, having filled `refusal`.
      if (tag == 0) return std::nullopt;
      return Json(tag);
    });
  }

  void updateView(int64_t tag, const Dictionary& props, const Resolver& resolve,
                  const Rejecter& reject) {
    Answer(resolve, reject, [&](Bridge& bridge, Bridge::Refusal* refusal) -> std::optional<Json> {
      if (!bridge.UpdateView(tag, Json(props), refusal)) return std::nullopt;
      return Json();
    });
  }

  void removeView(int64_t tag, const Resolver& resolve, const Rejecter& reject) {
    Answer(resolve, reject, [&](Bridge& bridge, Bridge::Refusal* refusal) -> std::optional<Json> {
      if (!bridge.RemoveView(tag, refusal)) return std::nullopt;
      return Json();
    });
  }

  // Places a view: the frame the script framework's layout gives a view from its style.
  void setFrame(int64_t tag, double x, double y, double width, double height,
                const Resolver& resolve, const Rejecter& reject) {
    Answer(resolve, reject, [&](Bridge& bridge, Bridge::Refusal* refusal) -> std::optional<Json> {
      std::shared_ptr<View> view = bridge.ViewForTag(tag);
      if (!view) {
        *refusal = {"E_UNKNOWN_VIEW", NoViewWithTag(tag)};
        return std::nullopt;
      }
      // Only negative sizes are refused; a zero width or height and any origin are accepted.
      if (width < 0 || height < 0) {
        *refusal = {"E_INVALID_FRAME", "a frame's width and height must not be negative"};
        return std::nullopt;
      }
      // Compared before and after because the same frame may be set again: setting 200x100 twice
      // lays out once, and 210x100 after that lays out again.
      const graphics::Rect before = view->frame();
      view->SetLayoutFrame({{x, y}, {width, height}});
      // As the platform does, a view whose frame changed lays out its subviews.
      if (view->frame() != before) view->LayoutIfNeeded();
      return Json();
    });
  }

 private:
  // `work` gives the value to resolve with, or nullopt and the refusal to reject with.
  using Work = std::function<std::optional<Json>(Bridge&, Bridge::Refusal*)>;
  // When bridge() gives null the work is never run and E_NO_BRIDGE is the answer; otherwise
  // exactly one of resolve and reject is called.
  void Answer(const Resolver& resolve, const Rejecter& reject, const Work& work) {
    auto bridge = this->bridge();
    if (!bridge) {
      reject("E_NO_BRIDGE", "the bridge is gone");
      return;
    }
    // work fills the refusal only when it returns nullopt, and its code and message go to reject
    // unchanged.
    Bridge::Refusal refusal;
    if (std::optional<Json> result = work(*bridge, &refusal)) {
      resolve(*result);
    } else {
      reject(refusal.code, refusal.message);
    }
  }
};

}  // namespace internal

std::shared_ptr<Bridge> Bridge::Start(const ModuleRegistry& registry) {
  // Passkey's constructor is private to Bridge, so only Start can build a bridge, yet make_shared
  // can still reach the public constructor.
  auto bridge = std::make_shared<Bridge>(Passkey{});
  // Added before the registry's modules, so "UIManager" leads ModuleNames and claims its name
  // first.
  bridge->AddModule("UIManager", std::make_shared<internal::UIManagerModule>());
  for (const ModuleRegistry::Entry& entry : registry.entries()) {
    // A missing factory and a factory that returns null both reach AddModule as null, which logs
    // the defect and skips the entry.
    bridge->AddModule(entry.class_name, entry.factory ? entry.factory() : nullptr);
  }
  // Every module sees the whole bridge, so each is handed it only once all are made.
  for (const ModuleEntry& entry : bridge->modules_) entry.module->SetBridge(bridge);
  return bridge;
}

Bridge::Bridge(Passkey) {}

Bridge::~Bridge() = default;

// Every refusal logs and returns before modules_ is touched, so a refused module can never be
// found by name.
void Bridge::AddModule(const std::string& class_name, std::shared_ptr<Module> module) {
  if (!module) {
    foundation::SystemLogf("[bridge] defect: the factory of %s made no module", class_name.c_str());
    return;
  }
  // E.g. class JSBGoogleAnalyticsBridge with no reported name becomes "GoogleAnalyticsBridge"; a
  // reported name is used as it stands.
  std::string name = ScriptModuleName(class_name, module->ModuleName());
  // The first module under a name wins: class OtherClient reporting "OVClient" is refused once
  // OVClient is in.
  if (name.empty() || FindModule(name) != nullptr) {
    foundation::SystemLogf("[bridge] defect: module \"%s\" (class %s) refused: %s", name.c_str(),
                           class_name.c_str(), name.empty() ? "no name" : "the name is taken");
    return;
  }
  std::shared_ptr<dispatch::DispatchQueue> queue = module->OwnMethodQueue();
  // A module with no queue of its own gets a new one named "bridge." plus its name, so two such
  // modules never share a queue.
  if (!queue) queue = dispatch::DispatchQueue::Create("bridge." + name);
  module->set_method_queue(queue);

  ModuleEntry entry{name, module, queue, MethodTable(name), Json::object()};
  // ConstantsToExport is asked only here; Constants and Describe later return this stored copy.
  internal::RunModuleCode(name + " start", nullptr, [&] {
    module->ExportMethods(entry.methods);
    entry.constants = module->ConstantsToExport();
  });
  // Null constants mean none and become {}; any other non-object, e.g. 5, is logged and also
  // becomes {}.
  if (entry.constants.is_null()) entry.constants = Json::object();
  if (!entry.constants.is_object()) {
    foundation::SystemLogf("[bridge] defect: %s exports constants that are no dictionary",
                           name.c_str());
    entry.constants = Json::object();
  }

  // Only view managers get a component, named from the class name, e.g. DialManager gives Dial.
  if (auto manager = std::dynamic_pointer_cast<ViewManager>(module)) {
    std::string component = ComponentName(class_name);
    // A refused component leaves the module registered; only the component is skipped.
    if (component.empty() || components_.count(component) != 0) {
      foundation::SystemLogf("[bridge] defect: component \"%s\" of %s refused", component.c_str(),
                             class_name.c_str());
    } else {
      // Set before ExportProps runs, so the manager knows its component while its props are
      // exported.
      manager->component_name_ = component;
      PropTable props(component);
      internal::RunModuleCode(name + " props", nullptr, [&] { manager->ExportProps(props); });
      components_.emplace(component, Component{manager, name, std::move(props)});
    }
  }
  // Moved in last, after every use of `entry` by reference above.
  modules_.push_back(std::move(entry));
}

// Linear search; names are unique, so the first match is the only one.
const Bridge::ModuleEntry* Bridge::FindModule(std::string_view name) const {
  for (const ModuleEntry& entry : modules_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::vector<std::string> Bridge::ModuleNames() const {
  std::vector<std::string> names;
  for (const ModuleEntry& entry : modules_) names.push_back(entry.name);
  return names;
}

std::shared_ptr<Module> Bridge::ModuleNamed(std::string_view name) const {
  const ModuleEntry* entry = FindModule(name);
  return entry ? entry->module : nullptr;
}

// An unknown module gives JSON null, distinct from the {} of a known module without constants.
Json Bridge::Constants(std::string_view module) const {
  const ModuleEntry* entry = FindModule(module);
  return entry ? entry->constants : Json();
}

// Each method shows its kind name and argument kinds, and each prop its kind text, e.g. "turns":
// "number".
Json Bridge::Describe() const {
  Json modules = Json::object();
  for (const ModuleEntry& entry : modules_) {
    Json methods = Json::object();
    for (const auto& [name, method] : entry.methods.methods()) {
      methods[name] = {{"kind", MethodKindName(method.kind)}, {"args", method.arg_kinds}};
    }
    modules[entry.name] = {{"methods", std::move(methods)}, {"constants", entry.constants}};
  }
  Json components = Json::object();
  for (const auto& [name, component] : components_) {
    Json props = Json::object();
    for (const auto& [prop, setter] : component.props.props()) props[prop] = setter.kind;
    components[name] = {{"manager", component.manager_name}, {"props", std::move(props)}};
  }
  return {{"modules", std::move(modules)}, {"components", std::move(components)}};
}

// Every refusal returns before anything is queued, so neither `started` nor `replies` ever runs
// for it.
foundation::Result<void> Bridge::Invoke(std::string_view module, std::string_view method,
                                        const Json& args, Replies replies,
                                        std::function<void()> started) {
  const ModuleEntry* entry = FindModule(module);
  if (entry == nullptr) {
    return foundation::Error{kUnknownModule, "unknown module \"" + std::string(module) + "\""};
  }
  const ExportedMethod* exported = entry->methods.Find(method);
  // The label, e.g. "Echo.echoText", goes to bind and prefixes bind's error, giving
  // "Echo.echoText: argument 1: expected text, got number".
  std::string label = entry->name + "." + std::string(method);
  if (exported == nullptr) {
    return foundation::Error{kUnknownMethod, "unknown method \"" + label + "\""};
  }
  // bind converts the JSON arguments now, on the calling thread, and gives back a task ready to
  // run.
  foundation::Result<dispatch::Task> call = exported->bind(args, label, std::move(replies));
  if (!call) return foundation::Error{call.error().code, label + ": " + call.error().message};
  // The block keeps the module alive: its methods were bound to the bare instance.
  entry->queue->Async(
      [module_ref = entry->module, call = std::move(call).value(), started = std::move(started)] {
        // `started` runs inside the block just before the call, so it marks when the call leaves
        // the queue, not when it was queued.
        if (started) started();
        call();
      });
  return foundation::Ok();
}

void Bridge::WaitForQueuedCalls() {
  // An empty Sync on a queue returns once its earlier blocks have run; main is drained last
  // because module calls may post to it, as AddUIBlock does.
  for (const ModuleEntry& entry : modules_) entry.queue->Sync([] {});
  dispatch::DispatchQueue::Main()->Sync([] {});
}

void Bridge::SetEventListener(std::shared_ptr<EventListener> listener) {
  // The mutex lets events be sent from any thread while the listener is replaced.
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

std::shared_ptr<EventListener> Bridge::listener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_;
}

void Bridge::SendDeviceEvent(std::string_view name, const Json& body) {
  // The listener is copied out under the lock and called after it is released, so a listener that
  // sends events does not deadlock on mutex_.
  if (auto listener = this->listener()) listener->OnDeviceEvent(std::string(name), body);
}

void Bridge::SendViewEvent(int64_t tag, std::string_view name, const Json& body) {
  if (auto listener = this->listener()) listener->OnViewEvent(tag, std::string(name), body);
}

void Bridge::AddUIBlock(dispatch::Task block) {
  // Only queues the block: even a caller already on main does not run it inline.
  dispatch::DispatchQueue::Main()->Async(std::move(block));
}

std::shared_ptr<View> Bridge::ViewForTag(int64_t tag) const { return views_.ViewForTag(tag); }

std::shared_ptr<ImageLoader> Bridge::image_loader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return image_loader_;
}

void Bridge::SetImageLoader(std::shared_ptr<ImageLoader> loader) {
  std::lock_guard<std::mutex> lock(mutex_);
  image_loader_ = std::move(loader);
}

// The tag and component are set before SetProps, so setters and refusal messages see them, and the
// view joins views_ only after every prop is set, so a refused createView leaves no view.
int64_t Bridge::CreateView(const std::string& component, const Json& props, Refusal* refusal) {
  auto it = components_.find(component);
  if (it == components_.end()) {
    *refusal = {"E_UNKNOWN_COMPONENT", "unknown component \"" + component + "\""};
    return 0;
  }
  std::shared_ptr<View> view;
  internal::RunModuleCode(it->second.manager_name + ".CreateView", nullptr,
                          [&] { view = it->second.manager->CreateView(); });
  if (!view) {
    *refusal = {"E_UNKNOWN_COMPONENT", it->second.manager_name + " made no view"};
    return 0;
  }
  view->set_tag(views_.NextTag());
  view->set_component(component);
  if (!SetProps(it->second, *view, props, refusal)) return 0;
  views_.Add(view);
  return view->tag();
}

bool Bridge::UpdateView(int64_t tag, const Json& props, Refusal* refusal) {
  std::shared_ptr<View> view = ViewForTag(tag);
  if (!view) {
    *refusal = {"E_UNKNOWN_VIEW", internal::NoViewWithTag(tag)};
    return false;
  }
  // Not checked: a registered view got its component from components_ in CreateView, and
  // components_ never loses entries.
  return SetProps(components_.find(view->component())->second, *view, props, refusal);
}

bool Bridge::RemoveView(int64_t tag, Refusal* refusal) {
  // Remove both unregisters and returns the view, so an unknown tag rejects before parents_ is
  // touched.
  std::shared_ptr<View> view = views_.Remove(tag);
  if (!view) {
    *refusal = {"E_UNKNOWN_VIEW", internal::NoViewWithTag(tag)};
    return false;
  }
  // A removed view leaves its parent, and its children leave it.
  if (auto parent = parents_.find(tag); parent != parents_.end()) {
    // If the parent is no longer registered, only the map entry is dropped.
    if (std::shared_ptr<View> parent_view = ViewForTag(parent->second)) {
      DetachChild(*parent_view, view);
    }
    parents_.erase(parent);
  }
  // Children are found by scanning for this tag as a value; erase returns the next iterator. E.g.
  // removing plate with children a and c detaches both and frees them to be inserted again.
  for (auto it = parents_.begin(); it != parents_.end();) {
    if (it->second != tag) {
      ++it;
      continue;
    }
    if (std::shared_ptr<View> child = ViewForTag(it->first)) DetachChild(*view, child);
    it = parents_.erase(it);
  }
  return true;
}

bool Bridge::InsertChild(int64_t parent_tag, int64_t child_tag, int64_t index, Refusal* refusal) {
  std::shared_ptr<View> parent = ViewForTag(parent_tag);
  std::shared_ptr<View> child = ViewForTag(child_tag);
  if (!parent || !child) {
    *refusal = {"E_UNKNOWN_VIEW", internal::NoViewWithTag(parent ? child_tag : parent_tag)};
    return false;
  }
  if (index < 0) {
    *refusal = {"E_INVALID_CHILD", "a child's index must not be negative"};
    return false;
  }
  // A child has one parent at most; moving it takes a removeChild first.
  if (auto placed = parents_.find(child_tag); placed != parents_.end()) {
    *refusal = {"E_INVALID_CHILD", "view " + std::to_string(child_tag) + " is a child of view " +
                                       std::to_string(placed->second) + " already"};
    return false;
  }
  // The parent, or one of its ancestors, must not be the child itself.
  for (int64_t ancestor = parent_tag;;) {
    if (ancestor == child_tag) {
      *refusal = {"E_INVALID_CHILD",
                  "view " + std::to_string(child_tag) + " cannot be placed inside itself"};
      return false;
    }
    auto up = parents_.find(ancestor);
    if (up == parents_.end()) break;
    ancestor = up->second;
  }
  // Recorded only after every check; the cast to size_t follows the negativity check, so the index
  // never wraps.
  parents_[child_tag] = parent_tag;
  internal::RunModuleCode(parent->Describe() + " children", nullptr,
                          [&] { parent->InsertScriptSubview(child, static_cast<size_t>(index)); });
  return true;
}

bool Bridge::RemoveChild(int64_t parent_tag, int64_t child_tag, Refusal* refusal) {
  std::shared_ptr<View> parent = ViewForTag(parent_tag);
  std::shared_ptr<View> child = ViewForTag(child_tag);
  if (!parent || !child) {
    *refusal = {"E_UNKNOWN_VIEW", internal::NoViewWithTag(parent ? child_tag : parent_tag)};
    return false;
  }
  auto placed = parents_.find(child_tag);
  // Refuses a child placed under another view or under none, naming the asked-for parent.
  if (placed == parents_.end() || placed->second != parent_tag) {
    *refusal = {"E_INVALID_CHILD", "view " + std::to_string(child_tag) + " is no child of view " +
                                       std::to_string(parent_tag)};
    return false;
  }
  // The map entry goes first, then the parent's hook; neither happens unless both views exist and
  // the child is placed under this parent.
  parents_.erase(placed);
  DetachChild(*parent, child);
  return true;
}

void Bridge::DetachChild(View& parent, const std::shared_ptr<View>& child) {
  internal::RunModuleCode(parent.Describe() + " children", nullptr,
                          [&] { parent.RemoveScriptSubview(child); });
}

bool Bridge::SetProps(const Component& component, View& view, const Json& props, Refusal* refusal) {
  // Every value is converted before any is set, so a refused update changes nothing.
  std::vector<std::function<void()>> sets;
  for (const auto& [name, value] : props.items()) {
    const PropSetter* setter = component.props.Find(name);
    if (setter == nullptr) {
      *refusal = {"E_INVALID_PROPS", view.component() + " has no prop \"" + name + "\""};
      return false;
    }
    // bind gets a weak pointer, so whatever a setter keeps does not own the bridge.
    foundation::Result<std::function<void()>> set = setter->bind(view, value, weak_from_this());
    if (!set) {
      *refusal = {"E_INVALID_PROPS", set.error().message};
      return false;
    }
    sets.push_back(std::move(set).value());
  }
  // Every value converted; the setters run in the order they were converted, all under one label
  // naming the view.
  internal::RunModuleCode(view.Describe() + " props", nullptr, [&] {
    for (const auto& set : sets) set();
  });
  return true;
}

}  // namespace platform::bridge
