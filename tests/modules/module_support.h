// Shared helpers of the module tests: every test program runs in a private
// working directory (the modules write their MAT-files there), every test
// loads a private copy of the module file (so no static state carries over from
// one test to the next), and outside tools run through /usr/bin/python3.
#ifndef VQ_TESTS_MODULES_SUPPORT_H
#define VQ_TESTS_MODULES_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/modules/module_facts.h"

namespace vqt {

// The private working directory of this test program.
std::string work_dir();

// Path of the built module file of a row.
std::string module_file(const ModuleFacts &f);
bool file_exists(const std::string &path);

// Runs "<python> <script> <args>" from the tests' source folder; returns the exit
// status and the standard output.
int run_python(const std::string &script, const std::vector<std::string> &args, std::string *out);

// Names of the MAT-files in the working directory, sorted.
std::vector<std::string> mat_files();
void remove_mat_files();

// A gtest case over one module row, with a freshly loaded private copy.
class ModuleCase : public ::testing::TestWithParam<const ModuleFacts *> {
 protected:
  void SetUp() override;
  void TearDown() override;

  const ModuleFacts &f() const { return *GetParam(); }

  // Loads another private copy (for side-by-side runs); false when that fails.
  bool load_copy(vq::Module &into);

  // VQRT_InitializeModel(finalTime) and VQRT_ModelStart, both asserted to return 0.
  void start(double finalTime = -1.0);
  void start(vq::Module &mod, double finalTime = -1.0);

  // Input values of step k: the row's nominal inputs, input 0 moved by 0.01 k.
  std::vector<double> inputs(int k) const;

  // One whole step: Schedule (returned) then ModelUpdate.
  int32_t step(int k, std::vector<double> *outputs = nullptr, double *time = nullptr);
  int32_t step(vq::Module &mod, int k, std::vector<double> *outputs = nullptr,
               double *time = nullptr);

  // The error message as VQRT_ModelError delivers it ("" when none).
  std::string error_message();
  std::string error_message(vq::Module &mod);

  // Commits the open parameter transaction (VQRT_SetParameter with index -1).
  int32_t commit() { return m.VQRT_SetParameter(-1, 0, 0.0); }

  // Exported globals of the loaded copy.
  int32_t readside() { return *m.global<int32_t>("READSIDE"); }
  int32_t param_commit_flag();

  vq::Module m;
};

// Test names after the module row.
std::string module_name(const ::testing::TestParamInfo<const ModuleFacts *> &info);

#define VQ_INSTANTIATE_FOR_MODULES(suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Modules, suite, ::testing::ValuesIn(::vqt::all_modules()),      \
                           ::vqt::module_name)

}  // namespace vqt

#endif
