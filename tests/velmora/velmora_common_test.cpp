// Behaviour both velmora revisions share: observer with the measured heading,
// heading-error wrap, heading PID command and its limits, surge PI command,
// VSP speed rule, reference model, resets, the waypoint index restored from a
// snapshot outside the table, snapshot round trips.
#include <cmath>
#include <string>
#include <vector>

#include "tests/velmora/velmora_harness.h"

namespace vt {
namespace {

class Common : public ::testing::TestWithParam<const Revision *> {
 protected:
  const Revision &rev() const { return *GetParam(); }
  TempDir dir_;
};

std::string rev_name(const ::testing::TestParamInfo<const Revision *> &info) {
  return info.param->revA ? "RevA" : "RevB";
}

// At (0, -1.75) both revisions steer along y = -1.75 toward x = 3 (revision B:
// on the line of segment 1; revision A: straight at waypoint 1), so psi_d is
// exactly 0.0 and the heading error is the double wrap of the measured heading.
void place_on_line(ModelRun &r) {
  r.in.x = 0.0;
  r.in.y = -1.75;
}

TEST_P(Common, OutputsAreZeroBeforeTheFirstStepWithDefaults) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  const double *staged = r.mod.global<double>("vq_extout");
  ASSERT_NE(staged, nullptr);
  for (int k = 0; k < NUM_OUT; k++) EXPECT_EQ(staged[k], 0.0) << "output " << k;
}

TEST_P(Common, OutputsThatShareASourceAgree) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  r.in.Kp_u = 1.5;
  r.in.Kp_psi = 0.8;
  r.in.Kd_psi = 0.3;
  r.in.u_r = 0.7;
  r.in.VSP_on = 1.0;
  for (int n = 0; n < 60; n++) {
    r.in.x = 0.05 * n;
    r.in.y = -1.0 + 0.01 * n;
    r.in.psi = 0.02 * n;
    const Step s = r.step();
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.out[POS_X], r.in.x);
    EXPECT_EQ(s.out[POS_Y], r.in.y);
    EXPECT_EQ(s.out[POS_PSI], r.in.psi);
    EXPECT_EQ(s.out[ALPHA1], s.out[ALPHA2]);
    EXPECT_EQ(s.out[OMEGA1], s.out[OMEGA2]);
    EXPECT_EQ(s.out[U_VSP1], s.out[U_VSP2]);
    EXPECT_EQ(s.out[U_VSP1], s.out[U_VSP]);
    EXPECT_EQ(s.out[I_PATH], s.sig[rev().sig(S_K)]);
    EXPECT_EQ(s.out[R_HAT], s.sig[rev().sig(S_NU) + 2]);
    EXPECT_EQ(s.out[U_HAT], s.sig[rev().sig(S_NU)]);
    EXPECT_EQ(s.out[V_HAT], s.sig[rev().sig(S_NU) + 1]);
  }
}

// Heading error with psi_d = 0.0: wrap(wrap(psi) - 0.0).
//   psi = pi       -> wrap gives -pi, and the second wrap turns -pi into pi
//   psi = -pi      -> pi, then -pi
//   psi = 7.0      -> 7 - 2 pi = 0.7168146928204138 (twice)
//   psi = 3 pi / 2 -> -pi / 2
//   psi = 1e11     -> clamped to 1e10 first: -0.5092313101815087
//   NaN            -> NaN
TEST_P(Common, HeadingErrorWrapsTheMeasuredHeading) {
  struct Case {
    double psi;
    double e_psi;
    double tol;
  };
  const Case cases[] = {
      {kPi, kPi, 0.0},
      {-kPi, -kPi, 0.0},
      {0.0, 0.0, 0.0},
      {7.0, 0.7168146928204138, 1e-12},
      {4.71238898038469, -kHalfPi, 1e-12},
      {1e11, -0.5092313101815087, 1e-9},
      {0.1, 0.1, 1e-15},
  };
  for (const Case &c : cases) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    place_on_line(r);
    r.in.psi = c.psi;
    const Step s = r.step();
    ASSERT_EQ(s.out[PSI_D], 0.0);
    if (c.tol == 0.0) {
      EXPECT_EQ(s.out[ERROR_PSI], c.e_psi) << "psi " << c.psi;
    } else {
      EXPECT_NEAR(s.out[ERROR_PSI], c.e_psi, c.tol) << "psi " << c.psi;
    }
    EXPECT_EQ(s.sig[rev().sig(S_E_PSI)], s.out[ERROR_PSI]);
  }
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  place_on_line(r);
  r.in.psi = kNaN;
  r.in.Kp_psi = 1.0;
  const Step s = r.step();
  EXPECT_TRUE(std::isnan(s.out[ERROR_PSI]));
  EXPECT_TRUE(std::isnan(s.out[ALPHA1]));
}

