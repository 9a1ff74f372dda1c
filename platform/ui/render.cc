/*
 * Renders a view tree into a graphics context. DrawViewHierarchy checks the main queue, runs
 * pending layout and maps the view's bounds onto the target rectangle. The recursive DrawView then
 * paints each view's background, content and subviews, each inside a save/restore pair so
 * transforms and clips stay local to one subtree.
 */
#include "platform/ui/render.h"

#include "platform/ui/main_queue.h"
#include "platform/ui/screen.h"

namespace platform::ui {
namespace {

// Draws `view` in its own bounds' coordinates (the context is already there).
void DrawView(const View& view, graphics::Context& context) {
  // A hidden view or an alpha of 0 skips the whole subtree, subviews included.
  if (view.hidden() || view.alpha() <= 0) return;
  // A partly transparent view is drawn into a layer that is blended once at its alpha, so its
  // subviews don't each blend separately.
  bool layered = view.alpha() < 1;
  if (layered) context.BeginTransparencyLayer();
  context.Save();
  if (view.clips_to_bounds()) context.ClipToRect(view.bounds());
  if (view.background_color().alpha > 0) context.FillRect(view.bounds(), view.background_color());
  view.DrawContent(context);
  for (const auto& child : view.subviews()) {
    context.Save();
    // From this view's bounds into the child's: to its centre, turned, then to its bounds.
    context.Translate(child->center().x, child->center().y);
    context.Rotate(child->rotation());
    context.Translate(-child->bounds().MidX(), -child->bounds().MidY());
    DrawView(*child, context);
    context.Restore();
  }
  context.Restore();
  if (layered) context.EndTransparencyLayer(view.alpha());
}

}  // namespace

std::unique_ptr<graphics::Context> BeginImageContext(const Size& size, bool opaque, double scale) {
  if (scale == 0) scale = Screen::Main().scale;
  return graphics::Context::Create(size, opaque, scale);
}

void DrawViewHierarchy(View& view, graphics::Context& context, const Rect& rect) {
  CheckMainQueue("DrawViewHierarchy");
  view.LayoutIfNeeded();
  const Rect& bounds = view.bounds();
  if (!bounds.size.IsDrawable() || !rect.size.IsDrawable()) return;
  context.Save();
  context.Translate(rect.origin.x, rect.origin.y);
  // Bounds of 200×100 drawn into a 100×50 rect scale by 0.5 on both axes.
  context.ScaleBy(rect.size.width / bounds.size.width, rect.size.height / bounds.size.height);
  context.Translate(-bounds.origin.x, -bounds.origin.y);
  DrawView(view, context);
  context.Restore();
}

}  // namespace platform::ui
