#include "blocks/thrust_allocation.h"

#include <cmath>

namespace {

// Thrust configuration: maps actuator forces (F_1, F_2, F_3) to (X, Y, N).
// Rows [1 0 0; 0 1 1; 0 -0.4575 0.3875], stored column by column.
const double kThrustConfig[9] = {1.0, 0.0, 0.0, 0.0, 1.0, -0.4575, 0.0, 1.0, 0.3875};

// Force per unit command of each actuator: diag(1.165, 1.165, 2.629).
const double kForcePerCommand[9] = {1.165, 0.0, 0.0, 0.0, 1.165, 0.0, 0.0, 0.0, 2.629};

}  // namespace

void kestrun_mldivide(const double A[9], const double B[3], double Y[3]) {
  double W[9];
  for (int k = 0; k < 9; k++) W[k] = A[k];

  int r1 = 0;
  int r2 = 1;
  int r3 = 2;
  double maxval = std::fabs(A[0]);
  const double a21 = std::fabs(A[1]);
  if (a21 > maxval) {
    maxval = a21;
    r1 = 1;
    r2 = 0;
  }
  if (std::fabs(A[2]) > maxval) {
    r1 = 2;
    r2 = 1;
    r3 = 0;
  }

  W[r2] = A[r2] / A[r1];
  W[r3] /= W[r1];
  W[r2 + 3] -= W[r2] * W[r1 + 3];
  W[r3 + 3] -= W[r3] * W[r1 + 3];
  W[r2 + 6] -= W[r2] * W[r1 + 6];
  W[r3 + 6] -= W[r3] * W[r1 + 6];
  if (std::fabs(W[r3 + 3]) > std::fabs(W[r2 + 3])) {
    const int t = r2;
    r2 = r3;
    r3 = t;
  }
  W[r3 + 3] /= W[r2 + 3];
  W[r3 + 6] -= W[r3 + 3] * W[r2 + 6];

  Y[1] = B[r2] - B[r1] * W[r2];
  Y[2] = (B[r3] - B[r1] * W[r3]) - W[r3 + 3] * Y[1];
  Y[2] /= W[r3 + 6];
  Y[0] = B[r1] - W[r1 + 6] * Y[2];
  Y[1] -= W[r2 + 6] * Y[2];
  Y[1] /= W[r2 + 3];
  Y[0] -= W[r1 + 3] * Y[1];
  Y[0] /= W[r1];
}

double vq_bow_thruster_demand(double X, double N) {
  const double demand[3] = {X, 0.0, N};
  double forces[3];
  double commands[3];
  kestrun_mldivide(kThrustConfig, demand, forces);
  kestrun_mldivide(kForcePerCommand, forces, commands);
  return commands[2];
}
