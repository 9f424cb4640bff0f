// Running a model module: load, initialise, start, step on a time-critical
// thread while a background thread carries out parameter transactions and
// snapshots, finalise. The inputs of each step come from a pluggable provider.
#ifndef VQHOST_RUNNER_H
#define VQHOST_RUNNER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "host/core/model_info.h"

namespace vqhost {

// Produces the external inputs of one step. Called on the time-critical
// thread once per step, before the step is scheduled: `time` is the step's
// time, `previousOutputs` the outputs of the previous step (the module's
// initial outputs before the first step). `inputs` arrives holding the values
// of the previous step (zeros before the first) and has one element per input
// port, in port order. Must not block.
class InputProvider {
 public:
  virtual ~InputProvider() = default;
  virtual void provide(double time, std::span<const double> previousOutputs, std::span<double> inputs) = 0;
  // One line saying where the inputs come from, for the summary.
  virtual std::string describe() const = 0;
};

// A module that is loaded and initialised, with its description from the API.
class Session {
 public:
  // Loads the module; throws UsageError when the file is not a loadable module.
  explicit Session(const std::string &path);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // VQRT_InitializeModel; throws RunError with the module's message on failure.
  void initialize(double finalTime);
  // VQRT_FinalizeModel when initialised; returns its result (0 when there was nothing to do).
  int32_t finalize();

  vq::Module &module() { return mod_; }
  const vq::Module &module() const { return mod_; }
  const ModuleInfo &info() const { return info_; }
  double base_step() const { return baseStep_; }

 private:
  vq::Module mod_;
  ModuleInfo info_;
  double baseStep_ = 0.01;
  bool initialised_ = false;
};

// A parameter write as the user gave it: NAME=VALUE, NAME[k]=VALUE or
// NAME=v1,v2,... (all elements).
struct ParamWrite {
  int32_t param = 0;
  int32_t element = -1;  // -1: all elements, values.size() == width
  std::vector<double> values;
  std::string text;
};

// Name resolution against a module's description. All throw UsageError with a
// message that names the culprit and lists the valid choices.
int32_t find_port(const ModuleInfo &info, bool output, const std::string &name);
ParamWrite parse_param_write(const ModuleInfo &info, const std::string &assignment);
int32_t find_signal(const ModuleInfo &info, const std::string &idOrPosition);
double parse_number(const std::string &text, const std::string &what);

// The simulation state as the module reports it.
struct SimState {
  std::string model;
  double time = 0.0;
  std::vector<std::string> contNames, discNames, clockNames;
  std::vector<double> cont, disc;
  std::vector<int32_t> clock;
};
SimState get_sim_state(const vq::Module &mod);
void set_sim_state(const vq::Module &mod, const SimState &s);
void write_snapshot(const std::string &path, const SimState &s);
SimState read_snapshot(const std::string &path);

// A simulated plant that closes the loop around the module (vqhost sim).
// All calls come from the time-critical thread except settings().
class PlantLoop {
 public:
  virtual ~PlantLoop() = default;
  // The inputs that are not the plant's (gains, path, route settings); CSV
  // inputs apply on top of them.
  virtual std::unique_ptr<InputProvider> settings() = 0;
  // Before each step, after the other inputs: advance the plant to `time`
  // and write its pose into the inputs.
  virtual void before_step(double time, std::span<const double> previousOutputs, std::span<double> inputs) = 0;
  // Right after the step's VQRT_Schedule, before VQRT_ModelUpdate: take the
  // module's commands of this step (outputs, probed signals).
  virtual void after_schedule(double time, std::span<const double> outputs) = 0;
  // Columns the plant adds to each recorded row, after the probes.
  virtual std::vector<std::string> columns() const = 0;
  virtual void record(std::span<double> values) const = 0;
  virtual std::string describe() const = 0;
  // Seconds a run lasts when neither --duration nor --final-time is given.
  virtual double duration() const = 0;
};

struct RunOptions {
  std::string modulePath;
  std::optional<double> duration;
  std::optional<double> finalTime;
  std::string inputsCsv;
  std::vector<std::string> sets;   // NAME=VALUE
  std::vector<std::string> tunes;  // TIME:NAME=VALUE
  bool inlineWrites = false;
  std::vector<std::string> probes;
  std::string csvPath;
  // Every input, output and signal of every step as bit patterns (trace.h).
  std::string tracePath;
  std::string workdir;
  bool realtime = false;
  std::optional<double> snapshotAt;
  std::string snapshotFile;
  std::string restoreFile;
  bool scenario = true;            // false: inputs not given otherwise are 0
  // When true the time-critical thread does not wait for the background
  // thread's transactions (always so with realtime); otherwise each timed
  // change takes effect exactly at the first step at or after its time.
  bool asyncTransactions = false;
  bool quiet = false;              // no summary on the output stream
  // When set, a plant closes the loop: built once the module is initialised.
  std::function<std::unique_ptr<PlantLoop>(const vq::Module &, const ModuleInfo &, double baseStep)> plant;
};

struct CallStats {
  double median = 0, p99 = 0, max = 0;  // seconds
};

struct RunResult {
  int exitCode = 0;                // 0 ok, 1 run/module failure
  std::string modelName;
  int64_t steps = 0;
  double firstTime = 0, lastTime = 0;
  std::string endReason;
  std::string error;               // the module's (or the run's) message when it failed
  CallStats schedule, update, step;
  int64_t overruns = 0;
  int64_t commits = 0, inlineWrites = 0;
  std::string inputsFrom;
  std::vector<std::string> header;           // time, outputs, probes
  std::vector<std::vector<double>> rows;     // one per step
};

// Runs as `vqhost run` does. Throws UsageError for bad options, names and
// files (before anything runs); a failure of the module or of the run is
// reported in the result.
RunResult run_model(const RunOptions &opt);

void print_summary(std::ostream &os, const RunOptions &opt, const RunResult &r);

}  // namespace vqhost

#endif
