// The 3x3 solve of the thrust allocation, for the pivoting cases that the
// module's fixed matrices never reach. Expected values are worked out by hand
// from the elimination order (first pivot by strict comparison of the first
// column, second pivot after elimination).
#include <gtest/gtest.h>

#include <cmath>

#include "blocks/thrust_allocation.h"

namespace {

// Builds a column-by-column matrix from rows.
void from_rows(const double rows[3][3], double A[9]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) A[i + 3 * j] = rows[i][j];
}

struct SolveCase {
  const char *name;
  double rows[3][3];
  double b[3];
  double y[3];
};

TEST(KestrunMldivide, SolvesWithPartialPivoting) {
  const SolveCase cases[] = {
      // |2| > |1|: row 1 leads. [1 2 0; 2 1 0; 0 0 1] y = (3, 3, 1): y = (1, 1, 1).
      {"row 1 pivot", {{1, 2, 0}, {2, 1, 0}, {0, 0, 1}}, {3, 3, 1}, {1, 1, 1}},
      // Equal magnitudes in the first column: row 0 stays the pivot (a strict
      // test), and the result is still exact: (1, -1, 2).
      {"equal magnitudes", {{2, 1, 0}, {-2, 1, 1}, {2, 0, 1}}, {1, -1, 4}, {1, -1, 2}},
      // Row 2 leads the first column (the others keep the order 1, 0).
      {"row 2 pivot", {{1, 1, 1}, {0, 2, 5}, {4, 0, 0}}, {5, 17, 4}, {1, 1, 3}},
      // Elimination leaves 0 in row 1 of the second column: rows 1 and 2 swap.
      {"second pivot swap", {{2, 1, 0}, {1, 0.5, 1}, {1, 3, 0}}, {4, 5, 7}, {1, 2, 3}},
      // Identity and a diagonal: no elimination effects.
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0.5, -2, 7}, {0.5, -2, 7}},
      {"diagonal", {{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}, {1, 1, 1}, {0.5, 0.25, 0.125}},
  };
  for (const SolveCase &c : cases) {
    SCOPED_TRACE(c.name);
    double A[9];
    from_rows(c.rows, A);
    double A0[9];
    for (int k = 0; k < 9; k++) A0[k] = A[k];
    const double b0[3] = {c.b[0], c.b[1], c.b[2]};
    double y[3] = {-99, -99, -99};
    kestrun_mldivide(A, c.b, y);
    for (int k = 0; k < 3; k++) EXPECT_EQ(y[k], c.y[k]) << k;
    for (int k = 0; k < 9; k++) EXPECT_EQ(A[k], A0[k]) << "A unchanged";
    for (int k = 0; k < 3; k++) EXPECT_EQ(c.b[k], b0[k]) << "B unchanged";
  }
}

// The pivot choice is visible in the rounding of an ill-conditioned system:
// with row 1 as pivot (|2| > |1e-20|) the solve is accurate; a solver that
// kept row 0 would divide by 1e-20 and get y_0 = 0.
TEST(KestrunMldivide, PivotingKeepsSmallLeadingElementHarmless) {
  const double rows[3][3] = {{1e-20, 1, 0}, {2, 1, 0}, {0, 0, 1}};
  double A[9];
  from_rows(rows, A);
  const double b[3] = {1, 3, 5};
  double y[3];
  kestrun_mldivide(A, b, y);
  EXPECT_NEAR(y[0], 1.0, 1e-15);
  EXPECT_NEAR(y[1], 1.0, 1e-15);
  EXPECT_EQ(y[2], 5.0);
}

// No singularity test: a zero pivot gives non-finite values.
TEST(KestrunMldivide, SingularMatrixGivesNonFinite) {
  const double rows[3][3] = {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}};
  double A[9];
  from_rows(rows, A);
  const double b[3] = {1, 2, 3};
  double y[3];
  kestrun_mldivide(A, b, y);
  EXPECT_FALSE(std::isfinite(y[0]) && std::isfinite(y[1]) && std::isfinite(y[2]));
  const double zero[9] = {};
  kestrun_mldivide(zero, b, y);
  for (double v : y) EXPECT_FALSE(std::isfinite(v));
}

// The allocation's demand: (N / 0.845) / 2.629, the sway force unused.
TEST(KestrunMldivide, BowThrusterDemand) {
  EXPECT_EQ(vq_bow_thruster_demand(1.0, 0.5), 0.22507264219526854);
  EXPECT_EQ(vq_bow_thruster_demand(0.0, 2.0), 0.9002905687810742);
  EXPECT_EQ(vq_bow_thruster_demand(3.0, -1.0), -0.4501452843905371);
  EXPECT_EQ(vq_bow_thruster_demand(-7.0, 0.5), (0.5 / 0.845) / 2.629);
}

}  // namespace
