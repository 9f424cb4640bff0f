// Input providers: the built-in default scenario of each model (a scripted
// vessel track with plausible gains and path or route settings) and inputs
// read from a CSV file.
#ifndef VQHOST_SCENARIO_H
#define VQHOST_SCENARIO_H

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/core/csv.h"
#include "host/core/model_info.h"
#include "host/core/runner.h"

namespace vqhost {

// One row per model: what its default run and its closed-loop run share
// (the gains and the path or route settings, the default duration) and what
// the closed loop adds. `vqhost run`, `vqhost sim`, the demo (through them)
// and the tests take their defaults from here.
struct ModelScenario {
  std::string model;                                   // as the module reports it
  double duration = 10.0;                              // seconds, run and sim
  std::vector<std::pair<std::string, double>> settings;  // constant inputs of both
  // The closed loop's other constants (VSP on, no reset); empty: no closed loop.
  std::vector<std::pair<std::string, double>> simInputs;
  std::array<std::string, 3> posePorts;                // x, y, psi inputs the vessel drives
  std::array<double, 3> start{0.0, 0.0, 0.0};         // the vessel's start pose
};
const std::vector<ModelScenario> &scenario_table();
// The row of a model (names compared without case); null for a model without one.
const ModelScenario *model_scenario(const std::string &modelName);

struct Scenario {
  std::unique_ptr<InputProvider> provider;
  double duration = 10.0;  // seconds the default run lasts
};

// The model's default scenario, chosen by the model name the module reports;
// a model without one gets all inputs 0.
Scenario make_default_scenario(const ModuleInfo &info);

// All inputs 0.
std::unique_ptr<InputProvider> make_zero_inputs();

// Inputs from a CSV file: a time column ("time" or "t") and any subset of the
// input ports by name. A row's values hold from its time until the next row's;
// ports without a column, and all ports before the first row, take the
// values of `base`. `fixed` are the run's --input assignments (PORT=VALUE),
// which `base` holds: a column for a port one of them sets would override it
// unseen. Throws UsageError for unknown or repeated columns, columns of a
// port an --input sets, and times that go backwards.
std::unique_ptr<InputProvider> make_csv_inputs(const CsvTable &table, const ModuleInfo &info,
                                               std::unique_ptr<InputProvider> base,
                                               const std::vector<std::string> &fixed = {});

}  // namespace vqhost

#endif
