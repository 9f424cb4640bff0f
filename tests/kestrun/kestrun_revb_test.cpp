// Revision B of kestrun: line-of-sight desired heading with the look-ahead
// distance Delta, the limited VSP thrust command (Saturation2), the constant
// bow-thruster command and the renumbered signals behind the outputs.
#include <cmath>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

const double kZero3[3] = {0.0, 0.0, 0.0};

class RevisionB : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Unit circle at the origin, s = 0 (path point (1, 0), tangent pi/2), vessel
// at rest at (x, 0) with heading pi/2, all gains 0 except K_p_x.
Step los_step(const Revision &rev, double x, double delta, double kp_x = 0.0) {
  ModelRun run(rev);
  EXPECT_TRUE(run.ok());
  if (!run.ok()) return Step{};
  const double eta[3] = {x, 0.0, 1.5707963267948966};
  run.observer_at_rest(eta);
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[X] = x;
  run.in[PSI] = eta[2];
  run.in[DELTA] = delta;
  run.in[K_P_X] = kp_x;
  return run.step();
}

// Vessel 0.5 outside the path, Delta = 1: e = -0.5 and
// psi_d = atan(0.5 / 1.0001) + pi/2 = 2.0344039389954682, where revision A
// keeps the tangent direction. tau = (about 0, 0.5, 0.4636...): the heading
// error against the line-of-sight heading; the thrust command is limited to
// its lower bound 0.8 and the bow thruster stays at 0.0.
TEST_F(RevisionB, LineOfSightHeading) {
  const Step b = los_step(kRevB, 1.5, 1.0);
  EXPECT_EQ(b.sig[SIG_ETA_D + 2], 2.0344039389954682);
  EXPECT_EQ(b.sig[SIG_PSI_DW], 2.0344039389954682);
  EXPECT_EQ(b.out[PSI_D], 2.0344039389954682);
  EXPECT_NEAR(b.sig[SIG_TAU + 0], 0.0, 1e-15);
  EXPECT_NEAR(b.sig[SIG_TAU + 1], 0.5, 1e-15);
  EXPECT_NEAR(b.sig[SIG_TAU + 2], 0.4636076122005717, 1e-15);
  EXPECT_NEAR(b.out[ALPHA1], -0.4636076122005717, 1e-15);
  EXPECT_EQ(b.out[ALPHA2], b.out[ALPHA1]);
  EXPECT_EQ(b.out[U_BT], 0.0);
  EXPECT_EQ(b.out[U_VSP1], 0.8);
  EXPECT_EQ(b.out[U_VSP2], 0.8);
  EXPECT_EQ(b.sig[kRevB.sigUVsp], 0.8);

  const Step a = los_step(kRevA, 1.5, 1.0);
  EXPECT_EQ(a.sig[SIG_ETA_D + 2], 1.5707963267948966);
}

// Further out with K_p_x = 1: tau_3 = 1.1071087185940955 exceeds the angle
// limit pi/6, so the angle command is -0.5235987755982988.
TEST_F(RevisionB, AngleLimitedToPiOverSix) {
  const Step b = los_step(kRevB, 3.0, 1.0, 1.0);
  EXPECT_NEAR(b.sig[SIG_TAU + 2], 1.1071087185940955, 1e-15);
  EXPECT_EQ(b.out[ALPHA1], -0.5235987755982988);
  EXPECT_EQ(b.out[U_VSP1], 0.8);
  EXPECT_EQ(b.out[U_BT], 0.0);
}

// On the path (e = 0) the line-of-sight heading is the tangent direction for
// any look-ahead distance.
TEST_F(RevisionB, OnThePathTheHeadingIsTheTangent) {
  for (double delta : {0.0, 1.0, 5.0, -3.0, 1e6}) {
    const Step b = los_step(kRevB, 1.0, delta);
    EXPECT_EQ(b.sig[SIG_ETA_D + 2], 1.5707963267948966) << delta;
  }
}

// Delta = -0.0001 makes the divisor zero: off the path psi_d = gamma + pi/2
// (here pi); on the path not-a-number, which reaches tau and the VSP
// commands, while the bow thruster stays at 0.0.
TEST_F(RevisionB, ZeroLookAheadDivisor) {
  const Step off = los_step(kRevB, 1.5, -0.0001);
  EXPECT_EQ(off.sig[SIG_ETA_D + 2], 3.141592653589793);
  const Step on = los_step(kRevB, 1.0, -0.0001);
  EXPECT_TRUE(std::isnan(on.sig[SIG_ETA_D + 2]));
  EXPECT_TRUE(std::isnan(on.out[PSI_D]));
  EXPECT_TRUE(std::isnan(on.sig[SIG_TAU + 2]));
  EXPECT_TRUE(std::isnan(on.out[ALPHA1]));
  EXPECT_TRUE(std::isnan(on.out[U_VSP1]));
  EXPECT_EQ(on.out[U_BT], 0.0);
}

