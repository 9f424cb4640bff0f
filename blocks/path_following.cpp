/*
 * Computes a reference point moving on an ellipse and the backstepping command that makes the
 * vessel follow it. vq_path_point must fill the sine, cosine and tangent first; vq_path_curvature
 * then adds the second derivatives and the third elements that the control functions read.
 * vq_pose_error expresses the pose difference in body axes, vq_virtual_control turns it into the
 * velocity target alpha1, and vq_backstepping_law turns the remaining velocity error into tau.
 * Results pass between the functions through the caller's structures and arrays.
 */
#include "blocks/path_following.h"

#include <cmath>
#include <cstdint>

#include "runtime/rt_memo.h"
#include "runtime/rt_numeric.h"

namespace {

// y = A v for a 3x3 matrix stored column by column, each element accumulated
// from 0.0 over the columns in order.
void mat_vec(const double A[9], const double v[3], double y[3]) {
  for (int i = 0; i < 3; i++) {
    double acc = 0.0;
    for (int j = 0; j < 3; j++) acc += A[i + 3 * j] * v[j];
    // y is written while later rows still read v, so the two must be different arrays.
    y[i] = acc;
  }
}

// y = A^T v: y_i = sum over j of A(j, i) v_j, accumulated from 0.0.
void mat_t_vec(const double A[9], const double v[3], double y[3]) {
  for (int i = 0; i < 3; i++) {
    double acc = 0.0;
    for (int j = 0; j < 3; j++) acc += A[j + 3 * i] * v[j];
    y[i] = acc;
  }
}

// C = A B for 3x3 matrices stored column by column, accumulated from 0.0.
void mat_mul(const double A[9], const double B[9], double C[9]) {
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 3; i++) {
      double acc = 0.0;
      for (int k = 0; k < 3; k++) acc += A[i + 3 * k] * B[k + 3 * j];
      C[i + 3 * j] = acc;
    }
  }
}

// a . b accumulated from 0.0.
double dot(const double a[3], const double b[3]) {
  double acc = 0.0;
  for (int k = 0; k < 3; k++) acc += a[k] * b[k];
  return acc;
}

// Skew matrix of the yaw-rate derivative of R^T, [0 1 0; -1 0 0; 0 0 0],
// column by column.
const int8_t kSkew[9] = {0, -1, 0, 1, 0, 0, 0, 0, 0};

}  // namespace

void vq_path_point(double s, double r_x, double r_y, double x_c, double y_c, PathPoint &path) {
  // One unit of s is a full lap: s = 0.25 gives theta = pi/2 and the point (x_c, y_c + r_y).
  const double theta = s * 6.283185307179586;
  path.S = std::sin(theta);
  path.C = std::cos(theta);
  path.eta_ds[0] = (r_x * -6.283185307179586) * path.S;
  path.eta_ds[1] = (r_y * 6.283185307179586) * path.C;
  path.x_d = path.C * r_x + x_c;
  path.y_d = path.S * r_y + y_c;
}

double vq_path_heading(const PathPoint &path, bool lineOfSight, double x, double y, double Delta) {
  // Without line of sight the heading is just the direction of the path tangent, so the vessel
  // position plays no part.
  if (!lineOfSight) return rt_atan2d_snf(path.eta_ds[1], path.eta_ds[0]);
  const double gamma = rt_atan2d_snf(path.eta_ds[1], path.eta_ds[0]);
  // The offset from the path point, measured at right angles to the tangent. With gamma = 0 and
  // the vessel 1 m towards +y, e_ct = 1; a Delta of 1 then turns the heading by about -0.785 rad,
  // back towards the path.
  const double e_ct = -(x - path.x_d) * std::sin(gamma) + (y - path.y_d) * std::cos(gamma);
  // The small constant keeps the divisor above zero when Delta is 0.
  return std::atan(-e_ct / (Delta + 0.0001)) + gamma;
}