// psi = 3.0 against psi_d = -3.0: the error is 6 - 2 pi = -0.2831853, not 6.
// The desired heading -3.0 comes from a waypoint in that direction.
TEST_P(Common, HeadingErrorAcrossPiIsShort) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  const double far_x = 10.0 * std::cos(-3.0);
  const double far_y = 10.0 * std::sin(-3.0);
  if (rev().revA) {
    r.set_waypoint(1, far_x, far_y);  // target of the pursuit
  } else {
    r.set_waypoint(1, 0.0, 0.0);  // segment 1 starts at the vessel
    r.set_waypoint(2, far_x, far_y);
  }
  r.in.psi = 3.0;
  const Step s = r.step();
  EXPECT_NEAR(s.out[PSI_D], -3.0, 1e-12);
  EXPECT_NEAR(s.out[ERROR_PSI], 6.0 - 2.0 * kPi, 1e-12);
  EXPECT_NEAR(s.out[ERROR_PSI], (3.0 - s.out[PSI_D]) - 2.0 * kPi, 1e-14);
}

// The observer uses the measured heading itself: from a settled observer at
// psi = 3.13 a measurement of -3.13 is a jump of -6.26, and the yaw-rate
// estimate of that step is a * b * jump / h = -6.26; a continuous change to
// 3.15 gives only 0.02.
TEST_P(Common, ObserverSeesTheUnwrappedHeading) {
  struct Case {
    double next;
    double r_hat;
  };
  for (const Case c : {Case{-3.13, -6.26}, Case{3.15, 0.02}}) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    place_on_line(r);
    r.in.psi = 3.13;
    const Step settled = r.steps(400);
    EXPECT_NEAR(settled.out[R_HAT], 0.0, 1e-12);
    r.in.psi = c.next;
    const Step s = r.step();
    EXPECT_NEAR(s.out[R_HAT], c.r_hat, 1e-9) << "to " << c.next;
  }
}

// Heading command v = I + (Kd_psi r_hat + Kp_psi e_psi), limited by the two
// saturation parameters; delta = Gain * command (Gain -1.0 by default).
TEST_P(Common, HeadingCommandIsLimited) {
  struct Case {
    double psi;
    double Kp_psi;
    double upper;  // parameter 18
    double lower;  // parameter 19
    double gain;   // parameter 27
    double alpha;  // NaN: equal to the heading error
  };
  const Case cases[] = {
      {2.0, 1.0, kHalfPi, -kHalfPi, -1.0, kHalfPi},
      {-2.0, 1.0, kHalfPi, -kHalfPi, -1.0, -kHalfPi},
      {0.5, 1.0, kHalfPi, -kHalfPi, -1.0, kNaN},
      {0.5, 1.0, 0.3, -kHalfPi, -1.0, 0.3},
      {-0.5, 1.0, kHalfPi, -0.2, 2.0, -0.2},
      {0.5, 1.0, kHalfPi, -kHalfPi, 2.0, kNaN},
  };
  for (const Case &c : cases) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    r.set_param(P_SAT_UPPER, 0, c.upper);
    r.set_param(P_SAT_LOWER, 0, c.lower);
    r.set_param(P_GAIN, 0, c.gain);
    place_on_line(r);
    r.in.psi = c.psi;
    r.in.Kp_psi = c.Kp_psi;
    const Step s = r.step();
    const double expected = std::isnan(c.alpha) ? s.out[ERROR_PSI] : c.alpha;
    EXPECT_EQ(s.out[ALPHA1], expected) << "psi " << c.psi;
    EXPECT_EQ(s.out[DELTA], c.gain * s.out[ALPHA1]);
    EXPECT_EQ(s.sig[rev().sig(S_GAIN1) + 1], -1.0 * s.out[ALPHA1]);
  }
}

