// Test harness for the velmora modules (revisions B and A): loads a built
// module through the host loader, runs it in a temporary working directory
// (the ToFile MAT-files are created relative to it) and drives it step by step
// as the host does.
#ifndef VQ_TESTS_VELMORA_HARNESS_H
#define VQ_TESTS_VELMORA_HARNESS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/support/module_run.h"
#include "tests/support/temp_dir.h"

namespace vt {

inline const double kPi = 3.141592653589793;
inline const double kHalfPi = 1.5707963267948966;
inline const double kNaN = std::nan("");

// External outputs, in list order (the same in both revisions).
enum Out {
  POS_X, POS_Y, POS_PSI, ALPHA1, ALPHA2, OMEGA1, OMEGA2, U_BT, U_VSP1, U_VSP2, U_D, R_HAT,
  U_HAT, V_HAT, U_VSP, DELTA, I_PATH, ERROR_U, ERROR_PSI, PSI_D, WP_X, WP_Y, ERROR_X, ERROR_Y,
  NUM_OUT
};

// Signal numbers of revision B; revision A numbers every signal from the reset
// input on one lower (it has no Delta input).
enum SigB {
  S_DELTA = 5, S_RESET = 6, S_X = 8, S_DELAY = 12, S_MEMORY3 = 15, S_E_PSI = 18, S_SAT = 20,
  S_U_D = 22, S_E_U = 23, S_U_VSP = 25, S_U_D_RATE = 27, S_ACCEL = 28, S_GAIN1 = 31, S_GAIN = 33,
  S_OMEGA = 34, S_K = 35, S_PSI_D = 36, S_NU = 41, S_ETA_DOT_F = 44, S_ETA_F = 47
};

// Parameter indices (the same in both revisions).
enum Prm {
  P_R_LIM = 0, P_WP = 1, P_OMEGA_N2_A = 2, P_OMEGA_N2_B = 3, P_OBS_B = 4, P_OBS_H = 5, P_OBS_A = 6,
  P_SAT_UPPER = 18, P_SAT_LOWER = 19, P_U_BT = 20, P_GAIN1 = 26, P_GAIN = 27, P_DELAY_LENGTH = 28
};

struct Revision {
  const char *module;
  bool revA;
  int numIn;
  int numSig;
  int numDisc;
  int sig(int b) const { return revA && b >= S_RESET ? b - 1 : b; }
};
inline const Revision kRevB{"velmora_b", false, 12, 50, 606};
inline const Revision kRevA{"velmora_a", true, 11, 49, 592};

// Host-side view of the inputs, by name; Delta is not sent to revision A.
struct Inputs {
  double Kp_u = 0.0, Kp_psi = 0.0, Ki_psi = 0.0, Ki_u = 0.0, Kd_psi = 0.0, Delta = 1.0;
  double reset = 0.0, u_r = 0.0, x = 0.0, y = 0.0, psi = 0.0, VSP_on = 0.0;
};

struct Step {
  int32_t rc = -1;
  double time = -1.0;
  double out[NUM_OUT] = {};
  std::vector<double> sig;  // every signal, probed between the two halves of the step
};

// Bitwise equality that also holds for two not-a-number values.
inline bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// A temporary working directory for the duration of one test.
class TempDir : public vq_test::TempDir {
 public:
  TempDir() : vq_test::TempDir("velmora_test") {}
};

// A simulation-state snapshot as the host holds it.
struct Snapshot {
  std::vector<double> cont;
  std::vector<double> disc;
  std::vector<std::string> discNames;
  std::vector<std::string> contNames;
  int32_t clock = 0;

  int index(const std::string &name) const {
    for (size_t k = 0; k < discNames.size(); k++) {
      if (discNames[k] == name) return static_cast<int>(k);
    }
    ADD_FAILURE() << "no snapshot item " << name;
    return 0;
  }
};

// One initialised (and normally started) run of a module.
class ModelRun : public vq_test::ModuleRun {
 public:
  explicit ModelRun(const Revision &rev, bool start = true)
      : vq_test::ModuleRun(rev.module, start), rev_(rev) {}
  const Revision &rev() const { return rev_; }

