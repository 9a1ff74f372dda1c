#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/application/application.h"
#include "platform/foundation/json.h"

// The script framework's root view as start-up makes it: the script bundle, the module that the
// script starts, the values handed to it, and how it looks while the script loads.
struct RootView {
  struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
  };

  std::optional<std::string> bundle_url;  // a file URL; none when the bundle has no script
  std::string module_name;
  platform::foundation::Json initial_properties = platform::foundation::Json::object();
  platform::foundation::Json launch_options = platform::foundation::Json::object();
  Color background_color;
  platform::application::Rect loading_view_frame;
  // The image file the loading view shows; none: the loading view stays empty.
  std::optional<std::filesystem::path> loading_image;
};

// The application's one window, showing the root view through a plain view controller.
struct Window {
  platform::application::Rect bounds;
  std::shared_ptr<const RootView> root_view;
  bool key_and_visible = false;
};