// Ki_psi = 1 and a constant heading error (from (0, 0) psi_d is not 0, so the
// error differs from the wrapped heading): the integral grows by 0.01 * e_psi
// per step while Kp_psi = 100 holds the command at pi / 2 (no anti-windup);
// after 100 steps the command without P and D action is the integral, e_psi.
TEST_P(Common, HeadingIntegralGrowsWhileLimited) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  r.in.psi = 0.1;
  r.in.Ki_psi = 1.0;
  r.in.Kp_psi = 100.0;
  double e_psi = 0.0;
  for (int n = 0; n < 100; n++) {
    const Step s = r.step();
    EXPECT_EQ(s.out[ALPHA1], kHalfPi);
    EXPECT_EQ(s.out[DELTA], -kHalfPi);
    if (n > 0) {
      EXPECT_EQ(s.out[ERROR_PSI], e_psi);
    }
    e_psi = s.out[ERROR_PSI];
  }
  EXPECT_GT(e_psi, 0.5);
  EXPECT_NEAR(r.snapshot().cont[0], 100 * 0.01 * e_psi, 1e-13);
  r.in.Kp_psi = 0.0;
  const Step s = r.step();
  EXPECT_NEAR(s.out[ALPHA1], e_psi, 1e-13);
}

// Surge command u_VSP = (0 - Kp_u e_u) - I_u with e_u = u_hat - u_d and
// dI_u/dt = Ki_u e_u. Example: Kp_u = 2, e_u = 0.2 gives -0.4.
TEST_P(Common, SurgeCommandIsProportionalPlusIntegral) {
  for (const double Ki_u : {0.0, 1.0}) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    r.in.Kp_u = 2.0;
    r.in.Ki_u = Ki_u;
    r.in.u_r = 1.0;
    r.in.psi = 0.3;
    for (int n = 0; n < 200; n++) {
      r.in.x = 0.005 * n;
      const double I_u = n == 0 ? 0.0 : r.snapshot().cont[2];
      const Step s = r.step();
      EXPECT_EQ(s.out[ERROR_U], s.out[U_HAT] - s.out[U_D]) << "step " << n;
      EXPECT_EQ(s.out[U_VSP1], (0.0 - 2.0 * s.out[ERROR_U]) - I_u) << "step " << n;
      EXPECT_EQ(s.sig[rev().sig(S_GAIN1)], -1.0 * s.out[U_VSP1]);
      if (Ki_u == 0.0) {
        EXPECT_EQ(I_u, 0.0);
      }
    }
    if (Ki_u != 0.0) {
      EXPECT_NE(r.snapshot().cont[2], 0.0);
    }
  }
}

TEST_P(Common, VspSpeedNeedsExactlyOne) {
  struct Case {
    double on;
    double omega;
  };
  for (const Case c : {Case{1.0, 0.3}, Case{0.999, 0.0}, Case{2.0, 0.0}, Case{0.5, 0.0},
                       Case{0.0, 0.0}, Case{kNaN, 0.0}}) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    r.in.VSP_on = c.on;
    const Step s = r.step();
    EXPECT_EQ(s.out[OMEGA1], c.omega) << "VSP_on " << c.on;
    EXPECT_EQ(s.out[OMEGA2], c.omega);
    r.in.VSP_on = 0.0;
    EXPECT_EQ(r.step().out[OMEGA1], 0.0);
  }
}

TEST_P(Common, BowThrusterOutputIsTheTunableConstant) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.step().out[U_BT], 0.0);
  r.set_param(P_U_BT, 0, 0.5);
  EXPECT_EQ(r.step().out[U_BT], 0.5);
}

