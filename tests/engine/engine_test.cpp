// Black-box tests of the engine module through its exported calls, on a fresh
// instance of the loaded library per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/engine_host.h"
#include "tests/engine/engine_scenarios.h"

#ifndef VQ_ENGINE_REFERENCE
// A relative path, so without a definition from the build the tests must run from the directory
// that holds tests/.
#define VQ_ENGINE_REFERENCE "tests/engine/reference/engine_scenarios.txt"
#endif

namespace engine_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bits is stricter than comparing values: 0.0 and -0.0 differ, while a NaN equals a NaN
// of the same pattern.
uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The engine model written out from its description, for the expected values.
struct Oracle {
  // In the order of the module's parameter table, so p[i] is the default of parameter i: 5 is the
  // idle speed, 6 the red line, 7 the time constant, 8 the environment temperature, 9 and 10 the
  // two temperature deltas.
  double p[11] = {-7.0 / 9.0, -2.0 / 3.0, 0.5, 2.0, 1.0 / 3.0, 900.0,
                  7000.0,     10.0,       25.0, 65.0, 100.0};
  double x1 = 0.0, x2 = 0.0, ts = 25.0, rpm = 0.0, tout = 0.0;
  int32_t on = 0;

  // The grouping and order of the operations matter as much as the formulas: regrouping a sum can
  // change the last bit, and FollowsTheModelExactly compares bits.
  void step(double command, int32_t onCommand) {
    const double dt = 0.01;
    on = onCommand;
    double u = 0.0, tu = p[8];
    if (on != 0) {
      // Written so that a NaN command fails the comparison and gives idle, just as 500 does
      // against an idle speed of 900.
      u = p[5] < command ? command : p[5];
      // Here rpm is still the speed of the previous step, so a red line crossing acts one step
      // later. Below the line the target is 25 + 65 = 90, otherwise 25 + 100 = 125; a speed equal
      // to the line, or a NaN line, takes the second branch.
      tu = p[6] > rpm ? tu + p[9] : tu + p[10];
    }
    x1 = ((p[0] * x1 + p[1] * x2) + p[3] * u) * dt + x1;
    // Uses the x1 just computed, not the one from before the step; swapping these two lines would
    // give other results.
    x2 = (dt * p[2]) * x1 + x2;
    const double y = p[4] * x2;
    // With the engine off, the first output that is not positive puts both states to rest, so the
    // speed cannot swing up again afterwards.
    if (on == 0 && !(y > 0.0)) x1 = x2 = 0.0;
    rpm = y > 0.0 ? y : 0.0;
    // A time constant of zero or less gives k = 0: the output becomes zero and the state simply
    // adds up the target.
    const double k = p[7] > 0.0 ? 1.0 / p[7] : 0.0;
    // First step with the engine off: ((-0.1 * 25) + 25) * 0.01 + 25 = 25.225, and the output is a
    // tenth of that, 2.5225.
    ts = ((-k * ts) + tu) * dt + ts;
    tout = k * ts;
  }
};

// What one step returned, from both the output vector and the probe. A step run without an output
// vector leaves rpm and temperature at -1.0, while the three probed values are still filled.
struct Sample {
  int32_t scheduleResult;
  double time;
  double rpm;          // external output 0
  double temperature;  // external output 1
  double rpmSignal;    // probe "engine/rpm"
  double tempState;    // probe "engine/temperature"
  double engineOn;     // probe "engine/engineOn"
};

// Gives each test its own loaded and initialised module and short helpers around its calls. Tests
// that need a second engine load a twin themselves and must finalise it, since TearDown only knows
// module_.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(load(module_)) << module_.error();
    // Set only after a successful load, so TearDown makes no call through a module that failed to
    // load.
    api_ = &module_.api;
    ASSERT_EQ(0, api_->VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    // Runs while the library is still loaded; module_ unloads it later, when the fixture is
    // destroyed.
    if (api_ != nullptr) api_->VQRT_FinalizeModel();
  }

  static bool load(EngineModule &m) { return m.loadFresh(engine_module_path()); }

  // One whole step (schedule, probe inside the step, update).
  static Sample run(const EngineApi &api, const double *inputs, bool withOutputs = true) {
    Sample s{};
    double out[2] = {-1.0, -1.0};
    s.scheduleResult = api.VQRT_Schedule(inputs, withOutputs ? out : nullptr, &s.time);
    // Index 0 stands first as the tag, followed by signals 0 to 2. The answer is tag, zero, then
    // the signals, which is why the sample is read from values[2] on.
    const int32_t indices[4] = {0, 0, 1, 2};
    double values[5] = {0, 0, 0, 0, 0};
    int32_t length = 5;
    // Has to stand between schedule and update: the same call after the update records an error in
    // the module, which would spoil tests that expect none.
    api.VQRT_ProbeSignals(indices, 4, values, &length);
    api.VQRT_ModelUpdate();
    s.rpm = out[0];
    s.temperature = out[1];
    s.rpmSignal = values[2];
    s.tempState = values[3];
    s.engineOn = values[4];
    return s;
  }
  Sample step(double command, double on) {
    const double in[2] = {command, on};
    return run(*api_, in);
  }
  // Returns the sample of the last step only; with n = 0 it is all zeros.
  Sample steps(int n, double command, double on) {
    Sample s{};
    for (int i = 0; i < n; ++i) s = step(command, on);
    return s;
  }
  std::string error() const {
    char buffer[256];
    // Goes in as the room in the buffer and comes back as the number of characters. The text has
    // no terminator, so the string is built from that length.
    int32_t length = sizeof buffer;
    if (api_->VQRT_ModelError(buffer, &length) == 0) return std::string();
    return std::string(buffer, static_cast<size_t>(length));
  }
  // Only notes the value for the open transaction; get() keeps returning the old one until
  // commit().
  int32_t set(int32_t index, double value) { return api_->VQRT_SetParameter(index, 0, value); }
  // Index -1 is not a parameter but the request to commit; the result is 1 when a write since the
  // last commit was refused.
  int32_t commit() { return api_->VQRT_SetParameter(-1, 0, 0.0); }
  double get(int32_t index) {
    // An unlikely start value, so a read that delivers nothing shows up in the comparison that
    // follows.
    double v = -12345.0;
    EXPECT_EQ(0, api_->VQRT_GetParameter(index, 0, &v));
    return v;
  }

  EngineModule module_;
  const EngineApi *api_ = nullptr;
};

// ---------------------------------------------------------------------------
// The model.

TEST_F(Engine, EngineOffFromStartWarmsTowardEnvironment) {
  Sample s = step(0.0, 0.0);
  EXPECT_NEAR(2.5225, s.temperature, 1e-12);
  EXPECT_NEAR(25.225, s.tempState, 1e-12);  // the probe reads the state, not the output
  EXPECT_EQ(0.0, s.rpm);
  double previous = s.temperature;
  for (int k = 2; k <= 3000; ++k) {
    s = step(0.0, 0.0);
    ASSERT_EQ(0.0, s.rpm) << "step " << k;
    ASSERT_GT(s.temperature, previous) << "step " << k;
    previous = s.temperature;
  }
  // The state heads for 250 and the output for 25, with the gap shrinking by a factor of 0.999
  // each step. After 3000 steps about 1.12 of the initial 22.5 is left, hence roughly 23.88.
  EXPECT_NEAR(23.9, s.temperature, 0.05);
  EXPECT_LT(s.temperature, 25.0);
}

