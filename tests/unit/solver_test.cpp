// Registration, time advance and the ode4 integrator, driven through a tiny
// model built on ModelObject the way a controller model uses it: the output
// function starts with the time advance and copies the states to its block
// outputs; the derivatives function works from the block outputs; the update
// function ends with the integration and clock advance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/rt_logging.h"
#include "runtime/model_object.h"
#include "runtime/rt_numeric.h"

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

struct TestB {
  double x[4];  // copy of the states at the last output evaluation
  double t;     // continuous time at the last output evaluation
};
struct TestDW {
  double w[5];
  int32_t iw[3];
};
struct TestP {
  double gain;
};

ModelObject test_M_;
TestB test_B;
TestDW test_DW;
double test_X[4];
double test_W[VQ_INTEGRATOR_WORK_PER_STATE * 4];  // integrator storage: y, then k1..k4
TestP test_P[2];
rt_DataLoggingInfo test_logging;

enum class Deriv { Constant, Time, Self, Table };
Deriv g_mode = Deriv::Constant;
const double kConst[4] = {1.0, -2.5, 0.1, 3.0e-3};
// Slopes per stage (rows) and state (columns), chosen so that adding them in
// any other grouping than ((2 k2 + k1) + 2 k3) + k4 rounds differently.
const double kP53 = 1.0 / 9007199254740992.0;  // 2^-53
const double kTable[4][4] = {
    {kP53, 1.0, -1.0, 0.0},      // k1
    {kP53 / 2, 0.0, 0.5, 0.0},   // k2
    {0.0, kP53 / 2, kP53 / 2, 0.0},  // k3
    {1.0, kP53, 0.0, 0.0},       // k4
};
int g_stage = 0;

struct Call {
  char kind;       // 'O' output, 'D' derivatives
  int32_t stepKind;
  int32_t stageReplaced;
  double t;        // timeArray[0]
  double x[4];     // states seen
  double *target;  // derivatives: where the slopes go
  double stepEnd;
};
std::vector<Call> g_calls;

void record(char kind) {
  Call c{kind, test_M_.stepKind, test_M_.stageReplaced, test_M_.timeArray[0], {}, test_M_.derivatives,
         test_M_.solver.stepEndTime};
  std::memcpy(c.x, test_X, sizeof c.x);
  g_calls.push_back(c);
}

void test_output() {
  rt_OutputTimeAdvance(&test_M_);
  record('O');
  std::memcpy(test_B.x, test_X, sizeof test_B.x);
  test_B.t = test_M_.timeArray[0];
}

void test_derivatives() {
  record('D');
  double *dx = test_M_.derivatives;
  for (int i = 0; i < 4; ++i) {
    switch (g_mode) {
      case Deriv::Constant: dx[i] = kConst[i]; break;
      case Deriv::Time: dx[i] = test_M_.timeArray[0]; break;
      case Deriv::Self: dx[i] = test_B.x[i]; break;  // from the block outputs, like a model
      case Deriv::Table: dx[i] = kTable[g_stage][i]; break;
    }
  }
  g_stage = (g_stage + 1) % 4;
}

void test_update() { rt_UpdateTimeAdvance(&test_M_); }

// The test model's registration: a 0.01 s step and four states.
ModelRegistration test_registration() {
  ModelRegistration reg{};
  reg.blockOutputs = &test_B;
  reg.blockOutputsSize = sizeof test_B;
  reg.parameters = &test_P[0];
  reg.contStates = test_X;
  reg.workData = &test_DW;
  reg.workDataSize = sizeof test_DW;
  reg.loggingInfo = &test_logging;
  reg.outputFcn = test_output;
  reg.derivativesFcn = test_derivatives;
  reg.baseStep = 0.01;
  reg.numContStates = 4;
  reg.integratorWork = test_W;
  return reg;
}

ModelObject *test_register() {
  ModelRegistration reg = test_registration();
  return rt_RegisterModel(&test_M_, &reg);
}

// One scheduled step as the framework makes it.
void step() {
  test_M_.solver.stepEndTime = rt_SimGetNextSampleHit();
  test_output();
  test_update();
}

