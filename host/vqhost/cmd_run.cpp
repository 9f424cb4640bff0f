// vqhost run and vqhost sim: a plan from the command line, carried out by
// host/core's runner; the summary; the exit status.
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>

#include "host/core/file_io.h"
#include "host/core/plant.h"
#include "host/core/runner.h"
#include "host/core/segment_check.h"
#include "host/core/sim.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif

namespace fs = std::filesystem;

namespace vqhost::cli {

namespace {

// The model of the module file `path`: from its descriptor tables where it
// has them, else from the loaded module's answer (after the check a run makes
// before it loads one).
std::string model_of_module(const std::string &path) {
  if (!fs::exists(path)) throw UsageError("no such module file: " + path);
#ifdef VQHOST_HAVE_ELF
  ModuleInfo fileInfo;
  if (read_module_file(path, fileInfo) == FileKind::ControllerModule && fileInfo.kindProblem.empty())
    return fileInfo.modelName;
  const std::string why = module_file_reason(path);
#else
  const std::string why = segment_problem(path);
#endif
  if (!why.empty()) throw UsageError(path + ": not a loadable model module: " + why);
  Session session(fs::absolute(path).string());
  session.initialize(-1.0);
  const std::string name = session.info().modelName;
  session.finalize();
  return name;
}

// --plant-params: with a module, its scenario's start pose is shown (in
// comments, as it is no setting of the listing); without one it cannot be.
int list_plant_params(const RunPlan &plan) {
  std::string model;
  if (!plan.modulePath.empty()) {
    model = model_of_module(plan.modulePath);
    check_sim_model(model);
  }
  const PlantParams checked = apply_plant_sources(model.empty() ? PlantParams{} : sim_default_plant(model), plan.plant);
  std::cout << "# vqhost sim: plant parameters (NAME = VALUE; --plant NAME=VALUE or --plant-file FILE)\n";
  for (const auto &d : plant_param_docs()) std::cout << "#   " << d.name << ": " << d.meaning << "\n";
  if (model.empty())
    std::cout << "# Unless set, the start pose is the model's: kestrun (4, -1, 1.2), velmora (3, -1.75, 0).\n";
  else std::cout << "# Unless set, the start pose is the model's (" << model << ").\n";
  std::cout << format_plant_params(checked, !model.empty());
  finish_stdout();
  return 0;
}

int run_plan_command(RunKind kind, Args &a) {
  RunPlan plan = parse_run_args(kind, std::vector<std::string>(a.v.begin() + static_cast<long>(a.i), a.v.end()));
  a.i = a.v.size();
  if (plan.help) return print_help(run_usage(kind));
  if (kind == RunKind::Sim) {
    // The plant parameters are checked before anything is loaded.
    check_plant_params(apply_plant_sources({}, plan.plant));
    if (plan.listPlantParams) return list_plant_params(plan);
  }
  plan.handleSignals = true;
#ifdef VQHOST_HAVE_ELF
  use_module_file_tables(plan);
#endif
  RunResult r = run_model(plan);
  const char *what = kind == RunKind::Sim ? "sim" : "run";
  if (!plan.quiet) print_summary(std::cout, plan, r);
  errno = 0;
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "vqhost: " << what << ": cannot write the summary to the standard output: "
              << stdout_reason(errno) << "\n";
    if (r.exitCode == 0) r.exitCode = 1;
  }
  if (!r.error.empty()) std::cerr << "vqhost: " << what << " of " << r.modelName << " failed: " << r.error << "\n";
  for (const auto &l : r.lostData) std::cerr << "vqhost: data lost: " << l << "\n";
  if (r.signal) std::cerr << "vqhost: " << what << " ended by signal " << r.signal << "; files completed\n";
  return r.exitCode;
}

}  // namespace

int cmd_run(Args &a) { return run_plan_command(RunKind::Run, a); }
int cmd_sim(Args &a) { return run_plan_command(RunKind::Sim, a); }

}  // namespace vqhost::cli
