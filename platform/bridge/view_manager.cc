/*
 * Builds the error texts and event blocks that PropTable's prop setters use, keeps one component's
 * prop setters by name, and queues view commands through the bridge. RunOnViewOfClass holds the
 * bridge only weakly inside the queued block, so a bridge torn down before the block runs sends
 * control to `otherwise` without logging.
 */
#include "platform/bridge/view_manager.h"

#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"

namespace platform::bridge {

namespace internal {

// For component "NAVMap", prop "zoom", kind "number" and a string value this gives: NAVMap prop
// "zoom": expected number, got text.
std::string PropError(std::string_view component, std::string_view prop, const std::string& kind,
                      const Json& value) {
  return std::string(component) + " prop \"" + std::string(prop) + "\": expected " + kind +
         ", got " + KindOf(value);
}

std::string WrongViewClass(std::string_view component, std::string_view prop, const View& view) {
  return std::string(component) + " prop \"" + std::string(prop) + "\": " + view.Describe() +
         " is not of the class its setter takes";
}

// The bridge is captured weakly, so a view keeping its event block does not keep the bridge alive;
// events sent after the bridge is gone are dropped.
EventBlock MakeEventBlock(const std::weak_ptr<Bridge>& bridge, int64_t tag, std::string name) {
  return [bridge, tag, name = std::move(name)](const Json& body) {
    if (auto strong = bridge.lock()) strong->SendViewEvent(tag, name, body);
  };
}

}  // namespace internal

void PropTable::Add(std::string name, PropSetter setter) {
  // The first registration wins; the later setter is discarded.
  if (props_.count(name) != 0) {
    foundation::SystemLogf("[bridge] defect: %s declares prop \"%s\" twice; the first is kept",
                           component_.c_str(), name.c_str());
    return;
  }
  props_.emplace(std::move(name), std::move(setter));
}

const PropSetter* PropTable::Find(std::string_view name) const {
  // The lookup takes a string_view without building a std::string because the map's comparator is
  // std::less<>; the returned pointer stays valid as props are added, since Add never erases and
  // std::map insertion does not move entries.
  auto it = props_.find(name);
  return it == props_.end() ? nullptr : &it->second;
}

void ViewManager::RunOnViewOfClass(int64_t tag, std::function<bool(View*)> block,
                                   std::function<void()> otherwise) {
  auto bridge = this->bridge();
  // With no bridge nothing can be queued, so `otherwise` runs at once on the caller's thread.
  if (!bridge) {
    if (otherwise) otherwise();
    return;
  }
  std::weak_ptr<Bridge> weak = bridge;
  bridge->AddUIBlock([weak, tag, block = std::move(block), otherwise = std::move(otherwise),
                      component = component_name_] {
    auto strong = weak.lock();
    // A bridge gone by the time the block runs leaves `view` null.
    std::shared_ptr<View> view = strong ? strong->ViewForTag(tag) : nullptr;
    if (strong && block(view.get())) return;
    // The error is logged only while the bridge lives; `otherwise` runs in both cases.
    if (strong) {
      LogError("Invalid view returned from registry, expecting " + component +
               ", got: " + (view ? view->Describe() : std::string("null")));
    }
    if (otherwise) otherwise();
  });
}

}  // namespace platform::bridge
