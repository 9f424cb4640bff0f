// vqhost: the desktop host of the model modules. Inspect a module file, run a
// module (default scenario, CSV inputs, parameter changes, probes, snapshots),
// run it in closed loop with a simulated vessel, list and convert MAT-files,
// plot a run, compare traces. One file per subcommand.
#include <iostream>
#include <string>
#include <vector>

#include "host/core/model_info.h"
#include "host/core/sim.h"
#include "host/core/trace.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"

namespace vqhost::cli {

const char *kUsage =
    "usage:\n"
    "  vqhost inspect MODULE [--json] [--load]\n"
    "      Describe a module from its file's descriptor sections, without loading it;\n"
    "      --load loads it and describes it from its API (needed for the engine).\n"
    "  vqhost run MODULE [options]\n"
    "      --duration SECONDS     run this long (default: the model's default scenario)\n"
    "      --final-time SECONDS   give the module this final time and run until it stops\n"
    "      --inputs FILE.csv      time column and any input ports by name; values hold until\n"
    "                             the next row; other ports follow the default scenario\n"
    "      --no-scenario          inputs not given by --inputs are 0\n"
    "      --set NAME=VALUE       parameter change before start (NAME[k]=V for element k from 0,\n"
    "                             NAME=v1,v2,... for all elements; NAME may be the position)\n"
    "      --tune TIME:NAME=VALUE parameter change at TIME, committed from the background thread\n"
    "      --inline               make --tune changes inline writes from the time-critical thread\n"
    "      --probe ID ...         probe signals by identifier (block:port/name) or position\n"
    "      --csv FILE             time, every output and every probed signal at every step\n"
    "      --workdir DIR          where the module's MAT-files land (default: current directory)\n"
    "      --realtime             pace the steps at the base step and count overruns\n"
    "      --snapshot-at TIME FILE  save the simulation state at TIME\n"
    "      --restore FILE         start from a saved simulation state\n"
    "      --quiet                no summary\n"
    "      --trace FILE           every input, output and signal of every step as exact bit\n"
    "                             patterns, readable on every target (see trace-diff)\n"
    "  vqhost sim MODULE [options]\n"
    "      Run a controller module (kestrun, velmora) in a closed loop with a simulated\n"
    "      vessel: its pose feeds the module's position and heading inputs, the module's\n"
    "      commands are the vessel's forces (docs/simulation.md). The run's CSV gets the\n"
    "      vessel's columns plant/x ... plant/N next to the outputs.\n"
    "      --plant NAME=VALUE     plant parameter (M and D take 9 values row by row)\n"
    "      --plant-file FILE      plant parameters, one NAME = VALUE a line, # comments\n"
    "      --plant-params         list the plant parameters with the values of this run, exit\n"
    "      --input PORT=VALUE     a constant for an input port in place of the scenario's\n"
    "      --inputs FILE.csv      time column and input ports by name (not the plant's)\n"
    "      --duration, --final-time, --set, --tune, --inline, --probe, --csv, --trace,\n"
    "      --workdir, --realtime, --snapshot-at, --quiet as for run (default duration:\n"
    "      kestrun 120 s, velmora 200 s)\n"
    "  vqhost mat FILE.mat [--csv OUT]\n"
    "      List the matrices of a MAT-file (Level 4); with --csv write each as CSV, one line\n"
    "      per matrix column (OUT '-' for the standard output).\n"
    "  vqhost plot RUN.csv [MORE.csv ...] [--out DIR] [--model kestrun|velmora|engine]\n"
    "      PNG figures of a run (scripts/plot_run.py); several runs are overlaid.\n"
    "  vqhost fmu MODULE [-o OUT.fmu] [--fmi 2|3]\n"
    "      Pack a module as an FMI co-simulation FMU (vqhost fmu --help, docs/fmi.md).\n"
    "  vqhost trace-diff A.trace B.trace [--list N]\n"
    "      The first step and value where two traces differ, the share of identical values;\n"
    "      exit status 0 when identical, 1 when they differ, 2 when a file is not a trace.\n"
    "  vqhost COMMAND --help   the options of one command\n";

std::vector<std::string> split_equals(int argc, char **argv, int from) {
  std::vector<std::string> out;
  for (int k = from; k < argc; ++k) {
    std::string a = argv[k];
    size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      out.push_back(a.substr(0, eq));
      out.push_back(a.substr(eq + 1));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace vqhost::cli

namespace vqhost::cli {
int cmd_fmu(Args &a);
}

using namespace vqhost;
using namespace vqhost::cli;

int main(int argc, char **argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::string cmd = argv[1];
  Args a;
  a.v = split_equals(argc, argv, 2);
  try {
    if (cmd == "inspect") return cmd_inspect(a);
    if (cmd == "run") return cmd_run(a);
    if (cmd == "mat") return cmd_mat(a);
    if (cmd == "plot") return cmd_plot(a);
    if (cmd == "sim") return sim_command(a.v);
    if (cmd == "fmu") return cmd_fmu(a);
    if (cmd == "trace-diff") {
      int rc = trace_diff_command(std::vector<std::string>(argv + 2, argv + argc), std::cout);
      finish_stdout();
      return rc;
    }
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown command \"" + cmd + "\" (valid: inspect, run, sim, mat, plot, fmu, trace-diff, help)");
  } catch (const UsageError &e) {
    std::cerr << "vqhost: " << e.what() << "\n";
    return 2;
  } catch (const RunError &e) {
    std::cerr << "vqhost: " << e.what() << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "vqhost: " << e.what() << "\n";
    return 1;
  }
}