void vq_path_curvature(double r_x, double r_y, PathPoint &path) {
  const double S = path.S;
  const double C = path.C;
  // Second derivatives of the path point with respect to s; they reuse S and C, so the structure
  // must still hold the values for the current s.
  path.eta_dss[0] = (r_x * -39.47841760435743) * C;
  path.eta_dss[1] = (r_y * -39.47841760435743) * S;
  path.eta_ds[2] = rt_atan2d_snf(path.eta_dss[1], path.eta_dss[0]);
  path.eta_dss[2] = rt_atan2d_snf((r_y * -248.05021344239853) * C, (r_x * 248.05021344239853) * S);
}

void vq_speed_assignment(const PathPoint &path, double r_x, double r_y, double u_d,
                         SpeedAssignment &speed) {
  const double S = path.S;
  const double C = path.C;
  // The tangent's length is Npath times 2 pi, which is how far the point moves per unit of s.
  const double Npath = std::sqrt(r_x * r_x * S * S + r_y * r_y * C * C);
  // Turns a speed along the path into a rate of s: radii of 10 and u_d = 1 give about 1 / 62.83 =
  // 0.0159. The added constant keeps the division defined when both radii are 0.
  speed.v_s = u_d / (Npath * 6.283185307179586 + 0.0001);
  speed.u_d_t = (Npath * 6.283185307179586) * speed.v_s;
  speed.v_ss =
      -((r_y * r_y * 12.566370614359172 * S * C - r_x * r_x * 12.566370614359172 * S * C) * u_d) /
      (rt_powd_snf(r_x * r_x * S * S + r_y * r_y * S * S, 1.5) * 12.566370614359172 + 0.0001);
}

void vq_pose_error(double x, double y, double psi_m, double x_d, double y_d, double psi_d_wrapped,
                   PoseError &error) {
  // The measured heading is the same in every evaluation of a step.
  double cpsi;
  double spsi;
  rt_KeptHeadingCosSin(psi_m, &cpsi, &spsi);
  const double Rt[9] = {cpsi, -spsi, 0.0, spsi, cpsi, 0.0, 0.0, 0.0, 1.0};
  // The rotation is stored with the error because the virtual control and the backstepping
  // functions reuse it.
  for (int k = 0; k < 9; k++) error.Rt[k] = Rt[k];
  error.e[0] = x - x_d;
  error.e[1] = y - y_d;
  error.e[2] = psi_m - psi_d_wrapped;
  mat_vec(error.Rt, error.e, error.z1r);
}

void vq_virtual_control(const BacksteppingGains &gains, const PoseError &error,
                        const PathPoint &path, double v_s, double Rt_eta_ds[3], double alpha1[3]) {
  mat_vec(error.Rt, path.eta_ds, Rt_eta_ds);
  // The first term drives the body-axis error towards zero and the second adds the motion of the
  // reference itself. Rt_eta_ds is handed back because vq_path_gradient needs it too.
  for (int k = 0; k < 3; k++) alpha1[k] = -gains.Kp[k] * error.z1r[k] + Rt_eta_ds[k] * v_s;
}

void vq_backstepping_rates(const double nu[3], const PoseError &error, const PathPoint &path,
                           const SpeedAssignment &speed, const double alpha1[3],
                           const BacksteppingGains &gains, double z_2[3], double alpha1s[3]) {
  const double *Rt = error.Rt;
  const double *Kp = gains.Kp;
  const double v_s = speed.v_s;
  for (int k = 0; k < 3; k++) z_2[k] = nu[k] - alpha1[k];

  // alpha1s = K_p R^T eta_d^s + R^T (v_s eta_d^ss + eta_d^s v_s^s).
  double g[3];
  // Product rule for the derivative of v_s * eta_ds with respect to s.
  for (int k = 0; k < 3; k++) g[k] = v_s * path.eta_dss[k] + path.eta_ds[k] * speed.v_ss;
  double KpRt[9];
  for (int j = 0; j < 3; j++) {
    // Kp acts as a diagonal matrix, so gain i scales row i of Rt. The term is positive in alpha1s
    // because the error falls as the reference advances, and alpha1 holds the error with a minus
    // sign.
    for (int i = 0; i < 3; i++) KpRt[i + 3 * j] = Kp[i] * Rt[i + 3 * j];
  }
  double alpha1s_a[3];
  double alpha1s_b[3];
  mat_vec(KpRt, path.eta_ds, alpha1s_a);
  mat_vec(Rt, g, alpha1s_b);
  for (int k = 0; k < 3; k++) alpha1s[k] = alpha1s_a[k] + alpha1s_b[k];
}

