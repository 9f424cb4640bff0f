// vqhost run and vqhost sim: a plan from the command line, carried out by
// host/core's runner; the summary; the exit status.
#include <cerrno>
#include <iostream>
#include <string>

#include "host/core/file_io.h"
#include "host/core/plant.h"
#include "host/core/runner.h"
#include "host/core/sim.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif

namespace vqhost::cli {

namespace {

int list_plant_params(const RunPlan &plan) {
  const PlantParams checked = apply_plant_sources({}, plan.plant);
  std::cout << "# vqhost sim: plant parameters (NAME = VALUE; --plant NAME=VALUE or --plant-file FILE)\n";
  for (const auto &d : plant_param_docs()) std::cout << "#   " << d.name << ": " << d.meaning << "\n";
  std::cout << "# Unless set, the start pose is the model's: kestrun (4, -1, 1.2), velmora (3, -1.75, 0).\n";
  std::cout << format_plant_params(checked);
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
