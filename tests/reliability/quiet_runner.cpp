// quiet_runner <module file> <steps>: a run of a controller module that makes
// no system call of its own between its first and last step, so that a tracer
// sees only the module's. The steps are framed by two access() calls on the
// names "vq-steps-begin" and "vq-steps-end", which the tracer looks for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/reliability/runner_start.h"

int main(int argc, char **argv) {
  vq::Module m;
  int steps = 0;
  if (const int status = vq_test::load_runner_module("quiet_runner", argc, argv, m, steps); status != 0) return status;
  int32_t nIn = 0, nOut = 0;
  if (m.VQRT_InitializeModel(-1.0, nullptr, &nIn, &nOut, nullptr) != 0) return 3;
  if (m.VQRT_ModelStart() != 0) return 3;
  std::vector<double> in(static_cast<size_t>(nIn), 0.5);
  std::vector<double> out(static_cast<size_t>(nOut), 0.0);
  int failures = 0;
  (void)access("vq-steps-begin", F_OK);
  for (int k = 0; k < steps; ++k) {
    in[0] = 0.5 + 0.001 * k;
    double t = 0.0;
    if (m.VQRT_Schedule(in.data(), out.data(), &t, nullptr) != 0) ++failures;
    m.VQRT_ModelUpdate();
  }
  (void)access("vq-steps-end", F_OK);
  const int32_t fin = m.VQRT_FinalizeModel();
  if (failures != 0 || fin != 0) {
    std::fprintf(stderr, "%d failed steps, finalize %d\n", failures, static_cast<int>(fin));
    return 1;
  }
  return 0;
}
