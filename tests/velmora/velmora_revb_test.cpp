// Revision B guidance: segment switching with the fourth-power arrival test,
// end of route, reset held high, line-of-sight desired heading; and the
// revision's interface lists and default parameter image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/velmora/velmora_harness.h"

namespace vt {
namespace {

class RevB : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Vessel at (6.2, -1.0) with i = 1: the distances to waypoint 2 (7, -1.75) are
// 0.8 and -0.75, sqrt(0.8^4 + 0.75^4) = 0.8521 < 1.5, so segment 2 becomes
// active in this evaluation. error_X/Y still report waypoint 2, WP_x/y already
// waypoint 3 (7, 1.75); segment 2 points along +y (alpha = pi / 2), the
// cross-track error is e = 0.75 cos(pi/2) + 0.8 = 0.8 and
//   psi_d = atan(-0.8 / Delta) + pi / 2 = 0.896055384571344 (Delta 1),
//                                         1.1902899496825317 (Delta 2).
TEST_F(RevB, SwitchesSegmentWithinOneEvaluation) {
  struct Case {
    double Delta;
    double psi_d;
  };
  for (const Case c : {Case{1.0, 0.896055384571344}, Case{2.0, 1.1902899496825317}}) {
    ModelRun r(kRevB);
    ASSERT_TRUE(r.ok());
    r.in.x = 6.2;
    r.in.y = -1.0;
    r.in.Delta = c.Delta;
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], 2.0);
    EXPECT_EQ(s.out[ERROR_X], 7.0 - 6.2);
    EXPECT_EQ(s.out[ERROR_Y], -0.75);
    EXPECT_EQ(s.out[WP_X], 7.0);
    EXPECT_EQ(s.out[WP_Y], 1.75);
    EXPECT_NEAR(s.out[PSI_D], c.psi_d, 1e-12);
  }
}

// The arrival test is sqrt(eX^4 + eY^4) < R_lim, strict, against waypoint 2.
TEST_F(RevB, ArrivalUsesFourthPowers) {
  struct Case {
    double dx;
    double dy;
    double R_lim;
    double k;
  };
  const Case cases[] = {
      {0.9, 0.9, 1.5, 2.0},   // sqrt(2 * 0.9^4) = 1.1455: accepted
      {1.3, 0.0, 1.5, 1.0},   // 1.69 (the Euclidean distance 1.3 would accept)
      {1.2, 0.0, 1.5, 2.0},   // 1.44
      {1.1, 1.1, 1.5, 1.0},   // 1.7112
      {1.0, 0.0, 1.0, 1.0},   // exactly R_lim: not accepted
      {0.0, 0.0, 0.0, 1.0},   // R_lim 0: never
      {0.0, 0.0, -1.0, 1.0},  // negative: never
  };
  for (const Case &c : cases) {
    ModelRun r(kRevB);
    ASSERT_TRUE(r.ok());
    r.set_param(P_R_LIM, 0, c.R_lim);
    r.in.x = 7.0 - c.dx;
    r.in.y = -1.75 - c.dy;
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], c.k) << "dx " << c.dx << " dy " << c.dy << " R_lim " << c.R_lim;
  }
}

// Line-of-sight heading on segment 1 (alpha = 0) from (0, 0): cross-track
// error e = (0 + 1.75) * 1 - (0 - 3) * 0 = 1.75, psi_d = atan(-1.75 / Delta):
//   Delta 1   -> -1.0516502125483738
//   Delta 0.5 -> atan(-3.5) = -1.2924966677897853
//   Delta 0   -> atan(-inf) = -pi / 2
TEST_F(RevB, LineOfSightHeading) {
  struct Case {
    double Delta;
    double psi_d;
  };
  for (const Case c : {Case{1.0, -1.0516502125483738}, Case{0.5, -1.2924966677897853},
                       Case{0.0, -kHalfPi}}) {
    ModelRun r(kRevB);
    ASSERT_TRUE(r.ok());
    r.in.Delta = c.Delta;
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], 1.0);
    EXPECT_EQ(s.out[ERROR_X], 7.0);
    EXPECT_EQ(s.out[ERROR_Y], -1.75);
    EXPECT_EQ(s.out[WP_X], 7.0);
    EXPECT_EQ(s.out[WP_Y], -1.75);
    EXPECT_NEAR(s.out[PSI_D], c.psi_d, 1e-12) << "Delta " << c.Delta;
  }
}

