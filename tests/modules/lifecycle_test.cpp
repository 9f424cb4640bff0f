// Lifecycle, stepping protocol, final time, error store and the model, task,
// version and build queries, black-box through the loaded module.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/modules/module_support.h"

namespace vqt {
namespace {

// Expected texts are compared character by character, and their strlen serves as the expected
// length, so a reworded message in the runtime must be changed here too.
const char kMsgScheduleTwice[] =
    "Each call to Schedule() MUST be followed by a call to ModelUpdate() before Schedule() is "
    "called again.";
const char kMsgStepBaseTask[] =
    "Called StepBaseTask() for a single-rate model.  Use Schedule() instead.";
const char kBuilder[] = "VQ Corvane 2014.0.0.82 (2014) RTW Build";

// Most tests write sentinels into the output arguments first, so that an argument left alone can
// be told from one that was written.
class Lifecycle : public ModuleCase {
 protected:
  // Value of the signal that input 0 writes, probed in the current step window.
  double probe_input0() {
    // The reply has three entries and the signal value is the last. The -123.0 remains if the
    // probe writes nothing, which makes the caller's comparison fail.
    const int32_t req[2] = {1, f().input0Signal};
    double v[3] = {0, 0, -123.0};
    int32_t len = 3;
    EXPECT_EQ(m.VQRT_ProbeSignals(req, 2, v, &len), 3);
    return v[2];
  }
};

TEST_P(Lifecycle, InitializeReportsTheModel) {
  double base = 0.0;
  int32_t nIn = -1, nOut = -1, nTasks = -1;
  ASSERT_EQ(m.VQRT_InitializeModel(-1.0, &base, &nIn, &nOut, &nTasks), 0);
  EXPECT_EQ(base, 0.01);
  EXPECT_EQ(nIn, f().numInputs);
  EXPECT_EQ(nOut, f().numOutputs);
  EXPECT_EQ(nTasks, 1);
  // Every output pointer may be null; a second initialisation starts over.
  ASSERT_EQ(m.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(m.VQRT_GetErrorMessageLength(), 0);
  ASSERT_EQ(m.VQRT_ModelStart(), 0);
  // A time of 0.0 on the first step shows that the second initialisation left the clock at zero.
  double t = -1.0;
  EXPECT_EQ(step(0, nullptr, &t), 0);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

struct FinalTimeCase {
  const char *label;
  double finalTime;
  int continuingSteps;   // calls returning 0 before the first 1; -1: never ends
};

// The call whose time reaches the final time is the first to return 1. For 0.05 the calls at 0 to
// 0.04 return 0 and the sixth, at 0.05, returns 1; for 0.0 that is already the first call.
// Negative values and NaN mean no end.
const FinalTimeCase kFinalTimes[] = {
    {"point05", 0.05, 5},
    {"zero", 0.0, 0},
    {"point1", 0.1, 10},
    {"minus1", -1.0, -1},
    {"minus2", -2.0, -1},
    {"nan", std::numeric_limits<double>::quiet_NaN(), -1},
};

TEST_P(Lifecycle, FinalTimeRule) {
  for (const FinalTimeCase &c : kFinalTimes) {
    SCOPED_TRACE(c.label);
    start(c.finalTime);
    // Three calls past the end check that the result stays 1: 0.05 gives 8 calls, five with 0 and
    // three with 1. An endless run is sampled with 150 calls.
    const int total = c.continuingSteps < 0 ? 150 : c.continuingSteps + 3;
    for (int k = 0; k < total; ++k) {
      const std::vector<double> in = inputs(k);
      std::vector<double> out(static_cast<size_t>(f().numOutputs));
      double t = -1.0;
      const int32_t r = m.VQRT_Schedule(in.data(), out.data(), &t, nullptr);
      const int32_t expected = (c.continuingSteps >= 0 && k >= c.continuingSteps) ? 1 : 0;
      ASSERT_EQ(r, expected) << "call " << k << " at t = " << t;
      // Compared exactly, so the clock has to equal the step count times 0.01; rounding drift from
      // repeated addition would show up here.
      EXPECT_EQ(t, k * 0.01) << "call " << k;
      // The step is computed also at and after the final time.
      EXPECT_EQ(probe_input0(), in[0]) << "call " << k;
      // The update is due even after Schedule has returned 1, otherwise the next Schedule would be
      // a protocol error.
      ASSERT_EQ(m.VQRT_ModelUpdate(), 0);
    }
    // Reaching the final time is a normal end: no message is stored and finalising returns 0.
    EXPECT_EQ(m.VQRT_GetErrorMessageLength(), 0);
    EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  }
}

TEST_P(Lifecycle, ScheduleTwiceIsAProtocolError) {
  start();
  ASSERT_EQ(step(0), 0);
  const std::vector<double> in = inputs(1);
  std::vector<double> out(static_cast<size_t>(f().numOutputs), 0.0);
  double t = -1.0;
  ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), &t, nullptr), 0);
  const std::vector<double> first = out;

