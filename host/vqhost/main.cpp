// vqhost: the desktop host of the model modules. Inspect a module file, run a
// module (default scenario, CSV inputs, parameter changes, probes, snapshots),
// list and convert MAT-files, plot a run.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "host/core/api_info.h"
#include "host/core/csv.h"
#include "host/core/mat4.h"
#include "host/core/model_info.h"
#include "host/core/runner.h"
#include "host/core/sim.h"
#include "host/core/trace.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

const char *kUsage =
    "usage:\n"
    "  vqhost inspect MODULE [--json]\n"
    "      Describe a module from its file's descriptor sections, without loading it\n"
    "      (a module without them, such as the engine, is described from its API).\n"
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
    "  vqhost plot RUN.csv [--out DIR] [--model kestrun|velmora|engine]\n"
    "      PNG figures of a run (scripts/plot_run.py).\n"
    "  vqhost trace-diff A.trace B.trace [--list N]\n"
    "      The first step and value where two traces differ, the share of identical values;\n"
    "      exit status 0 when identical, 1 when they differ.\n";

struct Args {
  std::vector<std::string> v;
  size_t i = 0;
  bool more() const { return i < v.size(); }
  const std::string &peek() const { return v[i]; }
  std::string next(const std::string &opt) {
    if (i >= v.size()) throw UsageError(opt + " needs a value");
    return v[i++];
  }
};

// "--name=value" is accepted as "--name value" (the value of --set and --tune
// keeps its own '=').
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

int cmd_inspect(Args &a) {
  std::string path;
  bool json = false;
  while (a.more()) {
    std::string s = a.next("");
    if (s == "--json") json = true;
    else if (s.rfind("--", 0) == 0) throw UsageError("unknown option for inspect: " + s + " (valid: --json)");
    else if (path.empty()) path = s;
    else throw UsageError("inspect takes one module file, got a second: " + s);
  }
  if (path.empty()) throw UsageError("inspect needs a module file");
  if (!fs::exists(path)) throw UsageError("no such module file: " + path);
  if (fs::is_directory(path)) throw UsageError(path + " is a directory, not a module file");
  ModuleInfo info;
  bool fromApi = true;
  std::string why;
#ifdef VQHOST_HAVE_ELF
  FileKind kind = read_module_file(path, info);
  if (kind == FileKind::NotElf) throw UsageError(path + " is not a model module: it is not an ELF file");
  if (kind == FileKind::ControllerModule) fromApi = false;
  else why = "the module file has no .VQCO. descriptor sections; described from its API instead";
#else
  why = "this vqhost was built without ELF support; the module is described from its API instead";
#endif
  if (fromApi) {
    std::string format = info.fileFormat;
    std::unique_ptr<Session> sp;
    try {
      sp = std::make_unique<Session>(fs::absolute(path).string());
    } catch (const UsageError &e) {
#ifdef VQHOST_HAVE_ELF
      throw UsageError(path + " (" + format + ") has no .VQCO. descriptor sections to read and cannot be " +
                       "loaded here to ask its API: " + e.what());
#else
      throw UsageError(path + " is not a model module that this vqhost can load: " + e.what());
#endif
    }
    Session &s = *sp;
    s.initialize(-1.0);
    info = s.info();
    info.path = path;
    info.fileFormat = format;
    info.notes.insert(info.notes.begin(), why);
  }
  if (json) print_json(std::cout, info);
  else print_text(std::cout, info);
  return 0;
}

int cmd_run(Args &a) {
  RunOptions o;
  while (a.more()) {
    std::string s = a.next("");
    if (s == "--duration") o.duration = parse_number(a.next(s), s);
    else if (s == "--final-time") o.finalTime = parse_number(a.next(s), s);
    else if (s == "--inputs") o.inputsCsv = a.next(s);
    else if (s == "--set") o.sets.push_back(a.next(s));
    else if (s == "--tune") o.tunes.push_back(a.next(s));
    else if (s == "--inline") o.inlineWrites = true;
    else if (s == "--probe") {
      size_t before = o.probes.size();
      while (a.more() && a.peek().rfind("--", 0) != 0) o.probes.push_back(a.next(s));
      if (o.probes.size() == before) throw UsageError("--probe needs at least one signal identifier or position");
    } else if (s == "--csv") o.csvPath = a.next(s);
    else if (s == "--workdir") o.workdir = a.next(s);
    else if (s == "--realtime") o.realtime = true;
    else if (s == "--snapshot-at") {
      o.snapshotAt = parse_number(a.next(s), s);
      o.snapshotFile = a.next(s + " TIME");
    } else if (s == "--restore") o.restoreFile = a.next(s);
    else if (s == "--no-scenario") o.scenario = false;
    else if (s == "--quiet") o.quiet = true;
    else if (s == "--trace") o.tracePath = a.next(s);
    else if (s.rfind("-", 0) == 0)
      throw UsageError("unknown option for run: " + s +
                       " (valid: --duration, --final-time, --inputs, --no-scenario, --set, --tune, --inline, "
                       "--probe, --csv, --workdir, --realtime, --snapshot-at, --restore, --quiet, --trace)");
    else if (o.modulePath.empty()) o.modulePath = s;
    else throw UsageError("run takes one module file, got a second: " + s);
  }
  if (o.modulePath.empty()) throw UsageError("run needs a module file");
  RunResult r = run_model(o);
  if (!o.quiet) print_summary(std::cout, o, r);
  if (r.exitCode != 0) std::cerr << "vqhost: run of " << r.modelName << " failed: " << r.error << "\n";
  return r.exitCode;
}

