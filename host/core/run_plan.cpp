/*
 * Turns the words of a run or sim command line into a RunPlan, then refuses a plan whose times or
 * files cannot work. There are two stages: the parser walks the words once and stores their texts
 * and numbers, mostly without judging them; validation checks the times, makes the paths absolute
 * in place and compares the files with one another. Those comparisons build on the absolute paths,
 * so the order inside validation matters. The plan is all that passes from one stage to the other,
 * and the refusals raised here are thrown as UsageError with a text for the user.
 */
#include "host/core/run_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "host/core/file_io.h"
#include "host/core/model_info.h"
#include "host/core/names.h"

namespace fs = std::filesystem;

namespace vqhost {

namespace {

// Written by hand beside the parser: an option added to common() or run_only() has to be described
// here too. The exit status rule at the end gives 130 for SIGINT (2), 143 for SIGTERM (15) and 129
// for SIGHUP (1).
const char kRunUsage[] =
    "usage: vqhost run MODULE [options]\n"
    "  Run a module with its default scenario or given inputs.\n"
    "  --duration SECONDS       run this long (default: the model's scenario duration), in\n"
    "                           whole base steps: the nearest number, half a step up; less\n"
    "                           than one step is refused\n"
    "  --final-time SECONDS     give the module this final time and run until it stops\n"
    "  --inputs FILE.csv        time column and any input ports by name; values hold until\n"
    "                           the next row; other ports follow the default scenario\n"
    "  --input PORT=VALUE       a constant for an input port over the scenario\n"
    "  --no-scenario            inputs not given by --inputs or --input are 0\n"
    "  --set NAME=VALUE         parameter change before start (NAME[k]=V for element k from 0,\n"
    "                           NAME=v1,v2,... for all elements; NAME may be the position or\n"
    "                           a unique last part such as K_p_x)\n"
    "  --tune TIME:NAME=VALUE   parameter change at TIME, committed from the background worker;\n"
    "                           the changes of one time (NAME=VALUE;NAME=VALUE, or several\n"
    "                           --tune) are one transaction\n"
    "  --inline                 make --tune changes inline writes from the time-critical thread\n"
    "  --probe ID ...           probe signals by identifier (block:port/name), position or\n"
    "                           a unique last part\n"
    "  --csv FILE               time, the inputs (input/<port>), every output and every probed\n"
    "                           signal at every step, written as the run goes; locked for\n"
    "                           the run\n"
    "  --trace FILE             every input, output and signal of every step as exact bit\n"
    "                           patterns, readable on every target (see trace-diff); the\n"
    "                           signals of --probe if given, else all (also in the --csv)\n"
    "  --workdir DIR            where the module's MAT-files land (default: current directory);\n"
    "                           locked for the run\n"
    "  --record FILE            the JSON run record (default: DIR/vqhost-run.json)\n"
    "  --no-record              no run record\n"
    "  --realtime               pace the steps at the base step; statistics of step time and\n"
    "                           wake-up lateness; memory locked and SCHED_FIFO where permitted\n"
    "  --snapshot-at TIME FILE  save the simulation state at TIME\n"
    "  --restore FILE           start from a saved simulation state\n"
    "  --quiet                  no summary\n"
    "  --help                   this text\n"
    "  Exit status: 0 done, 1 the module or the run failed or data was lost, 2 bad usage,\n"
    "  128 + N ended by signal N (SIGINT, SIGTERM, SIGHUP; files are completed first).\n";

// The default durations of the two models are literal text here, so they do not follow a change of
// a model's scenario.
const char kSimUsage[] =
    "usage: vqhost sim MODULE [options]\n"
    "  Run a controller module (kestrun, velmora) in a closed loop with a simulated vessel:\n"
    "  its pose feeds the module's position and heading inputs, the module's commands are\n"
    "  the vessel's forces (docs/simulation.md). The run's CSV gets the vessel's columns\n"
    "  plant/x ... plant/N after the outputs.\n"
    "  --plant NAME=VALUE       plant parameter (M and D take 9 values row by row)\n"
    "  --plant-file FILE        plant parameters, one NAME = VALUE a line, # comments\n"
    "  --plant-params           list the plant parameters with the values of this run, exit\n"
    "  --input PORT=VALUE       a constant for an input port in place of the scenario's\n"
    "  --inputs FILE.csv        time column and input ports by name (not the plant's)\n"
    "  --duration, --final-time, --set, --tune, --inline, --probe, --csv, --trace,\n"
    "  --workdir, --record, --no-record, --realtime, --snapshot-at, --quiet as for run\n"
    "  (default duration: the model's scenario duration, kestrun 120 s, velmora 200 s)\n"
    "  --help                   this text\n";

// `i` is the index of the next unread word, and whatever takes a word moves it on. `args` is a
// reference that parse() writes into when it splits "--name=value", so the caller must own a list
// that may be altered.
struct Parser {
  RunKind kind;
  std::vector<std::string> &args;
  size_t i = 0;
  RunPlan plan;

