#pragma once

#include <memory>

#include "platform/graphics/context.h"
#include "platform/ui/view.h"

namespace platform::ui {

// An image context of `size` points, as the platform opens one: `scale` 0 means the main
// screen's scale. nullptr when nothing can be drawn at that size (graphics::Context::Create).
std::unique_ptr<graphics::Context> BeginImageContext(const Size& size, bool opaque, double scale);

// Draws `view` with its subviews into `rect` of `context`, the view's bounds stretched over the
// rectangle, after pending layout has run. Hidden views and views of alpha 0 draw nothing; a
// view's alpha applies to it and its subviews together; each view's background colour comes
// first, then its content (View::DrawContent), then its subviews in order. Main queue.
void DrawViewHierarchy(View& view, graphics::Context& context, const Rect& rect);

}  // namespace platform::ui
