// The run loop: a background thread commits parameter transactions every few
// steps while the time-critical thread steps. The bow-thruster output of
// kestrun B and velmora reads a tunable parameter directly, so every step's
// output shows which committed value that step used.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "host/loader/vq_loader.h"
#include "host/core/runner.h"
#include "host/core/sample_ring.h"

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

struct TunedCase {
  const char *module;
  const char *param;
  const char *output;
  double step;  // the value of tune k is (k + 1) * step
};

const TunedCase kCases[] = {
    // kestrun B: the bow-thruster command is the upper limit while that is below zero.
    {"kestrun_b", "kestrun/Saturation1/UpperLimit", "Output/ Thruster forces/u_BT", -0.01},
    {"velmora_b", "velmora/Constant1/Value", "u_BT", 0.01},
    {"velmora_a", "velmora/Constant1/Value", "u_BT", 0.01},
};

class BackgroundCommits : public ::testing::TestWithParam<std::tuple<TunedCase, bool>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vqhost_run_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(BackgroundCommits, EveryStepSeesOneWholeCommittedValue) {
  const auto &[c, async] = GetParam();
  std::string path = vq::module_path(c.module);
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  RunOptions o;
  o.modulePath = path;
  o.workdir = dir_.string();
  // Without waiting, a longer run keeps the steps going while the
  // background thread commits.
  o.duration = async ? 30.0 : 3.0;
  o.asyncTransactions = async;
  o.quiet = true;
  const int kTunes = 50;
  std::vector<double> times, values;
  for (int k = 0; k < kTunes; ++k) {
    double t = 0.05 * (k + 1);  // every 5 steps
    double v = (k + 1) * c.step;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.17g:%s=%.17g", t, c.param, v);
    o.tunes.push_back(buf);
    times.push_back(t);
    values.push_back(v);
  }
  CollectRows rows;
  o.rows = &rows;
  RunResult r = run_model(o);
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.commits, kTunes);
  EXPECT_EQ(r.steps, async ? 3000 : 300);
  size_t col = std::find(r.header.begin(), r.header.end(), c.output) - r.header.begin();
  ASSERT_LT(col, r.header.size());

  int last = -1;  // index of the tune the previous step used, -1 for the default
  ASSERT_EQ(rows.header, r.header);
  ASSERT_EQ(rows.rows.size(), static_cast<size_t>(r.steps));
  for (const auto &row : rows.rows) {
    double t = row[0], v = row[col];
    int used = -1;
    for (int k = 0; k < kTunes; ++k)
      if (v == values[k]) used = k;
    if (used < 0) {
      ASSERT_EQ(v, 0.0) << "t = " << t << ": a value that no commit wrote";
    }
    ASSERT_GE(used, last) << "t = " << t << ": an older value came back";
    last = used;
    // A commit can take effect no earlier than its time.
    if (used >= 0) {
      ASSERT_GE(t + 1e-9, times[used]) << "t = " << t;
    }
    if (!async) {
      // Waiting for each transaction makes it take effect exactly at its time.
      int expect = -1;
      for (int k = 0; k < kTunes; ++k)
        if (times[k] <= t + 1e-9) expect = k;
      ASSERT_EQ(used, expect) << "t = " << t;
    }
  }
  // Without waiting the steps may outrun the background thread; all
  // transactions are still carried out before the run ends.
  if (!async) {
    EXPECT_EQ(last, kTunes - 1) << "the last commit never took effect";
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, BackgroundCommits,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).module) +
                                  (std::get<1>(info.param) ? "_async" : "_waiting");
                         });

}  // namespace
