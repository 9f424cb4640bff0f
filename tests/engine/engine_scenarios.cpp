/*
 * Drives the engine module through fixed command sequences and turns each run into text: sampled
 * steps as hexadecimal bit patterns, notes on parameter changes, and a closing line with step
 * count, clock tick and digest. For each scenario a new module instance is loaded and initialised,
 * and its calls are handed to the scenario function, which feeds them to a local Recorder. A step
 * goes schedule, probe, update, because the module expects probing between the other two. All
 * scenarios append to one string, so their order and wording are part of what is compared.
 */
#include "tests/engine/engine_scenarios.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace engine_test {

namespace {

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Records steps and keeps a digest of every value of every step.
class Recorder {
 public:
  Recorder(const char *name, std::string &record) : record_(record) {
    record_ += "scenario ";
    record_ += name;
    record_ += "\n";
  }

  // One step: schedule with the inputs (or none), probe the three signals,
  // update. Records every 25th step and the first three in full.
  void step(const EngineApi &api, const double *inputs, bool withOutputs) {
    double time = -1.0;
    // Without an output vector outputs_ keeps the values of the last step that had one, or -1.0
    // before the first, and those are recorded again.
    const int32_t rs = api.VQRT_Schedule(inputs, withOutputs ? outputs_ : nullptr, &time);
    // The first index comes back as a tag in probe[0] and probe[1] is zero, so signals 0, 1 and 2
    // land in probe[2] to probe[4].
    const int32_t indices[4] = {0, 0, 1, 2};
    double probe[5] = {0, 0, 0, 0, 0};
    int32_t length = 5;
    const int32_t np = api.VQRT_ProbeSignals(indices, 4, probe, &length);
    const int32_t ru = api.VQRT_ModelUpdate();
    const double values[6] = {time, outputs_[0], outputs_[1], probe[2], probe[3], probe[4]};
    // The digest also covers steps that print no line: a difference in step 26 alone still changes
    // the closing line.
    for (double v : values) mix(bitsOf(v));
    // Going through uint32_t stops a negative ru from spreading its sign over rs: rs 1 and ru -1
    // give 0x00000001ffffffff.
    mix(static_cast<uint64_t>(static_cast<uint32_t>(rs)) << 32 | static_cast<uint32_t>(ru));
    mix(static_cast<uint64_t>(np));
    ++steps_;
    if (steps_ <= 3 || steps_ % 25 == 0) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "%5d %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64
                    " %016" PRIx64 " %d %d %d\n",
                    steps_, bitsOf(values[0]), bitsOf(values[1]), bitsOf(values[2]),
                    bitsOf(values[3]), bitsOf(values[4]), bitsOf(values[5]), rs, ru, np);
      record_ += line;
    }
  }

  void note(const char *text) {
    record_ += text;
    record_ += "\n";
  }

  void finish(const EngineApi &api) {
    int32_t nc = 0, nd = 0, nk = 0;
    char names[100] = {0};
    int32_t tick = -7;
    // Counts of zero ask for the state itself; a negative count would ask for sizes and leave tick
    // at -7.
    api.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, names, &tick);
    char line[120];
    std::snprintf(line, sizeof line, "steps %d tick %d digest %016" PRIx64 "\n", steps_, tick,
                  digest_);
    record_ += line;
  }

 private:
  void mix(uint64_t v) {
    // FNV-1a over the eight bytes, lowest first by shifting, so the digest does not depend on the
    // byte order of the machine.
    for (int i = 0; i < 8; ++i) {
      digest_ ^= (v >> (8 * i)) & 0xffu;
      digest_ *= 0x100000001b3ull;
    }
  }

  std::string &record_;
  double outputs_[2] = {-1.0, -1.0};
  int steps_ = 0;
  uint64_t digest_ = 0xcbf29ce484222325ull;
};

void runConstant(const EngineApi &api, Recorder &r, double command, double on, int steps) {
  const double in[2] = {command, on};
  for (int k = 0; k < steps; ++k) r.step(api, in, true);
}

void engineOff(const EngineApi &api, std::string &record) {
  Recorder r("off", record);
  runConstant(api, r, 0.0, 0.0, 3000);
  r.finish(api);
}

void idleCommand(const EngineApi &api, std::string &record) {
  Recorder r("idle", record);
  runConstant(api, r, 500.0, 1.0, 6000);
  r.finish(api);
}

