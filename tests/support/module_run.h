// One loaded, initialised and (normally) started run of a module, finalised on
// destruction unless the test finalised it itself. Model-specific harnesses
// derive from it and add their inputs, probes and state helpers.
#ifndef VQ_TESTS_SUPPORT_MODULE_RUN_H
#define VQ_TESTS_SUPPORT_MODULE_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/loader/vq_loader.h"

namespace vq_test {

class ModuleRun {
 public:
  explicit ModuleRun(const std::string &moduleName, bool start = true) {
    loaded_ = mod.load(vq::module_path(moduleName));
    EXPECT_TRUE(loaded_) << mod.error();
    if (!loaded_) return;
    EXPECT_EQ(mod.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr), 0);
    if (start) {
      EXPECT_EQ(mod.VQRT_ModelStart(), 0);
    }
  }
  ~ModuleRun() {
    if (loaded_ && !finalized_) mod.VQRT_FinalizeModel();
  }
  ModuleRun(const ModuleRun &) = delete;
  ModuleRun &operator=(const ModuleRun &) = delete;
  bool ok() const { return loaded_; }

  // The module's error message, empty when there is none.
  std::string model_error() {
    char buf[512];
    int32_t len = sizeof buf;
    if (mod.VQRT_ModelError(buf, &len) == 0) return "";
    return std::string(buf, static_cast<size_t>(len));
  }

  int32_t finalize() {
    finalized_ = true;
    return mod.VQRT_FinalizeModel();
  }

  vq::Module mod;

 private:
  bool loaded_ = false;
  bool finalized_ = false;
};

}  // namespace vq_test

#endif
