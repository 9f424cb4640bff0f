// One FMU instance over a private copy of the module: the life cycle, the
// variable access and the state, shared by the FMI 2 and FMI 3 faces.
//
//   instantiate        load a private copy of resources/<module>, VQRT_InitializeModel,
//                      describe the module from its API, check the token
//   exit initialisation  commit the parameters written so far, VQRT_ModelStart (done
//                      already when an output was read in initialisation mode; a
//                      parameter written after that initialises the module again)
//   step of h seconds  h / base step pairs of VQRT_Schedule and VQRT_ModelUpdate with
//                      the inputs set since the last step; parameters written since
//                      the last step are committed before the first pair; the signals
//                      are probed after the last VQRT_Schedule (the module answers
//                      probes only between the two calls)
//   terminate, free    VQRT_FinalizeModel
//
// The working directory is never changed: the module opens its MAT-files
// there.
#ifndef VQ_FMI_INSTANCE_H
#define VQ_FMI_INSTANCE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmi/variables.h"
#include "host/core/model_info.h"
#include "host/loader/vq_loader.h"

namespace vqfmi {

// The status codes common to both interface versions (same numbers).
enum class Status : int { OK = 0, Warning = 1, Discard = 2, Error = 3, Fatal = 4 };

enum class Phase { Instantiated, Initialization, Stepping, Terminated, Failed };

// The log category of a message of status s ("logAll" for a debug message).
const char *log_category(Status s);
// The categories the FMU logs in, as its model description lists them.
struct LogCategory {
  const char *name, *description;
};
const std::vector<LogCategory> &log_categories();
bool is_log_category(const char *name);
// Whether debug messages (category "logAll") are on after fmiXSetDebugLogging:
// no categories set every one, listed ones only themselves.
bool debug_messages_after(bool wasOn, bool loggingOn, size_t n, const char *const categories[]);
// The check of fmiXSetDebugLogging's categories: empty when every one is known.
std::string unknown_log_category(size_t n, const char *const categories[]);

// Receives every message: status, category, text.
using LogSink = std::function<void(Status, const char *category, const std::string &message)>;

// Relative tolerance for a communication step of a whole number of base
// steps: h / base must lie within 1e-9 * N of a positive integer N.
constexpr double kStepTolerance = 1e-9;

// True when the module's snapshot carries its dynamics (continuous or
// discrete states), so that a saved state restores the run; a module whose
// snapshot holds only its clock, or that gives a negative count, cannot get
// and set its state.
bool snapshot_restores_state(int32_t numContinuous, int32_t numDiscrete, int32_t numClock);
// The same rule for an initialised module, asked through its snapshot size
// query (false without VQRT_GetSimState and VQRT_SetSimState); `counts`, when
// given, receives the three counts (-1 when not asked). The packer and the
// wrapper decide with this one function, so that canGetAndSetFMUstate says
// what the instance does.
bool module_state_restorable(const vq::Module &mod, std::array<int32_t, 3> *counts = nullptr);

// The most base steps one communication step may take: beyond it a count
// of steps is no longer exact in a double.
constexpr double kMaxStepsPerCall = 9e15;

// The number of base steps in h, or -1 when h is not a whole positive
// multiple or is more than kMaxStepsPerCall of them.
int64_t whole_steps(double h, double base);

// The module file in a resource folder: the one file there with the
// platform's library extension.
std::string find_module_in(const std::string &resourceDir, std::string &error);
// A file URI ("file:///dir", "file:/dir", "file://localhost/dir") or a plain path, as a path;
// empty, with `error` set, for a file URI of another host.
std::string path_from_uri(const std::string &uri, std::string &error);

class Instance {
 public:
  // Nullptr on failure, with the reason given to `log`.
  static std::unique_ptr<Instance> create(const std::string &name, const std::string &resourceDir,
                                          const std::string &token, LogSink log);
  ~Instance();
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  Status setup(double startTime, std::optional<double> stopTime, const char *fn);
  Status enter_initialization(const char *fn);
  Status exit_initialization(const char *fn);
  // terminate: set when the module asked to stop in this step.
  Status do_step(double t, double h, bool &terminate, const char *fn);
  Status terminate(const char *fn);
  Status reset(const char *fn);

  Status get_real(const uint32_t *vr, size_t n, double *values, const char *fn);
  Status set_real(const uint32_t *vr, size_t n, const double *values, const char *fn);
  // Access of a type this FMU has no variable of: refused, naming the type of
  // the first variable referenced (`ownType`: "Real" in FMI 2, "Float64" in FMI 3).
  Status no_variables_of_type(const uint32_t *vr, size_t n, const char *type, const char *ownType, const char *fn);