TEST_F(Engine, FollowsTheModelExactly) {
  // Every step equals the model's formulas evaluated in their order.
  Oracle o;
  // Each row holds for 500 steps, so 3000 steps use all six once. The on values 2 and -1 mean on
  // and 0.5 means off, which the oracle gets from its cast and the module from its own conversion.
  const double commands[6][2] = {{500, 1}, {3000, 1}, {8000, 2}, {0, 0}, {4000, -1}, {100, 0.5}};
  for (int k = 0; k < 3000; ++k) {
    const double *c = commands[(k / 500) % 6];
    o.step(c[0], static_cast<int32_t>(c[1]));
    const Sample s = step(c[0], c[1]);
    ASSERT_EQ(bitsOf(o.rpm), bitsOf(s.rpm)) << "step " << k + 1;
    ASSERT_EQ(bitsOf(o.rpm), bitsOf(s.rpmSignal)) << "step " << k + 1;
    ASSERT_EQ(bitsOf(o.tout), bitsOf(s.temperature)) << "step " << k + 1;
    ASSERT_EQ(bitsOf(o.ts), bitsOf(s.tempState)) << "step " << k + 1;
  }
}

TEST_F(Engine, CommandBelowIdleRunsAtIdle) {
  double peak = 0.0;
  Sample s{};
  for (int k = 0; k < 10000; ++k) {
    s = step(500.0, 1.0);
    if (s.rpm > peak) peak = s.rpm;
  }
  // The speed overshoots before it settles. At rest x1 is 0 and x2 is three times the input, so
  // the output, a third of x2, equals the idle speed of 900.
  EXPECT_NEAR(951.0, peak, 1.0);
  EXPECT_NEAR(900.0, s.rpm, 0.01);
  // 10000 steps are 100 s, ten time constants, which leaves less than 0.01 of the distance to 25 +
  // 65 = 90.
  EXPECT_NEAR(90.0, s.temperature, 0.01);
}

// Rebuilds the temperature state from the previous one with an assumed target, so the step at
// which the target jumps from 90 to 125 is pinned exactly and not only seen as a trend.
TEST_F(Engine, RedLineReachedAtStep424RaisesTheTemperatureTargetFromTheNextStep) {
  int first = 0;
  double previousState = 25.0;
  for (int k = 1; k <= 430; ++k) {
    const Sample s = step(8000.0, 1.0);
    // The model computes the target before the new speed, so the step that sets first, 424, still
    // uses 90 and step 425 is the first with 125.
    if (first == 0 && s.rpm >= 7000.0) first = k;
    // The temperature target of this step, from one Euler step of the lag.
    const double target = (first != 0 && k > first) ? 125.0 : 90.0;
    ASSERT_EQ(bitsOf(((-0.1 * previousState) + target) * 0.01 + previousState),
              bitsOf(s.tempState))
        << "step " << k;
    previousState = s.tempState;
  }
  EXPECT_EQ(424, first);
}

struct RedLineCase {
  double redLine;
  double target;  // temperature target of the first step with the engine on
};

// Inherits the fixture and the parameter source, so each value runs on a freshly loaded module.
class RedLineComparison : public Engine, public ::testing::WithParamInterface<RedLineCase> {};

TEST_P(RedLineComparison, AtOrAboveTheRedLineOrNotComparableUsesTheRedlineDelta) {
  ASSERT_EQ(0, set(6, GetParam().redLine));
  ASSERT_EQ(0, commit());
  const Sample s = step(3000.0, 1.0);  // the previous speed is 0.0
  // From a state of 25 one step gives 25.875 for a target of 90 and 26.225 for 125, so the state
  // tells which delta was used.
  EXPECT_EQ(bitsOf(((-0.1 * 25.0) + GetParam().target) * 0.01 + 25.0), bitsOf(s.tempState));
}

// The speed before the first step is 0.0. A red line of 0.0 counts as reached while 1e-300 does
// not, and NaN behaves like a line that is reached because it compares false.
INSTANTIATE_TEST_SUITE_P(Values, RedLineComparison,
                         ::testing::Values(RedLineCase{0.0, 125.0}, RedLineCase{-1.0, 125.0},
                                           RedLineCase{kNaN, 125.0}, RedLineCase{1e-300, 90.0},
                                           RedLineCase{7000.0, 90.0}));

TEST_F(Engine, SwitchedOffEngineComesToRestAndStays) {
  steps(3000, 3000.0, 1.0);
  int stopped = 0;
  for (int k = 1; k <= 4000; ++k) {
    const Sample s = step(3000.0, 0.0);
    if (stopped == 0) {
      // Remembers the first step at rest; from then on the speed must be exactly zero, so a later
      // swing back above zero would fail the test.
      if (s.rpm == 0.0) stopped = k;
      else ASSERT_GT(s.rpm, 0.0);
    } else {
      ASSERT_EQ(0.0, s.rpm) << "step " << k << " after switching off";
    }
  }
  ASSERT_NE(0, stopped);
  // About 540 steps of 0.01 s; the tolerance admits roughly 530 to 550.
  EXPECT_NEAR(5.4, stopped * 0.01, 0.1);
}

class NonPositiveTimeConstant : public Engine, public ::testing::WithParamInterface<double> {};

TEST_P(NonPositiveTimeConstant, OutputIsZeroWhileTheStateIntegratesTheTarget) {
  ASSERT_EQ(0, set(7, GetParam()));
  ASSERT_EQ(0, commit());
  double state = 25.0;
  for (int k = 0; k < 200; ++k) {
    const Sample s = step(3000.0, 1.0);
    ASSERT_EQ(0.0, s.temperature);
    // With no decay the state grows by 90 * 0.01 = 0.9 a step, from 25 to 25.9 and on to about 205
    // after 200 steps. The 3000 command does not reach the red line, so the target stays 90.
    ASSERT_EQ(bitsOf(90.0 * 0.01 + state), bitsOf(s.tempState));
    state = s.tempState;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, NonPositiveTimeConstant, ::testing::Values(0.0, -5.0));

struct OnCase {
  double command;
  double probed;  // the latched on command as the probe reads it
};

class OnCommand : public Engine, public ::testing::WithParamInterface<OnCase> {};

// Checks the conversion twice: through the probed value, and through its effect on the speed and
// on the temperature target.
TEST_P(OnCommand, IsTruncatedTowardZero) {
  const Sample s = step(3000.0, GetParam().command);
  EXPECT_EQ(GetParam().probed, s.engineOn);
  if (GetParam().probed != 0.0) {
    EXPECT_GT(s.rpm, 0.0);
    // 25.875, the step toward 90 with the operating delta; the other branch expects 25.225, the
    // step toward the environment temperature alone.
    EXPECT_NEAR(((-0.1 * 25.0) + 90.0) * 0.01 + 25.0, s.tempState, 1e-12);
  } else {
    EXPECT_EQ(0.0, s.rpm);
    EXPECT_NEAR(((-0.1 * 25.0) + 25.0) * 0.01 + 25.0, s.tempState, 1e-12);
  }
}

// Fractions between -1 and 1 become 0 and switch the engine off. Values outside the 32-bit range
// stop at its ends, and NaN reads as the smallest integer, which is not zero and so means on.
INSTANTIATE_TEST_SUITE_P(Values, OnCommand,
                         ::testing::Values(OnCase{0.9, 0.0}, OnCase{0.7, 0.0}, OnCase{-0.5, 0.0},
                                           OnCase{0.0, 0.0}, OnCase{-1.0, -1.0},
                                           OnCase{2.0, 2.0}, OnCase{1.0e10, 2147483647.0},
                                           OnCase{-1.0e10, -2147483648.0},
                                           OnCase{kNaN, -2147483648.0}));

// Pairs of input sequences that must give the same results bit for bit.
struct Equivalence {
  // Appears in the failure message, so a mismatch names the pair that broke.
  const char *what;
  // When false the first run passes a null input vector and the numbers in first are not used.
  bool firstHasInputs;
  double first[2];
  double second[2];
};

class EquivalentInputs : public Engine, public ::testing::WithParamInterface<Equivalence> {};

// Runs two instances side by side. They do not share state because each comes from its own scratch
// copy of the library, so any difference stems from the inputs.
TEST_P(EquivalentInputs, GiveIdenticalResults) {
  const Equivalence &e = GetParam();
  EngineModule twin;
  ASSERT_TRUE(load(twin)) << twin.error();
  twin.api.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr);
  // Brings both engines to the same running state first; from a standstill the pairs with the
  // engine off would compare little more than zeros.
  const double warmUp[2] = {3000.0, 1.0};
  for (int k = 0; k < 1000; ++k) {
    run(*api_, warmUp);
    run(twin.api, warmUp);
  }
  for (int k = 0; k < 1500; ++k) {
    const Sample a = run(*api_, e.firstHasInputs ? e.first : nullptr);
    const Sample b = run(twin.api, e.second);
    ASSERT_EQ(bitsOf(a.rpm), bitsOf(b.rpm)) << e.what << " step " << k;
    ASSERT_EQ(bitsOf(a.temperature), bitsOf(b.temperature)) << e.what << " step " << k;
    ASSERT_EQ(bitsOf(a.tempState), bitsOf(b.tempState)) << e.what << " step " << k;
  }
  // The fixture finalises only its own module.
  twin.api.VQRT_FinalizeModel();
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EquivalentInputs,
    ::testing::Values(Equivalence{"no input vector is off with a zero command", false, {0, 0}, {0, 0}},
                      Equivalence{"a command that is not a number gives idle", true, {kNaN, 1}, {0, 1}},
                      Equivalence{"a command below idle gives idle", true, {500, 1}, {900, 1}},
                      Equivalence{"the speed command does not matter when off", true, {7000, 0}, {0, 0}}));

