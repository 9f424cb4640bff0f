// The simulation state of a module and its snapshot file:
//   vqhost-snapshot 1
//   model<TAB>NAME
//   revision<TAB>VERSION<TAB>BUILT   (the module's build; absent for a module
//                                     without build information, the engine,
//                                     and in files of an earlier vqhost)
//   time<TAB>SECONDS
//   continuous<TAB>N, then N lines INDEX<TAB>NAME<TAB>VALUE
//   discrete<TAB>N,   then N lines INDEX<TAB>NAME<TAB>VALUE
//   clock<TAB>N,      then N lines INDEX<TAB>NAME<TAB>TICKS
// Of the module's timing a snapshot holds the clock tick only; the time is the
// time of the step the restored run takes first. The controller modules
// count their clock in base steps; the engine module (model "engine") keeps
// it in whole seconds, truncated, so its snapshots are taken at a whole
// second, and a restore sets its clock to that second.
#ifndef VQHOST_SNAPSHOT_H
#define VQHOST_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/core/model_info.h"
#include "host/loader/vq_loader.h"

namespace vqhost {

struct SimState {
  std::string model;
  // The module build the state is of, as its build information gives it:
  // the model version and the build date ("unknown" for one it lacks). Both
  // empty for a module without build information (the engine), and in a
  // snapshot file written before vqhost recorded them.
  std::string version, built;
  double time = 0.0;
  std::vector<std::string> contNames, discNames, clockNames;
  std::vector<double> cont, disc;
  std::vector<int32_t> clock;
};

SimState get_sim_state(const vq::Module &mod);
// get_sim_state with the model and the build that `info` (describe_from_api)
// gives: the state as a snapshot of it holds it.
SimState module_state(const vq::Module &mod, const ModuleInfo &info);
// The build a state is of, for messages: "1.65 (built Wed Jun 03 16:18:39
// 2015)"; empty when it names none.
std::string revision_text(const SimState &s);
// Why a state of the build `was` (revision_text) is not one of the module of
// model `model` and build `is`: empty when it is, or when `was` names none.
std::string revision_problem(const std::string &model, const std::string &was, const std::string &is);
// Sets the state; the engine's clock is set to the snapshot's time when that
// is a whole second (its tick may be the second before, see clock_problem).
void set_sim_state(const vq::Module &mod, const SimState &s);
// Writes the file; throws RunError with the path and the system's reason, or
// with the clock_problem of an engine snapshot. Without `replace`, the file
// must be new: when `path` exists (whatever it is) nothing is written and
// RunError says so.
void write_snapshot(const std::string &path, const SimState &s, bool replace = true);
// Why a snapshot of `model` cannot be taken at time `t` and restored
// exactly: empty when it can (any time but a fraction of a second for the
// engine, whose clock is kept in whole seconds).
std::string snapshot_time_problem(const std::string &model, double t);
// Why the clock tick of a snapshot disagrees with its time: empty when it
// agrees. A controller module's tick counts base steps of `baseStep`; the
// engine's is its clock truncated to whole seconds, at a whole second the
// second itself or, for a clock a rounding error short of it, the one before.
std::string clock_problem(const SimState &s, double baseStep);
// Reads a regular file of at most kSnapshotFileLimit bytes; throws UsageError
// naming the file and line when it is not a well-formed snapshot, a value is
// not a finite number (pointer work items excepted, which the module reports
// as NaN) or a clock tick is not a whole number from 0 to 2^31 - 1.
SimState read_snapshot(const std::string &path);
// What a snapshot item may not hold: empty when `value` is a value of item
// `name`, else what it must be. Values are finite numbers (pointer work
// items, "_PWORK", which the module reports as NaN, may be NaN); clock ticks
// are whole numbers from 0 to 2^31 - 1.
std::string snapshot_item_problem(const std::string &name, double value, bool clockTick);
// Checks a snapshot against the module it is to be restored into: the model's
// name and build (another revision of a model may share its name and state
// layout: kestrun_a and kestrun_b), the item counts and names, a time that
// agrees with the clock tick (clock_problem). Throws UsageError naming the
// file. Returns a note for a snapshot that names no build where the module
// has one (a file of an earlier vqhost): checked by its name and layout
// alone; else empty.
std::string check_snapshot_for(const SimState &snap, const SimState &moduleNow, double baseStep,
                               const std::string &path);

// The note printed at a restore: what the first step reports and what the
// snapshot holds of the engine.
std::string restore_note(const SimState &snap);

}  // namespace vqhost

#endif
