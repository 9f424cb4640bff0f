// Steps one module N times with its nominal inputs (Schedule + ModelUpdate,
// MAT-files logged into the working directory), for counting instructions
// under callgrind: two run lengths, and the difference divided by the
// difference of steps is the cost of one step without start-up and shut-down.
//   vq_step_driver MODULE_FILE MODULE_NAME STEPS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/modules/module_facts.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vq_step_driver MODULE_FILE MODULE_NAME STEPS\n");
    return 2;
  }
  const vqt::ModuleFacts *facts = nullptr;
  for (const vqt::ModuleFacts *f : vqt::all_modules()) {
    if (std::string(f->module) == argv[2]) facts = f;
  }
  if (facts == nullptr) {
    std::fprintf(stderr, "vq_step_driver: unknown module %s\n", argv[2]);
    return 2;
  }
  const long steps = std::strtol(argv[3], nullptr, 10);
  vq::Module m;
  if (!m.load(argv[1])) {
    std::fprintf(stderr, "vq_step_driver: %s\n", m.error().c_str());
    return 1;
  }
  std::vector<double> in = facts->inputs;
  in.resize(static_cast<size_t>(facts->numInputs), 0.0);
  std::vector<double> out(static_cast<size_t>(facts->numOutputs));
  if (m.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr) != 0 ||
      m.VQRT_ModelStart() != 0) {
    std::fprintf(stderr, "vq_step_driver: start failed\n");
    return 1;
  }
  for (long k = 0; k < steps; ++k) {
    double time = 0.0;
    if (m.VQRT_Schedule(in.data(), out.data(), &time, nullptr) != 0 || m.VQRT_ModelUpdate() != 0) {
      std::fprintf(stderr, "vq_step_driver: step %ld failed\n", k);
      return 1;
    }
  }
  return m.VQRT_FinalizeModel();
}