TEST_F(Engine, StepWithoutOutputVectorStillAdvances) {
  EngineModule twin;
  ASSERT_TRUE(load(twin)) << twin.error();
  twin.api.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr);
  const double in[2] = {3000.0, 1.0};
  for (int k = 0; k < 300; ++k) {
    // A null output vector may suppress the copying of results but not the computing, or the twins
    // would be apart at the next full step.
    run(*api_, in, false);
    run(twin.api, in, true);
  }
  const Sample a = run(*api_, in);
  const Sample b = run(twin.api, in);
  EXPECT_EQ(bitsOf(b.rpm), bitsOf(a.rpm));
  EXPECT_EQ(bitsOf(b.temperature), bitsOf(a.temperature));
  // Makes sure the equal results above come from a running engine and not from two that never
  // moved.
  EXPECT_GT(a.rpm, 100.0);
  twin.api.VQRT_FinalizeModel();
}

// The speed output outlives a second initialisation while the states, the temperature and the time
// start over. The old speed of 7000 or more therefore decides the first temperature target.
TEST_F(Engine, SecondInitialisationKeepsTheLastSpeedForTheRedLineTest) {
  ASSERT_GE(steps(1000, 8000.0, 1.0).rpm, 7000.0);
  ASSERT_EQ(0, api_->VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr));
  const Sample s = step(0.0, 1.0);
  // 26.225, the step toward 125. An engine with a cleared speed would give 25.875.
  EXPECT_EQ(bitsOf(((-0.1 * 25.0) + 125.0) * 0.01 + 25.0), bitsOf(s.tempState));
  Oracle fresh;  // the speed states start from rest again
  fresh.step(0.0, 1);
  EXPECT_EQ(bitsOf(fresh.rpm), bitsOf(s.rpm));
  // The first step after the initialisation reported 0.0, so this second one reports 0.01.
  EXPECT_EQ(0.01, run(*api_, nullptr).time);  // the time starts over
}

// ---------------------------------------------------------------------------
// Lifecycle, stepping and errors.

TEST_F(Engine, InitialisationReportsTheModel) {
  double step = 0.0;
  int32_t in = 0, out = 0, tasks = 0;
  // The first argument does not change the step size: the model reports 0.01 for 12.0 as well.
  EXPECT_EQ(0, api_->VQRT_InitializeModel(12.0, &step, &in, &out, &tasks));
  EXPECT_EQ(0.01, step);
  EXPECT_EQ(2, in);
  EXPECT_EQ(2, out);
  EXPECT_EQ(1, tasks);
  EXPECT_EQ(std::string(), error());
}

TEST_F(Engine, ReportedTimeIsTheTimeBeforeTheStepAndNeverEnds) {
  double expected = 0.0;
  for (int k = 0; k < 1000; ++k) {
    const Sample s = step(0.0, 0.0);
    ASSERT_EQ(0, s.scheduleResult);
    ASSERT_EQ(bitsOf(expected), bitsOf(s.time)) << "step " << k;
    // Adds up like the module instead of multiplying k by 0.01, because rounding makes the two
    // differ in the last bits.
    expected += 0.01;
  }
  double out[2];
  EXPECT_EQ(0, api_->VQRT_Schedule(nullptr, out, nullptr));  // no time output asked for
  EXPECT_EQ(0, api_->VQRT_ModelUpdate());
}

// A refused call returns 1 and still reports the time, but writes no outputs and records an error.
// The open step is unharmed and can be completed.
TEST_F(Engine, SecondScheduleBeforeUpdateIsRefusedAtOnce) {
  const double in[2] = {3000.0, 1.0};
  double out[2];
  double time = -1.0;
  ASSERT_EQ(0, api_->VQRT_Schedule(in, out, &time));
  double untouched[2] = {-7.0, -7.0};
  time = -1.0;
  // Made from the same thread that would have to call the update, so waiting here would never end.
  EXPECT_EQ(1, api_->VQRT_Schedule(in, untouched, &time));  // would block if it waited
  EXPECT_EQ(0.0, time);
  EXPECT_EQ(-7.0, untouched[0]);
  EXPECT_EQ(-7.0, untouched[1]);
  EXPECT_EQ("Each call to Schedule() MUST be followed by a call to ModelUpdate() before "
            "Schedule() is called again.",
            error());
  EXPECT_EQ(0, api_->VQRT_ModelUpdate());
  const Sample s = step(3000.0, 1.0);
  EXPECT_EQ(0, s.scheduleResult);
  // One step later than the first, which shows that the refused call did not move the time.
  EXPECT_EQ(0.01, s.time);
}

// The update returns 0 even though it records an error, so the message is the only sign. Later
// good steps, a different error, and finalising with a new initialisation all leave the first
// message in place.
TEST_F(Engine, UpdateWithoutScheduleIsRecordedAndTheFirstErrorStays) {
  EXPECT_EQ(0, api_->VQRT_ModelUpdate());
  EXPECT_EQ("Model Update Failed", error());
  steps(10, 3000.0, 1.0);
  EXPECT_EQ("Model Update Failed", error());
  ASSERT_EQ(0, api_->VQRT_Schedule(nullptr, nullptr, nullptr));
  // This refusal has a message of its own, which must not replace the one already recorded.
  EXPECT_EQ(1, api_->VQRT_Schedule(nullptr, nullptr, nullptr));
  EXPECT_EQ(0, api_->VQRT_ModelUpdate());
  EXPECT_EQ("Model Update Failed", error());
  api_->VQRT_FinalizeModel();
  ASSERT_EQ(0, api_->VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ("Model Update Failed", error());
}

// One request for a text with a given amount of room, shared by the tests for the error message,
// the model name and the build text.
struct CopyCase {
  int32_t space;
  int32_t length;          // length afterwards
  const char *delivered;   // the characters written, nothing else
};

class ModelErrorCopy : public Engine, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ModelErrorCopy, DeliversTheMessageWithoutTerminator) {
  api_->VQRT_ModelUpdate();  // records "Model Update Failed"
  char buffer[64];
  // The filler shows exactly how far the call wrote: the first character after the delivered text
  // must still be '#', so not even a terminator may follow.
  std::memset(buffer, '#', sizeof buffer);
  int32_t length = GetParam().space;
  EXPECT_EQ(1, api_->VQRT_ModelError(buffer, &length));
  EXPECT_EQ(GetParam().length, length);
  const size_t n = std::strlen(GetParam().delivered);
  EXPECT_EQ(std::string(GetParam().delivered), std::string(buffer, n));
  EXPECT_EQ('#', buffer[n]);
}

