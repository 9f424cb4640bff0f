// Bad numbers on the inputs: every input port is fed NaN, +inf, -inf or 1e300
// for a stretch of steps, then good values again. The module must keep
// stepping (Schedule returns 0, no error is reported; outputs may be NaN), and
// a new initialisation must bring every state back. Which states come back by
// themselves, which need the reset input and which only a new initialisation
// is a property of the models; the table below records it and the test holds
// the modules to it.
#include <cmath>
#include <limits>
#include <map>

#include "tests/reliability/reliability_support.h"

namespace vqr {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

enum Recovery {
  kUnaffected,  // finite all along
  kByItself,    // finite again after good inputs
  kByReset,     // finite again after a pulse on the reset input
  kByNewInit,   // finite again only after a new initialisation
};
const char *const kRecoveryText[] = {"unaffected", "by itself", "by the reset input",
                                     "only by a new initialisation"};
const char kRecoveryCode[] = {'U', 'S', 'R', 'N'};

// The recorded recovery of each state, one letter per case in the order
// NaN, +inf, -inf, 1e300 on every input, then the same with the reset input
// kept at 0: U unaffected, S by itself, R by the reset input, N only by a new
// initialisation. Leaving +inf or -inf on the reset input for 0 is a zero
// crossing, so there "by itself" is the reset the inputs made; NaN to 0 is
// none. The observer's rate memory (Memory3) has no reset: once it holds a
// non-finite value the observer's velocity estimate, and everything computed
// from it, stays non-finite until a new initialisation.
const std::map<std::string, std::string> &expected_recovery(const std::string &module) {
  static const std::map<std::string, std::string> kestrun = {
      {"&kestrun_DW.Delay_DSTATE", "RSSURRRU"},
      {"&kestrun_DW.Memory3_PreviousInput", "NNNUNNNU"},
      {"Integrator_CSTATE", "NNNSNNNR"},
      {"Integrator_CSTATE_a", "NNNSNNNR"},
      {"outputs", "NNNSNNNR"},
  };
  static const std::map<std::string, std::string> velmora = {
      {"&velmora_DW.Delay_DSTATE", "RSSURRRU"},
      {"&velmora_DW.Memory3_PreviousInput", "NNNUNNNU"},
      {"&velmora_DW.i", "UUUUUUUU"},
      {"Integrator2_CSTATE", "NNNSNNNR"},
      {"Integrator_CSTATE", "RSSURRRU"},
      {"Integrator_pos_gui_CSTATE", "RSSURRRU"},
      {"Integrator_vel_gui_CSTATE", "RSSURRRU"},
      {"outputs", "NNNSNNNR"},
  };
  return module.rfind("kestrun", 0) == 0 ? kestrun : velmora;
}

struct BadValue {
  const char *text;
  double value;
};
const BadValue kBadValues[] = {{"NaN", kNaN}, {"+inf", kInf}, {"-inf", -kInf}, {"1e300", 1e300}};

class BadNumbers : public ControllerCase {
 protected:
  // Per snapshot name (a vector's elements share one): true when every
  // element is finite. The outputs count as one more entry, "outputs".
  std::map<std::string, bool> finite_states(const std::vector<double> &outputs) {
    const Snapshot s = snapshot();
    std::map<std::string, bool> f;
    auto add = [&](const std::string &name, double v) {
      auto it = f.find(name);
      const bool ok = std::isfinite(v);
      if (it == f.end())
        f[name] = ok;
      else
        it->second = it->second && ok;
    };
    for (size_t i = 0; i < s.cont.size(); ++i) add(s.contNames[i], s.cont[i]);
    for (size_t i = 0; i < s.disc.size(); ++i) {
      const std::string &n = s.discNames[i];
      // The states proper: filter memories and the waypoint index; the
      // probe-block work bytes and the file handles are not states.
      if (n.find("DSTATE") != std::string::npos || n.find("PreviousInput") != std::string::npos ||
          n == "&velmora_DW.i") {
        add(n, s.disc[i]);
      }
    }
    bool out = true;
    for (double v : outputs) out = out && std::isfinite(v);
    f["outputs"] = out;
    return f;
  }

  // n steps with these inputs; every Schedule must return 0.
  std::vector<double> run(const std::vector<double> &in, int n, const char *phase) {
    std::vector<double> out;
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(step(in, &out), 0) << phase << " step " << k;
    }
    return out;
  }
};

TEST_P(BadNumbers, ModuleKeepsSteppingAndRecoversAsRecorded) {
  start();
  const int32_t reset = input_port(std::string(cm().module).rfind("kestrun", 0) == 0
                                       ? "Input/Position and velocities/reset"
                                       : "Input/reset");
  ASSERT_GE(reset, 0);
  const std::vector<double> good = cm().inputs;

  // state -> scenario and value -> recovery
  std::map<std::string, std::map<std::string, Recovery>> table;
  std::vector<std::string> columns;
  for (int keepReset = 0; keepReset < 2; ++keepReset)
    for (const BadValue &bad : kBadValues) {
      const std::string column =
          std::string(keepReset ? "reset kept 0, " : "all inputs ") + bad.text;
      columns.push_back(column);
      SCOPED_TRACE(column);
      restart();
      run(good, 20, "good");
      // Every input bad, or every input but the reset input: leaving a bad
      // value on the reset input for a good one is itself a zero crossing.
      std::vector<double> in(good.size(), bad.value);
      if (keepReset) in[static_cast<size_t>(reset)] = good[static_cast<size_t>(reset)];
      const auto during = finite_states(run(in, 20, "bad"));
      EXPECT_EQ(error_message(), "") << "bad input values are no error";
      const auto after = finite_states(run(good, 300, "good again"));

      std::vector<double> pulse = good;
      pulse[static_cast<size_t>(reset)] = 1.0;
      run(pulse, 1, "reset");
      const auto afterReset = finite_states(run(good, 50, "after reset"));
      EXPECT_EQ(error_message(), "");

      restart();
      const auto afterInit = finite_states(run(good, 20, "new initialisation"));
      for (const auto &[name, ok] : afterInit)
        EXPECT_TRUE(ok) << name << " after a new initialisation";

      for (const auto &[name, ok] : during) {
        Recovery r = kByNewInit;
        if (ok && after.at(name))
          r = kUnaffected;
        else if (after.at(name))
          r = kByItself;
        else if (afterReset.at(name))
          r = kByReset;
        table[name][column] = r;
      }
    }

  std::printf("%s: recovery of the states after bad input values\n", cm().module);
  const std::map<std::string, std::string> &expected = expected_recovery(cm().module);
  for (const auto &[name, row] : table) {
    std::string code;
    std::printf("  %s\n", name.c_str());
    for (const std::string &c : columns) {
      std::printf("    %-22s %s\n", c.c_str(), kRecoveryText[row.at(c)]);
      code += kRecoveryCode[row.at(c)];
    }
    const auto it = expected.find(name);
    if (it == expected.end()) {
      ADD_FAILURE() << "no recorded recovery for " << name << " (" << code << ")";
    } else {
      EXPECT_EQ(code, it->second) << name;
    }
  }
  EXPECT_EQ(table.size(), expected.size());
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, BadNumbers, ::testing::ValuesIn(controller_modules()),
                         module_test_name);

}  // namespace
}  // namespace vqr
