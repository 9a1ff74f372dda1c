#include "platform/bridge/image_loader.h"

#include <mutex>
#include <utility>

#include "platform/bridge/ui_values.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform::bridge {
namespace {

// One load: its completion until it reports or is cancelled. The lock is held while the report
// runs, so a cancel that returned has either cancelled the report or seen it finish.
struct ImageLoad {
  std::recursive_mutex mutex;
  Json source;
  ImageLoader::Completion completion;

  bool Cancelled() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return !completion;
  }
  void Report(foundation::Result<graphics::ImageRef> image) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ImageLoader::Completion done = std::move(completion);
    if (done) done(std::move(image));
  }
  void Cancel() {
    ImageLoader::Completion done;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      done = std::move(completion);
    }
    if (done) done(foundation::Error{ImageLoader::kErrorCancelled, "the image load was cancelled"});
  }
};

}  // namespace

ImageLoader::Cancel ImageLoader::LoadImage(const Json& source, Completion completion) {
  if (completion.name().empty()) completion.set_name("ImageLoader.LoadImage");
  auto load = std::make_shared<ImageLoad>();
  load->source = source;
  load->completion = std::move(completion);
  dispatch::DispatchQueue::Global()->Async([load] {
    if (load->Cancelled()) return;
    graphics::ImageRef image = ImageFromSource(load->source);
    if (image) {
      load->Report(std::move(image));
    } else {
      load->Report(
          foundation::Error{kErrorNoImage, "no image could be loaded from the image source"});
    }
  });
  return [load] { load->Cancel(); };
}

}  // namespace platform::bridge