  // Takes the next word as the value of `opt`, stepping over it only once it is accepted. A word
  // beginning with "--" is refused, which catches a forgotten value as in "--csv --quiet"; one
  // dash passes, so "-5" can be a value.
  std::string value(const std::string &opt, const char *what) {
    if (i >= args.size()) throw UsageError(opt + " needs " + what);
    const std::string &v = args[i];
    if (v.rfind("--", 0) == 0 && v.size() > 2)
      throw UsageError(opt + " needs " + what + ", got the option " + v);
    // Reached by an empty word in quotes and by "--csv=", which parse() splits into the option and
    // an empty text.
    if (v.empty()) throw UsageError(opt + " needs " + what + ", got an empty text");
    ++i;
    return v;
  }

  // An output file: "-", which mat --csv takes for the standard output, is
  // no file name here (the standard output carries the summary).
  std::string output(const std::string &opt, const char *what) {
    // value() lets "-" through, since it refuses only longer words that begin with two dashes;
    // hence the test here.
    std::string v = value(opt, what);
    if (v == "-")
      throw UsageError(opt + " -: a run writes this output to a file, not to the standard output (which carries its "
                       "summary); give a file name (./- for a file named '-')");
    return v;
  }

  // One snapshot a run: a second --snapshot-at would silently drop the first.
  // (Other options of one value take the last one given, so that a script
  // can append its own to a default command line.)
  bool snapshotGiven_ = false;
  // parse() calls this with each word before the word is acted on, so the second --snapshot-at is
  // refused before its time could replace the first.
  void once(const std::string &a) {
    if (a != "--snapshot-at") return;
    if (snapshotGiven_) throw UsageError("--snapshot-at is given twice: a run writes one snapshot");
    snapshotGiven_ = true;
  }

  // Reads the number without a range check; check_times() later refuses negative, infinite and NaN
  // times.
  double number(const std::string &opt) { return parse_number(value(opt, "a number"), opt); }

  // Handles the options that run and sim share. True means that `a` was known and its values have
  // been taken; false means no word was taken, so the caller may offer `a` to the next handler.
  // --input, --set, --tune and --probe add to their lists when repeated, in the order given.
  bool common(const std::string &a) {
    if (a == "--duration") plan.duration = number(a);
    else if (a == "--final-time") plan.finalTime = number(a);
    else if (a == "--inputs") plan.inputsCsv = value(a, "a CSV file");
    else if (a == "--input") plan.inputs.push_back(value(a, "PORT=VALUE"));
    else if (a == "--set") plan.sets.push_back(value(a, "NAME=VALUE"));
    else if (a == "--tune") plan.tunes.push_back(value(a, "TIME:NAME=VALUE"));
    else if (a == "--inline") plan.inlineWrites = true;
    else if (a == "--probe") {
      // The count before the loop makes the test below concern this --probe alone: after "--probe
      // a b", a second --probe without words is still refused although the list holds two entries.
      // A word with a single dash is taken as a signal.
      size_t before = plan.probes.size();
      while (i < args.size() && args[i].rfind("--", 0) != 0) plan.probes.push_back(args[i++]);
      if (plan.probes.size() == before) throw UsageError("--probe needs at least one signal identifier or position");
    } else if (a == "--csv") plan.csvPath = output(a, "a file");
    else if (a == "--trace") plan.tracePath = output(a, "a file");
    else if (a == "--workdir") plan.workdir = value(a, "a directory");
    else if (a == "--record") plan.recordPath = output(a, "a file");
    else if (a == "--no-record") plan.noRecord = true;
    else if (a == "--realtime") plan.realtime = true;
    else if (a == "--snapshot-at") {
      // Two words are taken in a fixed order, time and then file. "--snapshot-at=5 s.bin" works as
      // well, because only the 5 is put back and the file is still the next word. The added "
      // TIME" makes an error about the file show which part is missing.
      plan.snapshotAt = number(a);
      plan.snapshotFile = output(a + " TIME", "a file after the time");
    } else if (a == "--quiet") plan.quiet = true;
    else if (a == "--help" || a == "-h") plan.help = true;
    else return false;
    return true;
  }

