// A background loop committing parameter transactions while the time-critical
// loop steps: a commit may only switch the parameter copies between steps,
// never between the output half and the update half of one step.
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/modules/module_support.h"

namespace vqt {
namespace {

class Concurrency : public ModuleCase {};

TEST_P(Concurrency, CommitNeverLandsInsideAStep) {
  start();
  const int32_t p = f().scalarParams[0];
  const int kCommits = 150;
  const int kSteps = 300;
  auto value = [&](int c) { return f().scalarValues[0] + 0.001 * c; };

  std::atomic<int> failedCommits{0};
  std::atomic<bool> go{false};
  std::thread background([&] {
    while (!go.load()) sched_yield();
    for (int c = 0; c < kCommits; ++c) {
      if (m.VQRT_SetParameter(p, 0, value(c)) != 0) failedCommits.fetch_add(1);
      if (m.VQRT_SetParameter(-1, 0, 0.0) != 0) failedCommits.fetch_add(1);
      sched_yield();
    }
  });

  int inside = 0;
  go.store(true);
  for (int k = 0; k < kSteps; ++k) {
    const std::vector<double> in = inputs(k % 20);
    std::vector<double> out(static_cast<size_t>(f().numOutputs));
    ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr), 0);
    const int32_t before = readside();
    // Give a waiting commit every chance to run now, if it could.
    for (int y = 0; y < 5; ++y) sched_yield();
    const int32_t req[2] = {0, f().input0Signal};
    double probed[3];
    int32_t len = 3;
    EXPECT_EQ(m.VQRT_ProbeSignals(req, 2, probed, &len), 3);
    const int32_t after = readside();
    if (before != after) ++inside;
    ASSERT_EQ(m.VQRT_ModelUpdate(), 0);
  }
  background.join();

  EXPECT_EQ(inside, 0) << "a commit switched READSIDE between the halves of a step";
  EXPECT_EQ(failedCommits.load(), 0);
  EXPECT_EQ(readside(), kCommits % 2);
  EXPECT_EQ(param_commit_flag(), -1);
  double v = 0.0;
  EXPECT_EQ(m.VQRT_GetParameter(p, 0, &v), 0);
  EXPECT_EQ(v, value(kCommits - 1));
  EXPECT_EQ(error_message(), "");
  EXPECT_EQ(step(0), 0);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

VQ_INSTANTIATE_FOR_MODULES(Concurrency);

}  // namespace
}  // namespace vqt
