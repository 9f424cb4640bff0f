// vqhost run: run a module with its default scenario or given inputs.
#include <filesystem>
#include <iostream>
#include <string>

#include "host/core/runner.h"
#include "host/vqhost/cli.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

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

}  // namespace vqhost::cli