  bool run_only(const std::string &a) {
    if (a == "--restore") plan.restoreFile = value(a, "a snapshot file");
    else if (a == "--no-scenario") plan.scenario = false;
    else return false;
    return true;
  }

  // --plant and --plant-file go into one list with a flag telling text from file, so their order
  // on the command line is kept. --restore is caught here to give the reason it is refused;
  // otherwise it would be reported as an unknown option.
  bool sim_only(const std::string &a) {
    if (a == "--plant") plan.plant.push_back({false, value(a, "NAME=VALUE")});
    else if (a == "--plant-file") plan.plant.push_back({true, value(a, "a file")});
    else if (a == "--plant-params") plan.listPlantParams = true;
    else if (a == "--restore")
      throw UsageError("--restore is not available with sim: a snapshot holds the module's state, not the vessel's");
    else return false;
    return true;
  }

  [[noreturn]] void unknown_option(const std::string &a) const {
    const char *name = kind == RunKind::Run ? "run" : "sim";
    // This list is separate from the handlers' own comparisons: an option added there must be
    // added here as well, or it is neither listed nor suggested for a misspelling.
    std::vector<std::string> valid = {"--duration", "--final-time", "--inputs", "--input", "--set", "--tune",
                                      "--inline", "--probe", "--csv", "--trace", "--workdir", "--record",
                                      "--no-record", "--realtime", "--snapshot-at", "--quiet", "--help"};
    if (kind == RunKind::Run) valid.insert(valid.end(), {"--restore", "--no-scenario"});
    else valid.insert(valid.end(), {"--plant", "--plant-file", "--plant-params"});
    std::string msg = std::string("unknown option for ") + name + ": " + a;
    std::error_code ec;
    // Tested before looking for similar names: a word that is an existing file was more likely
    // meant as the module, and the "./" form gets it past the dash test in parse().
    if (fs::is_regular_file(a, ec))
      throw UsageError(msg + " (a file of that name is here: give a module whose name begins with '-' as ./" + a + ")");
    auto near = closest_names(a, valid, 2);
    if (!near.empty()) msg += " (did you mean " + near[0] + (near.size() > 1 ? " or " + near[1] : "") + "?)";
    msg += "; valid:";
    for (size_t k = 0; k < valid.size(); ++k) msg += (k ? ", " : " ") + valid[k];
    throw UsageError(msg);
  }

