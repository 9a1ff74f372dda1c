/*
 * Implements annotation views and the platform pin. Pin images are drawn on demand and kept in a
 * process-wide, mutex-guarded cache of the last eight tints, so pin views with one tint share one
 * image. A pin view takes its image from that cache when it is built and whenever its tint
 * changes. SetImage resizes the view to the image and marks it for redisplay, and DrawContent
 * paints the image at the view's origin.
 */
#include "platform/mapkit/annotation_view.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/graphics/context.h"
#include "platform/ui/main_queue.h"

namespace platform::mapkit {
namespace {

// The pin: a square head on a needle whose tip is the annotation's point.
constexpr double kPinWidth = 16;
constexpr double kPinHeight = 40;
constexpr double kPinHeadSide = 14;
constexpr double kPinNeedleWidth = 2;

// Draws the 16 × 40 pin. The 14-point head is centred at x = (16 − 14) / 2 = 1, and the 2-point
// grey needle sits at x = 7, running from y 14 to the bottom (26 high). Returns null when no
// context can be made.
graphics::ImageRef DrawPin(const graphics::Color& tint) {
  auto context = graphics::Context::Create({kPinWidth, kPinHeight}, false, 2);
  if (!context) return nullptr;
  double head_x = (kPinWidth - kPinHeadSide) / 2;
  context->FillRect(graphics::MakeRect(head_x, 0, kPinHeadSide, kPinHeadSide), tint);
  context->FillRect(graphics::MakeRect((kPinWidth - kPinNeedleWidth) / 2, kPinHeadSide,
                                       kPinNeedleWidth, kPinHeight - kPinHeadSide),
                    graphics::Color::FromRGBA(0.4, 0.4, 0.4, 1));
  return context->TakeImage();
}

// The pin images of the tints used last, the latest first: every pin of a tint shares one image
// (a map of pins uses few colours). Any thread.
class PinImages {
 public:
  // A hit is rotated to the front. On a miss, a failed drawing caches nothing and returns null, so
  // a later call tries again. Otherwise, with eight tints held, the back entry (used least
  // recently) is dropped, and the new image is appended and rotated to the front. For example, a
  // ninth tint evicts the tint not asked for the longest.
  graphics::ImageRef Get(const graphics::Color& tint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(images_.begin(), images_.end(),
                              [&](const auto& drawn) { return drawn.first == tint; });
    if (found == images_.end()) {
      graphics::ImageRef image = DrawPin(tint);
      if (!image) return nullptr;
      if (images_.size() == kTints) images_.pop_back();
      images_.emplace_back(tint, std::move(image));
      found = images_.end() - 1;
    }
    std::rotate(images_.begin(), found, found + 1);
    return images_.front().second;
  }

 private:
  static constexpr size_t kTints = 8;
  std::mutex mutex_;
  std::vector<std::pair<graphics::Color, graphics::ImageRef>> images_;
};

}  // namespace

AnnotationView::AnnotationView() = default;

AnnotationView::AnnotationView(const std::shared_ptr<Annotation>& annotation,
                               std::optional<std::string> reuse_identifier)
    : annotation_(annotation), reuse_identifier_(std::move(reuse_identifier)) {}

void AnnotationView::SetAnnotation(const std::shared_ptr<Annotation>& annotation) {
  annotation_ = annotation;
}

void AnnotationView::SetImage(graphics::ImageRef image) {
  image_ = std::move(image);
  // A null image leaves the bounds as they were but still asks for a redraw.
  if (image_) SetBounds({{0, 0}, image_->size()});
  SetNeedsDisplay();
}

// The base view stores whatever state it is given; `animated` is not used.
void AnnotationView::SetDragState(DragState state, bool /*animated*/) { drag_state_ = state; }

void AnnotationView::SetSelected(bool selected, bool /*animated*/) { selected_ = selected; }

void AnnotationView::DrawContent(graphics::Context& context) const {
  if (image_) context.DrawImage(*image_, {{0, 0}, image_->size()});
}

PinAnnotationView::PinAnnotationView() : PinAnnotationView(nullptr, std::nullopt) {}

PinAnnotationView::PinAnnotationView(const std::shared_ptr<Annotation>& annotation,
                                     std::optional<std::string> reuse_identifier)
    : AnnotationView(annotation, std::move(reuse_identifier)) {
  // Takes the cached image of the default tint and puts the needle's tip on the point; a tint set
  // later replaces only the image.
  SetImage(PinImage(DefaultTintColor()));
  SetCenterOffset(DefaultCenterOffset());
}

graphics::ImageRef PinAnnotationView::PinImage(const graphics::Color& tint) {
  static auto* images = new PinImages();  // reachable from any thread: never destroyed
  return images->Get(tint);
}

// The image is centred on the point, so lifting it by half its 40-point height (−20) puts its
// bottom edge, the needle's tip, on the point.
Point PinAnnotationView::DefaultCenterOffset() { return {0, -kPinHeight / 2}; }

graphics::Color PinAnnotationView::DefaultTintColor() {
  return graphics::Color::FromRGBA(1, 0.231, 0.188, 1);
}

void PinAnnotationView::SetPinTintColor(std::optional<graphics::Color> color) {
  pin_tint_color_ = color;
  // Clearing the tint with nullopt brings back the default colour's image, while pin_tint_color
  // stays empty.
  SetImage(PinImage(color.value_or(DefaultTintColor())));
}

void PinAnnotationView::SetDragState(DragState state, bool animated) {
  // Transient states are stored as their results: kStarting as kDragging, and kEnding and
  // kCanceling as kNone. kNone and kDragging pass through unchanged.
  switch (state) {
    case DragState::kStarting:
      state = DragState::kDragging;
      break;
    case DragState::kEnding:
    case DragState::kCanceling:
      state = DragState::kNone;
      break;
    default:
      break;
  }
  AnnotationView::SetDragState(state, animated);
}

}  // namespace platform::mapkit
