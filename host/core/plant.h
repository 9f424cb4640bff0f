// The simulated vessel of `vqhost sim`: a three-degree-of-freedom surface
// vessel in the horizontal plane,
//   eta' = R(psi) nu,   M nu' + D nu = tau,
// with the pose eta = (x, y, psi) in earth axes, the velocity nu = (u, v, r)
// in body axes and the generalized force tau = (X, Y, N). The force is held
// over each step and limited elementwise; the state advances with the
// classical fourth-order Runge-Kutta method.
#ifndef VQHOST_PLANT_H
#define VQHOST_PLANT_H

#include <array>
#include <string>
#include <vector>

namespace vqhost {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;  // [row][column]

struct PlantParams {
  // Inertia (rigid body and added mass) of the maneuvering model.
  Mat3 M{{{16.79, 0.0, 0.0}, {0.0, 24.79, 0.554625}, {0.0, 0.554625, 2.76}}};
  // Linear damping.
  Mat3 D{{{2.0, 0.0, 0.0}, {0.0, 7.0, 0.0}, {0.0, 0.0, 0.5}}};
  // Limits of the applied force: |X| <= X_max, |Y| <= Y_max, |N| <= N_max.
  double X_max = 10.0, Y_max = 10.0, N_max = 3.0;
  // Initial pose and velocity.
  Vec3 eta0{0.0, 0.0, 0.0};
  // Which elements of eta0 a user set; the others are the start of the
  // model's scenario (format_plant_params leaves them out).
  std::array<bool, 3> eta0Set{false, false, false};
  Vec3 nu0{0.0, 0.0, 0.0};
};

// One documented plant parameter: its name, what it sets and its unit.
struct PlantParamDoc {
  std::string name, meaning;
};
const std::vector<PlantParamDoc> &plant_param_docs();

// Applies NAME=VALUE (or NAME=v1,...,v9 for the whole matrices M and D, row by
// row). Throws UsageError naming the culprit and the valid names.
void set_plant_param(PlantParams &p, const std::string &assignment, const std::string &where = "");
// Reads a parameter file: one NAME = VALUE per line, '#' starts a comment,
// blank lines are ignored. Throws UsageError with the file and line.
void read_plant_file(PlantParams &p, const std::string &path);
// The parameters as lines of a parameter file; start-pose elements that
// were not set are comments, with their values where `startKnown` (`p` holds
// the start of the model's scenario, sim_default_plant), else without.
std::string format_plant_params(const PlantParams &p, bool startKnown = false);

// Bounds of the plant's settings: beyond them the vessel is no vessel this
// model describes, and its state leaves the range where it stays accurate.
inline constexpr double kPlantMatrixBound = 1e9;    // elements of M and D
inline constexpr double kPlantPositionBound = 1e7;  // |x0|, |y0| in m
inline constexpr double kPlantRateBound = 1e3;      // |psi0| in rad, |u0|, |v0| in m/s, |r0| in rad/s

// Throws UsageError naming the fault: a setting out of its bounds or not
// finite, an inertia matrix that is not symmetric positive definite, a
// damping matrix whose symmetric part is not positive semidefinite.
void check_plant_params(const PlantParams &p);

class Plant {
 public:
  // Throws UsageError as check_plant_params does, or when M is singular.
  explicit Plant(const PlantParams &p);

  // Throws UsageError when the fixed-step integration at the step h is
  // certainly unstable for M and D (a velocity mode that decays faster than
  // the method follows at that step), by bounds that never refuse a stable one.
  void check_step(double h) const;
  // Advances the state by h seconds with the force `tau` (limited first)
  // held constant.
  void step(const Vec3 &tau, double h);
  // The force after the limits.
  Vec3 limit(const Vec3 &tau) const;

  const Vec3 &eta() const { return eta_; }  // psi not wrapped
  const Vec3 &nu() const { return nu_; }
  const PlantParams &params() const { return p_; }

 private:
  void derivative(const std::array<double, 6> &s, const Vec3 &tau, std::array<double, 6> &ds) const;
  PlantParams p_;
  Mat3 Minv_{};
  Vec3 eta_{}, nu_{};
};

double wrap_angle(double a);  // to [-pi, pi)

}  // namespace vqhost

#endif