class Solver : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_mode = Deriv::Constant;
    test_register();
  }
};

TEST_F(Solver, RegistrationFillsTheObject) {
  // Dirty everything first: registration must clear it again.
  std::memset(static_cast<void *>(&test_M_), 0x5C, sizeof test_M_);
  std::memset(&test_B, 0x11, sizeof test_B);
  std::memset(&test_DW, 0x22, sizeof test_DW);
  std::memset(test_X, 0x33, sizeof test_X);
  std::memset(test_W, 0x55, sizeof test_W);
  std::memset(static_cast<void *>(&test_logging), 0x44, sizeof test_logging);
  rtNaN = 0.0;
  rtInf = 0.0;

  ModelObject *M = test_register();
  ASSERT_EQ(M, &test_M_);
  EXPECT_TRUE(std::isnan(rtNaN));  // the non-finite constants are set up first
  EXPECT_EQ(rtInf, HUGE_VAL);

  EXPECT_EQ(M->errorText, nullptr);
  EXPECT_EQ(M->loggingInfo, &test_logging);
  const SolverRecord &si = M->solver;
  EXPECT_EQ(si.model, M);
  EXPECT_EQ(si.stepKindPtr, &M->stepKind);
  EXPECT_EQ(si.integrationDataPtr, &M->integration);
  EXPECT_STREQ(si.solverName, "ode4");
  EXPECT_EQ(si.stepEndTime, 0.0);
  EXPECT_EQ(si.stepSizePtr, &M->stepSize0);
  EXPECT_EQ(si.derivativesPtr, &M->derivatives);
  EXPECT_EQ(si.timePtr, &M->time);
  EXPECT_EQ(si.contStatesPtr, &M->contStates);
  EXPECT_EQ(si.outputFcn, &test_output);
  EXPECT_EQ(si.derivativesFcn, &test_derivatives);
  EXPECT_EQ(M->blockOutputs, &test_B);
  EXPECT_EQ(M->parameters, &test_P[0]);
  EXPECT_EQ(M->contStates, test_X);
  EXPECT_EQ(M->derivatives, nullptr);
  EXPECT_EQ(M->extInputs, nullptr);
  EXPECT_EQ(M->integration.savedStates, test_W);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(M->integration.stageSlopes[k], test_W + 4 * (k + 1));
  EXPECT_EQ(M->workData, &test_DW);
  EXPECT_EQ(M->numContStates, 4);
  EXPECT_EQ(M->numSampleTimes, 2);
  EXPECT_EQ(M->baseStepSize, 0.01);
  EXPECT_EQ(M->clockTick0, 0u);
  EXPECT_EQ(M->clockTick0Hi, 0u);
  EXPECT_EQ(M->clockTick1, 0u);
  EXPECT_EQ(M->clockTick1Hi, 0u);
  EXPECT_EQ(M->stepSize0, 0.01);
  EXPECT_EQ(M->stepSize1, 0.01);
  EXPECT_EQ(M->firstInitCond, 1);
  EXPECT_EQ(bits(M->startTime), 0u);
  EXPECT_EQ(M->finalTime, -1.0);
  EXPECT_EQ(M->timingData, nullptr);
  EXPECT_EQ(M->stepKind, 1);
  EXPECT_EQ(M->stopRequested, 0);
  EXPECT_EQ(M->sampleTimes, M->sampleTimeArray);
  EXPECT_EQ(M->offsetTimes, M->offsetTimeArray);
  EXPECT_EQ(M->sampleTaskIds, M->sampleTaskIdArray);
  EXPECT_EQ(M->sampleHits, M->sampleHitArray);
  EXPECT_EQ(M->time, M->timeArray);
  EXPECT_EQ(M->sampleTimeArray[0], 0.0);
  EXPECT_EQ(M->sampleTimeArray[1], 0.01);
  EXPECT_EQ(M->offsetTimeArray[0], 0.0);
  EXPECT_EQ(M->offsetTimeArray[1], 0.0);
  EXPECT_EQ(M->sampleTaskIdArray[0], 0);
  EXPECT_EQ(M->sampleTaskIdArray[1], 1);
  EXPECT_EQ(M->sampleHitArray[0], 1);
  EXPECT_EQ(M->sampleHitArray[1], 1);
  EXPECT_EQ(M->timeArray[0], 0.0);
  EXPECT_EQ(M->timeArray[1], 0.0);
  for (double s : test_W) EXPECT_EQ(bits(s), 0u);

  // The model's records are cleared.
  const TestB zb{};
  const TestDW zdw{};
  EXPECT_EQ(std::memcmp(&test_B, &zb, sizeof zb), 0);
  EXPECT_EQ(std::memcmp(&test_DW, &zdw, sizeof zdw), 0);
  for (double x : test_X) EXPECT_EQ(bits(x), 0u);

  // The logging kit's record names only the time vector.
  EXPECT_STREQ(test_logging.timeVariableName, "tout");
  EXPECT_STREQ(test_logging.statesName, "");
  EXPECT_STREQ(test_logging.finalStatesName, "");
  EXPECT_STREQ(test_logging.outputsName, "");
  EXPECT_STREQ(test_logging.signalLoggingName, "");
  EXPECT_STREQ(test_logging.variablePrefix, "rt_");
  EXPECT_EQ(test_logging.maxRows, 1000);
  EXPECT_EQ(test_logging.decimation, 1);
  EXPECT_EQ(test_logging.format, 0);
  EXPECT_EQ(test_logging.signalDescriptions, nullptr);
}

