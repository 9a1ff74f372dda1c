#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/ui/view.h"

namespace platform::ui {

// The views the script made, by tag: filled by the script framework's UI manager
// (platform/bridge) as the script creates and removes views. Look-ups are thread-safe; the views
// themselves are touched on the main queue only.
class ViewRegistry {
 public:
  // A new tag (1, 2, ...), never given before by this registry.
  int64_t NextTag();
  // Registers `view` under its tag; a view already under that tag is replaced.
  void Add(const std::shared_ptr<View>& view);
  // Removes and returns the view under `tag` (nullptr when there is none).
  std::shared_ptr<View> Remove(int64_t tag);
  std::shared_ptr<View> ViewForTag(int64_t tag) const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<View>> views_;
  int64_t last_tag_ = 0;
};

}  // namespace platform::ui