// Delta 0 exactly on the path line: -0 / 0 is not a number, and so is psi_d.
TEST_F(RevB, ZeroLookAheadOnTheLineIsNotANumber) {
  ModelRun r(kRevB);
  ASSERT_TRUE(r.ok());
  r.in.Delta = 0.0;
  r.in.y = -1.75;
  const Step s = r.step();
  EXPECT_TRUE(std::isnan(s.out[PSI_D]));
  EXPECT_EQ(s.out[I_PATH], 1.0);
}

// Sailing the rectangle waypoint by waypoint, one step on each:
//   step 0 at wp 2 (7, -1.75): i 1 -> 2, target wp 3 (7, 1.75), psi_d = pi / 2
//   step 1 at wp 3:            i -> 3, target wp 4 (3, 1.75), psi_d = pi
//   step 2 at wp 4:            i -> 4, target wp 5 (3, -1.75), psi_d = -pi / 2
//   step 3 at wp 5:            i -> 5, the route ends: WP = (0, 0), i = 2 and
//                              psi_d on segment 2 from (3, -1.75): e = 4,
//                              atan(-4) + pi / 2 = 0.244978663126864
//   step 4 at wp 3:            i 2 -> 3 again: the loop runs over segments 2-4
TEST_F(RevB, EndOfRouteContinuesWithSegmentTwo) {
  struct Case {
    double x, y;
    double k, wp_x, wp_y, psi_d;
  };
  const Case route[] = {
      {7.0, -1.75, 2.0, 7.0, 1.75, kHalfPi},
      {7.0, 1.75, 3.0, 3.0, 1.75, kPi},
      {3.0, 1.75, 4.0, 3.0, -1.75, -kHalfPi},
      {3.0, -1.75, 2.0, 0.0, 0.0, 0.244978663126864},
      {7.0, 1.75, 3.0, 3.0, 1.75, kPi},
  };
  ModelRun r(kRevB);
  ASSERT_TRUE(r.ok());
  int n = 0;
  for (const Case &c : route) {
    r.in.x = c.x;
    r.in.y = c.y;
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], c.k) << "step " << n;
    EXPECT_EQ(s.out[WP_X], c.wp_x) << "step " << n;
    EXPECT_EQ(s.out[WP_Y], c.wp_y) << "step " << n;
    EXPECT_EQ(s.out[ERROR_X], 0.0) << "step " << n;
    EXPECT_EQ(s.out[ERROR_Y], 0.0) << "step " << n;
    EXPECT_NEAR(s.out[PSI_D], c.psi_d, 1e-12) << "step " << n;
    n++;
  }
}

// Waypoints 2, 3 and 4 at the vessel's position: the major evaluation accepts
// waypoint 2, the integrator's minor evaluations of the same step accept 3 and
// 4 (one per evaluation); the next step starts on segment 4.
TEST_F(RevB, MinorEvaluationsAcceptFurtherWaypoints) {
  ModelRun r(kRevB);
  ASSERT_TRUE(r.ok());
  for (int c = 2; c <= 4; c++) r.set_waypoint(c, 6.2, -1.0);
  r.set_waypoint(5, 10.0, 0.0);
  r.in.x = 6.2;
  r.in.y = -1.0;
  const Step s0 = r.step();
  EXPECT_EQ(s0.out[I_PATH], 2.0);
  EXPECT_EQ(s0.out[WP_X], 6.2);
  EXPECT_EQ(s0.out[PSI_D], 0.0);  // equal waypoints: atan2(0, 0) = 0, on the line
  EXPECT_EQ(r.item("&velmora_DW.i"), 4.0);
  const Step s1 = r.step();
  EXPECT_EQ(s1.out[I_PATH], 4.0);
  EXPECT_EQ(s1.out[WP_X], 10.0);
  EXPECT_EQ(s1.out[WP_Y], 0.0);
  EXPECT_EQ(s1.out[ERROR_X], 10.0 - 6.2);
  EXPECT_EQ(s1.out[ERROR_Y], 1.0);
}