  RunPlan parse() {
    plan.kind = kind;
    const char *name = kind == RunKind::Run ? "run" : "sim";
    while (i < args.size()) {
      // A copy, not a reference: the split below overwrites this same element of `args` with the
      // value while `a` still has to yield the option's name.
      std::string a = args[i++];
      size_t eq = a.find('=');
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        // "--name=value": the value goes back in front.
        --i;
        // The value takes the place of the word just read, so that value() finds it as the next
        // one. With "--set=K=2" at index 3, `i` goes from 4 back to 3, args[3] becomes "K=2" and
        // `a` becomes "--set"; only the first '=' splits.
        args[i] = a.substr(eq + 1);
        a = a.substr(0, eq);
      }
      once(a);
      if (common(a) || (kind == RunKind::Run ? run_only(a) : sim_only(a))) continue;
      // Comes after the handlers, so what still begins with a dash is unknown. A "-" alone is not
      // treated as an option and falls through to the module path.
      if (a.rfind("-", 0) == 0 && a.size() > 1) unknown_option(a);
      if (plan.modulePath.empty()) plan.modulePath = a;
      else throw UsageError(std::string(name) + " takes one module file, got a second: " + a);
    }
    // Tested after the loop, so the two options are refused in either order.
    if (plan.noRecord && !plan.recordPath.empty())
      throw UsageError("--record and --no-record contradict each other: give one of them");
    // --help and --plant-params can be answered without a module, so a plan may leave here with an
    // empty modulePath; code that uses the path has to allow for that.
    if (plan.modulePath.empty() && !plan.help && !plan.listPlantParams) {
      // --probe takes every word up to the next option: also a module given after it.
      std::error_code ec;
      for (const auto &s : plan.probes)
        if (fs::is_regular_file(s, ec))
          throw UsageError(std::string(name) + " needs a module file: --probe takes every word up to the next " +
                           "option and took the file " + s + " as a signal; give the module before --probe");
      throw UsageError(std::string(name) + " needs a module file (vqhost " + name + " --help lists the options)");
    }
    return plan;
  }
};

// An empty path means that the option was not given, and the checks below test for just that, so
// it must stay empty instead of becoming some directory's path.
std::string abs_or_empty(const std::string &p) { return p.empty() ? p : absolute_path(p); }

// A directory's absolute path without a trailing '/' ("wd/" as a shell
// completes it is "wd"), so that the paths of the files in it compare equal.
std::string abs_dir(const std::string &p) {
  fs::path a = absolute_path(p);
  // A path ending in '/' has an empty filename, and its parent is the same directory without the
  // slash: "/data/wd/" becomes "/data/wd". The root "/" also has an empty filename and is kept as
  // it is.
  if (a.filename().empty() && a != a.root_path()) a = a.parent_path();
  return a.string();
}

// Whether two paths name one file: the same device and inode when both
// exist (a hard link, a symbolic link or another spelling of the path), else
// the same place.
bool same_file(const std::string &a, const std::string &b) {
  struct stat sa {}, sb {};
  // Inode numbers are unique only within one device, so both are compared. When either file is
  // missing, as with two outputs not made yet, only their places can tell.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return place_of(a) == place_of(b);
}

// Whether `path` is one of the work directory's MAT-files or its lock file:
// by its place, or as the file one of them is a hard or symbolic link of.
bool is_module_file_of(const std::string &path, const std::string &workdir) {
  const fs::path place(place_of(path));
  // The lock file is matched by its whole name, since its extension is just ".lock".
  const auto ours = [](const fs::path &f) { return f.extension() == ".mat" || f.filename() == ".vqhost.lock"; };
  // Finds files that do not exist yet, such as a new "a.mat" directly in the work directory; a
  // file in a directory below it does not match.
  if (place.parent_path() == fs::path(place_of(workdir)) && ours(place)) return true;
  std::error_code ec;
  // Finds an output elsewhere that is really one of these files, say /out/run.csv as a hard link
  // to a.mat in the work directory. If the directory does not exist yet, the error code leaves the
  // iterator at its end and the loop does nothing.
  for (const auto &e : fs::directory_iterator(workdir, ec))
    if (ours(e.path()) && same_file(path, e.path().string())) return true;
  return false;
}

void check_output_path(const std::string &opt, const std::string &path, const std::string &workdir) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw UsageError("cannot write " + opt + " " + path + ": it is a directory");
  // The work directory is created for the run.
  check_output_place(opt, path, true, workdir);
  // A path that does not exist passes, as the run will make it. stat follows symbolic links, so a
  // link to a device or a pipe is refused like the device itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw UsageError("cannot write " + opt + " " + path + ": it exists and is not a regular file");
  // The run's own --csv lock says so for the CSV.
  if (opt != std::string("--csv")) check_not_locked(opt, path);
}

// ", got V" of a refused time; "inf" and "nan" are said to be no finite number.
std::string got(double v) {
  return ", got " + format_double(v) + (std::isfinite(v) ? "" : " (not a finite number)");
}

