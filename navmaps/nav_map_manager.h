#pragma once

#include <memory>

#include "navmaps/nav_map.h"
#include "platform/bridge/view_manager.h"
#include "platform/mapkit/map_view.h"

// The view manager of the map component "NAVMap": makes each map view, is its delegate, and
// declares the props that the script sets on it.
class NAVMapManager : public platform::bridge::ViewManager,
                      public platform::mapkit::MapViewDelegate,
                      public std::enable_shared_from_this<NAVMapManager> {
 public:
  // `view`: a new map whose delegate is this manager.
  std::shared_ptr<platform::bridge::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;

  // The manager's own prop setters.
  void setRegion(const platform::bridge::Json& json, NAVMap& view);
  void setMapType(const platform::bridge::Json& json, NAVMap& view);

  // ---- MapViewDelegate ----
  // A shape's renderer; none while the shape has none.
  std::shared_ptr<platform::mapkit::OverlayRenderer> RendererForOverlay(
      platform::mapkit::MapView& map,
      const std::shared_ptr<platform::mapkit::Overlay>& overlay) override;
  void WillStartRenderingMap(platform::mapkit::MapView& map) override;
  void DidFinishRenderingMap(platform::mapkit::MapView& map, bool fully_rendered) override;
};
