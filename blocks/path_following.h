// Blocks of the maneuvering controller: the elliptic path and its desired
// heading, the pose error, the speed assignment ("Tracking update law"), the
// virtual control, the backstepping control law and the gradient V_s of the
// path-parameter update law. Each block computes from its inputs only; the
// model calls them in block order and keeps every value that is a signal.
//
// Frames and quantities: eta = (x, y, psi), earth-fixed position in m and
// heading in rad; nu = (u, v, r), body-axis surge and sway speed in m/s and yaw
// rate in rad/s; tau = (X, Y, N), commanded surge force, sway force and yaw
// moment in body axes, in the units of the control law. s is the path
// parameter (one lap of the ellipse per unit of s, no unit). 3x3 matrices are
// stored column by column: element (i, j), 0-based, at index i + 3 * j.
//
// Every function here may run on the step thread: none allocates, prints or
// locks.
#ifndef VQ_BLOCKS_PATH_FOLLOWING_H
#define VQ_BLOCKS_PATH_FOLLOWING_H

// The path at s, and its derivatives with respect to s.
struct PathPoint {
  double S;           // sin(2 pi s)
  double C;           // cos(2 pi s)
  double x_d;         // desired position, first coordinate, m
  double y_d;         // desired position, second coordinate, m
  double eta_ds[3];   // first derivative: position elements in m, then the
                      // arc tangent of the second derivative, rad
  double eta_dss[3];  // second derivative: position elements in m, then the
                      // arc tangent of the third derivative, rad
};

// Path position and tangent: x_d = C r_x + x_c, y_d = S r_y + y_c, and the
// position elements of eta_ds, for the ellipse of semi-axes (r_x, r_y) in m
// about the centre (x_c, y_c) in m.
void vq_path_point(double s, double r_x, double r_y, double x_c, double y_c, PathPoint &path);

// Desired heading at the path point, rad. Without line of sight: the direction
// of the path tangent. With line of sight: the tangent direction gamma plus
// atan(-e / (Delta + 0.0001)), e being the cross-track error of the measured
// position (x, y) in m and Delta the look-ahead distance in m.
double vq_path_heading(const PathPoint &path, bool lineOfSight, double x, double y, double Delta);

// Path curvature: the position elements of eta_dss and the heading elements
// of eta_ds and eta_dss.
void vq_path_curvature(double r_x, double r_y, PathPoint &path);

// Speed assignment: the speed along s that yields the commanded speed u_d in
// m/s along the path.
struct SpeedAssignment {
  double v_s;    // rate of s that gives u_d, 1/s
  double u_d_t;  // speed along the path that v_s produces, m/s
  double v_ss;   // derivative term v_s^s
};
void vq_speed_assignment(const PathPoint &path, double r_x, double r_y, double u_d,
                         SpeedAssignment &speed);

// Pose error in body axes.
struct PoseError {
  double Rt[9];   // R(psi_m)^T
  double e[3];    // (x - x_d, y - y_d, psi_m - psi_d_wrapped), earth axes, m and rad
  double z1r[3];  // R(psi_m)^T e, body axes (the heading element not wrapped)
};
void vq_pose_error(double x, double y, double psi_m, double x_d, double y_d, double psi_d_wrapped,
                   PoseError &error);

// Gains of the control law, each per body axis in the order (u, v, r) or
// (x, y, psi).
struct BacksteppingGains {
  double Kp[3];  // K_p_x, K_p_y, K_p_psi
  double Kd[3];  // K_d_u, K_d_v, K_d_r
  double Kb[3];  // K_b_u, K_b_v, K_b_r
};

// Virtual control alpha_1 = -K_p z_1r + (R^T eta_d^s) v_s; also returns
// R^T eta_d^s, which the gradient needs.
void vq_virtual_control(const BacksteppingGains &gains, const PoseError &error,
                        const PathPoint &path, double v_s, double Rt_eta_ds[3], double alpha1[3]);

// Backstepping control law. Inputs: the estimated body velocity nu, the pose
// error with z1 = (z1r[0], z1r[1], wrapped heading error), the path, the speed
// assignment, the virtual control alpha1, the gains, the control-law
// integrator states xi and the inertia matrix M. Outputs: the velocity error
// z_2 = nu - alpha1, the derivative alpha1s of alpha1 with respect to s, and
// the command tau = f + M sigma + (M alpha1s) v_s - K_b xi.
void vq_backstepping_law(const double nu[3], const PoseError &error, const double z1[3],
                         const PathPoint &path, const SpeedAssignment &speed,
                         const double alpha1[3], const BacksteppingGains &gains, const double xi[3],
                         const double M[9], double z_2[3], double alpha1s[3], double tau[3]);

// The two halves of the law: the velocity error z_2 and alpha1s (all that the
// path-parameter rate and the integrator need), and the command tau from them.
void vq_backstepping_rates(const double nu[3], const PoseError &error, const PathPoint &path,
                           const SpeedAssignment &speed, const double alpha1[3],
                           const BacksteppingGains &gains, double z_2[3], double alpha1s[3]);
void vq_backstepping_command(const double nu[3], const PoseError &error, const double z1[3],
                             const PathPoint &path, const SpeedAssignment &speed,
                             const BacksteppingGains &gains, const double xi[3],
                             const double M[9], const double z_2[3], const double alpha1s[3],
                             double tau[3]);

// Gradient of the path-parameter update law:
// V_s = (-R^T eta_d^s) . z1r - z_2 . (M^T alpha1s), the heading error unwrapped.
double vq_path_gradient(const double Rt_eta_ds[3], const PoseError &error, const double z_2[3],
                        const double M[9], const double alpha1s[3]);

#endif
