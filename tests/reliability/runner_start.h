// The common start of the child runners of the reliability suites, each called
// as `<runner> <module file> <steps>`: the arguments checked and the module
// loaded, or a line on stderr and exit status 2.
#ifndef VQ_TESTS_RELIABILITY_RUNNER_START_H
#define VQ_TESTS_RELIABILITY_RUNNER_START_H

#include <cstdio>
#include <cstdlib>

#include "host/loader/vq_loader.h"

namespace vq_test {

// 0 with `m` loaded and `steps` read, or 2 once the reason is printed.
inline int load_runner_module(const char *runner, int argc, char **argv, vq::Module &m, int &steps) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <module file> <steps>\n", runner);
    return 2;
  }
  if (!m.load(argv[1]) || !m.complete()) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], m.error().c_str());
    return 2;
  }
  steps = std::atoi(argv[2]);
  return 0;
}

}  // namespace vq_test

#endif
