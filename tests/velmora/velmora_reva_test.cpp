// Revision A guidance: pure pursuit of the target waypoint, the restart of
// the route after waypoint 5 with its (4.0, 0.0) report, and the revision's
// port list (no Delta input, reset is input 5).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/velmora/velmora_harness.h"

namespace vt {
namespace {

class RevA : public ::testing::Test {
 protected:
  TempDir dir_;
};

// From (0, 0) the target is waypoint 1 (3, -1.75): error (3, -1.75), k 1,
// psi_d = atan2(-1.75, 3) = -0.5280744484263596.
TEST_F(RevA, SteersStraightAtTheTarget) {
  ModelRun r(kRevA);
  ASSERT_TRUE(r.ok());
  const Step s = r.step();
  EXPECT_EQ(s.out[I_PATH], 1.0);
  EXPECT_EQ(s.out[ERROR_X], 3.0);
  EXPECT_EQ(s.out[ERROR_Y], -1.75);
  EXPECT_EQ(s.out[WP_X], 3.0);
  EXPECT_EQ(s.out[WP_Y], -1.75);
  EXPECT_NEAR(s.out[PSI_D], -0.5280744484263596, 1e-12);
}

// Arrival at waypoint 1, sqrt(eX^4 + eY^4) < R_lim with the default 1.0.
//   (0.5, 0.25) from (2.5, -1.5): 0.2577, accepted; psi_d already points at
//     waypoint 2: atan2(-1.75 + 1.5, 7 - 2.5) = -0.05549850524571683, while
//     error_X/Y still report 0.5 and -0.25.
//   (0.95, 0.5): 0.9365 accepted (the Euclidean distance 1.07 would not be).
//   (1.2, 0): 1.44 not accepted (revision B's 1.5 would accept).
TEST_F(RevA, ArrivalSwitchesTheTargetAtOnce) {
  struct Case {
    double x, y;
    double k, psi_d;
  };
  const Case cases[] = {
      {2.5, -1.5, 2.0, -0.05549850524571683},
      {2.05, -2.25, 2.0, std::atan2(-1.75 + 2.25, 7.0 - 2.05)},
      {1.8, -1.75, 1.0, 0.0},
  };
  for (const Case &c : cases) {
    ModelRun r(kRevA);
    ASSERT_TRUE(r.ok());
    r.in.x = c.x;
    r.in.y = c.y;
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], c.k) << "at " << c.x << ", " << c.y;
    EXPECT_EQ(s.out[ERROR_X], 3.0 - c.x);
    EXPECT_EQ(s.out[ERROR_Y], -1.75 - c.y);
    EXPECT_EQ(s.out[WP_X], c.k == 2.0 ? 7.0 : 3.0);
    EXPECT_EQ(s.out[WP_Y], -1.75);
    EXPECT_NEAR(s.out[PSI_D], c.psi_d, 1e-12);
  }
}

// The route waypoint by waypoint:
//   step 0 at wp 1: target wp 2, psi_d = atan2(0, 4) = 0
//   step 1 at wp 2: target wp 3, psi_d = pi / 2
//   step 2 at wp 3: target wp 4, psi_d = pi
//   step 3 at wp 4: target wp 5, psi_d = -pi / 2
//   step 4 at wp 5: i passes 5, the route restarts: WP = (4.0, 0.0), k = 1,
//                   psi_d toward wp 1 = the vessel's position: atan2(0, 0) = 0
//   step 5 at wp 5: waypoint 1 is the same point, so a minor evaluation of
//                   step 4 already accepted it: k = 2, error (4, 0)
TEST_F(RevA, RouteRestartsAfterWaypointFive) {
  struct Case {
    double x, y;
    double k, wp_x, wp_y, err_x, err_y, psi_d;
  };
  const Case route[] = {
      {3.0, -1.75, 2.0, 7.0, -1.75, 0.0, 0.0, 0.0},
      {7.0, -1.75, 3.0, 7.0, 1.75, 0.0, 0.0, kHalfPi},
      {7.0, 1.75, 4.0, 3.0, 1.75, 0.0, 0.0, kPi},
      {3.0, 1.75, 5.0, 3.0, -1.75, 0.0, 0.0, -kHalfPi},
      {3.0, -1.75, 1.0, 4.0, 0.0, 0.0, 0.0, 0.0},
      {3.0, -1.75, 2.0, 7.0, -1.75, 4.0, 0.0, 0.0},
  };
  ModelRun r(kRevA);
  ASSERT_TRUE(r.ok());
  int n = 0;
  for (const Case &c : route) {
    r.in.x = c.x;
    r.in.y = c.y;
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], c.k) << "step " << n;
    EXPECT_EQ(s.out[WP_X], c.wp_x) << "step " << n;
    EXPECT_EQ(s.out[WP_Y], c.wp_y) << "step " << n;
    EXPECT_EQ(s.out[ERROR_X], c.err_x) << "step " << n;
    EXPECT_EQ(s.out[ERROR_Y], c.err_y) << "step " << n;
    EXPECT_EQ(s.out[PSI_D], c.psi_d) << "step " << n;
    n++;
  }
}

