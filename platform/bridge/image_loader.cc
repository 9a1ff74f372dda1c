#include "platform/bridge/image_loader.h"

#include <mutex>
#include <utility>

#include "platform/bridge/ui_values.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform::bridge {
namespace {

// One load: its completion until it reports or is cancelled. The lock is held while the
// completion runs, so a cancel that returned has either stopped the report or seen it finish.
struct Load {
  std::recursive_mutex mutex;
  Json source;
  ImageLoader::Completion completion;

  bool Cancelled() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return !completion;
  }
  void Report(graphics::ImageRef image, std::optional<std::string> error) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ImageLoader::Completion done = std::move(completion);
    completion = nullptr;
    if (done) done(std::move(image), std::move(error));
  }
  void Cancel() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    completion = nullptr;
  }
};

}  // namespace

ImageLoader::Cancel ImageLoader::LoadImage(const Json& source, Completion completion) {
  auto load = std::make_shared<Load>();
  load->source = source;
  load->completion = std::move(completion);
  dispatch::DispatchQueue::Global()->Async([load] {
    if (load->Cancelled()) return;
    graphics::ImageRef image = ImageFromSource(load->source);
    if (image) {
      load->Report(std::move(image), std::nullopt);
    } else {
      load->Report(nullptr, "no image could be loaded from the image source");
    }
  });
  return [load] { load->Cancel(); };
}

}  // namespace platform::bridge