// Reset held at 1: every evaluation restarts at segment 1. Far from waypoint 2
// k stays 1; within the threshold of waypoint 2 each evaluation restarts and
// accepts it again, so k is 2 in every step.
TEST_F(RevB, ResetHeldHighRestartsEveryEvaluation) {
  ModelRun r(kRevB);
  ASSERT_TRUE(r.ok());
  r.in.reset = 1.0;
  for (int n = 0; n < 5; n++) {
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], 1.0);
    EXPECT_EQ(s.out[WP_X], 7.0);
    EXPECT_EQ(s.out[WP_Y], -1.75);
  }
  r.in.x = 6.2;
  r.in.y = -1.0;
  for (int n = 0; n < 5; n++) {
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], 2.0);
    EXPECT_EQ(s.out[WP_X], 7.0);
    EXPECT_EQ(s.out[WP_Y], 1.75);
    EXPECT_EQ(r.item("&velmora_DW.i"), 2.0);
  }
  // Far away again, still held: back to segment 1 at once.
  r.in.x = 0.0;
  r.in.y = 0.0;
  EXPECT_EQ(r.step().out[I_PATH], 1.0);
}

// Restored indexes beyond the table are the end of the route: eX = eY = 0 is
// always accepted, and the route continues on segment 2 without reading past
// waypoint 5 (even with R_lim 0, which accepts nothing).
TEST_F(RevB, IndexBeyondTheTableEndsTheRoute) {
  for (const double R_lim : {1.5, 0.0}) {
    for (const double i : {5.0, 7.5, 1e300, double(INFINITY)}) {
      ModelRun r(kRevB);
      ASSERT_TRUE(r.ok());
      r.set_param(P_R_LIM, 0, R_lim);
      r.set_item("&velmora_DW.i", i);
      const Step s = r.step();
      EXPECT_EQ(s.out[I_PATH], 2.0) << "i " << i;
      EXPECT_EQ(s.out[WP_X], 0.0);
      EXPECT_EQ(s.out[WP_Y], 0.0);
      EXPECT_EQ(s.out[ERROR_X], 0.0);
      EXPECT_EQ(s.out[ERROR_Y], 0.0);
    }
  }
}

// External inputs and outputs as the host lists them.
TEST_F(RevB, ExternalPortNames) {
  ModelRun r(kRevB, false);
  ASSERT_TRUE(r.ok());
  const char *names[] = {
      "Input/Path controller gains/Kp_u", "Input/Path controller gains/Kp_psi",
      "Input/Path controller gains/Ki_psi", "Input/Path controller gains/Ki_u",
      "Input/Path controller gains/Kd_psi", "Input/Path controller gains/Delta", "Input/reset",
      "Input/Guidance system/u_r", "Input/x", "Input/y", "Input/psi", "Input/VSP_on",
      "Input/pos_x", "Input/pos_y", "Input/pos_psi", "alpha_VSP1", "alpha_VSP2", "omega_VSP1",
      "omega_VSP2", "u_BT", "u_VSP1", "u_VSP2", "Output/Guidance system/u_d",
      "Output/Navigation output/r_hat", "Output/Navigation output/u_hat",
      "Output/Navigation output/v_hat", "Output/Path controller/u_vsp",
      "Output/Path controller/delta", "Output/Path controller/i_path",
      "Output/Path controller/error_u", "Output/Path controller/error_psi",
      "Output/Path controller/psi_d", "Output/Path controller/WP_x",
      "Output/Path controller/WP_y", "Output/Path controller/error_X",
      "Output/Path controller/error_Y"};
  // Ports with the 0.01 s rate: VSP_on, omega_VSP1, omega_VSP2, u_BT.
  const int rate1[] = {11, 17, 18, 19};
  ASSERT_EQ(r.mod.VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 36);
  for (int k = 0; k < 36; k++) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    int32_t index = -5, rate = -5, kind = -5;
    ASSERT_EQ(r.mod.VQRT_GetExtIOSpec(k, &index, buf, &rate, &kind, nullptr, nullptr), 0);
    EXPECT_STREQ(buf, names[k]);
    EXPECT_EQ(index, k < 12 ? k : k - 12);
    EXPECT_EQ(kind, k < 12 ? 0 : 1);
    const bool slow = std::find(std::begin(rate1), std::end(rate1), k) != std::end(rate1);
    EXPECT_EQ(rate, slow ? 1 : 0) << names[k];
  }
}

}  // namespace
}  // namespace vt
