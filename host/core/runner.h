// Running a model module after a plan (run_plan.h): load, initialise, start,
// step on a time-critical thread (stepper.h) while a background worker
// carries out parameter transactions and snapshots (worker.h) and the
// recorder streams the rows to disk (recorder.h), finalise, check what
// reached the disk. The inputs of each step come from a pluggable provider.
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
#include "host/core/names.h"
#include "host/core/run_plan.h"
#include "host/core/snapshot.h"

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
  // The storage types of the parameters, in position order, where the API
  // does not tell them (from the module file).
  void set_param_storage(const std::vector<std::string> &storage);
  double base_step() const { return baseStep_; }

 private:
  vq::Module mod_;
  ModuleInfo info_;
  double baseStep_ = 0.01;
  bool initialised_ = false;
};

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
  // The plant's parameters as text for the run record; empty when it has none.
  virtual std::string parameters() const { return {}; }
  // After the run: what the run's notes say of the plant; empty: nothing.
  virtual std::string note() const { return {}; }
};

// The plan under its former name.
using RunOptions = RunPlan;

// Distribution of a duration over the steps of a run, from a fixed
// histogram (bounded memory whatever the run length; quantiles within 1 %).
struct CallStats {
  double median = 0, p99 = 0, p999 = 0, p9999 = 0, max = 0;  // seconds
  int64_t count = 0;
};

struct RunResult {
  int exitCode = 0;                // 0 ok, 1 run/module failure or lost data, 128 + signal
  int signal = 0;                  // the signal that ended the run, 0 for none
  std::string modelName;
  int64_t steps = 0;
  double firstTime = 0, lastTime = 0;
  std::string endReason;
  std::string error;               // the module's (or the run's) message when it failed
  CallStats schedule, update, step;
  CallStats lateness;              // --realtime: wake-up after the step's due time
  int64_t overruns = 0;
  std::string realtimeNote;        // --realtime: what the system granted (memory lock, priority)
  int64_t commits = 0, inlineWrites = 0;
  std::vector<std::string> appliedTunes, droppedTunes;
  std::string inputsFrom;
  std::vector<std::string> header;           // time, input/<port>..., outputs, probes, plant
  int64_t rowsWritten = 0;                   // rows in the CSV
  std::vector<std::string> notes;            // restore note, snapshot written, warnings
  std::vector<std::string> lostData;         // which file lost what; non-empty: exit 1
  std::string workdir;                       // where the module's MAT-files went
  std::vector<std::string> matFiles;         // the MAT-files this run wrote (names in workdir)
  std::string recordPath;                    // the JSON run record, empty when none
  std::string csvPath;
  int64_t peakMemoryKiB = 0;                 // the process's peak resident memory (VmHWM), 0 when unknown
};

// Carries out a plan. Throws UsageError for bad options, names and files
// (before any output is opened); a failure of the module or of the run, lost
// data and the end by a signal are reported in the result.
RunResult run_model(const RunPlan &plan);

// The module's message `msg` about a MAT-file it could not create or write
// (which names neither the file nor the reason) with what the work directory
// `workdir` says of its MAT-files: " (in the work directory: PATH is a
// directory)". Other messages are returned as they are.
std::string mat_file_context(const std::string &msg, const std::string &workdir);

void print_summary(std::ostream &os, const RunPlan &plan, const RunResult &r);

}  // namespace vqhost

#endif
