#pragma once

#include <memory>

#include "platform/bridge/view_manager.h"

// The view managers of the map's overlay components, each of which the script places inside a
// map: "NAVMapPolygon", "NAVMapPolyline", "NAVMapCircle", and "NAVMapCallout", the content of
// a marker's callout.
class NAVMapPolygonManager : public platform::bridge::ViewManager {
 public:
  std::shared_ptr<platform::bridge::View> CreateView() override;  // `view`
  void ExportProps(platform::bridge::PropTable& props) override;
};

class NAVMapPolylineManager : public platform::bridge::ViewManager {
 public:
  std::shared_ptr<platform::bridge::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;
};

class NAVMapCircleManager : public platform::bridge::ViewManager {
 public:
  std::shared_ptr<platform::bridge::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;
};

class NAVMapCalloutManager : public platform::bridge::ViewManager {
 public:
  std::shared_ptr<platform::bridge::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;
};
