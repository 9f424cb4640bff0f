#include "blocks/thrust_allocation.h"

#include <cmath>

namespace {

// Thrust configuration: maps actuator forces (F_1, F_2, F_3) to (X, Y, N).
// Rows [1 0 0; 0 1 1; 0 -0.4575 0.3875], stored column by column.
constexpr double kThrustConfig[9] = {1.0, 0.0, 0.0, 0.0, 1.0, -0.4575, 0.0, 1.0, 0.3875};

// Force per unit command of each actuator: diag(1.165, 1.165, 2.629).
constexpr double kForcePerCommand[9] = {1.165, 0.0, 0.0, 0.0, 1.165, 0.0, 0.0, 0.0, 2.629};

}  // namespace

namespace {

// The elimination of A in kestrun_mldivide: the pivot rows and the factors,
// which depend on A alone.
struct Mldivide3 {
  double W[9];
  int r1, r2, r3;
};

// |x| for the pivot comparisons; usable in constant evaluation.
constexpr double magnitude(double x) { return x < 0.0 ? -x : x; }

constexpr Mldivide3 mldivide_factor(const double A[9]) {
  Mldivide3 f{};
  double *W = f.W;
  for (int k = 0; k < 9; k++) W[k] = A[k];

  int r1 = 0;
  int r2 = 1;
  int r3 = 2;
  double maxval = magnitude(A[0]);
  const double a21 = magnitude(A[1]);
  if (a21 > maxval) {
    maxval = a21;
    r1 = 1;
    r2 = 0;
  }
  if (magnitude(A[2]) > maxval) {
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
  if (magnitude(W[r3 + 3]) > magnitude(W[r2 + 3])) {
    const int t = r2;
    r2 = r3;
    r3 = t;
  }
  W[r3 + 3] /= W[r2 + 3];
  W[r3 + 6] -= W[r3 + 3] * W[r2 + 6];
  f.r1 = r1;
  f.r2 = r2;
  f.r3 = r3;
  return f;
}

// The substitution of kestrun_mldivide for one right-hand side. Inlined, so
// that with a factor known at compile time the pivot rows are fixed, a
// division by 1.0 (x / 1.0 is x) falls away and what the caller does not read
// is not computed; every value that is computed keeps its operations.
[[gnu::always_inline]] inline void mldivide_solve(const Mldivide3 &f, const double B[3],
                                                  double Y[3]) {
  const double *W = f.W;
  const int r1 = f.r1;
  const int r2 = f.r2;
  const int r3 = f.r3;
  Y[1] = B[r2] - B[r1] * W[r2];
  Y[2] = (B[r3] - B[r1] * W[r3]) - W[r3 + 3] * Y[1];
  Y[2] /= W[r3 + 6];
  Y[0] = B[r1] - W[r1 + 6] * Y[2];
  Y[1] -= W[r2 + 6] * Y[2];
  Y[1] /= W[r2 + 3];
  Y[0] -= W[r1 + 3] * Y[1];
  Y[0] /= W[r1];
}

// The two fixed matrices of the allocation, eliminated once, by the compiler,
// with the same operations as at run time.
constexpr Mldivide3 kThrustConfigFactor = mldivide_factor(kThrustConfig);
constexpr Mldivide3 kForcePerCommandFactor = mldivide_factor(kForcePerCommand);

}  // namespace

void kestrun_mldivide(const double A[9], const double B[3], double Y[3]) {
  mldivide_solve(mldivide_factor(A), B, Y);
}

double vq_bow_thruster_demand(double X, double N) {
  const double demand[3] = {X, 0.0, N};
  double forces[3];
  double commands[3];
  mldivide_solve(kThrustConfigFactor, demand, forces);
  mldivide_solve(kForcePerCommandFactor, forces, commands);
  return commands[2];
}
