// The time-critical loop of a run. Everything it needs is allocated before
// the first step; a step reads the inputs, schedules the module, probes the
// signals, hands the module's commands to the plant, updates the module and
// files the row with the recorder and the sample ring, without allocating.
// Between steps it carries out what is due: timed parameter changes (through
// the background worker, or inline), the snapshot, the commands of a
// RunControl, and the end of the run (steps done, module stop or error,
// signal, stop command).
#ifndef VQHOST_STEPPER_H
#define VQHOST_STEPPER_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/core/names.h"
#include "host/core/runner.h"
#include "host/core/step_stats.h"

namespace vqhost {

class Recorder;
class Worker;

// One write into the module's write side (all elements, through the vector
// call where the module has one, or a single element); the module's status
// (0: accepted).
int32_t write_param(const vq::Module &mod, const ParamInfo &p, const ParamWrite &w);

struct TimedChange {
  double time = 0;
  std::vector<ParamWrite> writes;
  std::string text;
};

struct StepperSetup {
  const vq::Module *mod = nullptr;
  const ModuleInfo *info = nullptr;
  double h = 0.01;
  int64_t k0 = 0;                 // step number of the first step
  int64_t steps = 1;              // steps planned
  std::optional<double> finalTime;
  InputProvider *provider = nullptr;
  PlantLoop *plant = nullptr;
  std::vector<int32_t> probes;
  size_t probeValues = 0;
  std::vector<TimedChange> changes;
  bool inlineWrites = false;
  bool async = false;             // do not wait for the worker's transactions
  std::optional<double> snapshotAt;
  std::string snapshotFile;
  bool realtime = false;
  double speed = 1.0;             // with realtime: this many times real time
  Recorder *recorder = nullptr;
  SampleRing *samples = nullptr;
  RunControl *control = nullptr;
  Worker *worker = nullptr;
  const std::atomic<int> *signal = nullptr;  // non-zero: end the run
};

struct StepperOutcome {
  int64_t steps = 0;
  int64_t lastStep = 0;           // step number of the last step taken
  std::string endReason, error;
  int signal = 0;
  DurationHistogram schedule, update, step, lateness;
  int64_t overruns = 0, inlineWrites = 0;
  std::atomic<int64_t> commits{0};
  std::vector<std::string> applied, dropped, notes;
  std::string workerError;        // first failed transaction or snapshot
  std::atomic<bool> workerFailed{false};  // workerError is set (read by the step thread without the lock)
  bool stepsEnded = false;        // the last step has been taken (for the worker's late commits)
  double lastStepTime = 0.0;      // its time, once stepsEnded
  std::mutex mu;                  // guards applied, dropped, notes, workerError, stepsEnded (worker thread)
};

// Runs the loop on the calling thread.
void run_steps(const StepperSetup &setup, StepperOutcome &out);

// The transaction of `writes` from the write side, committed; empty string
// when it worked, else the module's message. A write the module refuses takes
// the whole transaction back: none of it takes effect (the message says so,
// naming `what` was written, e.g. "the tune").
std::string commit_writes(const vq::Module &mod, const ModuleInfo &info, const std::vector<ParamWrite> &writes,
                          const std::string &what);

}  // namespace vqhost

#endif