  // The second call neither blocks on the held step semaphore nor writes outputs.
  std::vector<double> sentinel(out.size(), -777.0);
  double t2 = -1.0;
  // The refused call still reports the time of the step that is open, 0.01.
  EXPECT_EQ(m.VQRT_Schedule(in.data(), sentinel.data(), &t2, nullptr), 1);
  EXPECT_EQ(t2, 0.01);
  for (double v : sentinel) EXPECT_EQ(v, -777.0);
  EXPECT_EQ(error_message(), kMsgScheduleTwice);
  EXPECT_EQ(m.VQRT_GetErrorMessageLength(), static_cast<int32_t>(std::strlen(kMsgScheduleTwice)));

  // The pending update completes the first step and frees the semaphore.
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  // Stopped: every further call returns 1 at once and blocks on nothing.
  double t3 = -1.0;
  // The time is 0.02 and not 0.05, because the clock follows the two completed updates and not the
  // number given to step().
  EXPECT_EQ(step(5, nullptr, &t3), 1);
  EXPECT_EQ(t3, 0.02);
  EXPECT_EQ(step(6), 1);
  EXPECT_EQ(step(7), 1);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 1);
}

TEST_P(Lifecycle, StoppedRunComputesNoStep) {
  start();
  std::vector<double> out;
  ASSERT_EQ(step(0, &out), 0);
  // StepBaseTask always fails for these single-rate models, which makes it a handy way to record
  // an error between two steps.
  ASSERT_EQ(m.VQRT_StepBaseTask(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(error_message(), kMsgStepBaseTask);
  // The input is not written any more: the model keeps the inputs of step 0,
  // while the outputs are still handed back.
  const std::vector<double> in = inputs(40);
  std::vector<double> again(out.size(), -5.0);
  ASSERT_EQ(m.VQRT_Schedule(in.data(), again.data(), nullptr, nullptr), 1);
  // The probe lies between Schedule and ModelUpdate, so it sees the signal as this stopped call
  // left it.
  EXPECT_EQ(probe_input0(), inputs(0)[0]);
  for (double v : again) EXPECT_NE(v, -5.0);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  // The first message stays.
  EXPECT_EQ(m.VQRT_StepBaseTask(nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(m.VQRT_Schedule(in.data(), again.data(), nullptr, nullptr), 1);
  // A second Schedule without an update would normally store its own message. The check below
  // shows that the earlier one is kept, and a single update is enough after both calls.
  EXPECT_EQ(m.VQRT_Schedule(in.data(), again.data(), nullptr, nullptr), 1);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  EXPECT_EQ(error_message(), kMsgStepBaseTask);
}

TEST_P(Lifecycle, UpdateWithoutScheduleIsIgnored) {
  start();
  // Updates with no open step must not move the clock: the first real step below is still at 0.0.
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  double t = -1.0;
  EXPECT_EQ(step(0, nullptr, &t), 0);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(step(1, nullptr, &t), 0);
  EXPECT_EQ(t, 0.01);
  EXPECT_EQ(m.VQRT_GetErrorMessageLength(), 0);
  EXPECT_EQ(m.VQRT_TaskTakeOneStep(0), 0);
}

TEST_P(Lifecycle, TakeOneStepIsSchedule) {
  start(0.02);
  const std::vector<double> in = inputs(0);
  std::vector<double> a(static_cast<size_t>(f().numOutputs));
  double t = -1.0;
  for (int k = 0; k < 4; ++k) {
    // With a final time of 0.02, the calls at 0 and 0.01 return 0 and those at 0.02 and 0.03
    // return 1, just as Schedule does.
    EXPECT_EQ(m.VQRT_TakeOneStep(in.data(), a.data(), &t), k >= 2 ? 1 : 0);
    EXPECT_EQ(t, k * 0.01);
    EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  }
}

struct ErrorLengthCase {
  int32_t space;
  int32_t expectedLength;  // -2: the message length
  bool terminatorAbsent;
};

// The length argument works both ways: the space goes in and the number of characters copied comes
// out. Without an error the call returns 0 and sets it to 0.
TEST_P(Lifecycle, ModelErrorLengthRules) {
  start();
  char buf[256];
  int32_t len = 77;
  EXPECT_EQ(m.VQRT_ModelError(buf, &len), 0);
  EXPECT_EQ(len, 0);

  ASSERT_EQ(m.VQRT_StepBaseTask(nullptr, nullptr, nullptr), 1);
  const int32_t L = static_cast<int32_t>(std::strlen(kMsgStepBaseTask));
  EXPECT_EQ(m.VQRT_GetErrorMessageLength(), L);

  // A space of 5 yields five characters and 200 yields the full L. Zero and negative spaces copy
  // nothing and come back unchanged, so -3 stays -3.
  const ErrorLengthCase cases[] = {{0, 0, true}, {-3, -3, true}, {5, 5, true}, {L, L, true},
                                   {L + 1, L, true}, {200, L, true}};
  for (const ErrorLengthCase &c : cases) {
    SCOPED_TRACE(c.space);
    std::memset(buf, 'x', sizeof buf);
    len = c.space;
    EXPECT_EQ(m.VQRT_ModelError(buf, &len), 1);
    EXPECT_EQ(len, c.expectedLength);
    // A negative length must become 0 before the cast, since -3 as size_t would be a huge count.
    const int32_t copied = c.expectedLength > 0 ? c.expectedLength : 0;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(copied)),
              std::string(kMsgStepBaseTask, static_cast<size_t>(copied)));
    EXPECT_EQ(buf[copied], 'x');  // never a terminator
  }
}

TEST_P(Lifecycle, ModelSpec) {
  start();
  char name[128];
  std::memset(name, 'x', sizeof name);
  int32_t len = 3;
  double base = 0;
  int32_t nIn = 0, nOut = 0, nTasks = 0;
  EXPECT_EQ(m.VQRT_GetModelSpec(name, &len, &base, &nIn, &nOut, &nTasks), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(name, 3), std::string(f().model, 3));
  // The name is cut to the space without a terminator, so callers must rely on the length and not
  // treat the buffer as a C string.
  EXPECT_EQ(name[3], 'x');
  EXPECT_EQ(base, 0.01);
  EXPECT_EQ(nIn, f().numInputs);
  EXPECT_EQ(nOut, f().numOutputs);
  EXPECT_EQ(nTasks, 1);

  len = 100;
  EXPECT_EQ(m.VQRT_GetModelSpec(name, &len, nullptr, nullptr, nullptr, nullptr), 0);
  // The length has been replaced by the real one, 100 becoming the length of the name, and is used
  // here to bound the text.
  EXPECT_EQ(std::string(name, static_cast<size_t>(len)), f().model);  // lower case
  len = 0;
  EXPECT_EQ(m.VQRT_GetModelSpec(name, &len, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(m.VQRT_GetModelSpec(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_P(Lifecycle, TaskSpecAndRunTimeInfo) {
  start();
  // Task 0 is the only valid id. Any other returns 1 and leaves the three outputs as they were.
  for (int32_t bad : {-1, 1, 2, -100}) {
    int32_t id = 55;
    double step = 5.5, offset = 6.5;
    EXPECT_EQ(m.VQRT_GetTaskSpec(bad, &id, &step, &offset), 1);
    EXPECT_EQ(id, 55);
    EXPECT_EQ(step, 5.5);
    EXPECT_EQ(offset, 6.5);
  }
  int32_t id = 55;
  double step = 5.5, offset = 6.5;
  EXPECT_EQ(m.VQRT_GetTaskSpec(0, &id, &step, &offset), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(step, 0.01);
  EXPECT_EQ(offset, 0.0);
  EXPECT_EQ(m.VQRT_GetTaskSpec(0, nullptr, nullptr, nullptr), 0);

  int32_t overruns[2] = {9, 9};
  int32_t numTasks = 0;
  EXPECT_EQ(m.VQRT_TaskRunTimeInfo(1, overruns, &numTasks), 0);
  EXPECT_EQ(overruns[0], 0);
  // Only the first entry is written. The count of 2 checked next differs from the single task that
  // VQRT_InitializeModel reports, so one cannot stand in for the other.
  EXPECT_EQ(overruns[1], 9);
  EXPECT_EQ(numTasks, 2);
}

TEST_P(Lifecycle, FrameworkVersion) {
  start();
  int32_t v[4] = {-1, -1, -1, -1};
  EXPECT_EQ(m.VQRT_GetModelFrameworkVersion(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(v[0], 2014);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 0);
  // The last number is 0 here, although the builder text ends its version in 82.
  EXPECT_EQ(v[3], 0);
}

TEST_P(Lifecycle, BuildInfo) {
  start();
  const int32_t L = static_cast<int32_t>(std::strlen(kBuilder));
  const std::string stars(79, '*');
  const std::string banner = "\n" + stars + "\n";
  const std::string expectedText = banner + kBuilder + "\nModel Name: " + f().model +
                                   "\nModel Version: " + f().version + "\nCompiled On: " +
                                   f().dateTime + banner;

  char buf[128];
  std::memset(buf, 'x', sizeof buf);
  int32_t len = 100;
  ::testing::internal::CaptureStdout();
  const int32_t r = m.VQRT_GetBuildInfo(buf, &len);
  // Moves text still held in the stdio buffer into the capture before it is read.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectedText);
  // Here 1 is the normal result, unlike most queries in this suite, which return 0.
  EXPECT_EQ(r, 1);
  // When there is room, the terminator is copied and counted, so a space of 100 comes back as L +
  // 1. This differs from VQRT_ModelError, which never writes one.
  EXPECT_EQ(len, L + 1);
  EXPECT_STREQ(buf, kBuilder);

  struct Case { int32_t space; int32_t length; int32_t copied; };
  // With a space of exactly L the whole text fits but gets no terminator; one more character of
  // space adds it. The comparison is therefore capped at L and the terminator checked separately.
  for (const Case c : {Case{L, L, L}, Case{10, 10, 10}, Case{0, 0, 0}, Case{L + 1, L + 1, L + 1}}) {
    SCOPED_TRACE(c.space);
    std::memset(buf, 'x', sizeof buf);
    len = c.space;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m.VQRT_GetBuildInfo(buf, &len), 1);
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(std::memcmp(buf, kBuilder, static_cast<size_t>(c.copied > L ? L : c.copied)), 0);
    if (c.copied > L) {
      EXPECT_EQ(buf[L], '\0');
    }
    EXPECT_EQ(buf[c.copied], 'x');  // nothing written beyond the space
  }
}

TEST_P(Lifecycle, FinalizeWithoutStart) {
  ASSERT_EQ(m.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  // No MAT-file exists yet, so initialising alone does not open one; that comes with the model
  // start.
  EXPECT_TRUE(mat_files().empty());
  // A new run may follow.
  start();
  EXPECT_EQ(step(0), 0);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
}

// A TEST_P suite runs only once it is instantiated, and its tests are then repeated for each
// module the macro supplies.
VQ_INSTANTIATE_FOR_MODULES(Lifecycle);

}  // namespace
}  // namespace vqt