  // The whole state as bytes (module snapshot in step mode, parameters,
  // wrapper values, the phase), in every phase; restored into any phase.
  Status save_state(std::vector<uint8_t> &bytes, const char *fn);
  Status restore_state(const std::vector<uint8_t> &bytes, const char *fn);
  // The checks restore_state makes on the bytes, without restoring: for
  // deserialisation, which refuses bytes that could not be set.
  Status check_state(const std::vector<uint8_t> &bytes, const char *fn);
  bool can_save_state() const { return fullSnapshot_; }

  // A refused call: logs and returns Error.
  Status refuse(const char *fn, const std::string &why);
  // OK in one of the phases allowed, else refused naming the phase and those allowed.
  Status check_phase(const char *fn, std::initializer_list<Phase> allowed);
  // Information the instance cannot give (a status kind it does not keep):
  // logs and returns Discard.
  Status decline(const char *fn, const std::string &why);
  void log(Status s, const std::string &message);

  Phase phase() const { return phase_; }
  double time() const { return static_cast<double>(steps_) * base_; }
  bool stop_requested() const { return stopRequested_; }
  const std::string &name() const { return name_; }
  const std::vector<Variable> &variables() const { return vars_; }

 private:
  Instance() = default;
  bool initialise_module(std::string &error);
  Status module_failure(const char *fn, const std::string &what);
  Status commit_parameters(const char *fn);
  // The checks of a parameter value before its write: Error (refused, logged)
  // or OK, with `own` set for the parameter's own value that is not a finite
  // number (nothing to write) and `rounded` the warning of a value stored rounded.
  Status check_parameter_value(const Variable &v, double value, bool &own, std::string &rounded, const char *fn);
  // One parameter element written: OK, Warning (stored rounded) or Error (refused, logged).
  Status set_parameter(const Variable &v, double value, const char *fn);
  // After a write the module refused: its transaction as before that write.
  void take_back_refused(const Variable &refused);
  // The storage type of the module's parameter `paramIndex` ("uint32", "single", ...), empty when unknown.
  std::string storage_of(int32_t paramIndex) const;
  // Whether parameter `paramIndex` is a waypoint route (host/core/route.h).
  bool is_route(int32_t paramIndex) const;
  // The routes the run starts from (the defaults with the writes so far) are
  // positions, as vqhost run requires: else Error, logged.
  Status check_start_routes(const char *fn);
  struct DecodedState {
    Phase phase = Phase::Stepping;
    int64_t steps = 0;
    bool stop = false;
    std::vector<double> inputs, outputs, signals, params, cont, disc;
    std::vector<int32_t> clock;
  };
  // Empty when the bytes are a state of this instance (then in `out`), else what is wrong with them.
  std::string decode_state(const std::vector<uint8_t> &bytes, DecodedState &out) const;
  void finalise_module();
  // The module finalised and initialised again (the stop time kept): the
  // instantiated phase; Error, logged, when the initialisation fails.
  Status rebuild(const char *fn);
  // Commit the parameters and VQRT_ModelStart: the initial outputs staged.
  Status start_module(const char *fn);
  // Back to the module initialised and not started, with the values it holds.
  Status unstart(const char *fn);
  Status parameter_value(const Variable &v, double &value, const char *fn);
  Status write_parameters(const std::vector<double> &params, const char *fn);
  Status restore_unstarted(const DecodedState &d, const char *fn);
  Status restore_stepping(DecodedState &d, const char *fn);

  std::string name_;
  std::string modulePath_;
  LogSink log_;
  vq::Module mod_;
  vqhost::ModuleInfo info_;
  std::vector<Variable> vars_;
  double base_ = 0.01;
  Phase phase_ = Phase::Instantiated;
  bool initialised_ = false;
  bool started_ = false;  // VQRT_ModelStart has run (in initialisation mode: for an output read)
  bool fullSnapshot_ = false;
  std::array<int32_t, 3> snapshotCounts_{-1, -1, -1};  // continuous, discrete, clock values of the module's snapshot
  bool stopRequested_ = false;
  std::optional<double> stopTime_;
  bool setUp_ = false;  // the experiment set up (FMI 2: fmi2SetupExperiment) since instantiation or reset
  int64_t steps_ = 0;
  std::vector<double> inputs_, outputs_, signals_;
  std::vector<std::string> inputStorage_;  // the storage type of each input port ("int8", "double", ...)
  std::vector<int32_t> probeIndices_;
  std::vector<double> probeBuffer_;
  std::map<uint32_t, double> pendingParams_;  // written since the last commit
  std::map<uint32_t, double> finalParams_;    // the values at terminate, read once the module is finalised
};

const char *phase_name(Phase p);

}  // namespace vqfmi

#endif