TEST_F(Solver, SecondRegistrationClearsTheRunAndFollowsTheParameterCopy) {
  for (int i = 0; i < 5; ++i) step();
  test_M_.finalTime = 5.0;
  test_M_.errorText = "some error";
  ModelRegistration reg = test_registration();
  reg.parameters = &test_P[1];  // the other copy is the read side now
  rt_RegisterModel(&test_M_, &reg);
  EXPECT_EQ(test_M_.parameters, &test_P[1]);
  EXPECT_EQ(test_M_.clockTick0, 0u);
  EXPECT_EQ(test_M_.clockTick1, 0u);
  EXPECT_EQ(test_M_.timeArray[0], 0.0);
  EXPECT_EQ(test_M_.timeArray[1], 0.0);
  EXPECT_EQ(test_M_.finalTime, -1.0);
  EXPECT_EQ(test_M_.errorText, nullptr);
  for (double x : test_X) EXPECT_EQ(x, 0.0);
  for (double x : test_B.x) EXPECT_EQ(x, 0.0);
}

// The step and the number of states are the model's: a model with a 0.25 s
// step and three states gets that step in every rate and step field, its
// first step ends at 0.25 s (1 * 0.25, exact), the integrator's stage vectors
// are three doubles apart in the model's storage, and a fourth double after
// the states is never touched by the integrator.
TEST_F(Solver, RegistrationTakesTheModelsStepAndStateCount) {
  ModelRegistration reg = test_registration();
  reg.baseStep = 0.25;
  reg.numContStates = 3;
  test_X[3] = 7.0;
  ModelObject *M = rt_RegisterModel(&test_M_, &reg);
  EXPECT_EQ(test_X[3], 7.0) << "only the model's states are cleared";
  EXPECT_EQ(M->numContStates, 3);
  EXPECT_EQ(M->baseStepSize, 0.25);
  EXPECT_EQ(M->stepSize0, 0.25);
  EXPECT_EQ(M->stepSize1, 0.25);
  EXPECT_EQ(M->sampleTimeArray[1], 0.25);
  EXPECT_EQ(M->integration.savedStates, test_W);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(M->integration.stageSlopes[k], test_W + 3 * (k + 1));

  g_mode = Deriv::Constant;
  step();
  EXPECT_EQ(M->solver.stepEndTime, 0.25);
  EXPECT_EQ(M->timeArray[0], 0.25);
  EXPECT_EQ(M->timeArray[1], 0.25);
  EXPECT_GT(test_X[0], 0.0);  // slope 1.0
  EXPECT_LT(test_X[1], 0.0);  // slope -2.5
  EXPECT_EQ(test_X[3], 7.0) << "the integrator stops at the model's state count";
}

