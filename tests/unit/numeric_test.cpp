// Non-finite constants, the special-case arithmetic helpers and the
// zero-crossing detector, compared bit for bit where the result is fixed.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/vxworks.h"
#include "runtime/rt_numeric.h"

namespace {

// Copies the representation with memcpy, which is defined behaviour where a pointer cast would
// break the aliasing rules. Comparing the integers separates 0.0 from -0.0 and one NaN pattern
// from another, which == on doubles cannot do.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}
uint32_t bitsf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
double dbl(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}
float flt(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
// Only the expected NaN patterns depend on this; the infinities have the same value in either byte
// order.
constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Exact comparison: same bits, or both NaN (whatever the pattern) when the
// expected value is NaN.
void expect_same(double expected, double actual, const char *what) {
  // A NaN compares unequal even to itself, so it needs its own branch. In the other branch the
  // sign of zero counts: an expected -0.0 against an actual 0.0 fails.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": got " << actual;
  } else {
    EXPECT_EQ(bits(expected), bits(actual)) << what << ": expected " << expected << " got "
                                            << actual;
  }
}

// SetUp runs before each test, so a test may overwrite the global constants, as the
// second-initialisation test does, without affecting the next one.
class Numeric : public ::testing::Test {
 protected:
  void SetUp() override { rt_InitInfAndNaN(8); }
};

const double kInf = HUGE_VAL;
const double kNaN = std::nan("");
const double kPi = 3.141592653589793;

TEST_F(Numeric, ConstantsHaveTheBitPatternsOfTheProcessorsByteOrder) {
  EXPECT_EQ(bits(rtInf), 0x7FF0000000000000ull);
  EXPECT_EQ(bits(rtMinusInf), 0xFFF0000000000000ull);
  EXPECT_EQ(bitsf(rtInfF), 0x7F800000u);
  EXPECT_EQ(bitsf(rtMinusInfF), 0xFF800000u);
  if (kLittle) {
    EXPECT_EQ(bits(rtNaN), 0xFFF8000000000000ull);
    EXPECT_EQ(bitsf(rtNaNF), 0xFFC00000u);
  } else {
    EXPECT_EQ(bits(rtNaN), 0x7FFFFFFFFFFFFFFFull);  // every bit but the sign
    EXPECT_EQ(bitsf(rtNaNF), 0x7FFFFFFFu);
  }
  // The getters give the same patterns, set up or not.
  EXPECT_EQ(bits(rtGetNaN()), bits(rtNaN));
  EXPECT_EQ(bitsf(rtGetNaNF()), bitsf(rtNaNF));
  EXPECT_EQ(bits(rtGetInf()), bits(rtInf));
  EXPECT_EQ(bits(rtGetMinusInf()), bits(rtMinusInf));
  EXPECT_EQ(bitsf(rtGetInfF()), bitsf(rtInfF));
  EXPECT_EQ(bitsf(rtGetMinusInfF()), bitsf(rtMinusInfF));
}

TEST_F(Numeric, SecondInitialisationChangesNothing) {
  // Read before the globals are overwritten, since the NaN pattern differs between byte orders and
  // cannot be written here as one literal.
  const uint64_t nan = bits(rtNaN);
  // Zeroed so that the checks below pass only if a call writes the constants again.
  rtNaN = 0.0;
  rtInf = 0.0;
  rt_InitInfAndNaN(8);
  rt_InitInfAndNaN(4);  // the size is not used
  EXPECT_EQ(bits(rtNaN), nan);
  EXPECT_EQ(bits(rtInf), 0x7FF0000000000000ull);
}

TEST_F(Numeric, InfinityAndNaNTests) {
  // Inputs are held as integers because a decimal literal cannot express a NaN's sign or payload.
  // The flags are compared exactly, so the infinity test must return 1 for negative infinity too,
  // not -1 or some other non-zero value.
  struct Case {
    uint64_t pattern;
    int32_t isInf, isNaN;
  };
  const Case cases[] = {
      {0x7FF0000000000000ull, 1, 0},  // +inf
      {0xFFF0000000000000ull, 1, 0},  // -inf
      {0x7FEFFFFFFFFFFFFFull, 0, 0},  // largest finite
      {0x0000000000000001ull, 0, 0},  // smallest subnormal
      {0x8000000000000000ull, 0, 0},  // -0
      {0x7FF8000000000000ull, 0, 1},  // quiet NaN
      {0xFFF8000000000000ull, 0, 1},  // negative quiet NaN
      {0x7FFFFFFFFFFFFFFFull, 0, 1},  // all bits but the sign
      {0xFFFFFFFFFFFFFFFFull, 0, 1},  // all bits
      {0x7FF0000000000001ull, 0, 1},  // signalling NaN
  };
  for (const Case &c : cases) {
    const double x = dbl(c.pattern);
    EXPECT_EQ(rtIsInf(x), c.isInf) << std::hex << c.pattern;
    EXPECT_EQ(rtIsNaN(x), c.isNaN) << std::hex << c.pattern;
    EXPECT_EQ(_isnan(x), c.isNaN) << std::hex << c.pattern;
    // The null second argument is deliberate: the class must come back as the return value even
    // when the caller wants no stored result.
    EXPECT_EQ(fpTypeGet(x, nullptr) == FP_CLASS_NAN, c.isNaN == 1) << std::hex << c.pattern;
  }
  struct CaseF {
    uint32_t pattern;
    int32_t isInf, isNaN;
  };
  // 0x7F7FFFFF is the largest finite float, one below the pattern of infinity, so it catches a
  // test that is off by one at that edge.
  const CaseF casesF[] = {
      {0x7F800000u, 1, 0}, {0xFF800000u, 1, 0}, {0x7F7FFFFFu, 0, 0}, {0x00000000u, 0, 0},
      {0x7FC00000u, 0, 1}, {0xFFC00000u, 0, 1}, {0x7FFFFFFFu, 0, 1}, {0xFFFFFFFFu, 0, 1},
  };
  for (const CaseF &c : casesF) {
    EXPECT_EQ(rtIsInfF(flt(c.pattern)), c.isInf) << std::hex << c.pattern;
    EXPECT_EQ(rtIsNaNF(flt(c.pattern)), c.isNaN) << std::hex << c.pattern;
  }
}

TEST_F(Numeric, FpTypeGetClassesAndResultPointer) {
  struct Case {
    double x;
    int cls;
  };
  // DBL_MIN / 4 is 2^-1024, below the smallest normal double but still representable, hence
  // subnormal. Both zeros belong to one class.
  const Case cases[] = {{kNaN, FP_CLASS_NAN},   {kInf, FP_CLASS_INFINITE}, {-kInf, FP_CLASS_INFINITE},
                        {0.0, FP_CLASS_ZERO},   {-0.0, FP_CLASS_ZERO},     {1.5, FP_CLASS_NORMAL},
                        {DBL_MIN / 4, FP_CLASS_SUBNORMAL}};
  for (const Case &c : cases) {
    // Set afresh for each case, so a class stored by the previous case cannot satisfy the check on
    // the stored result.
    double r = -1.0;
    EXPECT_EQ(fpTypeGet(c.x, &r), c.cls) << c.x;
    EXPECT_EQ(r, static_cast<double>(c.cls)) << c.x;
  }
}

struct Unary {
  double u, expected;
};
struct Binary {
  double u0, u1, expected;
};

TEST_F(Numeric, RoundHalvesAwayFromZero) {
  // The large values fail under a plain floor(u + 0.5): for 2^52 + 1 the sum ends in .5, which has
  // no double at that size, and the tie goes to the even neighbour 2^52 + 2. Just below 0.5 the
  // sum 1 - 2^-54 likewise ties up to 1.0.
  const Unary cases[] = {
      {0.5, 1.0},
      {-0.5, -1.0},
      {2.5, 3.0},
      {-2.5, -3.0},
      {1.4999999999999998, 1.0},
      {std::nextafter(0.5, 0.0), 0.0},  // floor(u + 0.5) would give 1.0
      {-0.3, -0.0},                     // a zero with the sign of u
      {0.3, 0.0},
      {-0.0, -0.0},
      {4503599627370497.0, 4503599627370497.0},  // 2^52 + 1: already an integer
      {-4503599627370497.0, -4503599627370497.0},
      {4503599627370495.5, 4503599627370496.0},  // just below 2^52 still rounds
      {kInf, kInf},
      {-kInf, -kInf},
      {kNaN, kNaN},
  };
  for (const Unary &c : cases) expect_same(c.expected, rt_roundd_snf(c.u), "round");
  // NaN passes through with its own pattern.
  EXPECT_EQ(bits(rt_roundd_snf(rtNaN)), bits(rtNaN));
}

TEST_F(Numeric, RemainderKeepsTheDividendsSignAndForgivesRounding) {
  // For 0.3 and 0.1 the computed quotient is about 4.4e-16 below 3, inside the relative tolerance
  // of 2^-52 * 3, about 6.7e-16, so the result is exactly 0. An infinite divisor gives NaN here,
  // whereas std::fmod(1.0, infinity) returns 1.0.
  const Binary cases[] = {
      {5.5, 2.0, 1.5},
      {-5.5, 2.0, -1.5},
      {0.3, 0.1, 0.0},   // 0.3 / 0.1 is 3 within rounding; fmod would give almost 0.1
      {-0.3, 0.1, 0.0},  // positive zero also for a negative dividend
      {1.0, 0.3, std::fmod(1.0, 0.3)},
      {7.0, -3.0, 1.0},
      {-7.0, 3.0, -1.0},
      {1.0, 0.0, kNaN},
      {1.0, kInf, kNaN},
      {kInf, 2.0, kNaN},
      {kNaN, 2.0, kNaN},
      {2.0, kNaN, kNaN},
  };
  for (const Binary &c : cases) expect_same(c.expected, rt_remd_snf(c.u0, c.u1), "rem");
  // The table accepts any NaN, so this pins the result to the pattern of rtNaN itself.
  EXPECT_EQ(bits(rt_remd_snf(1.0, kInf)), bits(rtNaN));
}

// Every dividend, the remainder of fmod: for dividends smaller than the
// divisor (the angle wraps' usual case) and beyond, subnormal and signed zeros,
// near the divisor and near its multiples, by the divisors the models use.
TEST_F(Numeric, RemainderAgreesWithFmodForEveryDividend) {
  // The definition in its plain form, always dividing. A whole-number divisor such as 2.0 or 360.0
  // goes straight to fmod and keeps a negative zero dividend; any other divisor first tests
  // whether the quotient is an integer within rounding, and then returns positive zero. So -0.0
  // gives -0.0 by 2.0 but 0.0 by 0.1. By 6.28..., the dividend 5e-324 has a quotient that
  // underflows to 0, so the result is 0.0 and not the dividend.
  auto reference = [](double u0, double u1) {
    const double i = u1 < 0.0 ? std::ceil(u1) : std::floor(u1);
    if (u1 != 0.0 && u1 != i) {
      const double q = u0 / u1;
      if (std::fabs(q - rt_roundd_snf(q)) <= 2.220446049250313e-16 * std::fabs(q)) return 0.0;
    }
    return std::fmod(u0, u1);
  };
  const double divisors[] = {6.283185307179586, -6.283185307179586, 2.0, 0.1, 360.0,
                             0x1p100, std::nextafter(0x1p100, 0x1p101), 0x1p-898};
  // The fixed seed makes a failing pair repeatable. One generator serves all divisors in turn, so
  // reordering the divisors changes the random dividends each one gets.
  std::mt19937_64 gen(20261221);
  for (const double u1 : divisors) {
    std::vector<double> dividends = {0.0,
                                     -0.0,
                                     5e-324,
                                     -5e-324,
                                     1e-310,
                                     u1,
                                     -u1,
                                     std::nextafter(u1, 0.0),
                                     -std::nextafter(u1, 0.0),
                                     std::nextafter(u1, 2 * u1),
                                     u1 / 2,
                                     3 * u1,
                                     std::nextafter(3 * u1, 0.0),
                                     0x1p-900,
                                     std::nextafter(0x1p-900, 0.0),
                                     -0x1p-900};
    // Around the divisor (quotients within rounding of 1), the edge of the
    // quotients that need no division (1 - 2^-49 of the divisor) and the half
    // divisor.
    for (const double f : {1.0, 1.0 - 0x1p-49, 0.5}) {
      // Steps 40 doubles down from the chosen point, then walks up through 80 consecutive ones,
      // covering 40 below to 39 above it in both signs. The magnitude is used because a divisor
      // may be negative.
      double v = std::fabs(u1) * f;
      for (int k = 0; k < 40; ++k) v = std::nextafter(v, 0.0);
      for (int k = 0; k < 80; ++k, v = std::nextafter(v, 2 * std::fabs(u1))) {
        dividends.push_back(v);
        dividends.push_back(-v);
      }
    }
    std::uniform_real_distribution<double> within(-std::fabs(u1), std::fabs(u1));
    std::uniform_real_distribution<double> beyond(-40.0 * std::fabs(u1), 40.0 * std::fabs(u1));
    for (int k = 0; k < 20000; ++k) dividends.push_back(within(gen));
    for (int k = 0; k < 20000; ++k) dividends.push_back(beyond(gen));
    for (const double u0 : dividends) {
      // Asserts instead of expecting, so the first mismatch ends the test rather than printing up
      // to some 40,000 failures per divisor.
      ASSERT_EQ(bits(reference(u0, u1)), bits(rt_remd_snf(u0, u1))) << u0 << " rem " << u1;
    }
  }
}

TEST_F(Numeric, Atan2SpecialCases) {
  // When both arguments are zero, the result is positive zero whatever their signs, where
  // std::atan2 would give pi, -pi or -0.0. Two infinities count as 1 or -1 by sign. With a
  // non-zero second argument the library's result stands, so -0.0 with -1.0 still gives -pi.
  const Binary cases[] = {
      {0.0, -0.0, 0.0},  // not pi
      {-0.0, 0.0, 0.0},  // positive zero
      {-0.0, -0.0, 0.0},
      {1.0, -0.0, 1.5707963267948966},
      {-1.0, 0.0, -1.5707963267948966},
      {kInf, -kInf, std::atan2(1.0, -1.0)},  // 3 pi / 4
      {-kInf, -kInf, std::atan2(-1.0, -1.0)},
      {kInf, kInf, std::atan2(1.0, 1.0)},
      {-kInf, kInf, std::atan2(-1.0, 1.0)},
      {kNaN, 1.0, kNaN},
      {1.0, kNaN, kNaN},
      {1.0, 1.0, std::atan2(1.0, 1.0)},
      {-0.0, -1.0, std::atan2(-0.0, -1.0)},
      {kInf, 1.0, std::atan2(kInf, 1.0)},
  };
  for (const Binary &c : cases) expect_same(c.expected, rt_atan2d_snf(c.u0, c.u1), "atan2");
  // The table takes its expected values from std::atan2; these two checks tie the quadrants to the
  // actual angles.
  EXPECT_NEAR(rt_atan2d_snf(kInf, -kInf), 3 * kPi / 4, 1e-15);
  EXPECT_NEAR(rt_atan2d_snf(-kInf, -kInf), -3 * kPi / 4, 1e-15);
}

TEST_F(Numeric, PowerSpecialCases) {
  // Several rows differ from std::pow, which returns 1 for a base of 1 or -1 with an infinite
  // exponent and for a NaN base with exponent 0; here all of these are NaN. A negative base needs
  // a whole-number exponent, so -8 to the power 1/3 is NaN and not -2.
  const Binary cases[] = {
      {1.0, kInf, kNaN},
      {-1.0, -kInf, kNaN},
      {0.5, -kInf, kInf},
      {2.0, -kInf, 0.0},
      {2.0, kInf, kInf},
      {0.5, kInf, 0.0},
      {-8.0, 1.0 / 3.0, kNaN},
      {-2.0, 3.0, -8.0},
      {0.0, -1.0, kInf},
      {-0.0, -1.0, -kInf},
      {kInf, 0.0, 1.0},
      {kNaN, 0.0, kNaN},
      {2.0, kNaN, kNaN},
      {3.0, 2.0, 9.0},
      {4.0, 0.5, 2.0},
      {-4.0, 0.5, kNaN},
      {2.0, -1.0, 0.5},
      {2.0, 10.0, 1024.0},
      {-3.0, 1.0, -3.0},
  };
  for (const Binary &c : cases) expect_same(c.expected, rt_powd_snf(c.u0, c.u1), "pow");
}

// One run of the detector: values are fed in order through a single state, and results must be as
// long as values, because the loop indexes both together. finalState is compared after the last
// value only.
struct ZcCase {
  int32_t direction;
  std::vector<double> values;
  std::vector<int32_t> results;
  uint8_t finalState;
};

TEST_F(Numeric, ZeroCrossingSequences) {
  const double nan = std::nan("");
  // The state's low two bits hold the class of the last value: 0 zero, 1 positive, 2 negative. The
  // bits above hold the event just reported, so {1, -1} ends at 2 | (0x08 << 2) = 34. In {-1, 0,
  // 1} the crossing is reported on reaching zero, so leaving zero reports nothing and the event
  // bits end clear; {0, 1} has no earlier event, so the same move reports 1.
  const ZcCase cases[] = {
      {ANY_ZERO_CROSSING, {1, -1}, {0, -1}, 2 | (0x08 << 2)},
      {ANY_ZERO_CROSSING, {-1, 0, 1}, {0, 1, 0}, 1},  // zero to positive suppressed
      {ANY_ZERO_CROSSING, {1, 0, -1}, {0, -1, 0}, 2},  // zero to negative suppressed
      {ANY_ZERO_CROSSING, {0, 1}, {0, 1}, 1 | (0x04 << 2)},
      {ANY_ZERO_CROSSING, {-1, 0}, {0, 1}, 0 | (0x02 << 2)},
      {ANY_ZERO_CROSSING, {-1, nan}, {0, 1}, 0 | (0x02 << 2)},  // NaN counts as zero
      {ANY_ZERO_CROSSING, {5, 7, 9}, {0, 0, 0}, 1},
      {RISING_ZERO_CROSSING, {1, -1}, {0, 0}, 2},  // class 2, no events
      {RISING_ZERO_CROSSING, {-1, 1}, {0, 1}, 1 | (0x01 << 2)},
      {RISING_ZERO_CROSSING, {1, 0}, {0, 0}, 0},
      {FALLING_ZERO_CROSSING, {1, -1}, {0, -1}, 2 | (0x08 << 2)},
      {FALLING_ZERO_CROSSING, {-1, 1}, {0, 0}, 1},
      {2, {1, -1, 1}, {0, 0, 0}, 1},  // no mask: never an event, class still kept
      {-2, {-1, 0}, {0, 0}, 0},
  };
  for (const ZcCase &c : cases) {
    // Each sequence needs a fresh state, otherwise its first value would be compared with the last
    // one of the previous case.
    ZCSigState state = UNINITIALIZED_ZCSIG;
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(rt_ZCFcn(c.direction, &state, c.values[i]), c.results[i])
          << "direction " << c.direction << " step " << i;
    }
    EXPECT_EQ(state, c.finalState) << "direction " << c.direction;
  }
}

TEST_F(Numeric, ZeroCrossingFirstEvaluationReportsNothing) {
  for (double v : {-1.0, 0.0, 1.0, HUGE_VAL}) {
    // With no earlier value there is nothing to cross from, so even the widest direction mask
    // reports 0, also for a first value of exactly zero or infinity.
    ZCSigState state = UNINITIALIZED_ZCSIG;
    EXPECT_EQ(rt_ZCFcn(ANY_ZERO_CROSSING, &state, v), 0) << v;
  }
}

}  // namespace
