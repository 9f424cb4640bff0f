// Input providers: the built-in default scenario of each model (a scripted
// vessel track with plausible gains and path or route settings) and inputs
// read from a CSV file.
#ifndef VQHOST_SCENARIO_H
#define VQHOST_SCENARIO_H

#include <memory>
#include <string>

#include "host/core/csv.h"
#include "host/core/model_info.h"
#include "host/core/runner.h"

namespace vqhost {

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
// values of `base`. Throws UsageError for unknown or repeated columns and
// times that go backwards.
std::unique_ptr<InputProvider> make_csv_inputs(const CsvTable &table, const ModuleInfo &info,
                                               std::unique_ptr<InputProvider> base);

}  // namespace vqhost

#endif