// R_lim 0 accepts nothing; on the target itself psi_d is atan2(0, 0) = 0.
TEST_F(RevA, ZeroThresholdNeverAccepts) {
  ModelRun r(kRevA);
  ASSERT_TRUE(r.ok());
  r.set_param(P_R_LIM, 0, 0.0);
  r.in.x = 3.0;
  r.in.y = -1.75;
  for (int n = 0; n < 3; n++) {
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], 1.0);
    EXPECT_EQ(s.out[PSI_D], 0.0);
    EXPECT_EQ(s.out[ERROR_X], 0.0);
    EXPECT_EQ(s.out[ERROR_Y], 0.0);
    EXPECT_EQ(s.out[WP_X], 3.0);
  }
}

// Input 5 is the reset in this revision: held at 1 near waypoint 1 every
// evaluation restarts at waypoint 1 and accepts it again (k = 2).
TEST_F(RevA, ResetHeldHighRestartsEveryEvaluation) {
  ModelRun r(kRevA);
  ASSERT_TRUE(r.ok());
  r.in.x = 2.5;
  r.in.y = -1.5;
  r.in.reset = 1.0;
  for (int n = 0; n < 4; n++) {
    const Step s = r.step();
    EXPECT_EQ(s.out[I_PATH], 2.0);
    EXPECT_EQ(s.out[WP_X], 7.0);
  }
  r.in.x = 0.0;
  r.in.y = 0.0;
  EXPECT_EQ(r.step().out[I_PATH], 1.0);
}

// Restored indexes past waypoint 5 restart the route like reaching it does.
TEST_F(RevA, IndexBeyondTheTableRestartsTheRoute) {
  for (const double R_lim : {1.0, 0.0}) {
    for (const double i : {5.5, 7.5, 1e300, double(INFINITY)}) {
      ModelRun r(kRevA);
      ASSERT_TRUE(r.ok());
      r.set_param(P_R_LIM, 0, R_lim);
      r.set_item("&velmora_DW.i", i);
      const Step s = r.step();
      EXPECT_EQ(s.out[I_PATH], 1.0) << "i " << i;
      EXPECT_EQ(s.out[WP_X], 4.0);
      EXPECT_EQ(s.out[WP_Y], 0.0);
      EXPECT_EQ(s.out[ERROR_X], 0.0);
      EXPECT_EQ(s.out[ERROR_Y], 0.0);
      EXPECT_NEAR(s.out[PSI_D], -0.5280744484263596, 1e-12);
    }
  }
  // 5.0 itself is waypoint 5.
  ModelRun r(kRevA);
  ASSERT_TRUE(r.ok());
  r.set_item("&velmora_DW.i", 5.0);
  const Step s = r.step();
  EXPECT_EQ(s.out[I_PATH], 5.0);
  EXPECT_EQ(s.out[ERROR_X], 3.0);
  EXPECT_EQ(s.out[ERROR_Y], -1.75);
}

TEST_F(RevA, ExternalPortNames) {
  ModelRun r(kRevA, false);
  ASSERT_TRUE(r.ok());
  const char *names[] = {
      "Input/Path controller gains/Kp_u", "Input/Path controller gains/Kp_psi",
      "Input/Path controller gains/Ki_psi", "Input/Path controller gains/Ki_u",
      "Input/Path controller gains/Kd_psi", "Input/reset", "Input/Guidance system/u_r",
      "Input/x", "Input/y", "Input/psi", "Input/VSP_on", "Input/pos_x", "Input/pos_y",
      "Input/pos_psi", "alpha_VSP1", "alpha_VSP2", "omega_VSP1", "omega_VSP2", "u_BT", "u_VSP1",
      "u_VSP2", "Output/Guidance system/u_d", "Output/Navigation output/r_hat",
      "Output/Navigation output/u_hat", "Output/Navigation output/v_hat",
      "Output/Path controller/u_vsp", "Output/Path controller/delta",
      "Output/Path controller/i_path", "Output/Path controller/error_u",
      "Output/Path controller/error_psi", "Output/Path controller/psi_d",
      "Output/Path controller/WP_x", "Output/Path controller/WP_y",
      "Output/Path controller/WP_x1", "Output/Path controller/WP_y1"};
  const int rate1[] = {10, 16, 17, 18};
  ASSERT_EQ(r.mod.VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 35);
  for (int k = 0; k < 35; k++) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    int32_t index = -5, rate = -5, kind = -5;
    ASSERT_EQ(r.mod.VQRT_GetExtIOSpec(k, &index, buf, &rate, &kind, nullptr, nullptr), 0);
    EXPECT_STREQ(buf, names[k]);
    EXPECT_EQ(index, k < 11 ? k : k - 11);
    EXPECT_EQ(kind, k < 11 ? 0 : 1);
    const bool slow = std::find(std::begin(rate1), std::end(rate1), k) != std::end(rate1);
    EXPECT_EQ(rate, slow ? 1 : 0) << names[k];
  }
}

}  // namespace
}  // namespace vt