// Tests only what the command line alone can show. Whether a duration makes up one base step
// depends on the module, and the plan holds no step size.
void check_times(RunPlan &p) {
  if (p.duration && p.finalTime) throw UsageError("give either --duration or --final-time, not both");
  // The finite test is needed beside the comparison, because infinity is also greater than 0. A
  // duration of 0 is refused, while a final time of 0 is accepted below.
  if (p.duration && !(std::isfinite(*p.duration) && *p.duration > 0))
    throw UsageError("--duration must be a positive number of seconds" + got(*p.duration));
  if (p.finalTime && !(std::isfinite(*p.finalTime) && *p.finalTime >= 0))
    throw UsageError("--final-time must be a time of 0 s or more" + got(*p.finalTime));
  if (p.snapshotAt && (!std::isfinite(*p.snapshotAt) || *p.snapshotAt < 0))
    throw UsageError("--snapshot-at needs a time of 0 s or more" + got(*p.snapshotAt));
  // The parser cannot leave the file empty, as value() refuses an empty text; this covers a plan
  // filled in some other way. check_collisions() relies on it when it lists the snapshot.
  if (p.snapshotAt && p.snapshotFile.empty()) throw UsageError("--snapshot-at needs a file after the time");
  for (const auto &t : p.tunes) {
    // The first colon ends the time, so later ones stay in the change: "2.5:K=3" gives the time
    // 2.5. The NAME=VALUE part is not looked at here.
    size_t colon = t.find(':');
    if (colon == std::string::npos) throw UsageError("expected TIME:NAME=VALUE for --tune, got \"" + t + "\"");
    double time = parse_number(t.substr(0, colon), "the time of --tune \"" + t + "\"");
    if (!std::isfinite(time) || time < 0)
      throw UsageError("--tune \"" + t + "\": the time must be 0 s or more" + got(time));
  }
}

void check_inputs(const RunPlan &p) {
  if (!p.inputsCsv.empty()) check_regular_file(p.inputsCsv, "inputs file", kTextFileLimit);
  if (!p.restoreFile.empty()) check_regular_file(p.restoreFile, "snapshot", kSnapshotFileLimit);
  for (const auto &s : p.plant)
    if (s.file) check_regular_file(s.text, "plant file", kTextFileLimit);
}

// Needs absolute paths and a settled work directory, so validate_plan() calls it last. Every
// output is compared with the other outputs, with the files the run reads and with the work
// directory's own files.
void check_collisions(const RunPlan &p) {
  struct Out {
    const char *opt;
    std::string path;
  };
  std::vector<Out> outs;
  if (!p.csvPath.empty()) outs.push_back({"--csv", p.csvPath});
  if (!p.tracePath.empty()) outs.push_back({"--trace", p.tracePath});
  if (p.snapshotAt) outs.push_back({"--snapshot-at", p.snapshotFile});
  // The record is written unless switched off, so its default path counts as an output too: a
  // --csv naming vqhost-run.json in the work directory is refused even without --record.
  if (!p.noRecord) outs.push_back({p.recordPath.empty() ? "the run record" : "--record", default_record_path(p)});
  std::vector<Out> ins;
  if (!p.modulePath.empty()) ins.push_back({"the module", p.modulePath});
  if (!p.inputsCsv.empty()) ins.push_back({"--inputs", p.inputsCsv});
  if (!p.restoreFile.empty()) ins.push_back({"--restore", p.restoreFile});
  for (const auto &s : p.plant)
    if (s.file) ins.push_back({"--plant-file", s.text});
  for (size_t a = 0; a < outs.size(); ++a) {
    check_output_path(outs[a].opt, outs[a].path, p.workdir);
    // Starting after `a` compares each pair once: four outputs make six comparisons.
    for (size_t b = a + 1; b < outs.size(); ++b)
      if (same_file(outs[a].path, outs[b].path))
        throw UsageError(std::string(outs[a].opt) + " and " + outs[b].opt + " name the same file " + outs[a].path +
                         "; give each output its own path");
    for (const auto &in : ins)
      if (same_file(outs[a].path, in.path))
        throw UsageError(std::string(outs[a].opt) + " " + outs[a].path + " is also " + in.opt +
                         ", which the run reads; give the output another path");
    if (is_module_file_of(outs[a].path, p.workdir))
      throw UsageError(std::string(outs[a].opt) + " " + outs[a].path +
                       ": the work directory's MAT-files (and its lock file) are the module's; give another name");
  }
}

}  // namespace

