#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_test_support.h"
#include "platform/mapkit/testing/map_view_testing.h"

// A map as its manager makes it, 300 x 600 points, over a region around 48° N 11° E, rendering
// only when a test says so; on the manual clock.
class ManagedMapTest : public SettledMapTest {
 protected:
  void SetUp() override {
    OnMain([&] {
      manager_ = std::make_shared<NAVMapManager>();
      map_ = std::static_pointer_cast<NAVMap>(manager_->CreateView());
      map_->SetFrame({{0, 0}, {300, 600}});
      platform::mapkit::testing::SetAutomaticRendering(*map_, false);
      map_->SetRegion(platform::mapkit::CoordinateRegion{{48.0, 11.0}, InitialSpan()}, false);
    });
  }
  void TearDown() override {
    OnMain([&] {
      map_.reset();
      manager_.reset();
    });
    SettledMapTest::TearDown();
  }
  virtual platform::mapkit::CoordinateSpan InitialSpan() const { return {0.02, 0.014}; }

  std::shared_ptr<NAVMapManager> manager_;
  std::shared_ptr<NAVMap> map_;
};
