// fault_runner <module file> <steps>: one short run of a controller module in
// the current directory, as a host makes it: initialise, start, <steps> steps
// (Schedule, ModelUpdate), finalise. Run by the file-fault suite under the
// faultfs shim; reports on stdout, one item per line:
//   schedule <k> <result>
//   error <message as VQRT_ModelError gives it, or empty>
//   finalize <result>
//   error_after <message after the finalisation, or empty>
// The finalisation's own line on the standard error stream goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/reliability/runner_start.h"

namespace {

std::string message(vq::Module &m) {
  char buf[512];
  int32_t len = sizeof buf;
  if (m.VQRT_ModelError(buf, &len) == 0) return std::string();
  return std::string(buf, static_cast<size_t>(len));
}

}  // namespace

int main(int argc, char **argv) {
  vq::Module m;
  int steps = 0;
  if (const int status = vq_test::load_runner_module("fault_runner", argc, argv, m, steps); status != 0) return status;
  double base = 0.0;
  int32_t nIn = 0, nOut = 0, nTasks = 0;
  if (m.VQRT_InitializeModel(-1.0, &base, &nIn, &nOut, &nTasks) != 0) return 3;
  m.VQRT_ModelStart();
  std::vector<double> in(static_cast<size_t>(nIn), 0.5);
  std::vector<double> out(static_cast<size_t>(nOut), 0.0);
  for (int k = 0; k < steps; ++k) {
    in[0] = 0.5 + 0.01 * k;
    double t = 0.0;
    const int32_t r = m.VQRT_Schedule(in.data(), out.data(), &t, nullptr);
    m.VQRT_ModelUpdate();
    std::printf("schedule %d %d\n", k, r);
  }
  std::printf("error %s\n", message(m).c_str());
  std::fflush(stdout);
  const int32_t fin = m.VQRT_FinalizeModel();
  std::printf("finalize %d\n", fin);
  std::printf("error_after %s\n", message(m).c_str());
  return 0;
}
