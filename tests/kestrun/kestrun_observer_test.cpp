// Derivative-filter observer and angle wrap of kestrun, through the module's
// inputs and signal probes (both revisions: the observer does not differ).
#include <cmath>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

class Observer : public BothRevisions {};

// A constant pose (1, 2, 0.5) from the default start: the first step filters
// 0.1 of the pose (delay 0.0) and the rate is that difference over h = 0.01,
// weighted 0.1: (0.1 - 0) / 0.01 * 0.1 = 1.0. Afterwards the filtered pose
// approaches the pose and the rates decay.
TEST_P(Observer, ConstantPoseFirstStepAndSettling) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[X] = 1.0;
  run.in[Y] = 2.0;
  run.in[PSI] = 0.5;
  const Step s0 = run.step();
  EXPECT_EQ(s0.sig[SIG_ETA_F + 0], 0.1);
  EXPECT_EQ(s0.sig[SIG_ETA_F + 1], 0.2);
  EXPECT_EQ(s0.sig[SIG_ETA_F + 2], 0.05);
  EXPECT_EQ(s0.sig[SIG_ETA_DOT_F + 0], 1.0);
  EXPECT_EQ(s0.sig[SIG_ETA_DOT_F + 1], 2.0);
  EXPECT_EQ(s0.sig[SIG_ETA_DOT_F + 2], 0.5);
  // nu = R(psi)^T eta_dot: u = cos(0.5) * 1 + sin(0.5) * 2, v = -sin(0.5) * 1 + cos(0.5) * 2.
  EXPECT_NEAR(s0.sig[SIG_NU + 0], std::cos(0.5) + std::sin(0.5) * 2.0, 1e-15);
  EXPECT_NEAR(s0.sig[SIG_NU + 1], -std::sin(0.5) + std::cos(0.5) * 2.0, 1e-15);
  EXPECT_EQ(s0.sig[SIG_NU + 2], 0.5);
  // Outputs 12 to 14 are r_hat, u_hat, v_hat.
  EXPECT_EQ(s0.out[R_HAT], s0.sig[SIG_NU + 2]);
  EXPECT_EQ(s0.out[U_HAT], s0.sig[SIG_NU + 0]);
  EXPECT_EQ(s0.out[V_HAT], s0.sig[SIG_NU + 1]);
  // The delay output of the next step is the filtered pose of this one.
  const Step s1 = run.step();
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(s1.sig[SIG_DELAY + k], s0.sig[SIG_ETA_F + k]);
    EXPECT_EQ(s1.sig[SIG_MEMORY3 + k], s0.sig[SIG_ETA_DOT_F + k]);
  }
  const Step s300 = run.steps(300);
  EXPECT_NEAR(s300.sig[SIG_ETA_F + 0], 1.0, 1e-9);
  EXPECT_NEAR(s300.sig[SIG_ETA_F + 1], 2.0, 1e-9);
  EXPECT_NEAR(s300.sig[SIG_ETA_F + 2], 0.5, 1e-9);
  for (int k = 0; k < 3; k++) EXPECT_NEAR(s300.sig[SIG_NU + k], 0.0, 1e-9);
}

// A step of 1.0 in x with psi = 0: u_n = (n + 1) 0.9^n = 1.0, 1.8, 2.43, 2.916.
TEST_P(Observer, PositionStepResponse) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[X] = 1.0;
  const double expected[] = {1.0, 1.8, 2.43, 2.916};
  for (double u : expected) {
    const Step s = run.step();
    EXPECT_NEAR(s.sig[SIG_NU + 0], u, 1e-12);
    EXPECT_EQ(s.sig[SIG_NU + 1], 0.0);
    EXPECT_EQ(s.sig[SIG_NU + 2], 0.0);
    EXPECT_EQ(s.out[U_HAT], s.sig[SIG_NU + 0]);
  }
}

// Heading across +-pi from a settled observer: the wrapped heading jumps by
// about -2 pi and the yaw-rate estimate follows r_n = (n + 1) 0.9^n delta,
// n = 0 at the jump, peaking at 3.8742 delta (about -24.3 rad/s) at n = 8, 9.
struct HeadingJump {
  const char *name;
  double before;
  double after;
};

class ObserverHeadingJump : public BothRevisions {};