void write_matrix_csv(std::ostream &o, const Mat4Matrix &m) {
  for (int32_t r = 0; r < m.rows; ++r) o << (r ? "," : "") << csv_field(m.name + "(" + std::to_string(r + 1) + ")");
  if (m.complex)
    for (int32_t r = 0; r < m.rows; ++r) o << "," << csv_field(m.name + "(" + std::to_string(r + 1) + ") imag");
  o << "\n";
  char buf[40];
  for (int32_t c = 0; c < m.cols; ++c) {
    for (int32_t r = 0; r < m.rows; ++r) {
      std::snprintf(buf, sizeof buf, "%.17g", m.at(r, c));
      o << (r ? "," : "") << buf;
    }
    if (m.complex)
      for (int32_t r = 0; r < m.rows; ++r) {
        std::snprintf(buf, sizeof buf, "%.17g", m.im[static_cast<size_t>(c) * m.rows + r]);
        o << "," << buf;
      }
    o << "\n";
  }
}

int cmd_mat(Args &a) {
  std::string path, out;
  bool csv = false;
  while (a.more()) {
    std::string s = a.next("");
    if (s == "--csv") {
      out = a.next(s);
      csv = true;
    } else if (s.rfind("--", 0) == 0) throw UsageError("unknown option for mat: " + s + " (valid: --csv OUT)");
    else if (path.empty()) path = s;
    else throw UsageError("mat takes one MAT-file, got a second: " + s);
  }
  if (path.empty()) throw UsageError("mat needs a MAT-file");
  auto mats = read_mat4(path);
  if (!csv || out != "-") {
    std::cout << path << ": " << mats.size() << " matri" << (mats.size() == 1 ? "x" : "ces") << "\n";
    for (const auto &m : mats) {
      std::cout << "  \"" << m.name << "\"  " << m.rows << " x " << m.cols << "  " << precision_name(m.precision)
                << (m.textFlag ? " text" : "") << (m.complex ? " complex" : " real") << ", "
                << (m.bigEndian ? "big-endian" : "little-endian") << " (type " << m.type << ")";
      if (m.rows > 0 && m.cols > 0)
        std::cout << ", row 1 from " << format_double(m.at(0, 0)) << " to " << format_double(m.at(0, m.cols - 1));
      std::cout << "\n";
    }
  }
  if (!csv) return 0;
  if (out == "-") {
    for (size_t k = 0; k < mats.size(); ++k) {
      if (k) std::cout << "\n";
      write_matrix_csv(std::cout, mats[k]);
    }
    return 0;
  }
  for (size_t k = 0; k < mats.size(); ++k) {
    fs::path target = out;
    if (mats.size() > 1) {
      // One file per matrix: OUT's name with the matrix's position and name.
      std::string safe;
      for (char c : mats[k].name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
      target = fs::path(out).parent_path() /
               (fs::path(out).stem().string() + "_" + std::to_string(k + 1) + "_" + safe + ".csv");
    }
    std::ofstream o(target, std::ios::binary | std::ios::trunc);
    if (!o) throw UsageError("cannot write " + target.string() + ": " + std::strerror(errno));
    write_matrix_csv(o, mats[k]);
    if (!o) throw UsageError("cannot write " + target.string());
    std::cout << "  wrote " << target.string() << "\n";
  }
  return 0;
}

int cmd_plot(Args &a) {
  std::vector<std::string> args;
  while (a.more()) args.push_back(a.next(""));
  if (args.empty()) throw UsageError("plot needs a run's CSV file");
  fs::path script = fs::path(VQHOST_SOURCE_DIR) / "scripts" / "plot_run.py";
  if (!fs::exists(script)) throw UsageError("the plot script is missing: " + script.string());
  std::vector<char *> argv;
  std::string py = "/usr/bin/python3", sc = script.string();
  argv.push_back(py.data());
  argv.push_back(sc.data());
  for (auto &s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) throw RunError(std::string("cannot start the plot script: ") + std::strerror(errno));
  if (pid == 0) {
    execv(py.c_str(), argv.data());
    std::fprintf(stderr, "vqhost: cannot run %s: %s\n", py.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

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
    if (cmd == "trace-diff") return trace_diff_command(std::vector<std::string>(argv + 2, argv + argc), std::cout);
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown command \"" + cmd + "\" (valid: inspect, run, sim, mat, plot, trace-diff, help)");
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