  // The input array in the module's port order.
  std::vector<double> input_array() const {
    std::vector<double> a = {in.Kp_u, in.Kp_psi, in.Ki_psi, in.Ki_u, in.Kd_psi};
    if (!rev_.revA) a.push_back(in.Delta);
    for (double v : {in.reset, in.u_r, in.x, in.y, in.psi, in.VSP_on}) a.push_back(v);
    return a;
  }

  // Output half of a step, with a probe of every signal.
  Step schedule() {
    Step r;
    const std::vector<double> a = input_array();
    r.rc = mod.VQRT_Schedule(a.data(), r.out, &r.time, nullptr);
    r.sig = probe_all();
    return r;
  }
  void update() { EXPECT_EQ(mod.VQRT_ModelUpdate(), 0); }

  // One base step.
  Step step() {
    Step r = schedule();
    update();
    return r;
  }
  Step steps(int n) {
    Step r;
    for (int k = 0; k < n; k++) r = step();
    return r;
  }

  std::vector<double> probe_all() {
    const int n = rev_.numSig;
    std::vector<int32_t> idx(static_cast<size_t>(n) + 1);
    idx[0] = 7;
    for (int k = 0; k < n; k++) idx[static_cast<size_t>(k) + 1] = k;
    std::vector<double> v(static_cast<size_t>(n) + 2);
    int32_t len = n + 2;
    EXPECT_EQ(mod.VQRT_ProbeSignals(idx.data(), n + 1, v.data(), &len), n + 2);
    return std::vector<double>(v.begin() + 2, v.end());
  }

  Snapshot snapshot() {
    Snapshot s;
    int32_t nc = -1, nd = -1, nk = -1;
    mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
    EXPECT_EQ(nc, 4);
    EXPECT_EQ(nd, rev_.numDisc);
    EXPECT_EQ(nk, 1);
    s.cont.resize(static_cast<size_t>(nc));
    s.disc.resize(static_cast<size_t>(nd));
    std::vector<char> cn(static_cast<size_t>(nc) * 100), dn(static_cast<size_t>(nd) * 100), kn(100);
    int32_t zc = 0, zd = 0, zk = 0;
    mod.VQRT_GetSimState(&zc, cn.data(), s.cont.data(), &zd, dn.data(), s.disc.data(), &zk,
                         kn.data(), &s.clock);
    for (int32_t k = 0; k < nd; k++) s.discNames.emplace_back(&dn[static_cast<size_t>(k) * 100]);
    for (int32_t k = 0; k < nc; k++) s.contNames.emplace_back(&cn[static_cast<size_t>(k) * 100]);
    return s;
  }
  void restore(const Snapshot &s) {
    EXPECT_EQ(mod.VQRT_SetSimState(s.cont.data(), s.disc.data(), &s.clock), 0);
  }
  // Overwrites one discrete item by name.
  void set_item(const std::string &name, double value) {
    Snapshot s = snapshot();
    s.disc[static_cast<size_t>(s.index(name))] = value;
    EXPECT_EQ(mod.VQRT_SetSimState(nullptr, s.disc.data(), nullptr), 0);
  }
  double item(const std::string &name) {
    Snapshot s = snapshot();
    return s.disc[static_cast<size_t>(s.index(name))];
  }

  // Background parameter write and commit.
  void set_param(int index, int element, double value) {
    ASSERT_EQ(mod.VQRT_SetParameter(index, element, value), 0);
    ASSERT_EQ(mod.VQRT_SetParameter(-1, 0, 0.0), 0);
  }
  // Moves waypoint c (1 to 5) to (x, y).
  void set_waypoint(int c, double x, double y) {
    set_param(P_WP, 2 * (c - 1), x);
    set_param(P_WP, 2 * (c - 1) + 1, y);
  }

  Inputs in;

 private:
  Revision rev_;
};

}  // namespace vt

#endif