// u_r steps from 0 to 1 at the first step: u_d(t) = 1 - (1 + 0.6 t) e^(-0.6 t),
// 0.8008517265285442 at t = 5 s (step 500), rising monotonically below 1.
TEST_P(Common, ReferenceModelIsCriticallyDamped) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  r.in.u_r = 1.0;
  double prev = -1.0;
  for (int n = 0; n <= 3000; n++) {
    const Step s = r.step();
    const double u_d = s.out[U_D];
    if (n == 0) {
      EXPECT_EQ(u_d, 0.0);
    }
    if (n == 500) {
      EXPECT_NEAR(u_d, 0.8008517265285442, 1e-7);
    }
    ASSERT_GE(u_d, prev) << "step " << n;
    ASSERT_LT(u_d, 1.0) << "step " << n;
    ASSERT_GE(s.sig[rev().sig(S_U_D_RATE)], 0.0) << "step " << n;
    prev = u_d;
  }
  EXPECT_GT(prev, 0.9999);
}

// Reset 0, 1, 1, 0 from step 10 on: the rising edge (step 10) and the falling
// edge (step 12) each set u_d, its rate, both integrals and the observer delay
// to their reset values in that step; while reset stays 1 nothing is reset.
TEST_P(Common, ResetPulseResetsAtBothEdges) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  place_on_line(r);
  r.in.u_r = 1.0;
  r.in.psi = 0.1;
  r.in.Ki_psi = 1.0;  // heading command = heading integral (no P, no D)
  r.in.Ki_u = 1.0;    // surge command = -surge integral (no P)
  const double pattern[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
  for (int n = 0; n < 14; n++) {
    r.in.reset = pattern[n];
    const Step s = r.step();
    const bool edge = n == 10 || n == 12;
    const double delay_y = s.sig[rev().sig(S_DELAY) + 1];
    if (n == 0 || edge) {
      EXPECT_EQ(s.out[U_D], 0.0) << "step " << n;
      EXPECT_EQ(s.sig[rev().sig(S_U_D_RATE)], 0.0) << "step " << n;
      EXPECT_EQ(s.out[ALPHA1], 0.0) << "step " << n;
      EXPECT_EQ(s.out[U_VSP1], 0.0) << "step " << n;
    } else {
      EXPECT_GT(s.out[U_D], 0.0) << "step " << n;
      EXPECT_GT(s.out[ALPHA1], 0.0) << "step " << n;
      EXPECT_NE(s.out[U_VSP1], 0.0) << "step " << n;
    }
    if (n == 0 || edge) {
      EXPECT_EQ(delay_y, 0.0) << "step " << n;
    } else {
      EXPECT_LT(delay_y, 0.0) << "step " << n;
    }
  }
}

// A reset that is already 1 at the first step is no crossing: the integrators
// load their initial values at that step only, then run.
TEST_P(Common, ResetHeldFromStartResetsNothingLater) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  r.in.reset = 1.0;
  r.in.u_r = 1.0;
  EXPECT_EQ(r.step().out[U_D], 0.0);
  double prev = 0.0;
  for (int n = 1; n < 20; n++) {
    const double u_d = r.step().out[U_D];
    EXPECT_GT(u_d, prev) << "step " << n;
    prev = u_d;
  }
}

// The waypoint index only ever takes table values in a run; a snapshot can
// hold any double. An index below 1.0 or not a number restarts the route at
// 1.0: the step then gives exactly the outputs of a fresh start.
TEST_P(Common, IndexBeforeTheTableRestartsAtOne) {
  const double bad[] = {0.5, 0.0, -0.0, -3.0, 0.999, -1e300, -INFINITY, kNaN};
  Inputs in;
  in.x = 0.4;
  in.y = -0.6;
  in.psi = 0.2;
  in.Kp_psi = 1.0;
  in.u_r = 0.5;

  Snapshot fresh;
  std::vector<Step> expected;
  {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    fresh = r.snapshot();
    r.in = in;
    for (int n = 0; n < 3; n++) expected.push_back(r.step());
    EXPECT_EQ(expected[0].out[I_PATH], 1.0);
  }
  for (const double i : bad) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    Snapshot s = fresh;
    s.disc[static_cast<size_t>(s.index("&velmora_DW.i"))] = i;
    r.restore(s);
    EXPECT_TRUE(same(r.item("&velmora_DW.i"), i));
    r.in = in;
    for (int n = 0; n < 3; n++) {
      const Step got = r.step();
      for (int k = 0; k < NUM_OUT; k++) {
        EXPECT_TRUE(same(got.out[k], expected[static_cast<size_t>(n)].out[k]))
            << "restored i " << i << ", step " << n << ", output " << k << ": " << got.out[k];
      }
    }
    EXPECT_EQ(r.item("&velmora_DW.i"), 1.0);
  }
}