TEST_F(Solver, FirstStepComputesAtZeroAndEndsAtOneStep) {
  step();
  ASSERT_FALSE(g_calls.empty());
  const Call &first = g_calls.front();
  EXPECT_EQ(first.kind, 'O');
  EXPECT_EQ(first.stepKind, 1);
  EXPECT_EQ(first.t, 0.0);
  EXPECT_EQ(first.stepEnd, 0.01);
  EXPECT_EQ(test_M_.timeArray[0], 0.01);
  EXPECT_EQ(test_M_.timeArray[1], 0.01);
  EXPECT_EQ(test_M_.clockTick0, 1u);
  EXPECT_EQ(test_M_.clockTick1, 1u);
  EXPECT_EQ(test_M_.clockTick0Hi, 0u);
  EXPECT_EQ(test_M_.clockTick1Hi, 0u);
  EXPECT_EQ(test_M_.stepKind, 1);
  // The placeholder -1.0 of the timing engine is never the step end seen by
  // the model once the output function's time advance has run.
  for (const Call &c : g_calls) EXPECT_EQ(c.stepEnd, 0.01) << c.kind;
}

TEST_F(Solver, StepTimesComeFromTheCounterNotFromAddition) {
  double sum = 0.0;
  for (uint32_t n = 0; n < 200; ++n) {
    g_calls.clear();
    step();
    const double t = static_cast<double>(n) * 0.01;  // counter formula of the preceding step end
    EXPECT_EQ(bits(g_calls.front().t), bits(n == 0 ? 0.0 : t)) << n;
    EXPECT_EQ(bits(test_M_.timeArray[0]), bits(static_cast<double>(n + 1) * 0.01)) << n;
    EXPECT_EQ(bits(test_M_.timeArray[1]), bits(static_cast<double>(n + 1) * 0.01)) << n;
    sum += 0.01;
  }
  EXPECT_NE(bits(sum), bits(test_M_.timeArray[0]));  // repeated addition would drift
}

TEST_F(Solver, ClockWrapsIntoTheHighWordWithoutATimeJump) {
  // The step before the wrap: 2^32 - 2 steps done.
  test_M_.clockTick0 = test_M_.clockTick1 = 0xFFFFFFFEu;
  test_M_.timeArray[0] = test_M_.timeArray[1] = 4294967294.0 * 0.01;
  step();
  const double beforeWrap = test_M_.timeArray[0];
  EXPECT_EQ(bits(beforeWrap), bits(4294967295.0 * 0.01));
  ASSERT_EQ(test_M_.clockTick0, 0xFFFFFFFFu);

  // 2^32 - 1 steps done: the next output call takes the wrap branch.
  g_calls.clear();
  step();
  const double wrapEnd = (1.0 * 0.01) * 4294967296.0;
  EXPECT_EQ(bits(g_calls.front().stepEnd), bits(wrapEnd));
  EXPECT_EQ(test_M_.clockTick0, 0u);
  EXPECT_EQ(test_M_.clockTick0Hi, 1u);
  EXPECT_EQ(test_M_.clockTick1, 0u);
  EXPECT_EQ(test_M_.clockTick1Hi, 1u);
  EXPECT_EQ(bits(test_M_.timeArray[0]), bits(wrapEnd));
  EXPECT_EQ(bits(test_M_.timeArray[1]), bits(0.0 * 0.01 + (1.0 * 0.01) * 4294967296.0));
  EXPECT_NEAR(test_M_.timeArray[0] - beforeWrap, 0.01, 1e-6);

  // And on, with the high word in the formula.
  step();
  EXPECT_EQ(bits(test_M_.timeArray[0]), bits(1.0 * 0.01 + (1.0 * 0.01) * 4294967296.0));
  EXPECT_EQ(bits(test_M_.timeArray[1]), bits(1.0 * 0.01 + (1.0 * 0.01) * 4294967296.0));
  EXPECT_NEAR(test_M_.timeArray[0] - wrapEnd, 0.01, 1e-6);
  EXPECT_EQ(test_M_.clockTick0, 1u);
  EXPECT_EQ(test_M_.clockTick0Hi, 1u);
}

