#pragma once

#include <cstdint>
#include <memory>

#include "modules/ov_color_blending_specification.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/ui/image_view.h"

// An image view that shows its blending values' picture: from the cache file when there
// is one, else blended now and written to the cache off the main queue. Main queue.
class OVColorBlendingImageView : public platform::ui::ImageView {
 public:
  using ImageRef = platform::graphics::ImageRef;
  using SpecificationRef = std::shared_ptr<OVColorBlendingSpecification>;

  const SpecificationRef& blendingSpecification() const { return blending_specification_; }
  // Stores the blending (or nullptr) and shows its picture.
  void setBlendingSpecification(SpecificationRef blending);

  bool cachedFileExistsForBlendingSpecification(const OVColorBlendingSpecification& blending) const;
  void updateImageWithBlendingSpecification(const SpecificationRef& blending);
  // The image cut out by the mask (an image mask: black keeps, white cuts; a mask that is not
  // grey is made grey first), at scale 1. nullptr when it cannot be made.
  ImageRef maskedImageForOriginalImage(const ImageRef& image, const ImageRef& mask) const;
  // The image recoloured: drawn, lightened with white of pre-variant / 255 when that is above 0,
  // overlaid with `color`, lightened again with post-variant / 255, and cut to the image's own
  // alpha; at the main screen's scale. nullptr when the image has no drawable size.
  ImageRef overlayBlendedImageForImage(const ImageRef& image,
                                       const platform::graphics::Color& color,
                                       int64_t preLightnessVariant,
                                       int64_t postLightnessVariant) const;

 private:
  // Writes the PNG of `image` to `path` on a new serial queue "ImageCachingThread".
  static void WriteCacheFile(ImageRef image, std::string path);

  SpecificationRef blending_specification_;
};
