// The step path allocates nothing: this program replaces malloc and its kin for
// the whole process (tests/support/counting_malloc.h; the modules' calls resolve
// to its definitions too) and counts the calls made while the counter is
// switched on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/modules/module_support.h"
#include "tests/support/counting_malloc.h"

namespace vqt {
namespace {

class Allocation : public ModuleCase {
 protected:
  void SetUp() override {
    if (!VQ_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns malloc in this build";
    ModuleCase::SetUp();
  }
  static long counted(void (*body)(void *), void *ctx) {
    vq_test::alloc_count::reset();
    vq_test::alloc_count::on_every_thread(true);
    body(ctx);
    vq_test::alloc_count::on_every_thread(false);
    return vq_test::alloc_count::counted();
  }
};

TEST_P(Allocation, CounterSeesTheModulesAllocations) {
  // Control: opening the model's files at start allocates, and is counted.
  ASSERT_EQ(m.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr), 0);
  vq::Module *mod = &m;
  const long n = counted([](void *c) { static_cast<vq::Module *>(c)->VQRT_ModelStart(); }, mod);
  if (f().numMatFiles > 0) {
    EXPECT_GT(n, 0);
  }
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

TEST_P(Allocation, StepsAllocateNothing) {
  start();
  struct Ctx {
    vq::Module *mod;
    const ModuleFacts *facts;
    std::vector<std::vector<double>> in;
    std::vector<double> out;
    int32_t req[4];
    double probed[8];
    int failures;
  } ctx{&m, &f(), {}, std::vector<double>(static_cast<size_t>(f().numOutputs)),
        {3, f().input0Signal, f().lastSignal.index, f().firstSignal.index}, {}, 0};
  for (int k = 0; k < 40; ++k) ctx.in.push_back(inputs(k));
  // The first step runs outside the count: the files' buffers are set up lazily.
  ASSERT_EQ(step(0), 0);

  const long n = counted(
      [](void *c) {
        Ctx &x = *static_cast<Ctx *>(c);
        vq::Module &mod = *x.mod;
        for (int k = 1; k < 400; ++k) {
          if (mod.VQRT_Schedule(x.in[static_cast<size_t>(k % 40)].data(), x.out.data(), nullptr,
                                nullptr) != 0) {
            ++x.failures;
          }
          int32_t len = 8;
          mod.VQRT_ProbeSignals(x.req, 4, x.probed, &len);
          if (mod.VQRT_ModelUpdate() != 0) ++x.failures;
          mod.VQRT_SetScalarParameterInline(
              static_cast<uint32_t>(x.facts->scalarParams[1]), 0, x.facts->scalarValues[1]);
        }
      },
      &ctx);
  EXPECT_EQ(n, 0) << "allocations during 399 steps";
  EXPECT_EQ(ctx.failures, 0);
  EXPECT_EQ(error_message(), "");
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

VQ_INSTANTIATE_FOR_MODULES(Allocation);

}  // namespace
}  // namespace vqt
