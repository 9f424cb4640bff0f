// Path generation, path-parameter update, control law, thrust allocation and
// step structure of kestrun, through the module's inputs, outputs, probes and
// the simulation-state calls (to place s, the integrator and the observer).
#include <cmath>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

const double kZero3[3] = {0.0, 0.0, 0.0};

class Path : public BothRevisions {};

// Path points with the vessel placed on the path (so the line-of-sight heading
// of revision B equals the tangent direction of revision A).
struct PathCase {
  double s;
  double r_x, r_y;
  double x_d, y_d, psi_d, psi_dw;
};

TEST_P(Path, PathPointsAndDesiredHeading) {
  const PathCase cases[] = {
      // s = 0: x_d^s = -0.0, so atan2 gives pi/2 for the tangent.
      {0.0, 5.0, 3.0, 5.0, 0.0, 1.5707963267948966, 1.5707963267948966},
      // s = 0.25: the tangent points along -x: psi_d = pi, wrapped to -pi.
      {0.25, 5.0, 3.0, 3.061616997868383e-16, 3.0, 3.141592653589793, -3.141592653589793},
      // s = 1.3 and s = 0.3 give the same point up to rounding.
      {1.3, 5.0, 3.0, -1.5450849718747355, NAN, NAN, NAN},
      {0.3, 5.0, 3.0, -1.5450849718747368, NAN, NAN, NAN},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.s);
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    run.place(c.s, kZero3, kZero3, kZero3);
    run.in[R_X] = c.r_x;
    run.in[R_Y] = c.r_y;
    run.in[X] = c.x_d;
    run.in[Y] = std::isnan(c.y_d) ? 0.0 : c.y_d;
    const Step st = run.step();
    EXPECT_EQ(st.sig[SIG_S], c.s);
    EXPECT_EQ(st.sig[SIG_ETA_D + 0], c.x_d);
    EXPECT_EQ(st.out[X_D], c.x_d);
    if (std::isnan(c.y_d)) continue;
    EXPECT_EQ(st.sig[SIG_ETA_D + 1], c.y_d);
    EXPECT_EQ(st.out[Y_D], c.y_d);
    EXPECT_EQ(st.sig[SIG_ETA_D + 2], c.psi_d);
    EXPECT_EQ(st.sig[SIG_PSI_DW], c.psi_dw);
    EXPECT_EQ(st.out[PSI_D], c.psi_dw);
  }
}

// Speed assignment: v_s = u_d / (2 pi N + 0.0001), u_d_t = 2 pi N v_s, with
// N = sqrt(r_x^2 S^2 + r_y^2 C^2).
TEST_P(Path, SpeedAssignment) {
  struct Case {
    double s, r_x, r_y, u_d, v_s, u_d_t;
  };
  const Case cases[] = {
      // N = 3 at s = 0: 1 / (18.84955592153876 + 0.0001).
      {0.0, 5.0, 3.0, 1.0, 1.0 / (18.84955592153876 + 0.0001),
       18.84955592153876 * (1.0 / (18.84955592153876 + 0.0001))},
      // Degenerate path: v_s = u_d / 0.0001, u_d_t = 0.
      {0.0, 0.0, 0.0, 0.5, 0.5 / 0.0001, 0.0},
      {0.4, 0.0, 0.0, -2.0, -2.0 / 0.0001, -0.0},
  };
  for (const Case &c : cases) {
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    run.place(c.s, kZero3, kZero3, kZero3);
    run.in[R_X] = c.r_x;
    run.in[R_Y] = c.r_y;
    run.in[U_D] = c.u_d;
    const Step st = run.step();
    EXPECT_EQ(st.sig[rev().sigVs], c.v_s);
    EXPECT_EQ(st.sig[rev().sigUdT], c.u_d_t);
  }
  // A circle of radius 2: v_s = u_d / (4 pi + 0.0001) at every s.
  for (double s : {0.0, 0.1, 0.37, 0.5, 0.93}) {
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    run.place(s, kZero3, kZero3, kZero3);
    run.in[R_X] = 2.0;
    run.in[R_Y] = 2.0;
    run.in[U_D] = 1.5;
    const Step st = run.step();
    EXPECT_NEAR(st.sig[rev().sigVs], 1.5 / (4.0 * kPi + 0.0001), 1e-16) << s;
  }
}

