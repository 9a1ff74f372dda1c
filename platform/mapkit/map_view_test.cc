#include "platform/mapkit/map_view.h"

#include <gtest/gtest.h>

#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"

namespace platform::mapkit {
namespace {

class MapViewTest : public ::testing::Test {
 protected:
  void OnMain(const std::function<void()>& block) { dispatch::DispatchQueue::Main()->Sync(block); }

  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
};

TEST_F(MapViewTest, HasAnAttributionLabel) {
  OnMain([] {
    auto map = std::make_shared<MapView>(graphics::MakeRect(0, 0, 300, 300));
    ASSERT_FALSE(map->subviews().empty());
    EXPECT_EQ(map->subviews()[0]->ClassName(), "MKAttributionLabel");
  });
}

}  // namespace
}  // namespace platform::mapkit
