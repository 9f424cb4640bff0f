// Finalisation: the MAT-files of a run are complete after a normal end and
// after a run that ended in error; a step refused because of a model error
// stops the run at once.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/modules/module_support.h"

namespace vqt {
namespace {

const char kMsgIndex[] = "Parameter index is out of bounds.";

class Finalize : public ModuleCase {
 protected:
  // Reads every MAT-file of the working directory with scipy and checks that
  // each holds one variable of `columns` columns.
  void expect_mat_files(int columns) {
    const std::vector<std::string> files = mat_files();
    EXPECT_EQ(static_cast<int32_t>(files.size()), f().numMatFiles);
    if (files.empty()) return;
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), files.begin(), files.end());
    std::string out;
    ASSERT_EQ(run_python("../support/vqmat.py", args, &out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string file, var;
      in >> file >> var;
      ASSERT_NE(var, "ERROR") << file << " does not load: " << line;
      int rows = 0, cols = 0;
      in >> rows >> cols;
      EXPECT_GE(rows, 2) << file;
      EXPECT_EQ(cols, columns) << file;
      ++seen;
    }
    EXPECT_EQ(seen, static_cast<int>(files.size())) << out;
  }
};

TEST_P(Finalize, NormalEndLeavesCompleteFiles) {
  start();
  for (int k = 0; k < 7; ++k) ASSERT_EQ(step(k), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expect_mat_files(7);
}

TEST_P(Finalize, RunEndingInErrorStillLeavesReadableFiles) {
  start();
  for (int k = 0; k < 5; ++k) ASSERT_EQ(step(k), 0);
  EXPECT_EQ(m.VQRT_SetParameter(f().numParams, 0, 1.0), 1);
  EXPECT_EQ(step(5), 1);  // stopped: no further column
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.VQRT_FinalizeModel(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kMsgIndex) + "\n");
  expect_mat_files(5);
  // The error stays until a new initialisation; the files are not closed twice.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.VQRT_FinalizeModel(), 1);
  ::testing::internal::GetCapturedStderr();
  expect_mat_files(5);
  // A new run starts over.
  start();
  for (int k = 0; k < 3; ++k) ASSERT_EQ(step(k), 0);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  expect_mat_files(3);
}

TEST_P(Finalize, ErrorBeforeStartTerminatesNothing) {
  ASSERT_EQ(m.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(m.VQRT_StepBaseTask(nullptr, nullptr, nullptr), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.VQRT_FinalizeModel(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Called StepBaseTask() for a single-rate model.  Use Schedule() instead.\n");
  EXPECT_TRUE(mat_files().empty());
}

// A model error recorded during one step: the next step is refused and its
// schedule call reports the stop.
TEST_P(Finalize, RefusedStepStopsTheRun) {
  if (f().failParam < 0) GTEST_SKIP() << "the model has no way to inject an error";
  start();
  ASSERT_EQ(m.VQRT_SetParameter(f().failParam, 0, 0.02), 0);
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(step(0), 0);
  EXPECT_EQ(step(1), 0);
  EXPECT_EQ(step(2), 0);  // computes, and the model records its error
  EXPECT_EQ(m.VQRT_GetErrorMessageLength(), 0);  // the model's own text is not counted
  const std::string modelText = error_message();
  EXPECT_EQ(modelText, "Fixture model failure.");
  // The refused step returns 1 at once, and so does every later one.
  std::vector<double> out;
  EXPECT_EQ(step(3, &out), 1);
  EXPECT_EQ(step(4, &out), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.VQRT_FinalizeModel(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), modelText + "\n");
  expect_mat_files(3);
}

VQ_INSTANTIATE_FOR_MODULES(Finalize);

}  // namespace
}  // namespace vqt