// A snapshot taken mid-run and restored later brings back every state: the
// same inputs then give the same outputs, bit for bit.
TEST_P(Common, SnapshotRoundTripRepeatsTheRun) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  auto drive = [&](int n) {
    r.in.Kp_u = 1.0;
    r.in.Kp_psi = 0.9;
    r.in.Ki_psi = 0.2;
    r.in.Ki_u = 0.3;
    r.in.Kd_psi = 0.1;
    r.in.u_r = 0.6;
    r.in.VSP_on = 1.0;
    r.in.reset = n == 5 ? 1.0 : 0.0;
    // Along y = -1.75 to waypoint 2 (7, -1.75), then up toward waypoint 3.
    r.in.x = n < 50 ? 2.0 + 0.1 * n : 7.0;
    r.in.y = n < 50 ? -1.75 : -1.75 + 0.15 * (n - 50);
    r.in.psi = 0.03 * n - 0.5;
  };
  for (int n = 0; n < 50; n++) {
    drive(n);
    r.step();
  }
  const Snapshot snap = r.snapshot();
  EXPECT_EQ(snap.clock, 50);
  std::vector<Step> first;
  for (int n = 50; n < 80; n++) {
    drive(n);
    first.push_back(r.step());
  }
  EXPECT_LT(first.front().out[I_PATH], first.back().out[I_PATH]) << "the route should advance";
  r.restore(snap);
  for (int n = 50; n < 80; n++) {
    drive(n);
    const Step again = r.step();
    const Step &want = first[static_cast<size_t>(n - 50)];
    // The clock follows the restored counters from the end of the first update.
    if (n > 50) {
      EXPECT_EQ(again.time, want.time);
    }
    for (int k = 0; k < NUM_OUT; k++) {
      EXPECT_TRUE(same(again.out[k], want.out[k])) << "step " << n << " output " << k;
    }
    for (size_t k = 0; k < again.sig.size(); k++) {
      EXPECT_TRUE(same(again.sig[k], want.sig[k])) << "step " << n << " signal " << k;
    }
  }
}

// A fixed 30 s scenario (route switching, reset pulses, all gains active) with
// inputs formed without library functions; the digest covers every bit of
// every output of every step. The step code fixes the order of all
// floating-point operations, so the 32-bit big-endian target and x86-64 give
// the same digest.
TEST_P(Common, TrajectoryDigestIsTheSameOnEveryTarget) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  uint64_t h = 1469598103934665603ULL;
  for (int n = 0; n < 3000; n++) {
    r.in = Inputs{1.0, 0.8, 0.05, 0.2, 0.3, 1.5, n % 700 == 650 ? 1.0 : 0.0, 0.7,
                  3.0 + 0.004 * (n % 1000), -1.75 + 0.003 * (n % 1300), 0.0004 * n, 1.0};
    const Step s = r.step();
    for (int k = 0; k < NUM_OUT; k++) {
      uint64_t bits;
      std::memcpy(&bits, &s.out[k], sizeof bits);
      for (int b = 0; b < 8; b++) {
        h ^= (bits >> (8 * b)) & 0xffu;
        h *= 1099511628211ULL;
      }
    }
  }
  EXPECT_EQ(h, rev().revA ? 0x8dfb51afefeb1331ULL : 0x9f0238cd119892e6ULL) << std::hex << h;
}

