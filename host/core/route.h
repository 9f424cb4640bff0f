// The waypoint route of a controller module: the parameter that holds it (a
// name ending in "WP data/Value", two rows, x and y of each waypoint, column
// after column) and the bound its positions keep. Every route a run starts
// with or is tuned to is checked against it, wherever it comes from: the
// module's defaults, --set, --tune, a serve edit; `vqhost plot` applies the
// same bound to the routes it draws.
#ifndef VQHOST_ROUTE_H
#define VQHOST_ROUTE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/core/model_info.h"
#include "host/core/plant.h"

namespace vqhost {

// A waypoint lies within this distance of the origin on each axis, in
// metres: the simulated vessel starts no further out.
inline constexpr double kWaypointBound = kPlantPositionBound;

// Whether `p` is a module's waypoint route.
bool is_route_param(const ParamInfo &p);

// Throws UsageError when a waypoint of the route `values` (x1, y1, x2, ...)
// is not a position: "WHAT: waypoint K, (X, Y), is not a position: its
// coordinates are finite metres from -1e+07 to 1e+07".
void check_route(const std::vector<double> &values, const std::string &what);
// check_route for the route `values` a run starts from, the module's
// defaults of parameter `p` with any writes over them: "the module's default
// route (parameter "NAME"): waypoint K, ...".
void check_start_route(const ParamInfo &p, const std::vector<double> &values);
// The same for element `element` of the route alone (NAME[k]=VALUE).
void check_route_element(int32_t element, double value, const std::string &what);

}  // namespace vqhost

#endif