TEST_P(ObserverHeadingJump, YawRateResponse) {
  const HeadingJump cases[] = {{"3.13 to -3.13", 3.13, -3.13}, {"3.13 to 3.15", 3.13, 3.15}};
  for (const HeadingJump &c : cases) {
    SCOPED_TRACE(c.name);
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    const double eta[3] = {0.0, 0.0, c.before};
    run.observer_at_rest(eta);
    run.in[PSI] = c.before;
    const Step settled = run.step();
    EXPECT_NEAR(settled.sig[SIG_NU + 2], 0.0, 1e-12);
    run.in[PSI] = c.after;
    Step s = run.step();
    const double delta = s.sig[SIG_PSI_M] - settled.sig[SIG_PSI_M];
    EXPECT_NEAR(delta, -6.26, 0.01);
    double peak = 0.0;
    for (int n = 0; n < 20; n++) {
      if (n > 0) s = run.step();
      const double expected = (n + 1) * std::pow(0.9, n) * delta;
      EXPECT_NEAR(s.sig[SIG_NU + 2], expected, 1e-9) << "n = " << n;
      peak = std::fmin(peak, s.sig[SIG_NU + 2]);
    }
    EXPECT_NEAR(peak, 3.874204890 * delta, 1e-6);
    EXPECT_NEAR(peak, -24.3, 0.1);
  }
}

// A 0/1 reset pulse resets the delay states to the initial condition at both
// edges, at the major evaluation of that step; the memory is not reset. A
// reset input already at 1.0 at start resets nothing.
TEST_P(Observer, ResetPulseResetsDelayAtBothEdges) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.set_param(18, 0, 0.25);  // Delay/InitialCondition
  run.in[X] = 4.0;
  run.in[Y] = -2.0;
  run.in[PSI] = 1.0;
  Step s = run.steps(5);
  const double mem_before = s.sig[SIG_ETA_DOT_F + 0];
  EXPECT_NE(s.sig[SIG_DELAY + 0], 0.25);

  run.in[RESET] = 1.0;  // rising edge
  s = run.step();
  for (int k = 0; k < 3; k++) EXPECT_EQ(s.sig[SIG_DELAY + k], 0.25);
  EXPECT_EQ(s.sig[SIG_MEMORY3 + 0], mem_before);  // memory kept
  EXPECT_EQ(s.sig[SIG_ETA_F + 0], 0.9 * 0.25 + 0.1 * 4.0);

  s = run.step();  // reset stays 1: no event
  EXPECT_NE(s.sig[SIG_DELAY + 0], 0.25);

  run.in[RESET] = 0.0;  // falling edge
  s = run.step();
  for (int k = 0; k < 3; k++) EXPECT_EQ(s.sig[SIG_DELAY + k], 0.25);
  s = run.step();
  EXPECT_NE(s.sig[SIG_DELAY + 0], 0.25);
}

TEST_P(Observer, ResetHighAtStartResetsNothing) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[X] = 1.0;
  run.in[RESET] = 1.0;
  run.step();
  for (int n = 0; n < 5; n++) {
    const Step s = run.step();
    EXPECT_GT(s.sig[SIG_DELAY + 0], 0.0) << "step " << n + 1;
  }
}

// DelayLength is listed and tunable, but the delay is always one step.
TEST_P(Observer, DelayLengthChangesNothing) {
  std::vector<Step> reference;
  for (int variant = 0; variant < 2; variant++) {
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    if (variant == 1) {
      run.set_param(rev().prmDelayLength, 0, 5.0);
      EXPECT_EQ(run.get_param(rev().prmDelayLength, 0), 5.0);
    } else {
      EXPECT_EQ(run.get_param(rev().prmDelayLength, 0), 1.0);
    }
    run.in[X] = 1.0;
    run.in[Y] = 0.5;
    run.in[PSI] = 0.3;
    for (int n = 0; n < 10; n++) {
      const Step s = run.step();
      if (variant == 0) {
        reference.push_back(s);
      } else {
        for (int k = 0; k < NUM_SIG; k++) EXPECT_EQ(s.sig[k], reference[n].sig[k]) << k;
      }
    }
  }
}

