/*
 * Keeps the tag counter and the tag-to-view map behind one mutex, so each method is a single
 * locked step.
 */
#include "platform/ui/view_registry.h"

namespace platform::ui {

int64_t ViewRegistry::NextTag() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pre-increment from zero makes the first tag 1. Tags are unique only within one registry
  // instance.
  return ++last_tag_;
}

void ViewRegistry::Add(const std::shared_ptr<View>& view) {
  if (!view) return;
  std::shared_ptr<View> replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] makes an empty slot for a new tag, so `replaced` is null then. `replaced` is
  // declared before the lock, so it is destroyed after the lock is released, and a View destructor
  // runs without holding mutex_.
  replaced = std::exchange(views_[view->tag()], view);
}

std::shared_ptr<View> ViewRegistry::Remove(int64_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = views_.find(tag);
  if (it == views_.end()) return nullptr;
  std::shared_ptr<View> removed = std::move(it->second);
  views_.erase(it);
  return removed;
}

std::shared_ptr<View> ViewRegistry::ViewForTag(int64_t tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = views_.find(tag);
  return it == views_.end() ? nullptr : it->second;
}

}  // namespace platform::ui