// The length becomes the smaller of room and text, 19 characters here. Room of zero or less writes
// nothing and leaves the length as passed, even when negative.
INSTANTIATE_TEST_SUITE_P(Spaces, ModelErrorCopy,
                         ::testing::Values(CopyCase{0, 0, ""}, CopyCase{-3, -3, ""},
                                           CopyCase{5, 5, "Model"},
                                           CopyCase{19, 19, "Model Update Failed"},
                                           CopyCase{100, 19, "Model Update Failed"}));

TEST_F(Engine, NoErrorGivesLengthZero) {
  char buffer[8] = "#######";
  int32_t length = 8;
  // The length is set to 0 although there was room for 8, so a caller can use it without looking
  // at the return value.
  EXPECT_EQ(0, api_->VQRT_ModelError(buffer, &length));
  EXPECT_EQ(0, length);
  EXPECT_EQ('#', buffer[0]);
}

class ModelName : public Engine, public ::testing::WithParamInterface<CopyCase> {};

// The name follows the same copying rule as the error message: "engine" in a room of 3 gives "eng"
// with length 3 and no terminator. The other values are delivered whatever the room.
TEST_P(ModelName, IsCopiedUpToTheSpace) {
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  int32_t length = GetParam().space;
  double step = 0.0;
  int32_t in = 0, out = 0, tasks = 0;
  EXPECT_EQ(0, api_->VQRT_GetModelSpec(buffer, &length, &step, &in, &out, &tasks));
  EXPECT_EQ(GetParam().length, length);
  const size_t n = std::strlen(GetParam().delivered);
  EXPECT_EQ(std::string(GetParam().delivered), std::string(buffer, n));
  EXPECT_EQ('#', buffer[n]);
  EXPECT_EQ(0.01, step);
  EXPECT_EQ(2, in);
  EXPECT_EQ(2, out);
  EXPECT_EQ(1, tasks);
}

INSTANTIATE_TEST_SUITE_P(Spaces, ModelName,
                         ::testing::Values(CopyCase{16, 6, "engine"}, CopyCase{6, 6, "engine"},
                                           CopyCase{3, 3, "eng"}, CopyCase{0, 0, ""},
                                           CopyCase{-1, -1, ""}));

class BuildInfo : public Engine, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(BuildInfo, CopiesTheTextAndReturnsOne) {
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  int32_t length = GetParam().space;
  // The return value is 1 here also when the text is cut short, unlike most calls, where 0 means
  // success.
  EXPECT_EQ(1, api_->VQRT_GetBuildInfo(buffer, &length));
  EXPECT_EQ(GetParam().length, length);
  const size_t n = std::strlen(GetParam().delivered);
  EXPECT_EQ(std::string(GetParam().delivered), std::string(buffer, n));
  // The text has 19 characters and counts its terminator, so from 20 on buffer[19] is written.
  // Room for 19 gives the bare text, and less cuts it.
  if (GetParam().space >= 20) {
    EXPECT_EQ('\0', buffer[19]);
    EXPECT_EQ('#', buffer[20]);
  } else {
    EXPECT_EQ('#', buffer[n]);
  }
}

INSTANTIATE_TEST_SUITE_P(Spaces, BuildInfo,
                         ::testing::Values(CopyCase{64, 20, "Custom Engine Model"},
                                           CopyCase{20, 20, "Custom Engine Model"},
                                           CopyCase{19, 19, "Custom Engine Model"},
                                           CopyCase{5, 5, "Custo"}, CopyCase{0, 0, ""}));

// Commit and step share the semaphore that finalising gives up, so a step and a commit after the
// new initialisation prove that it is usable again.
TEST_F(Engine, FinaliseThenInitialiseAgainRecreatesTheSemaphore) {
  EXPECT_EQ(0, api_->VQRT_FinalizeModel());
  ASSERT_EQ(0, api_->VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr));
  steps(3, 3000.0, 1.0);
  ASSERT_EQ(0, set(5, 1000.0));
  EXPECT_EQ(0, commit());  // would never return without a working semaphore
  EXPECT_EQ(1000.0, get(5));
  EXPECT_EQ(0, step(3000.0, 1.0).scheduleResult);
  EXPECT_EQ(std::string(), error());
}

