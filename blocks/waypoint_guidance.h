// Waypoint selection and desired heading of the heading controller, for a
// route of five waypoints.
//
// Two guidance laws share the selection logic and differ in a small branch:
// - pure pursuit: the waypoint index i is the number of the target waypoint,
//   the desired heading points from the measured position at it, and after the
//   last waypoint the route restarts at waypoint 1;
// - line of sight: i is the number of the waypoint at which the active segment
//   starts (its target is waypoint i + 1), the desired heading is the segment's
//   direction corrected by the cross-track error over the look-ahead distance,
//   and after the last segment the route continues with segment 2.
//
// Frames and units: earth-fixed positions in m, headings in rad. The waypoint
// table holds the five waypoints column by column: (x_1, y_1, x_2, y_2, ...).
#ifndef VQ_BLOCKS_WAYPOINT_GUIDANCE_H
#define VQ_BLOCKS_WAYPOINT_GUIDANCE_H

enum WaypointGuidanceLaw { VQ_PURE_PURSUIT, VQ_LINE_OF_SIGHT };

// Inputs of one evaluation. table and rLim are read from the read-side
// parameter copy; Delta is used by line of sight only.
struct WaypointGuidanceInput {
  double x;             // measured position, first coordinate, m
  double y;             // measured position, second coordinate, m
  double reset;         // nonzero: restart the route at waypoint 1
  double Delta;         // look-ahead distance, m
  double rLim;          // acceptance threshold of the arrival test
  const double *table;  // 10 doubles, the waypoints column by column
};

struct WaypointGuidanceOutput {
  double k;        // waypoint index after this evaluation
  double psi_d;    // desired heading, rad (not wrapped)
  double WP_x;     // target waypoint, first coordinate, m (0 or 4 past the route's end)
  double WP_y;     // target waypoint, second coordinate, m
  double error_X;  // target minus position, first coordinate, m (0 past the end)
  double error_Y;  // target minus position, second coordinate, m
};

// Step thread: updates the waypoint index i (the model's discrete state) and
// computes the outputs. A reset restarts the route at 1.0, and so does an index
// below 1.0 or not-a-number (only a restored snapshot can hold one). The
// arrival test compares the square root of the sum of the fourth powers of the
// differences with rLim (strictly less), and advances i by 1.0.
void vq_waypoint_guidance(WaypointGuidanceLaw law, const WaypointGuidanceInput &in, double &i,
                          WaypointGuidanceOutput &out);

#endif
