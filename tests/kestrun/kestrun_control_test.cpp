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

// The control law at points worked by hand. The path has r_x = 3, r_y = 2 and
// its centre at (0, 0); M = [16.79 0 0; 0 24.79 m; 0 m 2.76], m = 0.554625.
// With z_1 = R(psi)^T (eta - eta_d) (its heading element wrapped where it
// feeds back as -z_1), alpha_1 = -K_p z_1 + R^T eta_d^s v_s, z_2 = nu - alpha_1,
// q = nu + (-r z_1,2, r z_1,1, 0) and g = R^T (eta_d^ss v_s + eta_d^s v_s^s):
//   tau   = -z_1 - K_d z_2 - K_b xi + M (-K_p q - Rdot^T eta_d^s v_s) + M g v_s
//           (the Rdot^T term in the surge and sway elements only)
//   V_s   = -z_1 . R^T eta_d^s - z_2 . M^T (K_p R^T eta_d^s + g)
//   s_dot = v_s - my V_s,   v_s = u_d / (2 pi N + 0.0001).
// At s = 0 the path point is (3, 0) and the tangent points along +y (path
// heading pi / 2), N = r_y = 2, and the derivatives are
//   eta_d^s  = (0, 4 pi, atan2(-0, -4 pi^2 r_x)) = (0, 4 pi, -pi)
//   eta_d^ss = (-12 pi^2, 0, atan2(-8 pi^3 r_y, +0)) = (-12 pi^2, 0, -pi / 2)
// (the heading elements are the arc tangents of the next two derivatives) and
// v_s^s = 0 (its numerator holds sin 0 cos 0). A vessel heading pi / 2 sees
// (a, b) as (b, -a): R^T eta_d^s = (4 pi, 0, -pi), R^T eta_d^ss = (0, 12 pi^2, -pi / 2).
// Unless a point says otherwise the observer is at rest (nu = 0).
struct LawPoint {
  const char *what;
  double s, x, y, psi;     // path parameter, vessel pose
  double r;                // yaw rate the observer holds
  double u_d;
  double Kp[3], Kd[3], Kb[3], xi[3];
  double tauA[3], tauB[3]; // expected, revision A and B
  double sDotA, sDotB;
};

// Revision B steers toward the path: psi_d = gamma + atan(-e / (Delta + 0.0001))
// with the cross-track error e; 1 m to the right of the path at s = 0 (e = -1,
// Delta = 1.5) that is pi / 2 + theta, theta = atan(1 / 1.5001), so its heading
// error is -theta. Revision A keeps psi_d = pi / 2.
const double kTheta = 0.5879718357368608;
// u_d = 0.4 at s = 0.
const double kVs0 = 0.4 / (4.0 * kPi + 0.0001);

// At s = 1/8, sin = cos = c = 1 / sqrt 2 and the point (3c, 2c) has
//   eta_d^s  = 2 pi c (-3, 2, .), heading element atan2(-2, -3) = -(pi - a)
//   eta_d^ss = 4 pi^2 c (-3, -2, .), heading element atan2(-2, 3) = -a,  a = atan(2/3),
// path heading gamma = pi - a (cos = -3 / sqrt 13, sin = 2 / sqrt 13), N = sqrt 6.5,
// v_s = u_d / (2 pi sqrt 6.5 + 0.0001) and
// v_s^s = -((r_y^2 - r_x^2) 4 pi sin cos u_d) / ((r_x^2 + r_y^2) sin^2)^1.5 4 pi + 0.0001)
//       = 10 pi u_d / (6.5^1.5 4 pi + 0.0001).
// A vessel on the path point heading gamma sees
//   R^T eta_d^s  = (2 pi sqrt 6.5, 0, -(pi - a))
//   R^T eta_d^ss = (4 pi^2 * 5 / sqrt 26, 4 pi^2 * 12 / sqrt 26, -a)
// and with no gains z_1 = 0, z_2 = -R^T eta_d^s v_s, tau = v_s M g and
// V_s = v_s (2 pi sqrt 6.5 (M^T g)_1 - (pi - a) (M^T g)_3).
const double kA = 0.5880026035475675;  // atan(2/3)
const double kGamma = kPi - kA;
const double kVs8 = 0.4 / (2.0 * kPi * 2.5495097567963922 + 0.0001);  // sqrt 6.5
const double kVss8 = 10.0 * kPi * 0.4 / (16.57181341917655 * 4.0 * kPi + 0.0001);  // 6.5^1.5
const double kG8[3] = {
    4.0 * kPi * kPi * 5.0 / 5.0990195135927845 * kVs8 + 2.0 * kPi * 2.5495097567963922 * kVss8,
    4.0 * kPi * kPi * 12.0 / 5.0990195135927845 * kVs8,  // sqrt 26 = 5.0990195135927845
    -kA * kVs8 - kGamma * kVss8};
