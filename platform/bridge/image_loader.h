#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bridge/values.h"
#include "platform/graphics/image.h"

namespace platform::bridge {

// The framework's image loader: turns an image source (ImageFromSource, ui_values.h) into an
// image off the calling thread. A view reaches it through its bridge (Bridge::image_loader).
class ImageLoader {
 public:
  // The image, or nullptr and the error's description. Called once, on any thread, unless the
  // load was cancelled first.
  using Completion =
      std::function<void(graphics::ImageRef image, std::optional<std::string> error)>;
  // Cancels the load: once it has returned, the completion is not called. Any thread; calling
  // it again, or after the load reported, does nothing.
  using Cancel = std::function<void()>;

  virtual ~ImageLoader() = default;
  // Starts loading `source` and returns the load's cancel callback.
  virtual Cancel LoadImage(const Json& source, Completion completion);
};

}  // namespace platform::bridge
