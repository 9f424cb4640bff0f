// The step path allocates nothing: this program replaces malloc and its kin for
// the whole process (the modules' calls resolve to these definitions too) and
// counts the calls made while the counter is switched on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/modules/module_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_COUNT_ALLOCATIONS 0
#else
#define VQ_COUNT_ALLOCATIONS 1
#endif

namespace {
volatile bool g_counting = false;
volatile long g_allocations = 0;
}  // namespace

#if VQ_COUNT_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

static inline void vq_count(void) {
  if (g_counting) g_allocations = g_allocations + 1;
}

void *malloc(size_t n) {
  vq_count();
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  vq_count();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  vq_count();
  return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
  vq_count();
  return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
  vq_count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
  vq_count();
  void *p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void *p) { __libc_free(p); }
}
#endif

namespace vqt {
namespace {

class Allocation : public ModuleCase {
 protected:
  void SetUp() override {
    if (!VQ_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns malloc in this build";
    ModuleCase::SetUp();
  }
  static long counted(void (*body)(void *), void *ctx) {
    g_allocations = 0;
    g_counting = true;
    body(ctx);
    g_counting = false;
    return g_allocations;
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
