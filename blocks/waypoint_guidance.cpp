#include "blocks/waypoint_guidance.h"

#include <cmath>

#include "runtime/rt_memo.h"
#include "runtime/rt_numeric.h"

namespace {

// Waypoint table element (row, column), both counted from 1.
double wp(const double *table, int row, int col) { return table[2 * (col - 1) + (row - 1)]; }

// Column number of an index already truncated toward zero; the callers pass
// only values from 1.0 to 5.0.
int wp_col(double v) { return static_cast<int>(v); }

// The index of the target waypoint as the law compares it with the route's
// end: i itself for pure pursuit, the next waypoint's number for line of sight.
double target_index(WaypointGuidanceLaw law, double i) {
  return law == VQ_LINE_OF_SIGHT ? std::trunc(i + 1.0) : i;
}

}  // namespace

void vq_waypoint_guidance(WaypointGuidanceLaw law, const WaypointGuidanceInput &in, double &i,
                          WaypointGuidanceOutput &out) {
  const bool los = law == VQ_LINE_OF_SIGHT;
  if (in.reset != 0.0) i = 1.0;
  if (!(i >= 1.0)) i = 1.0;

  double eX;
  double eY;
  if (target_index(law, i) > 5.0) {
    eX = 0.0;
    eY = 0.0;
  } else {
    const int k = wp_col(std::trunc(target_index(law, i)));
    eX = wp(in.table, 1, k) - in.x;
    eY = wp(in.table, 2, k) - in.y;
  }

  if (std::sqrt((eX * eX) * (eX * eX) + (eY * eY) * (eY * eY)) < in.rLim) i += 1.0;

  // End of route: pure pursuit starts again at waypoint 1 (reporting (4, 0)),
  // line of sight continues with segment 2 (reporting (0, 0)).
  double WP_x;
  double WP_y;
  if (target_index(law, i) > 5.0) {
    WP_x = los ? 0.0 : 4.0;
    WP_y = 0.0;
    i = los ? 2.0 : 1.0;
  } else {
    WP_x = wp(in.table, 1, wp_col(std::trunc(target_index(law, i))));
    WP_y = wp(in.table, 2, wp_col(std::trunc(target_index(law, i))));
  }

  double psi_d;
  if (los) {
    const int j = wp_col(std::trunc(i));
    const int k = wp_col(std::trunc(i + 1.0));
    // Within a step every evaluation has the same segment and position
    // (unless the segment switches): the calls keep their last results.
    static rt_Memo<2, 1> segmentAngle;
    static rt_Memo<1, 2> segmentRotation;
    static rt_Memo<1, 1> crossTrackAngle;
    const double delta[2] = {wp(in.table, 2, k) - wp(in.table, 2, j),
                             wp(in.table, 1, k) - wp(in.table, 1, j)};
    const double alpha =
        rt_Kept(segmentAngle, delta, [&] { return rt_atan2d_snf(delta[0], delta[1]); });
    double ca;
    double sa;
    rt_KeptCosSin(segmentRotation, alpha, &ca, &sa);
    const double e = (in.y - wp(in.table, 2, j)) * ca - (in.x - wp(in.table, 1, j)) * sa;
    const double ratio[1] = {-e / in.Delta};
    psi_d = rt_Kept(crossTrackAngle, ratio, [&] { return std::atan(ratio[0]); }) + alpha;
  } else {
    static rt_Memo<2, 1> targetAngle;
    const int t = wp_col(std::trunc(i));
    const double d[2] = {wp(in.table, 2, t) - in.y, wp(in.table, 1, t) - in.x};
    psi_d = rt_Kept(targetAngle, d, [&] { return rt_atan2d_snf(d[0], d[1]); });
  }

  out.k = i;
  out.psi_d = psi_d;
  out.WP_x = WP_x;
  out.WP_y = WP_y;
  out.error_X = eX;
  out.error_Y = eY;
}