// A degenerate path sits on its centre with a zero tangent direction.
TEST_P(Path, DegeneratePathIsTheCentre) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[X_C] = 2.0;
  run.in[Y_C] = -3.0;
  run.in[Y] = -3.0;
  const Step st = run.step();
  EXPECT_EQ(st.sig[SIG_ETA_D + 0], 2.0);
  EXPECT_EQ(st.sig[SIG_ETA_D + 1], -3.0);
  EXPECT_EQ(st.sig[SIG_ETA_D + 2], 0.0);
}

// With u_d = 0 and my = 0 the path parameter stays where it is.
TEST_P(Path, ZeroSpeedKeepsS) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.place(0.3, kZero3, kZero3, kZero3);
  run.in[R_X] = 5.0;
  run.in[R_Y] = 3.0;
  run.in[X] = 1.0;
  run.in[PSI] = 0.4;
  run.in[K_P_X] = 1.0;
  for (int n = 0; n < 10; n++) {
    const Step st = run.step();
    EXPECT_EQ(st.sig[SIG_S], 0.3);
    EXPECT_EQ(st.sig[rev().sigSDot], 0.0);
    EXPECT_EQ(st.out[S_OUT], 0.3);
    EXPECT_EQ(st.out[S_DOT], 0.0);
  }
}

// The first major step loads s = parameter 6; s then integrates s_dot; every
// zero crossing of the reset input (both edges of a pulse) sets it back in
// that step. A changed parameter 6 shows in signal 11 at once but reaches s
// only at the next reset.
TEST_P(Path, ResetOfThePathParameter) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.set_param(6, 0, 0.3);
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[U_D] = 1.0;
  Step st = run.step();
  EXPECT_EQ(st.sig[SIG_S], 0.3);
  EXPECT_EQ(st.sig[SIG_S_CONST], 0.3);
  // One step of ode4 with a constant rate adds about h * v_s.
  const double v_s = st.sig[rev().sigVs];
  st = run.step();
  EXPECT_NEAR(st.sig[SIG_S], 0.3 + 0.01 * v_s, 1e-12);
  run.set_param(6, 0, 0.6);
  st = run.step();
  EXPECT_EQ(st.sig[SIG_S_CONST], 0.6);
  EXPECT_GT(st.sig[SIG_S], 0.3);
  EXPECT_NE(st.sig[SIG_S], 0.6);
  run.in[RESET] = 1.0;
  st = run.step();
  EXPECT_EQ(st.sig[SIG_S], 0.6);
  EXPECT_EQ(st.out[S_OUT], 0.6);
  st = run.step();
  EXPECT_GT(st.sig[SIG_S], 0.6);
  run.in[RESET] = 0.0;
  st = run.step();
  EXPECT_EQ(st.sig[SIG_S], 0.6);
}

TEST_P(Path, ResetHighAtStartDoesNotReset) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[U_D] = 1.0;
  run.in[RESET] = 1.0;
  double last = run.step().sig[SIG_S];
  EXPECT_EQ(last, 0.0);
  for (int n = 0; n < 5; n++) {
    const double s = run.step().sig[SIG_S];
    EXPECT_GT(s, last);
    last = s;
  }
}