TEST_F(Solver, HighWordEntersTheStepEndFormula) {
  test_M_.clockTick0 = 5u;
  test_M_.clockTick0Hi = 2u;
  test_M_.solver.stepEndTime = -1.0;
  rt_OutputTimeAdvance(&test_M_);
  EXPECT_EQ(bits(test_M_.solver.stepEndTime), bits(6.0 * 0.01 + (2.0 * 0.01) * 4294967296.0));
  // At a minor step the output function leaves the step end alone.
  test_M_.stepKind = 0;
  test_M_.solver.stepEndTime = 123.0;
  rt_OutputTimeAdvance(&test_M_);
  EXPECT_EQ(test_M_.solver.stepEndTime, 123.0);
}

TEST_F(Solver, CallOrderOfOneStep) {
  g_mode = Deriv::Self;
  test_X[0] = 1.0;
  step();
  // Major output, then D (no output before it), then O D three times.
  const char expected[] = "ODODODOD";
  ASSERT_EQ(g_calls.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(g_calls[i].kind, expected[i]) << i;
  EXPECT_EQ(g_calls[0].stepKind, 1);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(g_calls[i].stepKind, 0) << "stage call " << i;
  EXPECT_EQ(test_M_.stepKind, 1);
  // Only the outputs of the second and third stages are replaced within the
  // step: the major evaluation's are what the host reads, the fourth stage's
  // are what stays in the block outputs after the step.
  const int32_t replaced[] = {0, 0, 1, 1, 1, 1, 0, 0};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(g_calls[i].stageReplaced, replaced[i]) << i;
  EXPECT_EQ(test_M_.stageReplaced, 0);
  // Each derivatives call writes into the next stage vector.
  EXPECT_EQ(g_calls[1].target, test_W + 4);
  EXPECT_EQ(g_calls[3].target, test_W + 8);
  EXPECT_EQ(g_calls[5].target, test_W + 12);
  EXPECT_EQ(g_calls[7].target, test_W + 16);
  // The first derivatives call sees the states of the major output; no minor
  // output call sees the final states of the step.
  EXPECT_EQ(std::memcmp(g_calls[1].x, g_calls[0].x, sizeof g_calls[0].x), 0);
  for (size_t i : {2u, 4u, 6u}) EXPECT_NE(g_calls[i].x[0], test_X[0]) << i;
  // The saved states are those at the start of the step.
  EXPECT_EQ(test_W[0], 1.0);
}

TEST_F(Solver, StageTimes) {
  g_mode = Deriv::Time;
  for (int i = 0; i < 5; ++i) step();
  g_calls.clear();
  const double t0 = test_M_.timeArray[0];
  ASSERT_EQ(bits(t0), bits(5.0 * 0.01));
  const double h = 0.01;
  const double tEnd = 6.0 * 0.01;
  ASSERT_NE(bits(tEnd), bits(t0 + h));  // the last stage must use the counter's step end
  const double x0 = test_X[0];
  step();
  std::vector<double> dTimes;
  for (const Call &c : g_calls) {
    if (c.kind == 'D') dTimes.push_back(c.t);
  }
  ASSERT_EQ(dTimes.size(), 4u);
  EXPECT_EQ(bits(dTimes[0]), bits(t0));
  EXPECT_EQ(bits(dTimes[1]), bits(t0 + h * 0.5));
  EXPECT_EQ(bits(dTimes[2]), bits(t0 + h * 0.5));
  EXPECT_EQ(bits(dTimes[3]), bits(tEnd));
  // The slopes are those times; the weighted sum in its fixed order.
  const double k1 = t0, k2 = t0 + h * 0.5, k3 = k2, k4 = tEnd;
  EXPECT_EQ(bits(test_X[0]), bits(x0 + ((((k2 + k2) + k1) + (k3 + k3)) + k4) * (h / 6.0)));
  EXPECT_EQ(bits(test_M_.timeArray[0]), bits(tEnd));
}

TEST_F(Solver, ConstantDerivativeAddsHTimesC) {
  const double x0[4] = {0.0, 10.0, -3.25, 1.0e6};
  std::memcpy(test_X, x0, sizeof x0);
  step();
  const double h = 0.01;
  for (int i = 0; i < 4; ++i) {
    const double c = kConst[i];
    EXPECT_EQ(bits(test_X[i]), bits(x0[i] + ((((c + c) + c) + (c + c)) + c) * (h / 6.0))) << i;
    EXPECT_NEAR(test_X[i], x0[i] + h * c, 1e-9 * (1.0 + std::fabs(x0[i]))) << i;
  }
}

TEST_F(Solver, WeightedSumIsAddedInItsFixedOrder) {
  g_mode = Deriv::Table;
  g_stage = 0;
  test_M_.stepSize0 = 6.0;  // h / 6 = 1: the sum itself lands in the states
  step();
  for (int i = 0; i < 4; ++i) {
    const double k1 = kTable[0][i], k2 = kTable[1][i], k3 = kTable[2][i], k4 = kTable[3][i];
    EXPECT_EQ(bits(test_X[i]), bits(((((k2 + k2) + k1) + (k3 + k3)) + k4) * 1.0)) << i;
  }
  // Worked out: state 0 ((2^-53 + 2^-53) + 0) + 1 = 1 + 2^-52, where adding the
  // 1 earlier loses both small terms; state 1 ((0 + 1) + 2^-53) + 2^-53 = 1,
  // where 2 k3 + k4 first would give 1 + 2^-52; state 2 ((1 - 1) + 2^-53) + 0
  // = 2^-53, where 2 k2 + 2 k3 first would give 0.
  EXPECT_EQ(test_X[0], 1.0 + 2 * kP53);
  EXPECT_EQ(test_X[1], 1.0);
  EXPECT_EQ(test_X[2], kP53);
  EXPECT_EQ(test_X[3], 0.0);
}

TEST_F(Solver, GrowthOfXPrimeEqualsX) {
  const double x0[4] = {1.0, 2.0, -0.5, 1.0e-3};
  std::memcpy(test_X, x0, sizeof x0);
  g_mode = Deriv::Self;
  step();
  const double h = 0.01;
  const double g = 1.0 + h + h * h / 2.0 + h * h * h / 6.0 + h * h * h * h / 24.0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(test_X[i] / x0[i], g, 1e-15) << i;
  }
  // Ten steps: still the fourth-order growth per step, not exp(h) exactly.
  for (int n = 1; n < 10; ++n) step();
  EXPECT_NEAR(test_X[0], std::pow(g, 10), 1e-14);
  EXPECT_GT(std::fabs(test_X[0] - std::exp(0.1)), 1e-13);
}

TEST_F(Solver, TimingEngineAndHooks) {
  EXPECT_EQ(rt_SimInitTimingEngine(test_M_.numSampleTimes, test_M_.baseStepSize,
                                   test_M_.sampleTimes, test_M_.offsetTimes, test_M_.sampleHits,
                                   test_M_.sampleTaskIds, 0.0, &test_M_.stepKind,
                                   &test_M_.timingData),
            nullptr);
  const char *err = rt_SimInitTimingEngine(2, 0.01, nullptr, nullptr, nullptr, nullptr, 1.0,
                                           nullptr, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_GT(std::strlen(err), 0u);
  EXPECT_EQ(rt_SimGetNextSampleHit(), -1.0);

  step();
  ModelObject before;
  std::memcpy(static_cast<void *>(&before), &test_M_, sizeof before);
  rt_SimUpdateDiscreteTaskSampleHits(test_M_.numSampleTimes, test_M_.timingData,
                                     test_M_.sampleHits, test_M_.time);
  rt_ODECreateIntegrationData(&test_M_.solver);
  rt_ODEUpdateContinuousStates(&test_M_.solver);
  EXPECT_EQ(std::memcmp(&before, &test_M_, sizeof before), 0);
}

}  // namespace
