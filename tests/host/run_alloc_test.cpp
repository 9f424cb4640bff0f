// The step thread of a run allocates nothing: this program replaces malloc and
// its kin for the whole process (tests/support/counting_malloc.h) and counts the calls made on the step thread
// between its second step and its last. A plant of the test's own sits in the
// loop to switch the count on and off there; it wraps the vessel of
// `vqhost sim`, or hands out the model's default scenario for a plain run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/core/run_control.h"
#include "host/core/runner.h"
#include "host/core/sample_ring.h"
#include "host/core/scenario.h"
#include "host/core/sim.h"
#include "host/loader/vq_loader.h"
#include "tests/support/counting_malloc.h"

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

constexpr int64_t kSteps = 2000;

// Counts on the step thread from the second step to the update of the last.
class CountingPlant : public PlantLoop {
 public:
  CountingPlant(std::unique_ptr<PlantLoop> inner, std::unique_ptr<InputProvider> scenario, bool allocateOnce)
      : inner_(std::move(inner)), scenario_(std::move(scenario)), allocateOnce_(allocateOnce) {}
  std::unique_ptr<InputProvider> settings() override {
    return inner_ ? inner_->settings() : std::move(scenario_);
  }
  void before_step(double t, std::span<const double> prev, std::span<double> in) override {
    if (++step_ == 2) vq_test::alloc_count::on_this_thread(true);
    if (inner_) inner_->before_step(t, prev, in);
    if (allocateOnce_ && step_ == 5) keep_.push_back(std::make_unique<double>(t));
  }
  void after_schedule(double t, std::span<const double> out) override {
    if (inner_) inner_->after_schedule(t, out);
  }
  std::vector<std::string> columns() const override { return inner_ ? inner_->columns() : std::vector<std::string>{}; }
  void record(std::span<double> values) const override {
    if (inner_) inner_->record(values);
    if (step_ == kSteps) vq_test::alloc_count::on_this_thread(false);
  }
  std::string describe() const override { return "counting"; }
  double duration() const override { return 1.0; }

 private:
  std::unique_ptr<PlantLoop> inner_;
  std::unique_ptr<InputProvider> scenario_;
  bool allocateOnce_;
  int64_t step_ = 0;
  std::vector<std::unique_ptr<double>> keep_;
};

struct Case {
  const char *module;
  bool vessel;
  const char *probe;
};

class StepThread : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!VQ_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns malloc in this build";
    dir_ = fs::temp_directory_path() / ("vqhost_alloc_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  long count(const Case &c, bool allocateOnce) {
    RunPlan o;
    o.modulePath = vq::module_path(c.module);
    if (!fs::exists(o.modulePath)) return -1;
    o.workdir = (dir_ / "w").string();
    o.duration = static_cast<double>(kSteps) * 0.01;
    o.csvPath = (dir_ / "run.csv").string();
    o.tracePath = (dir_ / "run.trace").string();
    o.probes = {c.probe, "0"};
    o.tunes = {"100:0=" + std::string(c.module[0] == 'k' ? "1,0,0,0,1,0,0,0,1" : "1")};  // after the end
    o.quiet = true;
    SampleRing ring(16);  // never read: full after 16 steps, then every sample is dropped
    RunControl control;
    o.samples = &ring;
    o.control = &control;
    const bool vessel = c.vessel;
    o.plantFactory = [vessel, allocateOnce](const vq::Module &mod, const ModuleInfo &info, double h) {
      std::unique_ptr<PlantLoop> inner = vessel ? make_plant_loop(mod, info, h, {}) : nullptr;
      std::unique_ptr<InputProvider> scen = vessel ? nullptr : make_default_scenario(info).provider;
      return std::make_unique<CountingPlant>(std::move(inner), std::move(scen), allocateOnce);
    };
    vq_test::alloc_count::reset();
    RunResult r = run_model(o);
    EXPECT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(r.steps, kSteps);
    EXPECT_EQ(r.rowsWritten, kSteps);
    EXPECT_EQ(ring.pushed(), static_cast<uint64_t>(kSteps));
    EXPECT_EQ(ring.dropped(), static_cast<uint64_t>(kSteps - 16));
    return vq_test::alloc_count::counted();
  }
  fs::path dir_;
};

TEST_P(StepThread, CounterSeesAnAllocationOnTheStepThread) {
  const long n = count(GetParam(), true);
  if (n < 0) GTEST_SKIP() << GetParam().module << " not built";
  EXPECT_GE(n, 1);
}

TEST_P(StepThread, StepsAllocateNothing) {
  const long n = count(GetParam(), false);
  if (n < 0) GTEST_SKIP() << GetParam().module << " not built";
  EXPECT_EQ(n, 0) << "allocations on the step thread during " << kSteps << " steps";
}

const Case kCases[] = {
    {"kestrun_b", false, "tau(1,1)"},
    {"kestrun_b", true, "tau(1,1)"},
    {"velmora_b", false, "nu(1,1)"},
    {"velmora_b", true, "nu(1,1)"},
    {"velmora_a", true, "nu(1,1)"},
};

INSTANTIATE_TEST_SUITE_P(Runs, StepThread, ::testing::ValuesIn(kCases), [](const auto &info) {
  return std::string(info.param.module) + (info.param.vessel ? "_vessel" : "_scenario");
});

}  // namespace