// A reset event loads the control-law integrator from parameter 20 at the
// major evaluation of that step; while the reset input keeps its sign class
// the integrator keeps integrating z_2. With the vessel on the path (z_1 = 0),
// only K_b = 1 and u_d = 0, tau = -xi exactly.
TEST_P(Path, ResetOfTheControlLawIntegrator) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run.mod.VQRT_SetParameter(20, 0, 0.1), 0);
  ASSERT_EQ(run.mod.VQRT_SetParameter(20, 1, 0.2), 0);
  ASSERT_EQ(run.mod.VQRT_SetParameter(20, 2, 0.3), 0);
  ASSERT_EQ(run.mod.VQRT_SetParameter(-1, 0, 0.0), 0);
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[X] = 1.0;
  run.in[PSI] = 1.5707963267948966;
  run.in[K_B_U] = 1.0;
  run.in[K_B_V] = 1.0;
  run.in[K_B_R] = 1.0;
  Step st = run.step();  // initial load
  EXPECT_EQ(st.sig[SIG_TAU + 0], -0.1);
  EXPECT_EQ(st.sig[SIG_TAU + 1], -0.2);
  EXPECT_EQ(st.sig[SIG_TAU + 2], -0.3);
  EXPECT_EQ(st.sig[SIG_XI0 + 2], 0.3);
  st = run.steps(3);  // the observer transient makes z_2 non-zero
  EXPECT_NE(st.sig[SIG_TAU + 1], -0.2);
  EXPECT_NE(st.sig[SIG_TAU + 2], -0.3);
  run.in[RESET] = 2.0;
  st = run.step();
  EXPECT_EQ(st.sig[SIG_TAU + 0], -0.1);
  EXPECT_EQ(st.sig[SIG_TAU + 1], -0.2);
  EXPECT_EQ(st.sig[SIG_TAU + 2], -0.3);
  st = run.steps(2);
  EXPECT_NE(st.sig[SIG_TAU + 2], -0.3);
  // The same reset also restarted the observer delay at 0.0 and s at 0.0.
  run.in[RESET] = -1.0;
  st = run.step();
  EXPECT_EQ(st.sig[SIG_TAU + 0], -0.1);
  EXPECT_EQ(st.sig[SIG_DELAY + 0], 0.0);
  EXPECT_EQ(st.sig[SIG_S], 0.0);
}

// Control law with all gains 0 and u_d = 0 (revision A, tangent heading): only
// the -z_1 term acts, with the wrapped heading error.
class ControlLawA : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ControlLawA, PoseErrorOnly) {
  ModelRun run(kRevA);
  ASSERT_TRUE(run.ok());
  const double eta[3] = {1.0, 0.5, 1.5707963267948966};
  run.observer_at_rest(eta);
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[X] = eta[0];
  run.in[Y] = eta[1];
  run.in[PSI] = eta[2];
  const Step st = run.step();
  // z_1 = R(pi/2)^T (0, 0.5, 0) = (0.5, cos(pi/2) * 0.5, 0).
  EXPECT_EQ(st.sig[SIG_TAU + 0], -0.5);
  EXPECT_EQ(st.sig[SIG_TAU + 1], -3.061616997868383e-17);
  EXPECT_EQ(st.sig[SIG_TAU + 2], 0.0);
  for (int k = 0; k < 3; k++) EXPECT_EQ(st.sig[SIG_Z2 + k], 0.0);
  EXPECT_EQ(st.sig[kRevA.sigSDot], 0.0);
  EXPECT_EQ(st.out[S_DOT], 0.0);
}

// With my = 1 the gradient V_s = -pi drives s toward the vessel, which is
// ahead along the tangent: s_dot = pi.
TEST_F(ControlLawA, GradientOfTheUpdateLaw) {
  ModelRun run(kRevA);
  ASSERT_TRUE(run.ok());
  const double eta[3] = {1.0, 0.5, 1.5707963267948966};
  run.observer_at_rest(eta);
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[X] = eta[0];
  run.in[Y] = eta[1];
  run.in[PSI] = eta[2];
  run.in[MY] = 1.0;
  const Step st = run.step();
  EXPECT_EQ(st.sig[kRevA.sigSDot], 3.141592653589793);
  EXPECT_EQ(st.out[S_DOT], 3.141592653589793);
  // The derivative of s is that rate (smaller as s approaches the vessel).
  const double s1 = run.step().sig[SIG_S];
  EXPECT_GT(s1, 0.02);
  EXPECT_LT(s1, 0.01 * kPi);
}

