// A long run of the engine module recorded as a trace (the format of
// `vqhost run --trace`: every input, output and signal of every step as its
// bit pattern), so the builds of the module can be compared bit for bit with
// `vqhost trace-diff`: engine_trace <module> <trace file>.
//
// 15,000 steps: off, started at 3000 RPM, the red line, down to 1500 RPM, a
// command that changes every step, switched off and coasting, a triangle
// sweep across the red line; parameter transactions committed at fixed steps;
// the simulation state saved at step 8000 and restored at step 12000. The
// commands are built from exact arithmetic only, so every target computes
// the same inputs.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/engine_host.h"

namespace {

constexpr int kSteps = 15000;

void put_hex(std::string &out, double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, b);
  out += buf;
}

void commands(int k, double &rpm, double &on) {
  on = 1.0;
  if (k < 200) rpm = 0.0, on = 0.0;
  else if (k < 3000) rpm = 3000.0;
  else if (k < 4500) rpm = 8000.0;
  else if (k < 6000) rpm = 1500.0;
  else if (k < 7500) rpm = 500.0 + 50.0 * static_cast<double>(k % 137);
  else if (k < 9000) rpm = 3000.0, on = 0.0;
  else {
    const int p = k % 400;  // a triangle from 4000 to 10000 RPM and back, 4 s a period
    rpm = 4000.0 + 30.0 * static_cast<double>(p < 200 ? p : 400 - p);
  }
}

struct SimState {
  int32_t nc = 0, nd = 0, nk = 0;
  std::vector<double> cont, disc;
  std::vector<int32_t> clock;
};

SimState save(const engine_test::EngineApi &api) {
  SimState s;
  api.VQRT_GetSimState(&s.nc, nullptr, nullptr, &s.nd, nullptr, nullptr, &s.nk, nullptr, nullptr);
  std::vector<char> cn(100 * (s.nc + 1)), dn(100 * (s.nd + 1)), kn(100 * (s.nk + 1));
  s.cont.assign(s.nc + 1, 0.0);
  s.disc.assign(s.nd + 1, 0.0);
  s.clock.assign(s.nk + 1, 0);
  int32_t a = 0, b = 0, c = 0;
  api.VQRT_GetSimState(&a, cn.data(), s.cont.data(), &b, dn.data(), s.disc.data(), &c, kn.data(),
                       s.clock.data());
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <engine module> <trace file>\n", argv[0]);
    return 2;
  }
  engine_test::EngineModule module;
  if (!module.loadFresh(engine_test::native_path(argv[1]))) {
    std::fprintf(stderr, "engine_trace: %s\n", module.error().c_str());
    return 1;
  }
  const engine_test::EngineApi &api = module.api;
  double base = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  if (api.VQRT_InitializeModel(-1.0, &base, &nin, &nout, &ntasks) != 0 || nin != 2 || nout != 2) {
    std::fprintf(stderr, "engine_trace: initialisation failed or unexpected ports (%d in, %d out)\n", nin, nout);
    return 1;
  }

  std::string text = "vqhost-trace 1\nmodel\tengine\nbase-step\t";
  put_hex(text, base);
  const char *columns[] = {"time\ttime",          "input\tcommand_RPM",   "input\tcommand_EngineOn",
                           "output\toutput 1",    "output\toutput 2",     "signal\tengine/rpm:1",
                           "signal\tengine/temperature:1", "signal\tengine/engineOn:1",
                           "signal\tstep results"};
  const int ncols = static_cast<int>(sizeof columns / sizeof columns[0]);
  text += "\ncolumns\t" + std::to_string(ncols) + "\n";
  for (int c = 0; c < ncols; ++c) text += "column\t" + std::to_string(c) + "\t" + columns[c] + "\n";
  text += "steps\t" + std::to_string(kSteps) + "\n";

  SimState saved;
  for (int k = 0; k < kSteps; ++k) {
    // Between steps: transactions, the snapshot and its restore.
    if (k == 5000) {
      api.VQRT_SetParameter(5, 0, 1000.0);
      api.VQRT_SetParameter(7, 0, 8.0);
      api.VQRT_SetParameter(-1, 0, 0.0);
    } else if (k == 8000) {
      saved = save(api);
    } else if (k == 10000) {
      api.VQRT_SetParameter(6, 0, 6500.0);
      api.VQRT_SetParameter(-1, 0, 0.0);
    } else if (k == 11000) {
      api.VQRT_SetParameter(8, 0, 30.0);
      api.VQRT_SetParameter(10, 0, 90.0);
      api.VQRT_SetParameter(-1, 0, 0.0);
    } else if (k == 12000) {
      api.VQRT_SetSimState(saved.cont.data(), saved.disc.data(), saved.clock.data());
    }
    double in[2];
    commands(k, in[0], in[1]);
    double out[2] = {0.0, 0.0}, time = 0.0;
    const int32_t rs = api.VQRT_Schedule(in, out, &time);
    const int32_t indices[4] = {0, 0, 1, 2};
    double probe[5] = {0, 0, 0, 0, 0};
    int32_t length = 5;
    const int32_t np = api.VQRT_ProbeSignals(indices, 4, probe, &length);
    const int32_t ru = api.VQRT_ModelUpdate();
    const double results = static_cast<double>(rs) * 10000.0 + static_cast<double>(ru) * 100.0 + np;
    const double values[ncols] = {time, in[0], in[1], out[0], out[1], probe[2], probe[3], probe[4], results};
    text += std::to_string(k);
    for (double v : values) {
      text += '\t';
      put_hex(text, v);
    }
    text += '\n';
  }
  text += "end\n";
  api.VQRT_FinalizeModel();

  FILE *f = std::fopen(engine_test::native_path(argv[2]).c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "engine_trace: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("engine_trace: %d steps written to %s\n", kSteps, argv[2]);
  return 0;
}