#if !defined(_WIN32)
// The native stand-in has a fixed number of semaphores, so initialising again
// and again without finalising runs out of them.
TEST_F(Engine, FailedSemaphoreCreationIsRecordedAndTheModelStillSteps) {
  // Stops at the first recorded error; the bound of 64 keeps the loop finite. Each initialisation
  // returns 0 even when its semaphore could not be created.
  for (int k = 0; k < 64 && error().empty(); ++k) {
    ASSERT_EQ(0, api_->VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ("Failed to create semaphore.", error());
  const Sample s = step(3000.0, 1.0);
  EXPECT_EQ(0, s.scheduleResult);
  EXPECT_GT(s.rpm, 0.0);
  // Parameter transactions must also finish after the failed creation.
  ASSERT_EQ(0, set(5, 1000.0));
  EXPECT_EQ(0, commit());
  EXPECT_EQ(1000.0, get(5));
}
#endif

TEST_F(Engine, ExportsTheSixteenCallsOnly) {
// Built from the same list that fills EngineApi, so a call added there is checked here without
// further work.
#define ENGINE_EXPECT_EXPORT(name) EXPECT_NE(nullptr, module_.symbol(#name)) << #name;
  ENGINE_CALLS(ENGINE_EXPECT_EXPORT)
#undef ENGINE_EXPECT_EXPORT
  for (const char *name : {"VQRT_ModelStart", "VQRT_TakeOneStep", "VQRT_GetTaskSpec",
                           "VQRT_GetErrorMessageLength", "VQRT_SetVectorParameter",
                           "VQRT_GetValueByDataType", "VQRT_SetValueByDataType",
                           "VQRT_GetModelFrameworkVersion", "engine_step", "rpmOutput",
                           "CreateSemaphoreA"}) {
    // Names that must stay hidden, among them internal functions of the model; a null address is
    // the expected answer.
    EXPECT_EQ(nullptr, module_.symbol(name)) << name;
  }
}

// ---------------------------------------------------------------------------
// Parameters.

const char *const kParamNames[11] = {"engine/a11",
                                     "engine/a12",
                                     "engine/a21",
                                     "engine/b11",
                                     "engine/c12",
                                     "engine/idle speed (RPM)",
                                     "engine/red line speed (RPM)",
                                     "engine/temperature time constant (s)",
                                     "engine/environment temperature (C)",
                                     "engine/operating temperature delta (C)",
                                     "engine/redline temperature delta (C)"};

// Checks that table position, name and default belong together: row i must carry kParamNames[i]
// and the bits of the oracle's p[i].
TEST_F(Engine, ParameterTableAndDefaults) {
  const Oracle o;
  for (int32_t i = 0; i < 11; ++i) {
    int32_t index = i;
    char ident[64], name[64];
    // The lengths and numDims go in as the room available and come back as what was delivered.
    int32_t identLength = 64, nameLength = 64, type = -1, dims[2] = {0, 0}, numDims = 2;
    ASSERT_EQ(0, api_->VQRT_GetParameterSpec(&index, ident, &identLength, name, &nameLength,
                                             &type, dims, &numDims));
    EXPECT_EQ(i, index);
    EXPECT_EQ(std::string(kParamNames[i]), std::string(ident, identLength));
    EXPECT_EQ(std::string(kParamNames[i]), std::string(name, nameLength));
    EXPECT_EQ(0, type);
    EXPECT_EQ(2, numDims);
    EXPECT_EQ(1, dims[0]);
    EXPECT_EQ(1, dims[1]);
    // Bits are compared because defaults such as -7.0 / 9.0 have no exact short decimal; a rounded
    // constant would fail here.
    EXPECT_EQ(bitsOf(o.p[i]), bitsOf(get(i))) << kParamNames[i];
  }
}

// One search by name, used for parameters and for signals. A failed search returns the size of the
// table, 11 or 3, instead of 0.
struct LookupCase {
  const char *identifier;
  int32_t length;  // identifier length passed in
  int32_t result;
  int32_t index;   // index found (when result is 0)
};

class ParameterLookup : public Engine, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ParameterLookup, MatchesTheWholeNameExactly) {
  const LookupCase &c = GetParam();
  char ident[64] = {0};
  std::strcpy(ident, c.identifier);
  // Index -1 asks for a search by identifier; a found entry writes its position back here.
  int32_t index = -1, length = c.length, type = -1, dims[2] = {0, 0}, numDims = 2;
  EXPECT_EQ(c.result, api_->VQRT_GetParameterSpec(&index, ident, &length, nullptr, nullptr, &type,
                                                  dims, &numDims));
  if (c.result == 0) {
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(0, type);
    EXPECT_EQ(2, numDims);
    EXPECT_EQ(1, dims[0]);
    EXPECT_EQ(1, dims[1]);
  } else {
    // A failed search must leave the index, the type and the length as the caller passed them.
    EXPECT_EQ(-1, index);
    EXPECT_EQ(-1, type);
    EXPECT_EQ(c.length, length);
  }
}

// The length is room for the answer, not the length of the name: "engine/a11" is found with 1 but
// not with 0 or -4. Case, a missing character and a trailing blank each prevent a match.
INSTANTIATE_TEST_SUITE_P(
    Names, ParameterLookup,
    ::testing::Values(LookupCase{"engine/b11", 64, 0, 3}, LookupCase{"engine/a11", 1, 0, 0},
                      LookupCase{"engine/redline temperature delta (C)", 64, 0, 10},
                      LookupCase{"engine/B11", 64, 11, 0}, LookupCase{"engine/b1", 64, 11, 0},
                      LookupCase{"engine/b11 ", 64, 11, 0}, LookupCase{"b11", 64, 11, 0},
                      LookupCase{"engine/b11", 0, 11, 0}, LookupCase{"engine/b11", -4, 11, 0}));

TEST_F(Engine, ParameterSpecEdges) {
  // One past the last valid index; the returned 11 is the number of parameters.
  int32_t index = 11;
  EXPECT_EQ(11, api_->VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr));
  index = 1000;
  EXPECT_EQ(11, api_->VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr));
  // Short text spaces, too few dimensions.
  index = 5;
  char ident[32], name[32];
  std::memset(ident, '#', sizeof ident);
  std::memset(name, '#', sizeof name);
  // Room for one dimension is too little for the two that exist, so the count comes back as 0 and
  // the array is not touched.
  int32_t identLength = 5, nameLength = 0, dims[2] = {-9, -9}, numDims = 1;
  EXPECT_EQ(0, api_->VQRT_GetParameterSpec(&index, ident, &identLength, name, &nameLength,
                                           nullptr, dims, &numDims));
  EXPECT_EQ(5, identLength);
  EXPECT_EQ("engin#", std::string(ident, 6));
  EXPECT_EQ(0, nameLength);
  EXPECT_EQ('#', name[0]);
  EXPECT_EQ(0, numDims);
  EXPECT_EQ(-9, dims[0]);
  // A count without an array becomes 0; an array without a count stays untouched.
  numDims = 2;
  EXPECT_EQ(0, api_->VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &numDims));
  EXPECT_EQ(0, numDims);
  EXPECT_EQ(0, api_->VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           dims, nullptr));
  EXPECT_EQ(-9, dims[0]);
}

struct IndicesCase {
  int32_t space;
  int32_t count;
};

class ParameterIndices : public Engine, public ::testing::WithParamInterface<IndicesCase> {};

// The count goes in as room and comes back as the smaller of room and 11. Entries from there on
// must keep their -5, so a write past the given room is noticed.
TEST_P(ParameterIndices, AreWrittenUpToTheSpace) {
  int32_t indices[20];
  for (int32_t &i : indices) i = -5;
  int32_t count = GetParam().space;
  EXPECT_EQ(0, api_->VQRT_GetParameterIndices(indices, &count));
  EXPECT_EQ(GetParam().count, count);
  for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(i < GetParam().count ? i : -5, indices[i]);
}

INSTANTIATE_TEST_SUITE_P(Spaces, ParameterIndices,
                         ::testing::Values(IndicesCase{5, 5}, IndicesCase{11, 11},
                                           IndicesCase{20, 11}, IndicesCase{0, 0}));

TEST_F(Engine, ParameterAccessOutOfRangeIsRefused) {
  // Pairs of parameter and element. Every parameter is a single value, so only element 0 exists.
  // Index -1, which means commit when writing, is plainly out of range when reading.
  const int32_t cases[][2] = {{-1, 0}, {11, 0}, {0, 1}, {0, -1}, {10, 1}, {1000, 0}};
  for (const auto &c : cases) {
    double v = -3.0;
    EXPECT_EQ(1, api_->VQRT_GetParameter(c[0], c[1], &v)) << c[0] << "," << c[1];
    // A refused read leaves the caller's value alone.
    EXPECT_EQ(-3.0, v);
  }
  EXPECT_EQ(std::string(), error());
}

TEST_F(Engine, WritesTakeEffectAtTheCommit) {
  Oracle o;
  o.step(500.0, 1);
  ASSERT_EQ(0, set(5, 1200.0));
  // A read shows the live value, not the one waiting for the commit.
  EXPECT_EQ(900.0, get(5));
  Sample s = step(500.0, 1.0);  // still the live copy: idle 900
  EXPECT_EQ(bitsOf(o.rpm), bitsOf(s.rpm));
  ASSERT_EQ(0, commit());
  EXPECT_EQ(1200.0, get(5));
  // Changed at the same point between steps as in the module, so the two must agree bit for bit
  // from the next step on.
  o.p[5] = 1200.0;
  for (int k = 0; k < 100; ++k) {
    o.step(500.0, 1);
    s = step(500.0, 1.0);
    ASSERT_EQ(bitsOf(o.rpm), bitsOf(s.rpm)) << "step " << k;
  }
}

