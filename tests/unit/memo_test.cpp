// The kept results of repeated calls: a memo hands its result back only for
// arguments that are bit for bit the ones it was computed from, so that a call
// site that keeps one computes exactly what it would compute anyway.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "blocks/observer.h"
#include "runtime/rt_memo.h"

namespace {

double with_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

TEST(Memo, ComputesUntilTheArgumentsRepeatBitForBit) {
  static rt_Memo<2, 1> memo;  // static storage, as at a call site: starts empty
  int calls = 0;
  auto f = [&](double a, double b) {
    const double args[2] = {a, b};
    return rt_Kept(memo, args, [&] {
      ++calls;
      return a - b;
    });
  };
  EXPECT_EQ(f(1.0, 2.0), -1.0);
  EXPECT_EQ(f(1.0, 2.0), -1.0);
  EXPECT_EQ(calls, 1);
  // Equal as numbers but not as bits: computed again.
  EXPECT_EQ(f(-0.0, 0.0), -0.0);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::signbit(f(0.0, 0.0)) == false);
  EXPECT_EQ(calls, 3);
  // Each argument counts.
  EXPECT_EQ(f(0.0, 1.0), -1.0);
  EXPECT_EQ(calls, 4);
  // A not-a-number argument repeats only with the same payload.
  const double nan1 = with_bits(0x7ff8000000000001ull);
  const double nan2 = with_bits(0x7ff8000000000002ull);
  EXPECT_TRUE(std::isnan(f(nan1, 1.0)));
  EXPECT_TRUE(std::isnan(f(nan1, 1.0)));
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(std::isnan(f(nan2, 1.0)));
  EXPECT_EQ(calls, 6);
}

TEST(Memo, CosSinAreThoseOfTheArgument) {
  static rt_Memo<1, 2> memo;
  for (double x : {0.0, -0.0, 1.0, 1.0, -3.5, 1e300, std::numeric_limits<double>::infinity()}) {
    double c = 0.0, s = 0.0;
    rt_KeptCosSin(memo, x, &c, &s);
    const double ce = std::cos(x), se = std::sin(x);
    EXPECT_EQ(std::memcmp(&c, &ce, sizeof c), 0) << x;
    EXPECT_EQ(std::memcmp(&s, &se, sizeof s), 0) << x;
  }
}

}  // namespace

// The observer's kept estimate against the three steps composed afresh, for a
// sequence of arguments that changes one of the twelve at a time: a kept
// result with any argument missing from its key gives a stale estimate here.
TEST(Memo, ObserverEstimateSeesEachArgument) {
  double delay[3] = {0.5, -1.25, 3.0};
  double eta[3] = {0.75, -1.0, 2.5};
  double memory[3] = {0.1, 0.2, -0.3};
  double w[3] = {0.1, 0.01, 0.1};  // a, h, b
  double *const args[12] = {&delay[0],  &delay[1],  &delay[2], &eta[0], &eta[1], &eta[2],
                            &memory[0], &memory[1], &memory[2], &w[0],   &w[1],   &w[2]};
  auto check = [&](int changed) {
    double f[3], r[3], nu[3];
    vq_observer_estimate(delay, eta, memory, w[0], w[1], w[2], f, r, nu);
    double fe[3], re[3], nue[3];
    vq_observer_filter(delay, eta, w[0], fe);
    vq_observer_rate(fe, delay, memory, w[1], w[2], re);
    vq_observer_body(re, eta[2], nue);
    EXPECT_EQ(std::memcmp(f, fe, sizeof f), 0) << "after argument " << changed;
    EXPECT_EQ(std::memcmp(r, re, sizeof r), 0) << "after argument " << changed;
    EXPECT_EQ(std::memcmp(nu, nue, sizeof nu), 0) << "after argument " << changed;
  };
  check(-1);
  check(-1);  // the same arguments again: the kept estimate
  for (int k = 0; k < 12; ++k) {
    *args[k] = *args[k] * 1.5 + 0.125;
    check(k);
  }
}
