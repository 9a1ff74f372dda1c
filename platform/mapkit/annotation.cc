/*
 * Stores a device fix and heading, moving the coordinate only when a fix is present.
 */
#include "platform/mapkit/annotation.h"

namespace platform::mapkit {

void UserLocation::SetLocation(std::optional<Coordinate> location, std::optional<Heading> heading) {
  location_ = location;
  heading_ = heading;
  if (location) coordinate_ = *location;
}

}  // namespace platform::mapkit
