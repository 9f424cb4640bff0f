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

// Reaches the user in two ways: on the standard error with status 2 when no command is given, and
// through print_help on the standard output with status 0 when help is asked for. The command
// names appear again in the dispatch chain of main and in its unknown-command message, so a new
// command touches all three.
const char *kUsage =
    "usage:\n"
    "  vqhost inspect MODULE [--json] [--load]\n"
    "      Describe a module from its file's descriptor sections, without loading it;\n"
    "      --load loads it and describes it from its API (needed for the engine).\n"
    "  vqhost run MODULE [options]\n"
    "      Run a module with its default scenario or given inputs, --help for the options\n"
    "      (--duration, --inputs, --input, --set, --tune, --probe, --csv, --trace, --workdir,\n"
    "      --realtime, --snapshot-at, --restore, ...).\n"
    "  vqhost sim MODULE [options]\n"
    "      Run a controller module (kestrun, velmora) in a closed loop with a simulated\n"
    "      vessel, --help for the options (--plant, --plant-file, --plant-params and those\n"
    "      of run but --restore and --no-scenario).\n"
    "  vqhost serve MODULE [--sim] [--inputs FILE.csv] [--port N] [--realtime | --speed X]\n"
    "      Run the module and watch and tune it live in a browser: prints the address\n"
    "      to open (vqhost serve --help lists the options).\n"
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
    "  vqhost COMMAND --help   the options of one command (also: vqhost help COMMAND)\n";

// Lets the commands see "--name=value" and "--name value" alike. The cut is at the first '=', so
// "--set=K=3" gives "--set" and "K=3", and "--csv=" gives "--csv" and an empty string. With `from`
// at or past argc the result is empty.
std::vector<std::string> split_equals(int argc, char **argv, int from) {
  std::vector<std::string> out;
  for (int k = from; k < argc; ++k) {
    std::string a = argv[k];
    size_t eq = a.find('=');
    // rfind with position 0 can match only at the start, so this is a prefix test; an argument
    // such as "K=3" or a file name containing '=' stays whole.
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

using namespace vqhost;
using namespace vqhost::cli;

int main(int argc, char **argv) {
  // Guards the read of argv[1] below.
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  watch_stdout();
  std::string cmd = argv[1];
  Args a;
  a.v = split_equals(argc, argv, 2);
  // "help help", a bare "help" and "help" with two or more words keep cmd as it is and end at the
  // general usage text.
  if (cmd == "help" && argc == 3 && std::string(argv[2]) != "help") {
    // `vqhost help COMMAND` is `vqhost COMMAND --help`.
    cmd = argv[2];
    // Replaces the command name that split_equals left here: "help run" goes on as cmd "run" with
    // "--help" alone.
    a.v = {"--help"};
  }
  try {
    if (cmd == "inspect") return cmd_inspect(a);
    if (cmd == "run") return cmd_run(a);
    if (cmd == "mat") return cmd_mat(a);
    if (cmd == "plot") return cmd_plot(a);
    if (cmd == "sim") return cmd_sim(a);
    if (cmd == "fmu") {
#ifdef VQHOST_HAVE_FMU
      // The name is matched in either build, so a build lacking the command says why instead of
      // calling it unknown.
      return cmd_fmu(a);
#else
      throw UsageError("this vqhost was built without the fmu command (it needs libelf, libzip and libxml2, natively)");
#endif
    }
    if (cmd == "serve") {
#ifdef VQHOST_HAVE_SERVE
      return cmd_serve(a);
#else
      throw UsageError("this vqhost was built without the serve command (it needs cpp-httplib, nlohmann-json and npm)");
#endif
    }
    if (cmd == "trace-diff") {
      // Its arguments as every command takes them ("--list=3" too).
      int rc = trace_diff_command(a.v, std::cout);
      // Runs before rc is returned because it may throw: with lost output, even an rc of 0 ends as
      // status 1 through the RunError handler.
      finish_stdout();
      return rc;
    }
    if (cmd == "help" || cmd == "--help" || cmd == "-h") return print_help(kUsage);
    throw UsageError("unknown command \"" + cmd + "\" (valid: inspect, run, sim, serve, mat, plot, fmu, trace-diff, help)");
  } catch (const UsageError &e) {
    std::cerr << "vqhost: " << e.what() << "\n";
    // Status 2 marks a wrong invocation, status 1 a command that failed while running.
    return 2;
  } catch (const RunError &e) {
    std::cerr << "vqhost: " << e.what() << "\n";
    return 1;
  } catch (const std::exception &e) {
    // Also takes standard library exceptions such as std::bad_alloc, which would otherwise end the
    // process through std::terminate.
    std::cerr << "vqhost: " << e.what() << "\n";
    return 1;
  }
}
