// Fixed step scenarios of the engine module whose every value is recorded as
// a bit pattern, so that two builds of the module (x86-64 and 32-bit Windows)
// can be compared bit for bit. The committed reference is
// tests/engine/reference/engine_scenarios.txt; after an intended change of the
// results regenerate it with
//   cmake --build --preset native --target engine_reference
#ifndef TESTS_ENGINE_ENGINE_SCENARIOS_H
#define TESTS_ENGINE_ENGINE_SCENARIOS_H

#include <string>
#include <vector>

#include "tests/engine/engine_host.h"

namespace engine_test {

struct Scenario {
  const char *name;
  // Runs the scenario on an initialised fresh module and appends its record.
  void (*run)(const EngineApi &api, std::string &record);
};

const std::vector<Scenario> &engine_scenarios();

// Loads a fresh instance of the module at `modulePath` for each scenario,
// initialises it and runs it; returns the whole record, or an empty text and
// the reason in `error`.
std::string engine_run_scenarios(const std::string &modulePath, std::string &error);

}  // namespace engine_test

#endif
