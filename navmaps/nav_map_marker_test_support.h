#pragma once

// For the tests of markers and the map's commands: a map, its markers and callouts made by the
// script through an in-process bridge under manual time, in a temporary home; an image loader
// whose loads the test finishes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker.h"
#include "navmaps/nav_map_marker_manager.h"
#include "navmaps/nav_map_overlay_managers.h"
#include "navmaps/nav_map_test_support.h"
#include "platform/bridge/image_loader.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/graphics_testing.h"

namespace nav_map_testing {

using platform::bridge::Json;

// Loads that wait for the test: Finish reports one, even one that was cancelled (a loader that
// reports late); each load reports once. Cancelling only marks the load. Settle ends every load
// still waiting as cancelled.
class ManualImageLoader : public platform::bridge::ImageLoader {
 public:
  struct Load {
    Json source;
    Completion completion;
    bool cancelled = false;
  };
  Cancel LoadImage(const Json& source, Completion completion) override {
    auto load = std::make_shared<Load>(Load{source, std::move(completion)});
    loads_.push_back(load);
    return [load] { load->cancelled = true; };
  }
  // Reports load `index` with `image`, or with the error `error` (code kErrorNoImage).
  void Finish(size_t index, platform::graphics::ImageRef image,
              std::optional<std::string> error = std::nullopt) {
    Completion& completion = loads_.at(index)->completion;
    if (error) {
      completion(platform::foundation::Error{kErrorNoImage, *error});
    } else {
      completion(std::move(image));
    }
  }
  void Settle() {
    for (const auto& load : loads_) {
      if (load->completion) {
        load->completion(platform::foundation::Error{kErrorCancelled, "settled by the test"});
      }
    }
  }
  const std::vector<std::shared_ptr<Load>>& loads() const { return loads_; }

 private:
  std::vector<std::shared_ptr<Load>> loads_;
};

// A square image of one colour.
inline platform::graphics::ImageRef SolidImage(int side, platform::graphics::Pixel pixel,
                                               double scale = 1) {
  return platform::graphics::MakeImage(
      side, side, std::vector<platform::graphics::Pixel>(static_cast<size_t>(side * side), pixel),
      scale);
}

class MapScriptTest : public SettledMapTest {
 protected:
  MapScriptTest() {
    platform::bridge::ModuleRegistry registry;
    registry.Add<NAVMapManager>("NAVMapManager");
    registry.Add<NAVMapMarkerManager>("NAVMapMarkerManager");
    registry.Add<NAVMapCalloutManager>("NAVMapCalloutManager");
    harness_ = std::make_unique<platform::bridge::testing::ModuleHarness>(registry);
    harness_->bridge().SetImageLoader(loader_);
  }
  // The loads a test left waiting end as cancelled, so that what they hold is let go before the
  // check that everything settled.
  void TearDown() override {
    loader_->Settle();
    SettledMapTest::TearDown();
  }

  // Calls a method as the script does and runs the queues; the answer lines.
  std::vector<std::string> Call(const std::string& module, const std::string& method,
                                const Json& args) {
    auto call = harness_->Invoke(module, method, args);
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    env_.RunUntilIdle();
    return call.answers->Take();
  }
  int64_t Create(const std::string& component, const Json& props) {
    auto value = platform::bridge::testing::ResolvedValue(
        Call("UIManager", "createView", {component, props}));
    EXPECT_TRUE(value && value->is_number_integer()) << component;
    return value ? value->get<int64_t>() : 0;
  }
  void Update(int64_t tag, const Json& props) { Call("UIManager", "updateView", {tag, props}); }
  void Insert(int64_t parent, int64_t child, int64_t index) {
    Call("UIManager", "insertChild", {parent, child, index});
  }
  void SetFrame(int64_t tag, double x, double y, double width, double height) {
    Call("UIManager", "setFrame", {tag, x, y, width, height});
  }
  template <typename V>
  std::shared_ptr<V> ViewFor(int64_t tag) {
    return std::dynamic_pointer_cast<V>(harness_->bridge().ViewForTag(tag));
  }
  // The view events so far, as "<tag> <name> <action>" lines.
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    for (const std::string& line : harness_->events().Take()) {
      // "view_event <tag> <name> <body>"
      size_t tag_end = line.find(' ', 11);
      size_t name_end = line.find(' ', tag_end + 1);
      Json body = Json::parse(line.substr(name_end + 1));
      lines.push_back(line.substr(11, name_end - 11) + " " +
                      body.value("action", std::string("-")));
    }
    return lines;
  }

  // A 300 × 300 map of the region (0°, 0°) ± 1°, listening to its marker events.
  int64_t MakeMap() {
    int64_t map = Create("NAVMap", {{"onMarkerPress", true},
                                    {"onMarkerSelect", true},
                                    {"onMarkerDeselect", true},
                                    {"onCalloutPress", true}});
    SetFrame(map, 0, 0, 300, 300);
    Update(map,
           {{"region",
             {{"latitude", 0}, {"longitude", 0}, {"latitudeDelta", 2}, {"longitudeDelta", 2}}}});
    return map;
  }
  // A marker at `coordinate`, listening to its events, with the props given.
  int64_t MakeMarker(Json props) {
    props["onPress"] = true;
    props["onSelect"] = true;
    props["onDeselect"] = true;
    props["onCalloutPress"] = true;
    return Create("NAVMapMarker", props);
  }

  std::shared_ptr<ManualImageLoader> loader_ = std::make_shared<ManualImageLoader>();
  std::unique_ptr<platform::bridge::testing::ModuleHarness> harness_;
};

}  // namespace nav_map_testing
