/*
 * Shows the colour-blended picture for a view's blending values. setBlendingSpecification stores
 * the value on the main queue and calls updateImageWithBlendingSpecification, which shows the
 * decoded cache file when one exists. Otherwise it masks the source, overlays the HSBA colour with
 * the lightness steps, shows the result and passes it to WriteCacheFile. A cache file that exists
 * but does not decode is deleted before the image is blended again. Cache writes run on a queue of
 * their own, so PNG encoding and disk access stay off the main queue.
 */
#include "modules/ov_color_blending_image_view.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/graphics/context.h"
#include "platform/ui/main_queue.h"
#include "platform/ui/render.h"

namespace {

using platform::graphics::BlendMode;
using platform::graphics::Color;
using platform::graphics::Image;

}  // namespace

void OVColorBlendingImageView::setBlendingSpecification(SpecificationRef blending) {
  platform::ui::CheckMainQueue("OVColorBlendingImageView::setBlendingSpecification");
  blending_specification_ = std::move(blending);
  // A null value is stored, but update then returns at once, so the view keeps its current image.
  updateImageWithBlendingSpecification(blending_specification_);
}

bool OVColorBlendingImageView::cachedFileExistsForBlendingSpecification(
    const OVColorBlendingSpecification& blending) const {
  // An empty path means there is no cache directory, so the filesystem is not consulted.
  if (blending.cachedFilePath.empty()) return false;
  std::error_code error;
  // The error_code overload: a failing check counts as no file instead of throwing.
  return std::filesystem::exists(blending.cachedFilePath, error);
}

void OVColorBlendingImageView::updateImageWithBlendingSpecification(
    const SpecificationRef& blending) {
  if (!blending) return;
  if (cachedFileExistsForBlendingSpecification(*blending)) {
    if (ImageRef cached = Image::FromFile(blending->cachedFilePath)) {
      SetImage(std::move(cached));
      return;
    }
    // A cache file that does not decode is no picture: it goes, and the image is blended again.
    std::error_code ignored;
    // Only a regular file is removed, so a directory at that path is left alone.
    if (std::filesystem::is_regular_file(blending->cachedFilePath, ignored)) {
      platform::foundation::SystemLog("[OVColorBlendingImageView] undecodable cache file removed");
      std::filesystem::remove(blending->cachedFilePath, ignored);
    }
  }
  // With no source there is nothing to blend, and the current image stays.
  if (!blending->sourceImage) return;

  ImageRef image = blending->sourceImage;
  if (blending->maskImage) image = maskedImageForOriginalImage(image, blending->maskImage);
  // A mask that could not be applied gives nullptr, which stops here.
  if (!image) return;
  // The converter has already turned hue, saturation and brightness into fractions, e.g. hue 180
  // becomes 0.5.
  Color color =
      Color::FromHSBA(blending->hue, blending->saturation, blending->brightness, blending->alpha);
  ImageRef blended = overlayBlendedImageForImage(image, color, blending->preLightnessVariant,
                                                 blending->postLightnessVariant);
  if (!blended) return;
  SetImage(blended);
  // The picture is shown first and written afterwards, and only when there is a path.
  if (!blending->cachedFilePath.empty()) {
    WriteCacheFile(std::move(blended), blending->cachedFilePath);
  }
}

OVColorBlendingImageView::ImageRef OVColorBlendingImageView::maskedImageForOriginalImage(
    const ImageRef& image, const ImageRef& mask) const {
  // A missing mask returns the image unmasked; a missing image returns nullptr.
  if (!image || !mask) return image;
  ImageRef masked = platform::graphics::ApplyImageMask(*image, *mask);
  return masked ? masked->WithScale(1) : nullptr;
}

OVColorBlendingImageView::ImageRef OVColorBlendingImageView::overlayBlendedImageForImage(
    const ImageRef& image, const Color& color, int64_t preLightnessVariant,
    int64_t postLightnessVariant) const {
  if (!image) return nullptr;
  platform::graphics::Size size = image->size();
  auto context = platform::ui::BeginImageContext(size, false, 0);
  // No context means no drawable size, so there is no picture.
  if (!context) return nullptr;
  const platform::graphics::Rect rect{{0, 0}, size};
  context->DrawImage(*image, rect, BlendMode::kNormal, 1.0);
  // A variant of 51 lightens with white at 51 / 255 = 0.2 alpha; 0 or less skips the step.
  if (preLightnessVariant > 0) {
    context->FillRect(rect, Color::White(static_cast<float>(preLightnessVariant) / 255.0f),
                      BlendMode::kLighten);
  }
  context->FillRect(rect, color, BlendMode::kOverlay);
  if (postLightnessVariant > 0) {
    context->FillRect(rect, Color::White(static_cast<float>(postLightnessVariant) / 255.0f),
                      BlendMode::kLighten);
  }
  // Destination-in with the original keeps only the pixels where the image has alpha, so the
  // colour fills do not reach its transparent areas.
  context->DrawImage(*image, rect, BlendMode::kDestinationIn, 1.0);
  return context->TakeImage();
}

void OVColorBlendingImageView::WriteCacheFile(ImageRef image, std::string path) {
  // A new queue for each write.
  auto queue = platform::dispatch::DispatchQueue::Create("ImageCachingThread");
  // The block keeps its queue alive until it has run.
  queue->Async([queue, image = std::move(image), path = std::move(path)] {
    std::filesystem::path file(path);
    std::error_code error;
    // The directory is created only when missing; if creation fails, nothing is written.
    if (!std::filesystem::exists(file.parent_path(), error) &&
        !platform::foundation::EnsureDirectory(file.parent_path())) {
      return;  // the next view with this blending blends again
    }
    std::optional<std::string> png = image->EncodePNG();
    // A failed PNG encode writes nothing, so the next view with the same blending blends again.
    if (png) platform::foundation::WriteFileAtomically(file, *png);
  });
}