const double kTau8[3] = {kVs8 * 16.79 * kG8[0], kVs8 * (24.79 * kG8[1] + 0.554625 * kG8[2]),
                         kVs8 * (0.554625 * kG8[1] + 2.76 * kG8[2])};
const double kSDot8 = kVs8 - 0.05 * kVs8 *
                                 (2.0 * kPi * 2.5495097567963922 * 16.79 * kG8[0] -
                                  kGamma * (0.554625 * kG8[1] + 2.76 * kG8[2]));

const LawPoint kLawPoints[] = {
    // On the path point: z_1 = z_2 = 0, only the integral acts: tau = -K_b xi.
    {"integral action alone", 0.0, 3.0, 0.0, kPi / 2.0, 0.0, 0.0,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.2, 0.3, 0.4}, {0.05, -0.04, 0.02},
     {-0.01, 0.012, -0.008}, {-0.01, 0.012, -0.008}, 0.0, 0.0},
    // 1 m ahead along the tangent: z_1 = (1, 0, 0), z_2 = K_p z_1 = (0.5, 0, 0),
    // tau_u = -1 - 2 * 0.5 = -2; V_s = -4 pi - 0.5 * 16.79 * 0.5 * 4 pi
    // = -4 pi * 5.1975, s_dot = 0.05 * 4 pi * 5.1975 = 1.0395 pi.
    {"along-track error, surge gains", 0.0, 3.0, 1.0, kPi / 2.0, 0.0, 0.0,
     {0.5, 0.0, 0.0}, {2.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
     {-2.0, 0.0, 0.0}, {-2.0, 0.0, 0.0}, 1.0395 * kPi, 1.0395 * kPi},
    // 1 m to the right: z_1 = (0, -1, d) with d = 0 (A) or -theta (B),
    // z_2 = (0, -0.5, 1.1 d); tau = (0, 1 + 0.9 * 0.5, -d - 0.6 * 1.1 d)
    // = (0, 1.45, -1.66 d). M^T (K_p R^T eta_d^s) = -1.1 pi (0, m, 2.76), so
    // V_s = pi d - 0.5 * 1.1 pi m + 1.1 d * 2.76 * 1.1 pi = pi (4.3396 d - 0.30504375)
    // and s_dot = 0.05 pi (0.30504375 - 4.3396 d).
    {"cross-track error, sway and yaw gains", 0.0, 4.0, 0.0, kPi / 2.0, 0.0, 0.0,
     {0.0, 0.5, 1.1}, {0.0, 0.9, 0.6}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
     {0.0, 1.45, 0.0}, {0.0, 1.45, 1.66 * kTheta},
     0.05 * kPi * 0.30504375, 0.05 * kPi * (0.30504375 + 4.3396 * kTheta)},
    // Yaw rate r = 0.9 and 1 m ahead: z_1 = (1, 0, 0), z_2 = (0.5, 0, 0.9),
    // q = (0, 0.9, 0.9), -K_p q = (0, -0.45, 0), so tau = (-1, -0.45 * 24.79,
    // -0.45 m) = (-1, -11.1555, -0.24958125); V_s = -4 pi - 0.5 * 16.79 * 2 pi
    // = -20.79 pi, s_dot = 1.0395 pi.
    {"yaw rate couples the errors", 0.0, 3.0, 1.0, kPi / 2.0, 0.9, 0.0,
     {0.5, 0.5, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
     {-1.0, -11.1555, -0.24958125}, {-1.0, -11.1555, -0.24958125}, 1.0395 * kPi, 1.0395 * kPi},
    // On the path at s = 0 with speed and no gains: z_2 = -R^T eta_d^s v_s and
    // the feed-forward tau = v_s^2 M (0, 12 pi^2, -pi / 2)
    // = v_s^2 (0, 24.79 * 12 pi^2 - m pi / 2, m * 12 pi^2 - 1.38 pi);
    // V_s = v_s^2 (4 pi * 0 - pi (m * 12 pi^2 - 1.38 pi)) = -pi v_s^2 (6.6555 pi^2 - 1.38 pi).
    {"feed-forward along the path", 0.0, 3.0, 0.0, kPi / 2.0, 0.0, 0.4,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
     {0.0, kVs0 * kVs0 * (24.79 * 12.0 * kPi * kPi - 0.554625 * kPi / 2.0),
      kVs0 * kVs0 * (0.554625 * 12.0 * kPi * kPi - 1.38 * kPi)},
     {0.0, kVs0 * kVs0 * (24.79 * 12.0 * kPi * kPi - 0.554625 * kPi / 2.0),
      kVs0 * kVs0 * (0.554625 * 12.0 * kPi * kPi - 1.38 * kPi)},
     kVs0 + 0.05 * kPi * kVs0 * kVs0 * (6.6555 * kPi * kPi - 1.38 * kPi),
     kVs0 + 0.05 * kPi * kVs0 * kVs0 * (6.6555 * kPi * kPi - 1.38 * kPi)},
    // Yaw rate r = 0.9 with speed on the path at s = 0: the rotation of the
    // path tangent, Rdot^T eta_d^s = r (0, -4 pi, 0), adds -(that) v_s to the
    // sway element of -K_p q (K_p = 0), so tau gains M (0, 3.6 pi v_s, 0) over
    // the feed-forward above; z_2,3 = 0.9 + pi v_s, so
    // V_s = -(0.9 + pi v_s) v_s (6.6555 pi^2 - 1.38 pi).
    {"yaw rate turns the tangent", 0.0, 3.0, 0.0, kPi / 2.0, 0.9, 0.4,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
     {0.0, 24.79 * 3.6 * kPi * kVs0 + kVs0 * kVs0 * (24.79 * 12.0 * kPi * kPi - 0.554625 * kPi / 2.0),
      0.554625 * 3.6 * kPi * kVs0 + kVs0 * kVs0 * (0.554625 * 12.0 * kPi * kPi - 1.38 * kPi)},
     {0.0, 24.79 * 3.6 * kPi * kVs0 + kVs0 * kVs0 * (24.79 * 12.0 * kPi * kPi - 0.554625 * kPi / 2.0),
      0.554625 * 3.6 * kPi * kVs0 + kVs0 * kVs0 * (0.554625 * 12.0 * kPi * kPi - 1.38 * kPi)},
     kVs0 + 0.05 * (0.9 + kPi * kVs0) * kVs0 * (6.6555 * kPi * kPi - 1.38 * kPi),
     kVs0 + 0.05 * (0.9 + kPi * kVs0) * kVs0 * (6.6555 * kPi * kPi - 1.38 * kPi)},
    // On the path at s = 1/8 heading gamma, with speed: the speed's own rate
    // v_s^s enters (see kG8 above).
    {"feed-forward where the speed changes", 0.125, 3.0 * 0.7071067811865475,
     2.0 * 0.7071067811865475, kGamma, 0.0, 0.4,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
     {kTau8[0], kTau8[1], kTau8[2]}, {kTau8[0], kTau8[1], kTau8[2]}, kSDot8, kSDot8},
};

class HandWorkedLaw : public BothRevisions {};

TEST_P(HandWorkedLaw, Points) {
  for (const LawPoint &p : kLawPoints) {
    SCOPED_TRACE(p.what);
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    const double pose[3] = {p.x, p.y, p.psi};
    // The observer at rest at the pose, its rate memory holding (0, 0, r / (1 - b))
    // so that the filtered rate is (0, 0, r) (b = 0.1).
    const double memory[3] = {0.0, 0.0, p.r / 0.9};
    run.place(p.s, p.xi, pose, memory);
    run.in[R_X] = 3.0;
    run.in[R_Y] = 2.0;
    run.in[X] = p.x;
    run.in[Y] = p.y;
    run.in[PSI] = p.psi;
    run.in[U_D] = p.u_d;
    run.in[MY] = 0.05;
    run.in[DELTA] = 1.5;
    const In kp[3] = {K_P_X, K_P_Y, K_P_PSI}, kd[3] = {K_D_U, K_D_V, K_D_R},
             kb[3] = {K_B_U, K_B_V, K_B_R};
    for (int k = 0; k < 3; k++) {
      run.in[kp[k]] = p.Kp[k];
      run.in[kd[k]] = p.Kd[k];
      run.in[kb[k]] = p.Kb[k];
    }
    const Step st = run.step();
    EXPECT_NEAR(st.sig[SIG_NU + 2], p.r, 1e-12) << "yaw rate the observer holds";
    const double *tau = rev().revB ? p.tauB : p.tauA;
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(st.sig[SIG_TAU + k], tau[k], 1e-12 * (1.0 + std::fabs(tau[k]))) << "tau " << k;
    }
    const double sDot = rev().revB ? p.sDotB : p.sDotA;
    EXPECT_NEAR(st.sig[rev().sigSDot], sDot, 1e-12 * (1.0 + std::fabs(sDot)));
    EXPECT_EQ(st.out[S_DOT], st.sig[rev().sigSDot]);
  }
}

KT_BOTH_REVISIONS(HandWorkedLaw);

}  // namespace
}  // namespace kt
