// Helpers of the reliability suites: a private working directory for the
// program (the modules write their MAT-files there), the controller modules
// with nominal input values, and lookups through the module's own API.
#ifndef VQ_TESTS_RELIABILITY_SUPPORT_H
#define VQ_TESTS_RELIABILITY_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"

namespace vqr {

struct ControllerModule {
  const char *module;          // file stem under the module directory
  std::vector<double> inputs;  // nominal value of every input port, in port order
};

const std::vector<ControllerModule> &controller_modules();

// A gtest case over one controller module, loaded afresh from a private copy
// of its file (no static state carries over from the test before).
class ControllerCase : public ::testing::TestWithParam<ControllerModule> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // VQRT_InitializeModel (final time -1, no end) and VQRT_ModelStart.
  void start();
  // VQRT_FinalizeModel, then start() again: a new initialisation of the run.
  void restart();

  // One step with the given inputs: Schedule (its result returned), then
  // ModelUpdate. outputs, if given, receives the external outputs.
  int32_t step(const std::vector<double> &in, std::vector<double> *outputs = nullptr);

  // Index of the parameter of that name, -1 if none.
  int32_t parameter(const std::string &name);
  int32_t parameter_width(int32_t index);
  // Index of the external input port of that name, -1 if none.
  int32_t input_port(const std::string &name);
  // Number of signals, and the value of one scalar signal (probe between the
  // halves of a step).
  int32_t num_signals();
  double probe(int32_t signal);
  std::string signal_identifier(int32_t signal);

  // The error message as VQRT_ModelError gives it, "" when none.
  std::string error_message();

  // The snapshot lists: names and values.
  struct Snapshot {
    std::vector<std::string> contNames, discNames;
    std::vector<double> cont, disc;
    std::vector<int32_t> clock;
  };
  Snapshot snapshot();

  const ControllerModule &cm() const { return GetParam(); }
  vq::Module m;
  int32_t numInputs = 0;
  int32_t numOutputs = 0;

 private:
  std::string copy_;
};

std::string module_test_name(const ::testing::TestParamInfo<ControllerModule> &info);

}  // namespace vqr

#endif