// Minor evaluations inside the integrator reproduce the observer values of
// the major evaluation and never copy the (already updated) delay and memory
// states into their outputs, nor the major-only constants: after the update
// the probed signals still show the major values. (Probing after the update
// stops the run; last step only.)
TEST_P(Observer, MinorEvaluationsReproduceMajorValues) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.in[X] = 2.0;
  run.in[Y] = 1.0;
  run.in[PSI] = -0.7;
  run.in[R_X] = 1.0;
  run.in[R_Y] = 1.0;
  run.in[U_D] = 0.5;
  run.steps(3);
  Step major;
  major.rc = run.mod.VQRT_Schedule(run.in, major.out, &major.time, nullptr);
  run.probe(major.sig);
  // Parameters changed inline before the integration: the constant copies
  // and resets are major-only, so the minor evaluations must not show them.
  EXPECT_EQ(run.mod.VQRT_SetScalarParameterInline(6, 0, 0.77), 0);
  for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(run.mod.VQRT_SetScalarParameterInline(20, k, 5.0), 0);
  EXPECT_EQ(run.mod.VQRT_SetScalarParameterInline(18, 0, 9.0), 0);
  run.mod.VQRT_ModelUpdate();
  double after[NUM_SIG];
  run.probe(after);
  EXPECT_EQ(after[SIG_S_CONST], major.sig[SIG_S_CONST]);
  for (int k = SIG_XI0; k < SIG_XI0 + 3; k++) EXPECT_EQ(after[k], major.sig[k]) << k;
  EXPECT_EQ(after[rev().sigOmega], major.sig[rev().sigOmega]);
  for (int k = SIG_DELAY; k < SIG_DELAY + 6; k++) EXPECT_EQ(after[k], major.sig[k]) << k;
  for (int k = SIG_NU; k < SIG_NU + 9; k++) EXPECT_EQ(after[k], major.sig[k]) << k;
  EXPECT_EQ(after[SIG_PSI_M], major.sig[SIG_PSI_M]);
  // The path parameter did move during the integration stages.
  EXPECT_NE(after[SIG_S], major.sig[SIG_S]);
}

// Angle wrap "[-inf inf] to [-pi pi]" with its defaults, through the heading
// input (signal 2) and the wrapped heading (signal 3).
struct WrapCase {
  double in;
  double out;
};

TEST_P(Observer, AngleWrapValues) {
  const double pi = kPi;
  const WrapCase cases[] = {
      {pi, -pi},                        // a positive input lands in [-pi, pi)
      {-pi, pi},                        // a negative one in (-pi, pi]
      {3.0 * pi, -pi},                  //
      {-3.0 * pi, pi},                  //
      {2.0 * pi, 0.0},                  // a multiple of the period gives exactly 0.0
      {0.0, 0.0},                       //
      {-0.0, 0.0},                      //
      {7.0, 0.7168146928204138},        // 7 - 2 pi
      {4.71238898038469, -1.5707963267948966},  // 3 pi / 2
      {1e11, -0.5092313101815087},      // clamped to 1e10 first
      {-0.5, -0.5},                     //
      {1.5707963267948966, 1.5707963267948966},
  };
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  for (const WrapCase &c : cases) {
    run.in[PSI] = c.in;
    const Step s = run.step();
    EXPECT_EQ(s.sig[SIG_PSI], c.in);
    EXPECT_EQ(s.sig[SIG_PSI_M], c.out) << "input " << c.in;
    EXPECT_FALSE(std::signbit(s.sig[SIG_PSI_M]) && c.out == 0.0) << "zero is positive";
  }
  run.in[PSI] = std::nan("");
  EXPECT_TRUE(std::isnan(run.step().sig[SIG_PSI_M]));
}

// The wrap reads its own parameters (2 to 5 for the heading instance).
TEST_P(Observer, AngleWrapReadsItsParameters) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  run.set_param(2, 0, 1.0);  // Saturation/UpperLimit
  run.in[PSI] = 2.5;
  EXPECT_EQ(run.step().sig[SIG_PSI_M], 1.0);
  run.set_param(3, 0, -0.5);  // Saturation/LowerLimit
  run.in[PSI] = -2.5;
  EXPECT_EQ(run.step().sig[SIG_PSI_M], -0.5);
  // Half period 0.5 and period 1.0: 0.8 -> rem(1.3, 1.0) - 0.5 = -0.2.
  run.set_param(4, 0, 0.5);
  run.set_param(5, 0, 1.0);
  run.in[PSI] = 0.8;
  EXPECT_NEAR(run.step().sig[SIG_PSI_M], -0.2, 1e-15);
}

KT_BOTH_REVISIONS(Observer);
KT_BOTH_REVISIONS(ObserverHeadingJump);

}  // namespace
}  // namespace kt
