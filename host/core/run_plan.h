// The plan of a run: everything `vqhost run` and `vqhost sim` (and the other
// faces over host/core: `vqhost serve`, the Python binding) are asked to do,
// as one plain record. A face fills it (parse_run_args for a command line, or
// field by field in code) and run_model (runner.h) carries it out. Every
// name, value and path is checked before any output is opened or truncated:
// what needs no module by validate_plan, the rest once the module is loaded
// and before the first output file is created.
#ifndef VQHOST_RUN_PLAN_H
#define VQHOST_RUN_PLAN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq {
class Module;
}

namespace vqhost {

struct ModuleInfo;
class PlantLoop;
class RunControl;
class RowConsumer;
class SampleRing;

enum class RunKind {
  Run,  // the module alone: default scenario, CSV inputs, --input constants
  Sim,  // the module in a closed loop with the simulated vessel (sim.h)
};

// A plant parameter source of a closed-loop run: a file (--plant-file) or one
// NAME=VALUE assignment (--plant), applied in the order given.
struct PlantSource {
  bool file = false;
  std::string text;  // the file's path or the assignment
};

// The longest run in steps: a module's snapshot holds its clock tick as a
// signed 32-bit count, so a run of more steps could no longer be saved and
// continued (2^31 - 1 steps: about 248 days at 0.01 s).
inline constexpr int64_t kMaxRunSteps = 2147483647;

struct RunPlan {
  RunKind kind = RunKind::Run;
  std::string modulePath;

  // How long: at most one of the two; neither means the model's default
  // duration from the scenario table (scenario.h).
  std::optional<double> duration;   // seconds
  std::optional<double> finalTime;  // handed to the module, which stops the run

  // Inputs.
  std::string inputsCsv;            // time column and input ports by name
  std::vector<std::string> inputs;  // PORT=VALUE constants over the scenario
  bool scenario = true;             // false: inputs not given otherwise are 0

  // Parameters.
  std::vector<std::string> sets;    // NAME=VALUE before start
  std::vector<std::string> tunes;   // TIME:NAME=VALUE during the run
  bool inlineWrites = false;        // tunes as inline writes from the step thread
  // When true the step thread does not wait for the background worker's
  // transactions (always so with realtime); otherwise each timed change takes
  // effect exactly at the first step at or after its time.
  bool asyncTransactions = false;

  // What is recorded.
  std::vector<std::string> probes;  // signal names, positions or unique trailing parts
  std::string csvPath;              // time, inputs, outputs, probes (and the vessel) per step
  std::string tracePath;            // exact bit patterns of every step (trace.h)
  std::string workdir;              // where the module's MAT-files land; default: current directory
  // The JSON run record; empty: "vqhost-run.json" in the work directory.
  std::string recordPath;
  bool noRecord = false;

  // Simulation state.
  std::optional<double> snapshotAt;
  std::string snapshotFile;
  std::string restoreFile;

  // Pacing.
  bool realtime = false;            // steps paced at the base step, statistics of lateness
  double speed = 1.0;               // with realtime: paced at this many times real time (> 0)

  // The closed loop (kind Sim).
  std::vector<PlantSource> plant;
  bool listPlantParams = false;     // command line: print the plant parameters and stop

  // Command-line only.
  bool help = false;                // --help: print run_usage and stop
  bool quiet = false;               // no summary

  // ---- set in code only ----
  // SIGINT, SIGTERM and SIGHUP end the run cleanly (module finalised, files
  // closed); RunResult::signal then names the signal. For the command line.
  bool handleSignals = false;
  // Checks the module file before it is loaded; returns why it must not be
  // loaded, as a reason that does not name the file, empty when it may
  // (elf_reader.h's module_file_reason; without it, segment_problem).
  std::function<std::string(const std::string &path)> moduleFileCheck;
  // The storage type of each parameter ("uint32", "double", ...) in position
  // order, from the module file's layout table (elf_reader.h); an empty list
  // when unknown. Without it only the type codes every model shares are known.
  std::function<std::vector<std::string>(const std::string &path)> parameterStorage;
  // A plant of the caller's own in place of the vessel of kind Sim; built once
  // the module is initialised.
  std::function<std::unique_ptr<PlantLoop>(const vq::Module &, const ModuleInfo &, double baseStep)> plantFactory;
  // Every recorded row, losslessly, on the recorder's thread (the same values
  // and columns as the CSV). Not owned; must outlive the run.
  RowConsumer *rows = nullptr;
  // A bounded per-step sample ring that never blocks the step thread (a slow
  // reader loses samples). Not owned.
  SampleRing *samples = nullptr;
  // Pause, resume, step, stop, snapshot, restore and tune from another
  // thread. Not owned; bound to the run for its duration.
  RunControl *control = nullptr;
};

// Parses the arguments after `vqhost run` or `vqhost sim` (the option parser
// of every face that takes a command line). Throws UsageError naming the
// option and what it needs. "--name=value" is taken as "--name value".
RunPlan parse_run_args(RunKind kind, const std::vector<std::string> &args);

// The --help text of `vqhost run` or `vqhost sim`.
const char *run_usage(RunKind kind);

// The checks that need no module: numbers finite and in range, durations
// within kMaxRunSteps at the smallest base step any module has (checked again
// at the module's own base step), input files regular and within their size
// limits, output paths distinct from each other and from the MAT-files of the
// work directory. Makes every path absolute. Throws UsageError.
void validate_plan(RunPlan &plan);

// The longest real time a paced step may take (about three years): the pace's
// deadlines stay far inside the clock's range.
inline constexpr double kMaxPacedStepSeconds = 1e8;

// Why a run paced at `speed` times real time cannot take steps of `h` seconds
// (one would last longer than kMaxPacedStepSeconds), in the words of the
// --speed option; empty when it can.
std::string paced_step_problem(double h, double speed);

// The JSON run record's default path for a plan (after validate_plan).
std::string default_record_path(const RunPlan &plan);

}  // namespace vqhost

#endif