RunPlan parse_run_args(RunKind kind, const std::vector<std::string> &args) {
  // The parser overwrites words when it splits "--name=value", so it works on a copy and the
  // caller's list stays as it was. The initialiser below goes by the order of Parser's fields and
  // must follow it if they change.
  std::vector<std::string> copy = args;
  Parser p{kind, copy, 0, {}, false};
  return p.parse();
}

const char *run_usage(RunKind kind) { return kind == RunKind::Run ? kRunUsage : kSimUsage; }

// A step of `h` seconds lasts h / speed of real time: 0.01 s at speed 0.5 takes 0.02 s. Returns
// the message for the user, or an empty text when there is nothing to report; that includes a step
// or speed that is zero, negative or NaN, which is not judged here.
std::string paced_step_problem(double h, double speed) {
  // With a margin for rounding: the least speed the text names is taken.
  if (!(h > 0) || !(speed > 0) || h / speed <= kMaxPacedStepSeconds * (1 + 1e-9)) return {};
  return "--speed " + format_double(speed) + ": a step of " + format_double(h) + " s would last " +
         format_double(h / speed) + " s of real time, longer than the " + format_double(kMaxPacedStepSeconds) +
         " s (about 3 years) a paced step may take; give --speed " + format_double(h / kMaxPacedStepSeconds) + " or more";
}

// Does not look at noRecord, so callers test that first. The default is relative to the current
// directory while the plan's workdir is empty, and absolute once validate_plan() has filled it in.
std::string default_record_path(const RunPlan &plan) {
  if (!plan.recordPath.empty()) return plan.recordPath;
  return (fs::path(plan.workdir) / "vqhost-run.json").string();
}

// Changes the plan in place. The times come first, as they need no file system; then the paths are
// made absolute, so that they still name the same files if the current directory changes; the file
// checks follow and use those paths.
void validate_plan(RunPlan &p) {
  check_times(p);
  // The parser already refuses this for sim; the test here holds for a plan that was not built
  // from a command line.
  if (p.kind == RunKind::Sim && !p.restoreFile.empty())
    throw UsageError("--restore is not available with sim: a snapshot holds the module's state, not the vessel's");
  p.modulePath = abs_or_empty(p.modulePath);
  p.inputsCsv = abs_or_empty(p.inputsCsv);
  p.csvPath = abs_or_empty(p.csvPath);
  p.tracePath = abs_or_empty(p.tracePath);
  p.snapshotFile = abs_or_empty(p.snapshotFile);
  p.restoreFile = abs_or_empty(p.restoreFile);
  p.recordPath = abs_or_empty(p.recordPath);
  p.workdir = abs_dir(p.workdir.empty() ? current_directory("give --workdir DIR for the module's MAT-files")
                                         : p.workdir);
  // Entries without the file flag hold NAME=VALUE texts, which must not be turned into paths.
  for (auto &s : p.plant)
    if (s.file) s.text = abs_or_empty(s.text);
  std::error_code ec;
  // A work directory that does not exist yet passes both tests. In one that does, making a file
  // takes write and search permission together, hence W_OK with X_OK.
  if (fs::exists(p.workdir, ec) && !fs::is_directory(p.workdir, ec))
    throw UsageError("cannot use work directory " + p.workdir + ": it exists and is not a directory");
  // The module's MAT-files and the run's lock file are made there.
  if (fs::is_directory(p.workdir, ec) && ::access(p.workdir.c_str(), W_OK | X_OK) != 0)
    throw UsageError("cannot use work directory " + p.workdir + ": " + system_reason(errno) +
                     " (the module writes its MAT-files there)");
  check_inputs(p);
  check_collisions(p);
}

}  // namespace vqhost