void vq_backstepping_command(const double nu[3], const PoseError &error, const double z1[3],
                             const PathPoint &path, const SpeedAssignment &speed,
                             const BacksteppingGains &gains, const double xi[3],
                             const double M[9], const double z_2[3], const double alpha1s[3],
                             double tau[3]) {
  const double *z1r = error.z1r;
  const double *Rt = error.Rt;
  const double *Kp = gains.Kp;
  const double v_s = speed.v_s;

  // sigma: the part of the derivative of alpha_1 that does not depend on s.
  const double r = nu[2];
  const double q[3] = {nu[0] - r * z1r[1], nu[1] + r * z1r[0], r};
  double rSkew[9];
  for (int k = 0; k < 9; k++) rSkew[k] = r * static_cast<double>(kSkew[k]);
  double RdotT[9];
  // The skew factor must stand on the left. At heading 0 and r = 0.5, Rt is the identity and p
  // becomes (0.5 * eta_ds[1], -0.5 * eta_ds[0], 0).
  mat_mul(rSkew, Rt, RdotT);
  double p[3];
  mat_vec(RdotT, path.eta_ds, p);
  const double sigma[3] = {-Kp[0] * q[0] - p[0] * v_s, -Kp[1] * q[1] - p[1] * v_s, -Kp[2] * q[2]};

  // Feedback on the pose error z1 passed by the caller, not on error.z1r, plus damping of the
  // velocity error z_2.
  const double f[3] = {-z1[0] - gains.Kd[0] * z_2[0], -z1[1] - gains.Kd[1] * z_2[1],
                       -z1[2] - gains.Kd[2] * z_2[2]};

  double Msigma[3];
  double Malpha1s[3];
  mat_vec(M, sigma, Msigma);
  mat_vec(M, alpha1s, Malpha1s);
  for (int k = 0; k < 3; k++) {
    // alpha1s is a derivative with respect to s, so v_s converts it to a rate in time before it is
    // added to Msigma. Multiplying both by M turns accelerations into forces and a moment.
    tau[k] = f[k] + Msigma[k] + Malpha1s[k] * v_s - gains.Kb[k] * xi[k];
  }
}

void vq_backstepping_law(const double nu[3], const PoseError &error, const double z1[3],
                         const PathPoint &path, const SpeedAssignment &speed,
                         const double alpha1[3], const BacksteppingGains &gains, const double xi[3],
                         const double M[9], double z_2[3], double alpha1s[3], double tau[3]) {
  // Must run first: it writes the z_2 and alpha1s that the command reads.
  vq_backstepping_rates(nu, error, path, speed, alpha1, gains, z_2, alpha1s);
  vq_backstepping_command(nu, error, z1, path, speed, gains, xi, M, z_2, alpha1s, tau);
}

double vq_path_gradient(const double Rt_eta_ds[3], const PoseError &error, const double z_2[3],
                        const double M[9], const double alpha1s[3]) {
  double c1[3];
  for (int k = 0; k < 3; k++) c1[k] = -Rt_eta_ds[k];
  double c2[3];
  mat_t_vec(M, alpha1s, c2);
  // For a symmetric M this is the slope along s of half the squared pose error plus half of z_2
  // weighted by M, with pose and nu held. Rt_eta_ds = (2, 0, 0), z1r = (3, 0, 0) and z_2 = 0 give
  // -6: moving s forward reduces the error.
  return dot(c1, error.z1r) - dot(z_2, c2);
}
