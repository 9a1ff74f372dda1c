#pragma once

#include <functional>

#include "platform/bridge/values.h"
#include "platform/dispatch/completion.h"
#include "platform/foundation/result.h"
#include "platform/graphics/image.h"

namespace platform::bridge {

// The framework's image loader: turns an image source (ImageFromSource, ui_values.h) into an
// image off the calling thread. A view reaches it through its bridge (Bridge::image_loader).
class ImageLoader {
 public:
  // The codes of a load's errors (foundation::Error::code).
  static constexpr int kErrorNoImage = 1;    // the source gave no image
  static constexpr int kErrorCancelled = 2;  // cancelled before it reported
  // The image (never null), or why there is none. Called exactly once, on any thread.
  using Completion = dispatch::Completion<void(foundation::Result<graphics::ImageRef> image)>;
  // Cancels the load: unless it has reported, its completion gets kErrorCancelled. The loader
  // here calls it before Cancel returns, on the cancelling thread, and nothing comes after; a
  // caller still drops a report that comes after its cancel, since another loader may report
  // late. Any thread; calling it again, or after the load reported, does nothing.
  using Cancel = std::function<void()>;

  virtual ~ImageLoader() = default;
  // Starts loading `source` and returns the load's cancel callback.
  virtual Cancel LoadImage(const Json& source, Completion completion);
};

}  // namespace platform::bridge