// s = 0.5, position (1, 0), heading 3.1: psi_dw = -pi/2, the heading error
// e3 = 3.1 + pi/2 = 4.670796326794896 is wrapped to -1.61238898038469 for the
// -z_1 term; the virtual control uses it unwrapped (visible in z_2 with
// K_p_psi = 1, nu = 0: z_2,3 = 0 - (-1 * e3) = e3).
TEST_F(ControlLawA, WrappedHeadingErrorOnlyInTheFeedback) {
  for (double kp_psi : {0.0, 1.0}) {
    SCOPED_TRACE(kp_psi);
    ModelRun run(kRevA);
    ASSERT_TRUE(run.ok());
    run.place(0.5, kZero3, kZero3, kZero3);
    const double eta[3] = {1.0, 0.0, 3.1};
    run.observer_at_rest(eta);
    run.in[R_X] = 1.0;
    run.in[R_Y] = 1.0;
    run.in[X] = 1.0;
    run.in[PSI] = 3.1;
    run.in[K_P_PSI] = kp_psi;
    const Step st = run.step();
    EXPECT_EQ(st.sig[SIG_PSI_DW], -1.5707963267948966);
    EXPECT_NEAR(st.sig[SIG_TAU + 0], 1.998270300546559, 1e-15);
    EXPECT_NEAR(st.sig[SIG_TAU + 1], 0.08316132486658175, 1e-15);
    EXPECT_NEAR(st.sig[SIG_TAU + 2], 1.61238898038469, 1e-14);
    if (kp_psi == 1.0) {
      EXPECT_NEAR(st.sig[SIG_Z2 + 2], 4.670796326794896, 1e-12);
    } else {
      EXPECT_NEAR(st.sig[SIG_Z2 + 2], 0.0, 1e-12);
    }
  }
}

// Thrust allocation of revision A. With the vessel at rest on a degenerate
// path at the origin, u_d = 0 and only K_b = 1, tau = -xi exactly, so placing
// the control-law integrator sets tau. u_BT = clamp((N / 0.845) / 2.629, -0.6, 0.6).
struct AllocationCase {
  double X, Y, N;          // tau
  double alpha, u_bt;      // expected VSP angle and bow-thruster command
};

Step allocation_step(ModelRun &run, double X, double Y, double N) {
  const double xi[3] = {-X, -Y, -N};
  run.place(0.0, xi, kZero3, kZero3);
  run.in[K_B_U] = 1.0;
  run.in[K_B_V] = 1.0;
  run.in[K_B_R] = 1.0;
  return run.step();
}

TEST_F(ControlLawA, ThrustAllocation) {
  const AllocationCase cases[] = {
      {1.0, 2.0, 0.5, -0.5, 0.22507264219526854},
      {1.0, 0.0, 0.5, -0.5, 0.22507264219526854},  // the sway demand is not used
      {0.0, 0.0, 2.0, -1.2566370614359172, 0.6},   // both limited (u_BT 0.9002905687810742)
      {3.0, 0.0, -1.0, 1.0, -0.4501452843905371},
      {-2.0, 1.0, -3.0, 1.2566370614359172, -0.6},
      {0.0, 0.0, 1.0, -1.0, 0.45014528439053710},
  };
  for (const AllocationCase &c : cases) {
    SCOPED_TRACE(c.N);
    ModelRun run(kRevA);
    ASSERT_TRUE(run.ok());
    const Step st = allocation_step(run, c.X, c.Y, c.N);
    EXPECT_EQ(st.sig[SIG_TAU + 0], c.X);
    EXPECT_EQ(st.sig[SIG_TAU + 1], c.Y);
    EXPECT_EQ(st.sig[SIG_TAU + 2], c.N);
    EXPECT_EQ(st.out[U_VSP1], c.X);
    EXPECT_EQ(st.out[U_VSP2], c.X);
    EXPECT_EQ(st.sig[kRevA.sigUVsp], c.X);
    EXPECT_EQ(st.out[ALPHA1], c.alpha);
    EXPECT_EQ(st.out[ALPHA2], c.alpha);
    EXPECT_EQ(st.sig[SIG_ALPHA], c.alpha);
    EXPECT_EQ(st.out[U_BT], c.u_bt);
    EXPECT_EQ(st.sig[SIG_U_BT], c.u_bt);
  }
}

// The limits are parameters 21 to 24, read at every step.
TEST_F(ControlLawA, AllocationLimitsAreParameters) {
  ModelRun run(kRevA);
  ASSERT_TRUE(run.ok());
  run.set_param(23, 0, 0.1);
  run.set_param(22, 0, -0.2);
  const Step st = allocation_step(run, 1.0, 2.0, 0.5);
  EXPECT_EQ(st.out[U_BT], 0.1);
  EXPECT_EQ(st.out[ALPHA1], -0.2);
}

