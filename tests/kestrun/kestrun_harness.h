// Test harness for the kestrun modules: loads a built module through the host
// loader, runs it in a temporary working directory (the ToFile MAT-files are
// created relative to it) and drives it step by step as the host does.
#ifndef VQ_TESTS_KESTRUN_HARNESS_H
#define VQ_TESTS_KESTRUN_HARNESS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/support/module_run.h"
#include "tests/support/temp_dir.h"

namespace kt {

// External inputs, in list order.
enum In {
  X, Y, PSI, VSP_ON, U_D, RESET, X_C, Y_C, R_X, R_Y, K_D_R, K_D_U, K_D_V, K_P_PSI, K_P_X,
  K_P_Y, MY, K_B_R, K_B_U, K_B_V, DELTA, NUM_IN
};
// External outputs, in list order.
enum Out {
  OMEGA1, OMEGA2, U_VSP1, U_VSP2, ALPHA1, ALPHA2, U_BT, S_DOT, X_D, Y_D, PSI_D, S_OUT, R_HAT,
  U_HAT, V_HAT, NUM_OUT
};
// Signals common to both revisions.
enum Sig {
  SIG_X = 0, SIG_Y = 1, SIG_PSI = 2, SIG_PSI_M = 3, SIG_S_CONST = 11, SIG_S = 12, SIG_DELTA = 23,
  SIG_PSI_DW = 24, SIG_DELAY = 25, SIG_MEMORY3 = 28, SIG_XI0 = 31, SIG_ALPHA = 34, SIG_U_BT = 35,
  SIG_ETA_D = 41, SIG_NU = 44, SIG_ETA_DOT_F = 47, SIG_ETA_F = 50, SIG_TAU = 53, SIG_Z2 = 56,
  NUM_SIG = 59
};
// Discrete snapshot items.
enum Disc { DISC_DELAY = 0, DISC_MEMORY3 = 24, DISC_IC_S = 52, DISC_IC_XI = 53, NUM_DISC = 761 };

// Signals and parameters whose numbers differ between the revisions.
struct Revision {
  const char *module;
  bool revB;
  int sigSDot, sigVs, sigUdT, sigOmega, sigUVsp;
  int prmDelayLength;
  int numParams;
};
inline const Revision kRevA{"kestrun_a", false, 36, 37, 38, 39, 40, 25, 26};
inline const Revision kRevB{"kestrun_b", true, 37, 38, 39, 40, 36, 27, 28};

inline const double kPi = 3.141592653589793;

struct Step {
  int32_t rc = -1;
  double time = -1.0;
  double out[NUM_OUT] = {};
  double sig[NUM_SIG] = {};
};

// A temporary working directory for the duration of one test.
class TempDir : public vq_test::TempDir {
 public:
  TempDir() : vq_test::TempDir("kestrun_test") {}
};

// One initialised and started run of a module.
class ModelRun : public vq_test::ModuleRun {
 public:
  explicit ModelRun(const Revision &rev, bool start = true)
      : vq_test::ModuleRun(rev.module, start) {}

  // One base step: inputs, outputs, probe of every signal, update.
  Step step() {
    Step r;
    r.rc = mod.VQRT_Schedule(in, r.out, &r.time, nullptr);
    probe(r.sig);
    mod.VQRT_ModelUpdate();
    return r;
  }
  // Steps n times, returns the last step.
  Step steps(int n) {
    Step r;
    for (int k = 0; k < n; k++) r = step();
    return r;
  }

  // Reads all signals (header tag and 0.0 first).
  void probe(double sig[NUM_SIG]) {
    int32_t idx[NUM_SIG + 1];
    idx[0] = 99;
    for (int k = 0; k < NUM_SIG; k++) idx[k + 1] = k;
    double v[NUM_SIG + 2];
    int32_t len = NUM_SIG + 2;
    const int32_t n = mod.VQRT_ProbeSignals(idx, NUM_SIG + 1, v, &len);
    EXPECT_EQ(n, NUM_SIG + 2);
    for (int k = 0; k < NUM_SIG; k++) sig[k] = v[k + 2];
  }

  void get_state(double cont[4], double disc[NUM_DISC], int32_t *clock = nullptr) {
    static char names[NUM_DISC * 100];
    int32_t nc = 0, nd = 0, nk = 0;
    double cv[4];
    double dv[NUM_DISC];
    char cn[4 * 100];
    char kn[100];
    int32_t kv[1];
    mod.VQRT_GetSimState(&nc, cn, cv, &nd, names, dv, &nk, kn, kv);
    std::memcpy(cont, cv, sizeof cv);
    std::memcpy(disc, dv, sizeof dv);
    if (clock != nullptr) *clock = kv[0];
  }
  void set_state(const double cont[4], const double disc[NUM_DISC]) {
    mod.VQRT_SetSimState(cont, disc, nullptr);
  }

  // Places the model before its first step: path parameter s and control-law
  // integrator xi (the initial loads of the first step are switched off), the
  // observer delay (filtered pose of the previous step) and memory (previous
  // rate estimate).
  void place(double s, const double xi[3], const double delay[3], const double memory[3]) {
    double cont[4];
    double disc[NUM_DISC];
    get_state(cont, disc);
    cont[0] = s;
    for (int k = 0; k < 3; k++) {
      cont[1 + k] = xi[k];
      disc[DISC_DELAY + k] = delay[k];
      disc[DISC_MEMORY3 + k] = memory[k];
    }
    disc[DISC_IC_S] = 0.0;
    disc[DISC_IC_XI] = 0.0;
    set_state(cont, disc);
  }
  // The observer at rest at the pose eta (delay = pose, memory = 0).
  void observer_at_rest(const double eta[3]) {
    double cont[4];
    double disc[NUM_DISC];
    get_state(cont, disc);
    for (int k = 0; k < 3; k++) {
      disc[DISC_DELAY + k] = eta[k];
      disc[DISC_MEMORY3 + k] = 0.0;
    }
    set_state(cont, disc);
  }

  // Background parameter write and commit.
  void set_param(int index, int element, double value) {
    ASSERT_EQ(mod.VQRT_SetParameter(index, element, value), 0);
    ASSERT_EQ(mod.VQRT_SetParameter(-1, 0, 0.0), 0);
  }
  double get_param(int index, int element) {
    double v = -12345.0;
    EXPECT_EQ(mod.VQRT_GetParameter(index, element, &v), 0);
    return v;
  }

  double in[NUM_IN] = {};
};

// Parameterisation over both revisions.
class BothRevisions : public ::testing::TestWithParam<const Revision *> {
 protected:
  const Revision &rev() const { return *GetParam(); }
  TempDir dir_;
};

inline std::string revision_name(const ::testing::TestParamInfo<const Revision *> &info) {
  return info.param->revB ? "B" : "A";
}

#define KT_BOTH_REVISIONS(suite) \
  INSTANTIATE_TEST_SUITE_P(Kestrun, suite, ::testing::Values(&kt::kRevA, &kt::kRevB), kt::revision_name)

}  // namespace kt

#endif
