// vqhost plot: PNG figures of one run or of several runs overlaid, drawn by
// scripts/plot_run.py.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/core/file_io.h"
#include "host/core/model_info.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

namespace {

const char kPlotUsage[] =
    "usage: vqhost plot RUN.csv [MORE.csv ...] [--out DIR] [--model kestrun|velmora|engine]\n"
    "                   [--module FILE] [--waypoints \"x1,y1;x2,y2;...\"]\n"
    "  PNG figures of a run written by `vqhost run --csv` or `vqhost sim --csv`: the\n"
    "  path in the x-y plane with the desired path, the commands and the errors over\n"
    "  time (and the vessel's true against estimated velocities for a sim run).\n"
    "  Two or more CSV files are overlaid in one set of figures, each run named by\n"
    "  its file name in the legends (with its directories when files share a name).\n"
    "  --out DIR      directory of the figures (default: the first CSV's directory)\n"
    "  --model NAME   the model, when the columns do not tell it\n"
    "  --module FILE  velmora: the route from this module's waypoint parameters\n"
    "                 (their defaults, read with vqhost inspect --json)\n"
    "  --waypoints    velmora: the route given by hand\n"
    "  --help         this text\n"
    "  kestrun's ellipse comes from the input columns input/... of the CSV (or from\n"
    "  probed path inputs); without them the desired path points are drawn.\n";

// This program's own path, for the plot script to call vqhost inspect.
std::string self_path() {
  // With the error code set, a link that cannot be read leads to the bare name vqhost instead of
  // an exception.
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("vqhost") : p.string();
}

}  // namespace

int cmd_plot(Args &a) {
  std::vector<std::string> args, csvs, given;
  while (a.more()) {
    std::string s = a.next("");
    if (is_help(s)) return print_help(kPlotUsage);
    if (s == "--out" || s == "--model" || s == "--waypoints" || s == "--module") {
      // The later one would win unseen.
      if (std::find(given.begin(), given.end(), s) != given.end()) throw UsageError(s + " is given twice");
      given.push_back(s);
      std::string v = a.next(s);
      if (s == "--module") check_regular_file(v, "module file", kModuleFileLimit);
      // One argument: the script's parser takes a separate value that begins with '-' (a route
      // from x = -5) for an option of its own.
      args.push_back(s + "=" + v);
    } else if (s.rfind("--", 0) == 0) {
      throw UsageError("unknown option for plot: " + s + " (valid: --out, --model, --module, --waypoints, --help)");
    } else {
      // Checked here as well as in the script: a FIFO would block it.
      const size_t size = check_regular_file(s, "run CSV", SIZE_MAX);
      // The script holds every value of the file to draw it (some 10 times the file's size).
      if (size > kTextFileLimit)
        throw UsageError("run CSV " + s + " is too large to plot (" + std::to_string(size) + " bytes; at most " +
                         std::to_string(kTextFileLimit) + "): record fewer columns (vqhost run --probe only the " +
                         "signals to draw; --trace without --probe puts every signal in the CSV) or a shorter run " +
                         "(--duration)");
      csvs.push_back(s);
    }
  }
  // The files after "--": a name that begins with '-' is a file, not an option.
  args.push_back("--");
  args.insert(args.end(), csvs.begin(), csvs.end());
  if (csvs.empty()) throw UsageError("plot needs a run's CSV file (vqhost plot --help)");
  fs::path script = fs::path(VQHOST_SOURCE_DIR) / "scripts" / "plot_run.py";
  if (!fs::exists(script)) throw UsageError("the plot script is missing: " + script.string());
  std::vector<char *> argv;
  std::string py = "/usr/bin/python3", sc = script.string(), vq = "--vqhost", self = self_path();
  argv.push_back(py.data());
  argv.push_back(sc.data());
  argv.push_back(vq.data());
  argv.push_back(self.data());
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

}  // namespace vqhost::cli