// Non-finite tau: not-a-number passes both limits; an infinite yaw moment is
// limited in the angle (the solve's 0 * inf makes the bow-thruster demand
// not-a-number).
TEST_F(ControlLawA, AllocationNonFinite) {
  {
    ModelRun run(kRevA);
    ASSERT_TRUE(run.ok());
    const Step st = allocation_step(run, 1.0, 0.0, std::nan(""));
    EXPECT_EQ(st.out[U_VSP1], 1.0);
    EXPECT_TRUE(std::isnan(st.out[ALPHA1]));
    EXPECT_TRUE(std::isnan(st.out[U_BT]));
  }
  {
    ModelRun run(kRevA);
    ASSERT_TRUE(run.ok());
    const Step st = allocation_step(run, 1.0, 0.0, INFINITY);
    EXPECT_EQ(st.out[ALPHA1], -1.2566370614359172);
    EXPECT_TRUE(std::isnan(st.out[U_BT]));
  }
}

// Any value on input 20 (Delta) lands in signal 23 and changes nothing else
// in revision A.
TEST_F(ControlLawA, DeltaIsNotRead) {
  std::vector<Step> reference;
  for (double delta : {0.0, 7.5, -0.0001}) {
    ModelRun run(kRevA);
    ASSERT_TRUE(run.ok());
    run.in[R_X] = 3.0;
    run.in[R_Y] = 2.0;
    run.in[X] = 1.0;
    run.in[Y] = 1.0;
    run.in[U_D] = 0.4;
    run.in[K_P_X] = 1.0;
    run.in[K_D_R] = 0.5;
    run.in[DELTA] = delta;
    for (int n = 0; n < 5; n++) {
      const Step st = run.step();
      EXPECT_EQ(st.sig[SIG_DELTA], delta);
      if (delta == 0.0) {
        reference.push_back(st);
        continue;
      }
      for (int k = 0; k < NUM_SIG; k++) {
        if (k != SIG_DELTA) {
          EXPECT_EQ(st.sig[k], reference[n].sig[k]) << k;
        }
      }
      for (int k = 0; k < NUM_OUT; k++) EXPECT_EQ(st.out[k], reference[n].out[k]) << k;
    }
  }
}

// VSP speed rule: 0.3 only for VSP_on exactly 1.0, for both VSPs.
TEST_P(Path, VspSpeedCommand) {
  struct Case {
    double on, omega;
  };
  const Case cases[] = {{1.0, 0.3}, {0.999, 0.0}, {2.0, 0.0}, {0.5, 0.0}, {-1.0, 0.0}, {1.0, 0.3}};
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  for (const Case &c : cases) {
    run.in[VSP_ON] = c.on;
    const Step st = run.step();
    EXPECT_EQ(st.out[OMEGA1], c.omega) << c.on;
    EXPECT_EQ(st.out[OMEGA2], c.omega);
    EXPECT_EQ(st.sig[rev().sigOmega], c.omega);
  }
}

// Outputs of both VSPs always agree; s, s_dot and the estimates come from
// their signals; the time advances by 0.01 per step from 0.0.
TEST_P(Path, OutputsFollowTheirSignals) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[R_X] = 4.0;
  run.in[R_Y] = 2.0;
  run.in[U_D] = 0.8;
  run.in[X] = 1.0;
  run.in[Y] = -1.0;
  run.in[PSI] = 0.2;
  run.in[K_P_X] = 0.5;
  run.in[K_P_Y] = 0.4;
  run.in[K_P_PSI] = 0.3;
  run.in[K_D_U] = 0.2;
  run.in[K_D_V] = 0.2;
  run.in[K_D_R] = 0.1;
  run.in[MY] = 0.05;
  run.in[VSP_ON] = 1.0;
  for (int n = 0; n < 20; n++) {
    const Step st = run.step();
    EXPECT_EQ(st.time, n * 0.01);
    EXPECT_EQ(st.out[OMEGA1], st.out[OMEGA2]);
    EXPECT_EQ(st.out[U_VSP1], st.out[U_VSP2]);
    EXPECT_EQ(st.out[ALPHA1], st.out[ALPHA2]);
    EXPECT_EQ(st.out[U_VSP1], st.sig[rev().sigUVsp]);
    EXPECT_EQ(st.out[S_DOT], st.sig[rev().sigSDot]);
    EXPECT_EQ(st.out[S_OUT], st.sig[SIG_S]);
    EXPECT_EQ(st.out[X_D], st.sig[SIG_ETA_D + 0]);
    EXPECT_EQ(st.out[Y_D], st.sig[SIG_ETA_D + 1]);
    EXPECT_EQ(st.out[PSI_D], st.sig[SIG_PSI_DW]);
    if (!rev().revB) {
      EXPECT_EQ(st.out[U_VSP1], st.sig[SIG_TAU + 0]);
    }
    // psi_d output is the wrapped desired heading; signal 43 is not wrapped.
    EXPECT_LE(std::fabs(st.out[PSI_D]), kPi);
    EXPECT_NEAR(std::remainder(st.sig[SIG_ETA_D + 2] - st.out[PSI_D], 2.0 * kPi), 0.0, 1e-12);
  }
}

