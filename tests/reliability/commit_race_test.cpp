// A background loop commits parameter transactions as fast as it can while
// the step thread runs Schedule, probe, ModelUpdate. Every transaction writes
// one new value into all parameters that the model copies into signals at its
// major steps (kestrun: the initial values of the path parameter s and of the
// control-law integrator; velmora: the four integrator reset values); every
// step must show all of those signals from one transaction, never a mix of
// two, and the transactions in the order they were committed.
#include <sched.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "tests/reliability/reliability_support.h"

namespace vqr {
namespace {

class CommitRace : public ControllerCase {
 protected:
  struct Element {
    int32_t param;
    int32_t element;
  };

  void find_elements() {
    const std::string model = std::string(cm().module).substr(0, 7);
    std::vector<std::string> names;
    if (model == "kestrun") {
      names = {"kestrun/s_generator/Constant/Value", "kestrun/Control law/Constant/Value"};
    } else {
      names = {
          "velmora/Path controller/Constant2/Value", "velmora/Guidance velocity/Constant1/Value",
          "velmora/Path controller/Constant/Value", "velmora/Guidance velocity/Constant/Value"};
    }
    for (const std::string &n : names) {
      const int32_t p = parameter(n);
      ASSERT_GE(p, 0) << n;
      const int32_t w = parameter_width(p);
      ASSERT_GT(w, 0) << n;
      for (int32_t e = 0; e < w; ++e) elements.push_back({p, e});
    }
  }

  // One transaction: the same value into every element, then the commit.
  bool transaction(double v) {
    bool ok = true;
    for (const Element &el : elements) ok = m.VQRT_SetParameter(el.param, el.element, v) == 0 && ok;
    return m.VQRT_SetParameter(-1, 0, 0.0) == 0 && ok;
  }

  // Values of every signal in the step computed with these inputs.
  std::vector<double> probe_all() {
    const int32_t n = num_signals();
    EXPECT_EQ(m.VQRT_Schedule(cm().inputs.data(), nullptr, nullptr, nullptr), 0);
    std::vector<double> v;
    for (int32_t s = 0; s < n; ++s) v.push_back(probe(s));
    EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
    return v;
  }

  std::vector<Element> elements;
};

TEST_P(CommitRace, EveryStepSeesOneWholeTransaction) {
  start();
  find_elements();
  ASSERT_FALSE(HasFailure());

  // The signals that carry the parameters: those that follow two successive
  // transactions at once (the integrators loaded from them follow only the
  // first step).
  const double a = 1000.25, b = 2000.5;
  ASSERT_TRUE(transaction(a));
  const std::vector<double> va = probe_all();
  ASSERT_TRUE(transaction(b));
  const std::vector<double> vb = probe_all();
  std::vector<int32_t> request = {7};
  for (size_t s = 0; s < va.size(); ++s) {
    if (va[s] == a && vb[s] == b) {
      request.push_back(static_cast<int32_t>(s));
      std::printf("%s carries the transaction\n",
                  signal_identifier(static_cast<int32_t>(s)).c_str());
    }
  }
  ASSERT_EQ(request.size() - 1, elements.size());

  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::atomic<int> failed{0};
  std::thread background([&] {
    for (int c = 1; !done.load(std::memory_order_relaxed); ++c) {
      if (!transaction(10000.0 + c)) failed.fetch_add(1);
      commits.store(c);
    }
  });

  // Steps until many different transactions have been seen (a bounded number
  // of steps, however the two threads happen to be scheduled).
  const int kMinSteps = 20000, kMaxSteps = 2000000, kWantSeen = 1000;
  int mixed = 0, backwards = 0, foreign = 0, steps = 0;
  std::set<double> seen;
  double last = b;
  const size_t width = request.size() - 1;
  std::vector<double> values(2 + width);
  for (; steps < kMaxSteps && (steps < kMinSteps || static_cast<int>(seen.size()) < kWantSeen);
       ++steps) {
    ASSERT_EQ(m.VQRT_Schedule(cm().inputs.data(), nullptr, nullptr, nullptr), 0);
    int32_t len = static_cast<int32_t>(values.size());
    ASSERT_EQ(m.VQRT_ProbeSignals(request.data(), static_cast<int32_t>(request.size()),
                                  values.data(), &len),
              len);
    ASSERT_EQ(m.VQRT_ModelUpdate(), 0);
    const double v = values[2];
    for (size_t k = 1; k < width; ++k) {
      if (values[2 + k] != v) ++mixed;
    }
    if (v < last) ++backwards;
    if (v != b && !(v > 10000.0 && v == std::floor(v))) ++foreign;
    last = v;
    seen.insert(v);
    sched_yield();  // a commit waiting for the semaphore gets its turn here
  }
  done.store(true);
  background.join();

  std::printf("%s: %d steps, %d commits raced, %zu transactions seen by the steps\n", cm().module,
              steps, commits.load(), seen.size());
  EXPECT_EQ(mixed, 0) << "a step saw parameters of two transactions";
  EXPECT_EQ(backwards, 0) << "a step saw an older transaction than the step before";
  EXPECT_EQ(foreign, 0) << "a step saw a value no transaction wrote";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(static_cast<int>(seen.size()), kWantSeen);
  EXPECT_EQ(error_message(), "");
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, CommitRace, ::testing::ValuesIn(controller_modules()),
                         module_test_name);

}  // namespace
}  // namespace vqr