// Actuator commands: tau set through the control-law integrator (tau = -xi
// with only K_b = 1 at rest on a degenerate path). Thrust limited to
// [0.8, 1.0], angle to [-pi/6, pi/6]; no allocation solve.
TEST_F(RevisionB, ActuatorCommands) {
  struct Case {
    double X, N;
    double u_vsp, alpha;
  };
  const Case cases[] = {
      {0.9, 0.1, 0.9, -0.1},
      {3.0, -2.0, 1.0, 0.5235987755982988},
      {-1.0, 2.0, 0.8, -0.5235987755982988},
      {0.0, 0.0, 0.8, -0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.X);
    ModelRun run(kRevB);
    ASSERT_TRUE(run.ok());
    const double xi[3] = {-c.X, -5.0, -c.N};
    run.place(0.0, xi, kZero3, kZero3);
    run.in[K_B_U] = 1.0;
    run.in[K_B_V] = 1.0;
    run.in[K_B_R] = 1.0;
    const Step st = run.step();
    EXPECT_EQ(st.sig[SIG_TAU + 0], c.X);
    EXPECT_EQ(st.sig[SIG_TAU + 2], c.N);
    EXPECT_EQ(st.out[U_VSP1], c.u_vsp);
    EXPECT_EQ(st.out[U_VSP2], c.u_vsp);
    EXPECT_EQ(st.sig[36], c.u_vsp);
    EXPECT_EQ(st.out[ALPHA1], c.alpha);
    EXPECT_EQ(st.out[U_BT], 0.0);
    EXPECT_EQ(st.sig[SIG_U_BT], 0.0);
  }
}

// The bow-thruster command is 0.0 limited by parameters 23 (upper) and 24
// (lower).
TEST_F(RevisionB, BowThrusterLimits) {
  struct Case {
    double upper, lower, u_bt;
  };
  const Case cases[] = {{0.6, -0.6, 0.0}, {-0.1, -0.6, -0.1}, {0.6, 0.2, 0.2}};
  for (const Case &c : cases) {
    ModelRun run(kRevB);
    ASSERT_TRUE(run.ok());
    run.set_param(23, 0, c.upper);
    run.set_param(24, 0, c.lower);
    const Step st = run.step();
    EXPECT_EQ(st.out[U_BT], c.u_bt);
  }
}

// The thrust limits are the new parameters 25 and 26.
TEST_F(RevisionB, ThrustLimitsAreParameters) {
  ModelRun run(kRevB);
  ASSERT_TRUE(run.ok());
  run.set_param(25, 0, 2.0);
  run.set_param(26, 0, -2.0);
  const double xi[3] = {-1.5, 0.0, 0.0};
  run.place(0.0, xi, kZero3, kZero3);
  run.in[K_B_U] = 1.0;
  EXPECT_EQ(run.step().out[U_VSP1], 1.5);
}

// Output sources follow the renumbered signals: omega_VSP from 40, u_VSP from
// 36 (limited), s_dot from 37.
TEST_F(RevisionB, OutputSources) {
  ModelRun run(kRevB);
  ASSERT_TRUE(run.ok());
  run.in[R_X] = 2.0;
  run.in[R_Y] = 1.0;
  run.in[U_D] = 0.7;
  run.in[MY] = 0.3;
  run.in[X] = 0.5;
  run.in[VSP_ON] = 1.0;
  run.in[K_P_X] = 2.0;
  for (int n = 0; n < 5; n++) {
    const Step st = run.step();
    EXPECT_EQ(st.out[OMEGA1], st.sig[40]);
    EXPECT_EQ(st.sig[40], 0.3);
    EXPECT_EQ(st.out[U_VSP1], st.sig[36]);
    EXPECT_EQ(st.out[S_DOT], st.sig[37]);
    EXPECT_NE(st.sig[37], 0.0);
    EXPECT_EQ(st.sig[36], std::fmax(0.8, std::fmin(1.0, st.sig[SIG_TAU + 0])));
  }
}

}  // namespace
}  // namespace kt