// The module keeps two copies and swaps them at each commit. If the new value were not carried
// into the other copy, the second, empty commit would bring 900 back.
TEST_F(Engine, EveryCommitSwapsAndBothCopiesStayEqual) {
  ASSERT_EQ(0, set(5, 1200.0));
  ASSERT_EQ(0, commit());
  EXPECT_EQ(0, commit());  // nothing written: both copies already hold 1200
  EXPECT_EQ(1200.0, get(5));
  EXPECT_EQ(0, commit());
  EXPECT_EQ(1200.0, get(5));
  // A change to another parameter must not bring an older value of parameter 5 back from the other
  // copy.
  ASSERT_EQ(0, set(7, 5.0));
  ASSERT_EQ(0, commit());
  EXPECT_EQ(1200.0, get(5));
  EXPECT_EQ(5.0, get(7));
  ASSERT_EQ(0, set(7, 6.0));
  ASSERT_EQ(0, set(7, 7.0));  // the last write of a transaction wins
  ASSERT_EQ(0, commit());
  EXPECT_EQ(7.0, get(7));
}

class FailedTransaction : public Engine,
                          public ::testing::WithParamInterface<std::pair<int32_t, int32_t>> {};

// A refused write marks the whole transaction as failed but undoes nothing: the writes to 5 before
// it and to 8 after it both arrive with the commit that returns 1.
TEST_P(FailedTransaction, KeepsTheAcceptedWritesAndReportsFailure) {
  ASSERT_EQ(0, set(5, 1200.0));
  EXPECT_EQ(1, api_->VQRT_SetParameter(GetParam().first, GetParam().second, 3.0));
  ASSERT_EQ(0, set(8, 30.0));
  EXPECT_EQ(900.0, get(5));
  EXPECT_EQ(1, commit());
  EXPECT_EQ(1200.0, get(5));
  EXPECT_EQ(30.0, get(8));
  // For the pair (0, 1) the refused value 3.0 was aimed at parameter 0, which must keep its
  // default.
  EXPECT_EQ(bitsOf(-7.0 / 9.0), bitsOf(get(0)));
  EXPECT_EQ(0, commit());  // the failure does not outlive its transaction
  EXPECT_EQ(1200.0, get(5));
  ASSERT_EQ(0, set(7, 5.0));
  EXPECT_EQ(0, commit());
  EXPECT_EQ(5.0, get(7));
  EXPECT_EQ(1200.0, get(5));
  EXPECT_EQ(std::string(), error());  // rejected writes record no error
  EXPECT_EQ(0, step(3000.0, 1.0).scheduleResult);
}

// Elements 1 and -1 of existing parameters, the first index past the table, and one far beyond it.
INSTANTIATE_TEST_SUITE_P(Writes, FailedTransaction,
                         ::testing::Values(std::make_pair(0, 1), std::make_pair(3, -1),
                                           std::make_pair(11, 0), std::make_pair(1000, 0)));

namespace {
// Carries one commit to another thread and its outcome back. It lives on the stack of the test, so
// the thread has to be joined before it goes out of scope.
struct CommitCall {
  const EngineApi *api;
  std::atomic<int> done{0};
  int32_t result = -1;
};
void commitOnThread(void *p) {
  CommitCall *c = static_cast<CommitCall *>(p);
  c->result = c->api->VQRT_SetParameter(-1, 0, 0.0);
  // Stored after the result, so a set flag means the commit has returned.
  c->done.store(1);
}
}  // namespace

TEST_F(Engine, CommitWaitsForTheStepInProgress) {
  ASSERT_EQ(0, set(5, 1500.0));
  double out[2];
  // Leaves a step open; the commit on the other thread has to wait until the update closes it.
  ASSERT_EQ(0, api_->VQRT_Schedule(nullptr, out, nullptr));
  CommitCall call;
  call.api = api_;
  Thread thread(commitOnThread, &call);
  // Gives the other thread many chances to run. A commit that did not wait would very likely
  // finish in this time and set the flag.
  for (int k = 0; k < 20000; ++k) {
    ASSERT_EQ(0, call.done.load()) << "the commit did not wait for the update";
    yield_now();
  }
  // Still the live value, since the waiting commit has not swapped the copies.
  EXPECT_EQ(900.0, get(5));
  EXPECT_EQ(0, api_->VQRT_ModelUpdate());
  // Must come before reading the result, which is a plain integer written by the other thread.
  thread.join();
  EXPECT_EQ(0, call.result);
  EXPECT_EQ(1500.0, get(5));
}

// ---------------------------------------------------------------------------
// Signals.

struct SignalRow {
  const char *identifier;
  const char *blockPath;
  const char *name;
  int32_t type;
};

// The position in this table is the index that ProbeSignals takes, so the order is fixed: speed,
// temperature, on command.
const SignalRow kSignals[3] = {{"engine/rpm:1", "engine/rpm", "RPM", 0},
                               {"engine/temperature:1", "engine/temperature", "Temperature", 0},
                               {"engine/engineOn:1", "engine/engineOn", "EngineOn", 1}};

TEST_F(Engine, SignalTable) {
  for (int32_t i = 0; i < 3; ++i) {
    int32_t index = i, identLength = 64, pathLength = 64, nameLength = 64, port = -1, type = -1;
    // More room than needed; the count comes back as the 2 dimensions that exist.
    int32_t dims[2] = {0, 0}, numDims = 5;
    char ident[64], path[64], name[64];
    ASSERT_EQ(0, api_->VQRT_GetSignalSpec(&index, ident, &identLength, path, &pathLength, &port,
                                          name, &nameLength, &type, dims, &numDims));
    EXPECT_EQ(kSignals[i].identifier, std::string(ident, identLength));
    EXPECT_EQ(kSignals[i].blockPath, std::string(path, pathLength));
    EXPECT_EQ(kSignals[i].name, std::string(name, nameLength));
    EXPECT_EQ(0, port);
    EXPECT_EQ(kSignals[i].type, type);
    EXPECT_EQ(2, numDims);
    EXPECT_EQ(1, dims[0]);
    EXPECT_EQ(1, dims[1]);
  }
  int32_t index = 3;
  // One past the last signal; the returned 3 is the number of signals.
  EXPECT_EQ(3, api_->VQRT_GetSignalSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr));
  // A count without an array becomes 0; too little room gives 0 as well.
  index = 0;
  int32_t numDims = 2, dims[2] = {-9, -9};
  EXPECT_EQ(0, api_->VQRT_GetSignalSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, &numDims));
  EXPECT_EQ(0, numDims);
  numDims = 1;
  EXPECT_EQ(0, api_->VQRT_GetSignalSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, dims, &numDims));
  EXPECT_EQ(0, numDims);
  EXPECT_EQ(-9, dims[0]);
}

class SignalLookup : public Engine, public ::testing::WithParamInterface<LookupCase> {};

// The last colon splits the identifier into block path and port. Ports count from 1 in the text
// but are reported from 0, so ":1" comes back as port 0.
TEST_P(SignalLookup, ByBlockPathAndPortAfterTheLastColon) {
  const LookupCase &c = GetParam();
  char ident[64];
  std::memset(ident, '#', sizeof ident);
  std::strcpy(ident, c.identifier);
  char original[64];
  // Kept to compare the whole buffer afterwards, including the filler behind the text.
  std::memcpy(original, ident, sizeof ident);
  int32_t index = -1, length = c.length, port = -1;
  EXPECT_EQ(c.result, api_->VQRT_GetSignalSpec(&index, ident, &length, nullptr, nullptr, &port,
                                               nullptr, nullptr, nullptr, nullptr, nullptr));
  if (c.result == 0) {
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(0, port);
    // The module writes back the identifier from its table, not the text searched for.
    // "engine/rpm:01" is answered with the 12 characters of "engine/rpm:1", and the byte after
    // them keeps its old '1'.
    const std::string id = kSignals[c.index].identifier;
    const int32_t n = std::min<int32_t>(c.length, static_cast<int32_t>(id.size()));
    EXPECT_EQ(n, length);
    EXPECT_EQ(id.substr(0, n), std::string(ident, n));
    // Beyond the characters delivered the caller's buffer is as it was.
    EXPECT_EQ(0, std::memcmp(original + n, ident + n, sizeof ident - n));
  } else {
    EXPECT_EQ(-1, index);
    EXPECT_EQ(-1, port);
    EXPECT_EQ(c.length, length);
    // A lookup that fails leaves the caller's text as it was (not cut at the colon).
    EXPECT_EQ(0, std::memcmp(original, ident, sizeof ident));
  }
}

