// Shared pieces of the FMU suites: the modules packed, a started FMI 2 / 3
// instance, and the closed loop with the vessel as vqhost sim runs it.
#ifndef VQ_TESTS_FMI_FMI_CASES_H
#define VQ_TESTS_FMI_FMI_CASES_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fmi/fmu_importer.h"

namespace fmutest {

inline const std::vector<std::string> &all_modules() {
  static const std::vector<std::string> m{"kestrun_a", "kestrun_b", "velmora_b", "velmora_a", "engine"};
  return m;
}
inline const std::vector<std::string> &controllers() {
  static const std::vector<std::string> m{"kestrun_a", "kestrun_b", "velmora_b", "velmora_a"};
  return m;
}

// One parameter of the suites: a module packed as an FMI 2 or FMI 3 FMU.
struct Case {
  std::string module;
  int version;
};
inline std::string case_name(const testing::TestParamInfo<Case> &i) {
  return i.param.module + "_fmi" + std::to_string(i.param.version);
}
// Every module of `mods` in FMI 2, then every one in FMI 3.
inline std::vector<Case> cases_of(const std::vector<std::string> &mods) {
  std::vector<Case> c;
  for (int v : {2, 3})
    for (const auto &m : mods) c.push_back({m, v});
  return c;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One instance, either version, behind the same small surface.
class Slave {
 public:
  virtual ~Slave() = default;
  virtual int start(std::optional<double> stopTime = std::nullopt) = 0;  // setup, enter, exit initialisation
  virtual int enter() = 0;                              // setup, enter initialisation (call_out_of_order exits)
  virtual int step(double h) = 0;                       // at the instance's own time
  virtual int step_at(double t, double h) = 0;
  virtual int set(uint32_t vr, double v) = 0;
  virtual int set_many(const std::vector<uint32_t> &vrs, const std::vector<double> &values) = 0;  // one call
  virtual int get(uint32_t vr, double &v) = 0;
  virtual int get_many(const std::vector<uint32_t> &vrs, std::vector<double> &out) = 0;
  virtual int save(std::vector<char> &bytes) = 0;       // get state + serialise
  virtual int restore(const std::vector<char> &bytes) = 0;  // deserialise + set state
  // Deserialise alone into a null state; `made`: whether a state was handed back.
  virtual int deserialize(const std::vector<char> &bytes, bool &made) = 0;
  virtual int terminate() = 0;
  virtual int reset() = 0;
  virtual int call_out_of_order() = 0;                  // exit initialisation without enter
  virtual int get_integer(uint32_t vr) = 0;
  double time = 0;
};

// The fixture module's FMU of that version ($VQ_FIXTURE_FMU2, $VQ_FIXTURE_FMU3).
std::string fixture_fmu(int version);
// The fixture's variant whose snapshot holds only its clock and whose
// defaults include NaN and infinities ($VQ_CLOCKONLY_FMU2, $VQ_CLOCKONLY_FMU3).
std::string clock_only_fmu(int version);

// Loads the FMU's binary once per unpacked FMU and makes instances of it.
class Importer {
 public:
  Importer(const std::string &module, int version);
  // The FMU file `fmuFile` (the fixture module's: fixture_fmu(version)).
  Importer(int version, const std::string &fmuFile);
  // Nullptr when instantiation fails (the reason is in the log).
  std::unique_ptr<Slave> instantiate(const std::string &name, const std::string &token);
  std::unique_ptr<Slave> instantiate(const std::string &name = "fmu") { return instantiate(name, up.md.token); }
  Unpacked up;
  int version;
  // The loaded functions, for calls with arguments of the test's choosing.
  Fmi2 &fmi2() { return *f2_; }
  Fmi3 &fmi3() { return *f3_; }

 private:
  std::unique_ptr<Fmi2> f2_;
  std::unique_ptr<Fmi3> f3_;
};

}  // namespace fmutest

#endif
