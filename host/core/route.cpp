/*
 * Recognizes route parameters by name and shape, and holds whole routes and single elements to one
 * shared bound test, so both refuse the same coordinates.
 */
#include "host/core/route.h"

#include <cmath>

namespace vqhost {

bool is_route_param(const ParamInfo &p) {
  const std::string tail = "WP data/Value";
  // The length test comes first: for a name shorter than the tail the unsigned subtraction would
  // wrap around.
  return p.name.size() >= tail.size() && p.name.compare(p.name.size() - tail.size(), tail.size(), tail) == 0 &&
         p.dims.size() == 2 && p.dims[0] == 2;
}

namespace {

// The bound itself still passes; NaN and the infinities do not.
bool inside(double v) { return std::isfinite(v) && std::fabs(v) <= kWaypointBound; }

std::string bound_text() {
  return "its coordinates are finite metres from " + format_double(-kWaypointBound) + " to " +
         format_double(kWaypointBound);
}

}  // namespace

void check_route(const std::vector<double> &values, const std::string &what) {
  // Steps by x, y pairs, so k = 4 is waypoint 3; an empty route passes.
  for (size_t k = 0; k + 1 < values.size(); k += 2) {
    if (inside(values[k]) && inside(values[k + 1])) continue;
    throw UsageError(what + ": waypoint " + std::to_string(k / 2 + 1) + ", (" + format_double(values[k]) + ", " +
                     format_double(values[k + 1]) + "), is not a position: " + bound_text());
  }
}

void check_start_route(const ParamInfo &p, const std::vector<double> &values) {
  check_route(values, "the module's default route (parameter \"" + p.name + "\")");
}

void check_route_element(int32_t element, double value, const std::string &what) {
  if (inside(value)) return;
  // Elements count from 0, waypoints from 1: element 5 is the y of waypoint 3.
  throw UsageError(what + ": the " + (element % 2 ? "y" : "x") + " of waypoint " + std::to_string(element / 2 + 1) +
                   ", " + format_double(value) + ", is not a position: " + bound_text());
}

}  // namespace vqhost