// The port is read as a number, so 01 and "1/RPM" both give 1. 4294967297 is 2^32 + 1 and would
// turn into 1 if it wrapped in 32 bits, so it must not be found. In "x:engine/rpm:1" the path is
// "x:engine/rpm", which does not exist.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, SignalLookup,
    ::testing::Values(LookupCase{"engine/temperature:1", 64, 0, 1},
                      LookupCase{"engine/rpm:1", 64, 0, 0},
                      LookupCase{"engine/engineOn:1", 64, 0, 2},
                      LookupCase{"engine/temperature:1", 5, 0, 1},
                      LookupCase{"engine/rpm:1", 1, 0, 0},
                      LookupCase{"engine/rpm:01", 64, 0, 0},
                      LookupCase{"engine/rpm:1/RPM", 64, 0, 0},  // digits up to a non-digit
                      LookupCase{"engine/temperature:2", 64, 3, 0},
                      LookupCase{"engine/temperature:0", 64, 3, 0},
                      LookupCase{"engine/temperature", 64, 3, 0},
                      LookupCase{":1", 64, 3, 0}, LookupCase{"", 64, 3, 0},
                      LookupCase{"engine/Temperature:1", 64, 3, 0},
                      LookupCase{"x:engine/rpm:1", 64, 3, 0},
                      LookupCase{"engine/rpm:4294967297", 64, 3, 0},
                      LookupCase{"engine/rpm:1", 0, 3, 0}));

// A probe request and the layout of its answer. The first index is a tag that is echoed, not a
// signal; the signals start with the second.
struct ProbeCase {
  std::vector<int32_t> indices;
  int32_t space;
  std::vector<int> expected;  // -1 tag, -2 zero, 0..2 signal
};

class Probe : public Engine, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, DeliversTagThenTheRequestedSignals) {
  // An on command of -1.0 gives the third signal a value that cannot be mistaken for a tag, a zero
  // or a plain 1.
  steps(50, 3000.0, -1.0);
  const double in[2] = {3000.0, -1.0};
  double out[2];
  ASSERT_EQ(0, api_->VQRT_Schedule(in, out, nullptr));
  double values[16];
  for (double &v : values) v = -99.0;
  int32_t length = GetParam().space;
  const int32_t n = api_->VQRT_ProbeSignals(GetParam().indices.data(),
                                            static_cast<int32_t>(GetParam().indices.size()),
                                            values, &length);
  // The temperature state of the step just computed.
  const int32_t probeTemp[2] = {0, 1};
  // With room for a single value the answer has neither tag nor zero, just the first requested
  // signal, so temp[0] is signal 1.
  double temp[1];
  int32_t one = 1;
  api_->VQRT_ProbeSignals(probeTemp, 2, temp, &one);
  ASSERT_EQ(0, api_->VQRT_ModelUpdate());
  const double signal[3] = {out[0], temp[0], -1.0};
  ASSERT_EQ(static_cast<int32_t>(GetParam().expected.size()), n);
  EXPECT_EQ(n, length);
  for (int32_t i = 0; i < n; ++i) {
    const int e = GetParam().expected[i];
    // Translates the codes of the expected list: -1 is the tag passed in, -2 the zero after it,
    // and anything else the value of that signal.
    const double want = e == -1 ? static_cast<double>(GetParam().indices[0])
                                : e == -2 ? 0.0 : signal[e];
    EXPECT_EQ(bitsOf(want), bitsOf(values[i])) << "value " << i;
  }
  // The value after the last one delivered must keep its filler.
  EXPECT_EQ(-99.0, values[n]);
  EXPECT_EQ(std::string(), error());
}

// An index beyond the table, such as 9, 3 or 100, is skipped, while a negative one ends the list:
// in {5, 2, -1, 1} signal 1 is no longer delivered. Less room cuts the answer from the end, and an
// empty request or no room gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Requests, Probe,
    ::testing::Values(ProbeCase{{7, 0, 2, 9, 1}, 10, {-1, -2, 0, 2, 1}},
                      ProbeCase{{7, 0, 2, 9, 1}, 3, {-1, -2, 0}},
                      ProbeCase{{7, 0, 2, 9, 1}, 2, {-1, -2}},
                      ProbeCase{{4, 1, 0}, 1, {1}},
                      ProbeCase{{5, 2, -1, 1}, 10, {-1, -2, 2}},
                      ProbeCase{{5, 3, 100, 0}, 10, {-1, -2, 0}},
                      ProbeCase{{5}, 10, {-1, -2}},
                      ProbeCase{{}, 10, {}},
                      ProbeCase{{5, 0}, 0, {}}));

TEST_F(Engine, ProbeOutsideTheStepIsRecordedButStillDelivers) {
  steps(10, 3000.0, 1.0);
  // The 3 is the tag and the 2 asks for the on command, so the answer is 3, 0, 1.
  const int32_t indices[2] = {3, 2};
  double values[3] = {0, 0, 0};
  int32_t length = 3;
  EXPECT_EQ(3, api_->VQRT_ProbeSignals(indices, 2, values, &length));
  EXPECT_EQ(3.0, values[0]);
  EXPECT_EQ(1.0, values[2]);
  EXPECT_EQ("SignalProbe should only be called between ScheduleTasks and PostOutputs", error());
  EXPECT_EQ(0, step(3000.0, 1.0).scheduleResult);  // the model keeps running
}

// ---------------------------------------------------------------------------
// External I/O.