// The item list of the snapshot, in order, as the host sees it.
TEST_P(Common, SnapshotItemNames) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  const Snapshot s = r.snapshot();
  EXPECT_EQ(s.contNames, (std::vector<std::string>{"Integrator_CSTATE", "Integrator_pos_gui_CSTATE",
                                                   "Integrator2_CSTATE",
                                                   "Integrator_vel_gui_CSTATE"}));
  const std::string pre = "&velmora_DW.";
  std::vector<std::string> first = {"Kp_u", "Kp_psi", "Ki_psi", "Ki_u", "Kd_psi"};
  if (!rev().revA) first.push_back("Delta");
  for (const char *p : {"reset", "u_r", "x", "pos_x", "y", "pos_y", "psi", "pos_psi", "VSP_on"}) {
    first.push_back(p);
  }
  std::vector<std::string> second = {"alpha_VSP1", "alpha_VSP2", "omega_VSP1", "omega_VSP2",
                                     "u_BT",       "u_VSP1",     "u_VSP2",     "u_d",
                                     "r_hat",      "u_hat",      "v_hat",      "u_vsp",
                                     "delta",      "i_path",     "error_u",    "error_psi",
                                     "psi_d",      "WP_x",       "WP_y"};
  second.push_back(rev().revA ? "WP_x1" : "error_X");
  second.push_back(rev().revA ? "WP_y1" : "error_Y");
  const char *tofiles[] = {"ToFile", "nu_hat", "ToFile1", "ToFile3", "ToFile2", "ToFile5", "ToFile4"};
  const char *integrators[] = {"Integrator", "Integrator_pos_gui", "Integrator2",
                               "Integrator_vel_gui"};

  std::vector<std::string> want;
  for (int k = 0; k < 3; k++) want.push_back(pre + "Delay_DSTATE");
  for (const std::string &p : first) want.push_back(pre + p + "_DWORK1");
  for (int k = 0; k < 3; k++) want.push_back(pre + "Memory3_PreviousInput");
  for (const std::string &p : second) want.push_back(pre + p + "_DWORK1");
  want.push_back(pre + "i");
  for (const char *t : tofiles) want.push_back(pre + t + "_PWORK");
  want.push_back(pre + "VQCorvaneSignalProbe_DWORK2");
  for (const char *g : integrators) want.push_back(pre + g + "_IWORK.IcNeedsLoading");
  for (const char *t : tofiles) {
    want.push_back(pre + t + "_IWORK.Count");
    want.push_back(pre + t + "_IWORK.Decimation");
  }
  for (const auto *list : {&first, &second}) {
    for (const std::string &p : *list) {
      for (int k = 0; k < 13; k++) want.push_back(pre + p + "_DWORK2");
    }
  }
  for (int k = 0; k < 13; k++) want.push_back(pre + "VQCorvaneSignalProbe_DWORK1");
  for (int k = 0; k < 56; k++) want.push_back(pre + "VQCorvaneSignalProbe_DWORK3");

  ASSERT_EQ(want.size(), static_cast<size_t>(rev().numDisc));
  ASSERT_EQ(s.discNames.size(), want.size());
  for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(s.discNames[k], want[k]) << "item " << k;

  // After start: i = 1, file handles read NaN, the initial-load flags are set
  // and every ToFile block is at Count 0, Decimation -1.
  EXPECT_EQ(s.disc[static_cast<size_t>(s.index(pre + "i"))], 1.0);
  for (const char *t : tofiles) {
    EXPECT_TRUE(std::isnan(s.disc[static_cast<size_t>(s.index(pre + t + "_PWORK"))]));
    EXPECT_EQ(s.disc[static_cast<size_t>(s.index(pre + t + "_IWORK.Count"))], 0.0);
    EXPECT_EQ(s.disc[static_cast<size_t>(s.index(pre + t + "_IWORK.Decimation"))], -1.0);
  }
  for (const char *g : integrators) {
    EXPECT_EQ(s.disc[static_cast<size_t>(s.index(pre + g + "_IWORK.IcNeedsLoading"))], 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Velmora, Common, ::testing::Values(&kRevB, &kRevA), rev_name);

}  // namespace
}  // namespace vt
