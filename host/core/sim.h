// `vqhost sim`: a controller module steering the simulated vessel of
// plant.h in a closed loop, step by step. Each step the vessel's pose goes
// into the module's position and heading inputs before VQRT_Schedule; the
// module's commands of that step become the vessel's force over the next
// 0.01 s:
//   kestrun: the control law's own tau (signals "kestrun/Control law/
//            controller:1/tau(1,1)" to "(1,3)"), allocated ideally;
//   velmora: X = u_VSP1, Y = 0, N = -alpha_VSP1.
// The plant limits the force. The other inputs (gains, path or route
// settings, VSP_on, reset) are constants of the model's closed-loop scenario,
// which --input and --inputs override.
#ifndef VQHOST_SIM_H
#define VQHOST_SIM_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/core/plant.h"
#include "host/core/runner.h"

namespace vqhost {

struct SimSettings {
  // Plant parameter assignments in the order given: files (--plant-file)
  // and NAME=VALUE texts (--plant), each tagged with where it came from.
  using Source = PlantSource;
  std::vector<Source> plant;
  std::vector<std::string> inputs;  // PORT=VALUE over the scenario's constants
  std::string inputsCsv;            // CSV inputs of the run (their columns must not be plant-driven)
};

// Applies the plant parameter sources over `p` in their order: a file is read
// with read_plant_file, an assignment is set with the culprit named as
// `label` followed by the assignment.
PlantParams apply_plant_sources(PlantParams p, const std::vector<PlantSource> &sources,
                                const std::string &label = "--plant ");

// The closed-loop scenario's constant inputs of a model: port name and value.
// Empty for a model without one.
std::vector<std::pair<std::string, double>> sim_scenario_inputs(const std::string &modelName);
// The plant parameters of a model's closed-loop scenario before the user's
// changes (the model's start pose on the defaults).
PlantParams sim_default_plant(const std::string &modelName);

// Throws UsageError when vqhost sim has no closed-loop scenario for the model.
void check_sim_model(const std::string &modelName);

// Builds the loop for RunOptions::plant. Throws UsageError for a model
// without a closed-loop scenario, bad plant parameters and inputs that the
// plant drives.
std::unique_ptr<PlantLoop> make_plant_loop(const vq::Module &mod, const ModuleInfo &info, double baseStep,
                                           const SimSettings &settings);

}  // namespace vqhost

#endif