KT_BOTH_REVISIONS(Path);

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// The whole control law against its closed form, at a generic point with
// every gain, the speed assignment, the update law and the integral action
// active and the observer in motion:
//   alpha_1 = -K_p R^T (eta - eta_d) + R^T eta_d^s v_s
//   z_2     = nu - alpha_1
//   tau     = -z_1 - K_d z_2 + M (-K_p (nu + [-r z_1,2, r z_1,1, 0]) - Rdot^T eta_d^s v_s)
//             + M (K_p R^T eta_d^s + R^T (eta_d^ss v_s + eta_d^s v_s^s)) v_s - K_b xi
//   V_s     = -z_1'^T R^T eta_d^s - z_2^T M^T (K_p R^T eta_d^s + R^T (eta_d^ss v_s + eta_d^s v_s^s))
//   s_dot   = v_s - V_s my
// with z_1 carrying the wrapped heading error, and the path derivatives'
// heading elements the arc tangents of the second and third derivatives.
class ClosedForm : public BothRevisions {};

TEST_P(ClosedForm, ControlLawAndUpdateLaw) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  const double s = 0.13;
  const double xi[3] = {0.05, -0.04, 0.02};
  const double delay[3] = {2.4, 1.1, 0.85};
  const double memory[3] = {0.3, 0.2, -0.1};
  run.place(s, xi, delay, memory);
  const double r_x = 3.0, r_y = 2.0, u_d = 0.4, my = 0.05;
  const double Kp[3] = {0.7, 0.5, 1.1}, Kd[3] = {1.3, 0.9, 0.6}, Kb[3] = {0.2, 0.3, 0.4};
  run.in[R_X] = r_x;
  run.in[R_Y] = r_y;
  run.in[X_C] = 0.2;
  run.in[Y_C] = -0.1;
  run.in[X] = 2.5;
  run.in[Y] = 1.2;
  run.in[PSI] = 0.9;
  run.in[U_D] = u_d;
  run.in[MY] = my;
  run.in[DELTA] = 1.5;
  run.in[K_P_X] = Kp[0];
  run.in[K_P_Y] = Kp[1];
  run.in[K_P_PSI] = Kp[2];
  run.in[K_D_U] = Kd[0];
  run.in[K_D_V] = Kd[1];
  run.in[K_D_R] = Kd[2];
  run.in[K_B_U] = Kb[0];
  run.in[K_B_V] = Kb[1];
  run.in[K_B_R] = Kb[2];
  const Step st = run.step();
  const double *g = st.sig;

  const double tp = 2.0 * kPi;
  const double S = std::sin(tp * s), C = std::cos(tp * s);
  const double eds[3] = {-tp * r_x * S, tp * r_y * C,
                         std::atan2(-tp * tp * r_y * S, -tp * tp * r_x * C)};
  const double edss[3] = {-tp * tp * r_x * C, -tp * tp * r_y * S,
                          std::atan2(-tp * tp * tp * r_y * C, tp * tp * tp * r_x * S)};
  const double N = std::sqrt(r_x * r_x * S * S + r_y * r_y * C * C);
  const double v_s = u_d / (tp * N + 0.0001);
  const double v_ss = -((r_y * r_y - r_x * r_x) * 2.0 * tp * S * C * u_d) /
                      (std::pow(r_x * r_x * S * S + r_y * r_y * S * S, 1.5) * 2.0 * tp + 0.0001);
  EXPECT_NEAR(g[rev().sigVs], v_s, 1e-15);

  // The path point, and in revision B the line-of-sight heading.
  const double x_d = C * r_x + 0.2, y_d = S * r_y - 0.1;
  EXPECT_NEAR(g[SIG_ETA_D + 0], x_d, 1e-14);
  EXPECT_NEAR(g[SIG_ETA_D + 1], y_d, 1e-14);
  const double gamma = std::atan2(eds[1], eds[0]);
  if (rev().revB) {
    const double e = -(2.5 - x_d) * std::sin(gamma) + (1.2 - y_d) * std::cos(gamma);
    EXPECT_NEAR(g[SIG_ETA_D + 2], std::atan(-e / 1.5001) + gamma, 1e-14);
  } else {
    EXPECT_NEAR(g[SIG_ETA_D + 2], gamma, 1e-14);
  }

  const double psi = g[SIG_PSI_M], cp = std::cos(psi), sp = std::sin(psi);
  const double e[3] = {2.5 - x_d, 1.2 - y_d, psi - g[SIG_PSI_DW]};
  const double z1[3] = {cp * e[0] + sp * e[1], -sp * e[0] + cp * e[1], e[2]};
  const double w = e[2] - tp * std::round(e[2] / tp);
  const double z1w[3] = {z1[0], z1[1], w};
  const double RtEd[3] = {cp * eds[0] + sp * eds[1], -sp * eds[0] + cp * eds[1], eds[2]};
  const double *nu = g + SIG_NU;
  double alpha1[3], z2[3];
  for (int k = 0; k < 3; k++) {
    alpha1[k] = -Kp[k] * z1[k] + RtEd[k] * v_s;
    z2[k] = nu[k] - alpha1[k];
    EXPECT_NEAR(g[SIG_Z2 + k], z2[k], 1e-12) << "z_2 " << k;
  }
  const double r = nu[2];
  const double q[3] = {nu[0] - r * z1[1], nu[1] + r * z1[0], r};
  const double p[3] = {r * (-sp * eds[0] + cp * eds[1]), r * (-cp * eds[0] - sp * eds[1]), 0.0};
  const double gg[3] = {edss[0] * v_s + eds[0] * v_ss, edss[1] * v_s + eds[1] * v_ss,
                        edss[2] * v_s + eds[2] * v_ss};
  const double Rtg[3] = {cp * gg[0] + sp * gg[1], -sp * gg[0] + cp * gg[1], gg[2]};
  double sigma[3], a1s[3];
  for (int k = 0; k < 3; k++) {
    sigma[k] = -Kp[k] * q[k] - p[k] * v_s;
    a1s[k] = Kp[k] * RtEd[k] + Rtg[k];
  }
  const double M[3][3] = {{16.79, 0.0, 0.0}, {0.0, 24.79, 0.5546249999999999},
                          {0.0, 0.5546249999999999, 2.76}};
  double V_s = 0.0;
  for (int i = 0; i < 3; i++) {
    double Ms = 0.0, Ma = 0.0, MTa = 0.0;
    for (int j = 0; j < 3; j++) {
      Ms += M[i][j] * sigma[j];
      Ma += M[i][j] * a1s[j];
      MTa += M[j][i] * a1s[j];
    }
    const double tau = -z1w[i] - Kd[i] * z2[i] + Ms + Ma * v_s - Kb[i] * xi[i];
    EXPECT_NEAR(g[SIG_TAU + i], tau, 1e-10 * (1.0 + std::fabs(tau))) << "tau " << i;
    V_s += -z1[i] * RtEd[i] - z2[i] * MTa;
  }
  const double s_dot = v_s - V_s * my;
  EXPECT_NEAR(g[rev().sigSDot], s_dot, 1e-12 * (1.0 + std::fabs(s_dot)));
  EXPECT_EQ(st.out[S_DOT], g[rev().sigSDot]);
}

KT_BOTH_REVISIONS(ClosedForm);

}  // namespace
}  // namespace kt