void redLine(const EngineApi &api, std::string &record) {
  Recorder r("redline", record);
  runConstant(api, r, 8000.0, 1.0, 1500);
  r.finish(api);
}

void switchOff(const EngineApi &api, std::string &record) {
  Recorder r("switch_off", record);
  runConstant(api, r, 3000.0, 1.0, 3000);
  // 1500 steps of 0.01 s are 15 s, enough for the speed to fall to zero and stay there.
  runConstant(api, r, 3000.0, 0.0, 1500);
  r.finish(api);
}

// Commands that change every step, on commands of every kind, parameter
// transactions (one of them failed), steps without inputs or outputs.
void varied(const EngineApi &api, std::string &record) {
  Recorder r("varied", record);
  // The module truncates the on command toward zero, so only -1.0 and 2.0 switch the engine on;
  // 0.9 and -0.5 count as off.
  const double onValues[5] = {-1.0, 0.0, 0.9, 2.0, -0.5};
  for (int k = 0; k < 2000; ++k) {
    if (k == 500) {
      api.VQRT_SetParameter(5, 0, 1200.0);
      api.VQRT_SetParameter(7, 0, 3.5);
      api.VQRT_SetParameter(-1, 0, 0.0);
      r.note("commit idle 1200, time constant 3.5");
    } else if (k == 900) {
      api.VQRT_SetParameter(7, 0, 0.0);
      api.VQRT_SetParameter(-1, 0, 0.0);
      r.note("commit time constant 0");
    } else if (k == 1200) {
      api.VQRT_SetParameter(7, 0, -2.0);
      api.VQRT_SetParameter(8, 0, 40.0);
      api.VQRT_SetParameter(6, 0, 2500.0);
      api.VQRT_SetParameter(-1, 0, 0.0);
      r.note("commit time constant -2, environment 40, red line 2500");
    } else if (k == 1600) {
      api.VQRT_SetParameter(7, 0, 20.0);
      api.VQRT_SetParameter(0, 0, -0.9);
      // Parameter 0 has only element 0, so this write is refused and the commit reports failure,
      // yet the two writes before it take effect.
      api.VQRT_SetParameter(0, 1, -0.1);
      api.VQRT_SetParameter(-1, 0, 0.0);
      r.note("failed transaction: time constant 20, a11 -0.9");
    }
    // Runs from 0 to 7150 in steps of 137.5. The periods 53, 97 and 101 share no factor, so
    // command, on value and NaN keep meeting in new combinations.
    double command = 137.5 * static_cast<double>(k % 53);
    if (k % 101 == 0) command = std::numeric_limits<double>::quiet_NaN();
    const double in[2] = {command, onValues[(k / 97) % 5]};
    const bool withInputs = !(k >= 1400 && k < 1450);
    const bool withOutputs = k % 7 != 0;
    r.step(api, withInputs ? in : nullptr, withOutputs);
  }
  r.finish(api);
}

// A second initialisation keeps the last speed and temperature outputs.
void reinitialise(const EngineApi &api, std::string &record) {
  Recorder r("reinit", record);
  runConstant(api, r, 8000.0, 1.0, 800);
  api.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr);
  r.note("initialised again");
  runConstant(api, r, 2000.0, 1.0, 200);
  r.finish(api);
}

}  // namespace

const std::vector<Scenario> &engine_scenarios() {
  // The order here is the order of the record; moving or adding an entry calls for a new reference
  // file.
  static const std::vector<Scenario> list = {
      {"off", engineOff},       {"idle", idleCommand}, {"redline", redLine},
      {"switch_off", switchOff}, {"varied", varied},   {"reinit", reinitialise},
  };
  return list;
}

std::string engine_run_scenarios(const std::string &modulePath, std::string &error) {
  std::string record;
  for (const Scenario &s : engine_scenarios()) {
    // Lives for one pass of the loop, so the instance is unloaded before the next scenario loads
    // its own.
    EngineModule module;
    if (!module.loadFresh(modulePath)) {
      error = module.error();
      // Drops what earlier scenarios recorded, since an empty text is the sign of failure.
      return std::string();
    }
    module.api.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr);
    s.run(module.api, record);
    module.api.VQRT_FinalizeModel();
  }
  return record;
}

}  // namespace engine_test