TEST_F(Engine, ExternalIOTable) {
  // Index -1 asks for the number of entries: two inputs and two outputs.
  EXPECT_EQ(4, api_->VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const char *names[4] = {"command_RPM", "command_EngineOn", "RPM", "EngineTemp"};
  for (int32_t i = 0; i < 4; ++i) {
    char name[41];
    // The call takes its room from the length of the text already in the buffer, so 40 characters
    // are put there first; the unused rest must come back as zeros.
    std::memset(name, 'x', 40);
    name[40] = '\0';
    int32_t index = -5, task = -5, kind = -5, dims[2] = {0, 0}, numDims = 2;
    ASSERT_EQ(0, api_->VQRT_GetExtIOSpec(i, &index, name, &task, &kind, dims, &numDims));
    EXPECT_EQ(0, index);
    EXPECT_EQ(std::string(names[i]), std::string(name));
    for (size_t k = std::strlen(names[i]); k < 40; ++k) ASSERT_EQ('\0', name[k]);
    EXPECT_EQ(0, task);
    // The two commands are of kind 0, the two outputs of kind 1.
    EXPECT_EQ(i < 2 ? 0 : 1, kind);
    EXPECT_EQ(2, numDims);
    EXPECT_EQ(1, dims[0]);
    EXPECT_EQ(1, dims[1]);
  }
}

TEST_F(Engine, ExternalIONameSpaceIsTheTextInTheBuffer) {
  char name[16];
  std::memcpy(name, "0123456789\0#####", 16);
  ASSERT_EQ(0, api_->VQRT_GetExtIOSpec(0, nullptr, name, nullptr, nullptr, nullptr, nullptr));
  // Ten characters of text leave room for nine and a terminator, so "command_RPM" is cut to
  // "command_R". The bytes behind the old terminator are not touched.
  EXPECT_EQ(0, std::memcmp("command_R\0\0#####", name, 16));
  std::memcpy(name, "0123456789\0#####", 16);
  ASSERT_EQ(0, api_->VQRT_GetExtIOSpec(2, nullptr, name, nullptr, nullptr, nullptr, nullptr));
  // A shorter name is filled up with zeros over the old text: three letters, seven zeros, then the
  // terminator that was already there.
  EXPECT_EQ(0, std::memcmp("RPM\0\0\0\0\0\0\0\0#####", name, 16));
  std::memcpy(name, "\0abcdefghij#####", 16);  // empty text: the buffer stays as it is
  ASSERT_EQ(0, api_->VQRT_GetExtIOSpec(1, nullptr, name, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, std::memcmp("\0abcdefghij#####", name, 16));
  int32_t dims[2] = {-9, -9}, numDims = 1;
  ASSERT_EQ(0, api_->VQRT_GetExtIOSpec(3, nullptr, nullptr, nullptr, nullptr, dims, &numDims));
  EXPECT_EQ(0, numDims);
  EXPECT_EQ(-9, dims[0]);
}

class ExternalIOOutside : public Engine, public ::testing::WithParamInterface<int32_t> {};

// The start values differ from anything a valid entry would deliver, so a single write before the
// range check would be seen.
TEST_P(ExternalIOOutside, IsRefusedWithTheCountAndWritesNothing) {
  char name[8] = "abcdefg";
  int32_t index = -5, task = -5, kind = -5, dims[2] = {-5, -5}, numDims = 2;
  EXPECT_EQ(4, api_->VQRT_GetExtIOSpec(GetParam(), &index, name, &task, &kind, dims, &numDims));
  EXPECT_EQ(std::string("abcdefg"), std::string(name));
  EXPECT_EQ(-5, index);
  EXPECT_EQ(-5, task);
  EXPECT_EQ(-5, kind);
  EXPECT_EQ(-5, dims[0]);
  EXPECT_EQ(-5, dims[1]);
  EXPECT_EQ(2, numDims);
}

// Both sides of the valid range 0 to 3, and the extreme integers.
INSTANTIATE_TEST_SUITE_P(Indices, ExternalIOOutside,
                         ::testing::Values(-1, -2, 4, 5, 1000, INT32_MIN, INT32_MAX));

// ---------------------------------------------------------------------------
// Simulation state.

struct SizeQuery {
  // In the order continuous, discrete, clock ticks, as the call takes them.
  int32_t counts[3];
  bool isQuery;
};

class SimStateSize : public Engine, public ::testing::WithParamInterface<SizeQuery> {};

// One negative count is enough to turn the call into a question for sizes. The answer is 0, 0 and
// 1, and neither the name nor the tick is written.
TEST_P(SimStateSize, NegativeCountAsksForTheSizes) {
  int32_t c[3] = {GetParam().counts[0], GetParam().counts[1], GetParam().counts[2]};
  char names[100];
  std::memset(names, '#', sizeof names);
  int32_t tick = -7;
  EXPECT_EQ(0, api_->VQRT_GetSimState(&c[0], nullptr, nullptr, &c[1], nullptr, nullptr, &c[2],
                                      names, &tick));
  if (GetParam().isQuery) {
    EXPECT_EQ(0, c[0]);
    EXPECT_EQ(0, c[1]);
    EXPECT_EQ(1, c[2]);
    EXPECT_EQ(-7, tick);
    EXPECT_EQ('#', names[0]);
  } else {
    // Counts that are not negative are left as passed, even 5 and 7, and the name and the tick are
    // delivered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetParam().counts[i], c[i]);
    EXPECT_EQ(0, tick);
    EXPECT_EQ(0, std::memcmp("clockTick0\0#", names, 12));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, SimStateSize,
                         ::testing::Values(SizeQuery{{-1, -1, -1}, true},
                                           SizeQuery{{0, -1, 0}, true},
                                           SizeQuery{{0, 0, -3}, true},
                                           SizeQuery{{0, 0, 0}, false},
                                           SizeQuery{{5, 7, 1}, false}));

// The tick holds whole seconds, so the part after the decimal point is not in the snapshot. The
// arrays for continuous and discrete states must keep their fillers.
TEST_F(Engine, SnapshotCarriesTheClockTickOnly) {
  steps(300, 3000.0, 1.0);
  double contValues[2] = {-3.0, -3.0}, discValues[2] = {-3.0, -3.0};
  char contNames[100], discNames[100], clockNames[100];
  std::memset(contNames, '#', 100);
  std::memset(discNames, '#', 100);
  int32_t nc = 0, nd = 0, nk = 0, tick = -7;
  EXPECT_EQ(0, api_->VQRT_GetSimState(&nc, contNames, contValues, &nd, discNames, discValues, &nk,
                                      clockNames, &tick));
  EXPECT_EQ(2, tick);  // the time is just below 3 s
  EXPECT_STREQ("clockTick0", clockNames);
  EXPECT_EQ(-3.0, contValues[0]);
  EXPECT_EQ(-3.0, discValues[0]);
  EXPECT_EQ('#', contNames[0]);
  EXPECT_EQ('#', discNames[0]);
  EXPECT_EQ(0, nc);
  EXPECT_EQ(0, nk);
}

TEST_F(Engine, RestoringATickSetsTheTimeAndLeavesTheModel) {
  Oracle o;
  for (int k = 0; k < 100; ++k) {
    o.step(3000.0, 1);
    step(3000.0, 1.0);
  }
  const double cont[1] = {123.0}, disc[1] = {456.0};
  const int32_t tick[1] = {5};
  // The first two arrays have no effect; only the tick is taken, and it sets the time to 5.0.
  EXPECT_EQ(0, api_->VQRT_SetSimState(cont, disc, tick));
  // The oracle goes on without a reset, so agreement shows that the restore left speed and
  // temperature alone.
  o.step(3000.0, 1);
  Sample s = step(3000.0, 1.0);
  EXPECT_EQ(5.0, s.time);
  EXPECT_EQ(bitsOf(o.rpm), bitsOf(s.rpm));
  EXPECT_EQ(bitsOf(o.ts), bitsOf(s.tempState));
  // Without a tick the time stays, so the next step reports 5.01 and not 0.
  EXPECT_EQ(0, api_->VQRT_SetSimState(nullptr, nullptr, nullptr));
  EXPECT_EQ(5.0 + 0.01, step(3000.0, 1.0).time);
}

// ---------------------------------------------------------------------------
// Bit-for-bit agreement of the builds.

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break still counts, while a break at the very end adds no empty
    // line.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A plain test without the fixture, because engine_run_scenarios loads and initialises its own
// modules.
TEST(EngineScenarios, MatchTheReferenceBitForBit) {
  std::string error;
  const std::string record = engine_run_scenarios(engine_module_path(), error);
  ASSERT_FALSE(record.empty()) << error;
  const std::string path = native_path(VQ_ENGINE_REFERENCE);
  FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f) << "cannot open " << path;
  std::string reference;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) reference.append(buffer, n);
  std::fclose(f);
  const std::vector<std::string> want = linesOf(reference), got = linesOf(record);
  // Guards against an empty or cut reference file, with which the loop below would compare next to
  // nothing.
  ASSERT_GT(want.size(), 100u);
  // Compares the common part first, so a failure names the first differing line; the sizes checked
  // afterwards catch lines missing or added at the end.
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    ASSERT_EQ(want[i], got[i]) << "first difference at line " << i + 1 << " of " << path;
  }
  EXPECT_EQ(want.size(), got.size());
}

}  // namespace
}  // namespace engine_test
