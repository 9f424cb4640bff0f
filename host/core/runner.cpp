#include "host/core/runner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "host/core/api_info.h"
#include "host/core/csv.h"
#include "host/core/file_io.h"
#include "host/core/recorder.h"
#include "host/core/route.h"
#include "host/core/run_control.h"
#include "host/core/run_guard.h"
#include "host/core/run_record.h"
#include "host/core/sample_ring.h"
#include "host/core/scenario.h"
#include "host/core/segment_check.h"
#include "host/core/sim.h"
#include "host/core/stepper.h"
#include "host/core/worker.h"

namespace fs = std::filesystem;

namespace vqhost {

// ---------------------------------------------------------------------------
// Session

Session::Session(const std::string &path) {
  if (!fs::exists(path)) throw UsageError("no such module file: " + path);
  if (!mod_.load(path)) throw UsageError(path + ": not a loadable model module: " + mod_.error_reason());
  const char *missing = nullptr;
  if (!mod_.VQRT_ModelUpdate) missing = "VQRT_ModelUpdate";
  else if (!mod_.VQRT_FinalizeModel) missing = "VQRT_FinalizeModel";
  else if (!mod_.VQRT_GetModelSpec) missing = "VQRT_GetModelSpec";
  else if (!mod_.VQRT_GetExtIOSpec) missing = "VQRT_GetExtIOSpec";
  if (missing) throw UsageError(path + ": not a model module: it does not export " + missing);
}

// Covers the paths that leave by an exception; after finish_run has finalised the module this does
// nothing.
Session::~Session() { finalize(); }

void Session::initialize(double finalTime) {
  double base = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  int32_t rc = mod_.VQRT_InitializeModel(finalTime, &base, &nin, &nout, &ntasks);
  initialised_ = true;
  if (rc != 0) {
    std::string msg = module_error(mod_);
    throw RunError("initialisation failed (VQRT_InitializeModel returned " + std::to_string(rc) + ")" +
                   (msg.empty() ? "" : ": " + msg));
  }
  info_ = describe_from_api(mod_);
  probe_param_storage(mod_, info_);
  baseStep_ = base > 0 ? base : info_.baseStep();
  if (!(baseStep_ > 0)) throw RunError("the module reports no base step");
}

// Entries are matched by position, so a list of another length is dropped whole rather than
// applied to the wrong parameters. It fills gaps only: types found by initialize stay.
void Session::set_param_storage(const std::vector<std::string> &storage) {
  if (storage.size() != info_.params.size()) return;
  for (size_t k = 0; k < storage.size(); ++k)
    if (info_.params[k].storage.empty()) info_.params[k].storage = storage[k];
}

// Can be called repeatedly: the flag is cleared before the call into the module, and later calls
// return 0.
int32_t Session::finalize() {
  if (!initialised_) return 0;
  initialised_ = false;
  return mod_.VQRT_FinalizeModel();
}

// ---------------------------------------------------------------------------
// The run

namespace {

// The current directory comes back at the end of the run, by a descriptor:
// also one that has been removed, where the run needs none.
struct CwdGuard {
  int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  CwdGuard() = default;
  CwdGuard(const CwdGuard &) = delete;
  CwdGuard &operator=(const CwdGuard &) = delete;
  ~CwdGuard() {
    if (fd < 0) return;
    (void)::fchdir(fd);
    ::close(fd);
  }
};

// Inputs given as constants (--input) over another provider.
class FixedInputs : public InputProvider {
 public:
  FixedInputs(std::unique_ptr<InputProvider> base, std::vector<std::pair<int32_t, double>> values)
      : base_(std::move(base)), values_(std::move(values)) {}
  // The base provider runs first and the constants then overwrite its values. For a port listed
  // twice, the later value wins.
  void provide(double t, std::span<const double> prev, std::span<double> in) override {
    base_->provide(t, prev, in);
    for (const auto &[k, v] : values_) in[static_cast<size_t>(k)] = v;
  }
  std::string describe() const override {
    return base_->describe() + ", " + std::to_string(values_.size()) + " input(s) fixed by --input";
  }

 private:
  std::unique_ptr<InputProvider> base_;
  // Pairs of input position and value; the position indexes the span given to provide.
  std::vector<std::pair<int32_t, double>> values_;
};

// The plan resolved against the loaded module: everything checked before the
// first output file is opened.
struct Prepared {
  std::vector<int32_t> probes;
  size_t probeValues = 0;
  std::vector<std::string> signalColumns;  // probes, then the plant's columns
  std::vector<ParamWrite> sets;
  std::vector<TimedChange> changes;
  std::optional<SimState> restore;
  std::string restoreNote;  // what the check of the snapshot notes
  std::unique_ptr<PlantLoop> plant;
  std::unique_ptr<InputProvider> provider;
  int64_t k0 = 0, steps = 1;
  std::string plantText;
  std::vector<std::string> notes;  // for the summary
};

void resolve_probes(const RunPlan &plan, const vq::Module &mod, const ModuleInfo &info, Prepared &p) {
  // A signal probed twice would give the CSV one column name twice.
  std::map<int32_t, std::string> given;
  for (const auto &s : plan.probes) {
    const int32_t k = find_signal(info, s);
    const auto [at, fresh] = given.emplace(k, s);
    if (!fresh)
      throw UsageError("--probe: signal \"" + info.signals[k].identifier() + "\" is given twice (as \"" + at->second +
                       "\" and as \"" + s + "\"); probe each signal once");
    p.probes.push_back(k);
  }
  // A trace without --probe records every signal.
  if (!plan.tracePath.empty() && plan.probes.empty() && mod.VQRT_ProbeSignals)
    for (const auto &s : info.signals) p.probes.push_back(s.index);
  if (!p.probes.empty() && !mod.VQRT_ProbeSignals) throw UsageError("the module cannot probe signals");
  // Probed signals go to the CSV, the trace and a caller's rows only.
  if (!plan.probes.empty() && plan.csvPath.empty() && plan.tracePath.empty() && !plan.rows)
    p.notes.push_back("--probe: the probed signals are recorded in the --csv and the --trace, and neither was "
                      "given: their values were not kept");
  for (int32_t s : p.probes) {
    const std::string id = info.signals[s].identifier();
    p.signalColumns.push_back(id);
    int32_t w = 1;
    for (int32_t d : info.signals[s].dims) w *= d;
    if (w < 1) w = 1;
    for (int32_t e = 1; e < w; ++e) p.signalColumns.push_back(id + "[" + std::to_string(e) + "]");
    p.probeValues += static_cast<size_t>(w);
  }
}

void resolve_params(const RunPlan &plan, const vq::Module &mod, const ModuleInfo &info, Prepared &p) {
  for (const auto &s : plan.sets) p.sets.push_back(parse_param_write(info, s));
  for (const auto &t : plan.tunes) {
    size_t colon = t.find(':');
    double time = parse_number(t.substr(0, colon), "the time of --tune \"" + t + "\"");
    std::string text = t.substr(colon + 1);
    // "A=1;B[2]=3" is several writes of one time, as a live tune takes them
    // and as the run record shows the changes of one time.
    std::vector<ParamWrite> ws;
    for (size_t from = 0; from <= text.size();) {
      const size_t semi = std::min(text.find(';', from), text.size());
      ws.push_back(parse_param_write(info, text.substr(from, semi - from)));
      from = semi + 1;
    }
    // The --tunes of one time are one transaction, wherever they stand on the
    // command line (split, a refused write would take back only its part).
    auto same = std::find_if(p.changes.begin(), p.changes.end(),
                             [&](const auto &c) { return std::fabs(c.time - time) < 1e-12; });
    if (same != p.changes.end()) {
      same->writes.insert(same->writes.end(), ws.begin(), ws.end());
      same->text += "; " + text;
    } else {
      p.changes.push_back({time, std::move(ws), text});
    }
  }
  std::stable_sort(p.changes.begin(), p.changes.end(), [](const auto &a, const auto &b) { return a.time < b.time; });
  if ((!p.sets.empty() || !p.changes.empty()) && !mod.VQRT_SetParameter)
    throw UsageError("the module has no parameter service");
  if (plan.inlineWrites && !p.changes.empty() && !mod.VQRT_SetScalarParameterInline)
    throw UsageError("--inline: the module has no inline parameter writes (VQRT_SetScalarParameterInline)");
  // Runs, as a script may give --inline to every run, and says it did nothing.
  if (plan.inlineWrites && p.changes.empty())
    p.notes.push_back("--inline: no --tune was given, so there was no parameter change to write inline");
}

// The route the run starts with: the module's defaults with the --set
// writes applied (which were checked as they were parsed).
void check_start_routes(const ModuleInfo &info, const Prepared &p) {
  for (const ParamInfo &par : info.params) {
    if (!is_route_param(par) || static_cast<int32_t>(par.defaults.size()) != par.width) continue;
    std::vector<double> route = par.defaults;
    for (const ParamWrite &w : p.sets) {
      if (w.param != par.index) continue;
      if (w.element < 0) route = w.values;
      else route[static_cast<size_t>(w.element)] = w.values[0];
    }
    check_start_route(par, route);
  }
}

std::unique_ptr<PlantLoop> make_plant(const RunPlan &plan, const vq::Module &mod, const ModuleInfo &info, double h) {
  // A caller's own plant goes before the kind of run, so it also closes the loop for kind Run.
  if (plan.plantFactory) return plan.plantFactory(mod, info, h);
  if (plan.kind != RunKind::Sim) return nullptr;
  // The constants and the CSV path go to the plant loop as well, since build_inputs does not wrap
  // the plant's provider in FixedInputs.
  SimSettings s;
  s.plant = plan.plant;
  s.inputs = plan.inputs;
  s.inputsCsv = plan.inputsCsv;
  return make_plant_loop(mod, info, h, s);
}

void build_inputs(const RunPlan &plan, const vq::Module &mod, const ModuleInfo &info, double h, Prepared &p,
                  double &scenarioDuration) {
  Scenario scen = make_default_scenario(info);
  scenarioDuration = scen.duration;
  p.provider = plan.scenario ? std::move(scen.provider) : make_zero_inputs();
  p.plant = make_plant(plan, mod, info, h);
  if (p.plant) {
    p.provider = p.plant->settings();
    for (const auto &c : p.plant->columns()) p.signalColumns.push_back(c);
  } else if (!plan.inputs.empty()) {
    p.provider =
        std::make_unique<FixedInputs>(std::move(p.provider), parse_input_assignments(info, plan.inputs, "--input"));
  }
  if (!plan.inputsCsv.empty()) {
    CsvTable table = read_csv(plan.inputsCsv);
    // Runs (a script may make such a file), and says it gave nothing.
    if (table.rows.empty() || table.header.size() < 2)
      p.notes.push_back("--inputs " + plan.inputsCsv +
                        (table.rows.empty() ? " has a header and no rows" : " has no column but the time") +
                        ": it gives no input value; the run's inputs: " + p.provider->describe());
    p.provider = make_csv_inputs(table, info, std::move(p.provider), plan.inputs);
  }
}

// Steps planned, within what the module's counters hold.
void plan_steps(const RunPlan &plan, double h, double defaultDuration, Prepared &p) {
  const double t0 = static_cast<double>(p.k0) * h;
  double steps;
  std::string what;
  if (plan.finalTime) {
    if (*plan.finalTime < t0 - h * 1e-9)
      throw UsageError("--final-time " + format_double(*plan.finalTime) + " s is before the restored time " +
                       format_double(t0) + " s: the run would have no step to take");
    steps = std::floor((*plan.finalTime - t0) / h + 1e-9) + 1;
    what = "--final-time " + format_double(*plan.finalTime);
  } else {
    // Whole steps, the nearest (half a step rounds up); a duration of less
    // than one step would run a step the user did not ask for.
    const double d = plan.duration ? *plan.duration : defaultDuration;
    const double whole = d / h;
    what = "--duration " + format_double(d);
    if (whole < 1 - 1e-9)
      throw UsageError(what + " s is shorter than the module's base step of " + format_double(h) +
                       " s: a run takes whole steps; give at least " + format_double(h) + " s");
    steps = std::floor(whole + 0.5 + 1e-9);
    if (plan.duration && std::fabs(whole - steps) > 1e-9 * whole && steps <= static_cast<double>(kMaxRunSteps))
      p.notes.push_back(what + " s is not a whole number of " + format_double(h) + " s steps: the run takes " +
                        std::to_string(static_cast<int64_t>(steps)) + " steps (" + format_double(steps * h) + " s)");
  }
  const double last = static_cast<double>(p.k0) + steps;
  if (!(steps <= static_cast<double>(kMaxRunSteps)) || !(last <= static_cast<double>(kMaxRunSteps)))
    throw UsageError(what + " s is beyond what the module's step counters hold: at most " +
                     std::to_string(kMaxRunSteps) + " steps of " + format_double(h) + " s from time 0 (" +
                     format_double(static_cast<double>(kMaxRunSteps) * h) + " s)");
  p.steps = std::max<int64_t>(1, static_cast<int64_t>(steps));
}

// The time of the step before which the stepper takes the snapshot of
// --snapshot-at `at`: the first from step k0 whose time, with the stepper's
// margin of a millionth of a step, is not before `at`.
double snapshot_step_time(double at, int64_t k0, double h) {
  const double first = static_cast<double>(k0);
  double k = std::max(first, std::ceil(at / h - 1e-6));
  while (k > first && at <= (k - 1) * h + h * 1e-6) --k;
  while (at > k * h + h * 1e-6) ++k;
  return k * h;
}

Prepared prepare(const RunPlan &plan, Session &session) {
  const vq::Module &mod = session.module();
  const ModuleInfo &info = session.info();
  const double h = session.base_step();
  if (plan.realtime)
    if (const std::string why = paced_step_problem(h, plan.speed); !why.empty()) throw UsageError(why);
  Prepared p;
  if (!plan.restoreFile.empty()) {
    p.restore = read_snapshot(plan.restoreFile);
    p.restoreNote = check_snapshot_for(*p.restore, module_state(mod, info), h, plan.restoreFile);
    p.k0 = static_cast<int64_t>(std::llround(p.restore->time / h));
  }
  if (plan.snapshotAt && *plan.snapshotAt < static_cast<double>(p.k0) * h - h * 1e-6)
    // The first step's state would be saved under a time the user did not ask for.
    throw UsageError("--snapshot-at " + format_double(*plan.snapshotAt) + " s is before the restored time " +
                     format_double(static_cast<double>(p.k0) * h) + " s: the run has no state of that time");
  if (plan.snapshotAt) {
    std::string why = snapshot_time_problem(info.modelName, *plan.snapshotAt);
    if (why.empty()) {
      // Within the tolerance of a whole second is not always within the
      // stepper's margin of a step's time (20.000000015 s is taken at 20.01 s).
      const double at = snapshot_step_time(*plan.snapshotAt, p.k0, h);
      why = snapshot_time_problem(info.modelName, at);
      if (!why.empty()) why = "it would be taken before the step at " + format_double(at) + " s; " + why;
    }
    if (!why.empty()) throw UsageError("--snapshot-at " + format_double(*plan.snapshotAt) + ": " + why);
  }
  resolve_probes(plan, mod, info, p);
  resolve_params(plan, mod, info, p);
  check_start_routes(info, p);
  double scenarioDuration = 10.0;
  build_inputs(plan, mod, info, h, p, scenarioDuration);
  plan_steps(plan, h, p.plant ? p.plant->duration() : scenarioDuration, p);
  return p;
}

}  // namespace

std::string mat_file_context(const std::string &msg, const std::string &workdir) {
  if (msg.find(".mat") == std::string::npos && msg.find("MAT-file") == std::string::npos) return msg;
  std::string why;
  if (::access(workdir.c_str(), W_OK) != 0) why = workdir + ": " + system_reason(errno);
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(workdir, ec)) {
    if (e.path().extension() != ".mat") continue;
    struct stat st {};
    const int err = ::stat(e.path().c_str(), &st) == 0 ? 0 : errno;
    const std::string link = mat_file_link(e.path().string());
    const std::string file = e.path().string() + (link.empty() ? "" : " (a symbolic link to " + link + ")");
    if (err != 0) {
      why += (why.empty() ? "" : "; ") + file + ": " + system_reason(err);
    } else if (!S_ISREG(st.st_mode)) {
      why += (why.empty() ? "" : "; ") + file + " is " +
             (S_ISDIR(st.st_mode) ? "a directory" : S_ISCHR(st.st_mode) ? "a device" : "not a regular file");
    } else if (::access(e.path().c_str(), W_OK) != 0) {
      why += (why.empty() ? "" : "; ") + file + ": " + system_reason(errno);
    }
  }
  return why.empty() ? msg : msg + " (in the work directory: " + why + ")";
}

namespace {

// Parameters before start, the start, the restore.
void start_module(const RunPlan &plan, Session &session, Prepared &p, RunResult &r) {
  const vq::Module &mod = session.module();
  r.notes.insert(r.notes.end(), p.notes.begin(), p.notes.end());
  for (const auto &w : p.sets)
    for (const auto &warn : w.warnings) r.notes.push_back("--set " + warn);
  for (const auto &c : p.changes)
    for (const auto &w : c.writes)
      for (const auto &warn : w.warnings) r.notes.push_back("--tune " + warn);
  if (!p.sets.empty()) {
    std::string err = commit_writes(mod, session.info(), p.sets, "the --set writes");
    if (!err.empty()) throw RunError("--set: " + err);
    r.commits++;
  }
  if (mod.VQRT_ModelStart) mod.VQRT_ModelStart();
  std::string err = module_error(mod);
  if (!err.empty()) throw RunError("model start failed: " + mat_file_context(err, plan.workdir));
  if (p.restore) {
    set_sim_state(mod, *p.restore);
    r.notes.push_back(restore_note(*p.restore) + " (" + plan.restoreFile + ")");
    if (!p.restoreNote.empty()) r.notes.push_back(p.restoreNote + " (" + plan.restoreFile + ")");
  }
}

// The matrices of a MAT-file (Level 4) from their headers alone, the data
// skipped: name, columns, and whether the file holds all the data its header
// announces. Throws RunError on a header that makes no sense.
struct MatHeader {
  // Without the terminating NUL that the file stores.
  std::string name;
  int64_t rows = 0, cols = 0;
  // False when the file ends before the data its header announces.
  bool complete = true;
};
// Walks from header to header by computed offsets, so long logs cost no more to check than short
// ones. An empty file gives an empty list.
std::vector<MatHeader> mat_headers(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RunError("cannot read it: " + system_reason(errno));
  in.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(in.tellg());
  in.seekg(0);
  std::vector<MatHeader> out;
  int64_t at = 0;
  while (at < size) {
    unsigned char h[20];
    // A header is five 32-bit words: type, rows, columns, imaginary flag and name length.
    if (size - at < 20 || !in.read(reinterpret_cast<char *>(h), 20)) throw RunError("a matrix header is cut short");
    // Puts word k together from its bytes in the given order, whatever the byte order of this
    // machine.
    auto word = [&](int k, bool big) {
      const unsigned char *b = h + 4 * k;
      uint32_t v = big ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                       : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
      return static_cast<int32_t>(v);
    };
    bool big = false;
    int32_t type = word(0, false);
    // The thousands digit of the type gives the byte order, 0 for little-endian and 1 for
    // big-endian. A big-endian 1000 read as little-endian comes out negative, which sends it to
    // the second reading.
    if (type < 0 || type >= 1000) {
      big = true;
      type = word(0, true);
    }
    // The digit must agree with the order in which the word was read.
    if (type < 0 || type >= 2000 || (type / 1000 == 1) != big) throw RunError("a matrix header has an unknown type");
    // Bytes per element, indexed by the tens digit of the type: 0 is a double, 5 an unsigned byte.
    static const int kSize[6] = {8, 4, 4, 2, 2, 1};
    const int precision = (type / 10) % 10;
    if (precision > 5) throw RunError("a matrix header has an unknown precision");
    MatHeader m;
    m.rows = word(1, big);
    m.cols = word(2, big);
    const int32_t imag = word(3, big), namlen = word(4, big);
    // The limit on the name length keeps a damaged header from causing a huge allocation below.
    if (m.rows < 0 || m.cols < 0 || namlen < 1 || namlen > 4096) throw RunError("a matrix header is malformed");
    std::string name(static_cast<size_t>(namlen), '\0');
    if (!in.read(name.data(), namlen)) throw RunError("a matrix name is cut short");
    // Going through c_str() cuts the name at its first NUL.
    m.name = name.c_str();
    // 2 rows by 1001 columns of real doubles come to 16016 bytes; an imaginary part doubles that.
    const int64_t data = m.rows * m.cols * kSize[precision] * (imag ? 2 : 1);
    at += 20 + namlen + data;
    // at is now the end of this matrix, so a file that ends exactly there is complete.
    m.complete = at <= size;
    out.push_back(m);
    // Past a cut matrix there is no further header to find.
    if (!m.complete) break;
    in.seekg(at);
  }
  return out;
}

// The MAT-files this run wrote, each checked: its header must describe the
// data it holds, one column per step. Never rewritten nor repaired.
void check_mat_files(const fs::path &dir, const std::set<std::string> &ours, RunResult &r) {
  // The step whose error ended the run may not have reached its logging:
  // the steps the module completed are one fewer.
  const bool lastFailed = r.endReason.rfind("error reported by the module", 0) == 0;
  // With 100 steps of which the last failed, 99 columns are enough.
  const int64_t complete = lastFailed && r.steps > 0 ? r.steps - 1 : r.steps;
  for (const auto &[name, stamp] : mat_files(dir)) {
    if (!ours.count(name)) continue;
    r.matFiles.push_back(name);
    const std::string path = (dir / name).string();
    try {
      // The modules log one column per step.
      for (const auto &m : mat_headers(path)) {
        if (!m.complete)
          r.lostData.push_back("MAT-file " + path + ": matrix \"" + m.name + "\" is cut: the file ends inside its " +
                               std::to_string(m.cols) + " columns");
        else if (m.cols < complete)
          r.lostData.push_back("MAT-file " + path + ": matrix \"" + m.name + "\" holds " + std::to_string(m.cols) +
                               " of " + std::to_string(complete) + " columns");
      }
    } catch (const std::exception &e) {
      // An unreadable or malformed file is reported as lost data, and the remaining files are
      // still checked.
      r.lostData.push_back("MAT-file " + path + ": " + e.what());
    }
  }
}

}  // namespace

namespace {

// Why --snapshot-at wrote nothing: its time is after the end the run was
// given, or the run ended before it (a signal, a stop, the module).
std::string missed_snapshot_note(const RunPlan &plan, const Prepared &p, double h) {
  // Called only when the plan has a snapshot time.
  const double at = *plan.snapshotAt;
  // Without a final time the end is one step past the last one taken: 100 steps of 0.01 s from 0
  // end at 1 s.
  const double end = plan.finalTime ? *plan.finalTime : static_cast<double>(p.k0 + p.steps) * h;
  if (at > end + h * 1e-6)
    return "no snapshot written: t = " + format_double(at) + " s is after the end of the run (t = " +
           format_double(end) + " s)";
  return "no snapshot written: the run ended before t = " + format_double(at) + " s";
}

// The threads of the run: the step thread (real-time set-up first), the
// background worker, the recorder (already running).
void execute(const RunPlan &plan, Session &session, Prepared &p, Recorder &rec, RunResult &r) {
  const ModuleInfo &info = session.info();
  if (plan.control) plan.control->attach();
  Worker worker;
  StepperSetup ss;
  ss.mod = &session.module();
  ss.info = &info;
  ss.h = session.base_step();
  ss.k0 = p.k0;
  ss.steps = p.steps;
  ss.finalTime = plan.finalTime;
  // Raw pointers into p, which keeps ownership; p has to live until the step thread is joined.
  ss.provider = p.provider.get();
  ss.plant = p.plant.get();
  ss.probes = p.probes;
  ss.probeValues = p.probeValues;
  ss.changes = p.changes;
  ss.inlineWrites = plan.inlineWrites;
  // Paced steps must not wait for the worker, so real time switches this on whatever the plan
  // says.
  ss.async = plan.asyncTransactions || plan.realtime;
  ss.snapshotAt = plan.snapshotAt;
  ss.snapshotFile = plan.snapshotFile;
  ss.realtime = plan.realtime;
  // A speed that is not positive falls back to real time.
  ss.speed = plan.speed > 0 ? plan.speed : 1.0;
  ss.recorder = &rec;
  ss.samples = plan.samples;
  ss.control = plan.control;
  ss.worker = &worker;
  ss.signal = plan.handleSignals ? &SignalCatcher::flag() : nullptr;
  StepperOutcome out;
  std::string rtNote;
  // The real-time set-up runs inside the new thread, so that its scheduling applies there and not
  // to the caller. rtNote and out are read here only after join, which is why they need no lock.
  std::thread stepper([&] {
    if (plan.realtime) rtNote = setup_realtime_thread();
    run_steps(ss, out);
  });
  stepper.join();
  // After the step thread, which uses the worker, and before the worker's error and commit count
  // are read below.
  worker.finish();
  if (rec.stalls() > 0)
    r.notes.push_back("the recorder held the step thread up " + std::to_string(rec.stalls()) +
                      " time(s): the files were written slower than the steps ran");
  // Releases the memory lock for the whole process, so a host that goes on after the run can page
  // again.
  if (plan.realtime) ::munlockall();

  const double h = ss.h;
  r.steps = out.steps;
  r.firstTime = static_cast<double>(p.k0) * h;
  // When no step was taken, the last time equals the first.
  r.lastTime = static_cast<double>(out.steps > 0 ? out.lastStep : p.k0) * h;
  r.endReason = out.endReason;
  // An error of the step thread goes before one of the worker.
  r.error = out.error.empty() ? out.workerError : out.error;
  r.signal = out.signal;
  // A signal that came while the last step ended the run still ends it so.
  if (!r.signal && ss.signal) r.signal = ss.signal->load();
  if (r.signal && out.signal == 0) r.notes.push_back("signal " + std::to_string(r.signal) + " came as the run ended");
  r.schedule = out.schedule.stats();
  r.update = out.update.stats();
  r.step = out.step.stats();
  r.lateness = out.lateness.stats();
  r.overruns = out.overruns;
  // Added rather than assigned: start_module may already have counted the --set commit.
  r.commits += out.commits.load();
  r.inlineWrites = out.inlineWrites;
  r.appliedTunes = out.applied;
  r.droppedTunes = out.dropped;
  r.notes.insert(r.notes.end(), out.notes.begin(), out.notes.end());
  if (p.plant && !p.plant->note().empty()) r.notes.push_back(p.plant->note());
  if (plan.realtime) r.realtimeNote = rtNote.empty() ? "memory locked, SCHED_FIFO granted" : rtNote;
  // A note that begins with "snapshot" shows that the request was dealt with. After a worker error
  // no note is added, as that error is the one to report.
  if (plan.snapshotAt && out.workerError.empty() &&
      std::none_of(out.notes.begin(), out.notes.end(), [](const auto &n) { return n.rfind("snapshot", 0) == 0; }))
    r.notes.push_back(missed_snapshot_note(plan, p, h));
}

void finish_run(const RunPlan &plan, Session &session, Recorder &rec, RunResult &r,
                const std::set<std::string> &matFiles, MatFileLocks &matLocks) {
  if (!r.error.empty()) r.error = mat_file_context(r.error, plan.workdir);
  int32_t fin = session.finalize();
  if (r.error.empty()) {
    // A MAT-file that fails to close at the end is recorded by the module's
    // terminate function, which finalisation runs without failing itself.
    r.error = module_error(session.module());
    if (r.error.empty() && fin != 0)
      r.error = "finalisation failed (VQRT_FinalizeModel returned " + std::to_string(fin) + ")";
    if (!r.error.empty() && r.endReason.find("error") == std::string::npos)
      r.endReason += "; finalisation reported an error";
  }
  for (auto &l : rec.finish()) r.lostData.push_back(std::move(l));
  r.rowsWritten = rec.csv_rows();
  if (plan.samples) plan.samples->finish();
  matLocks.drop_unwritten();  // a name the module's file gave that it did not make
  check_mat_files(plan.workdir, matFiles, r);
  if (r.signal) r.exitCode = 128 + r.signal;
  else r.exitCode = r.error.empty() && r.lostData.empty() ? 0 : 1;
  if (plan.control) {
    plan.control->post_event({RunEvent::Kind::Ended, r.steps, r.lastTime, r.endReason});
    plan.control->set_state(RunControl::State::Ended);
  }
}

// The process's peak resident memory in KiB, from /proc/self/status.
int64_t peak_memory_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The line reads like "VmHWM:   12345 kB"; atoll skips the blanks and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  // 0 means unknown, and print_summary then leaves the line out.
  return 0;
}

}  // namespace

// Whatever ends a run (also a refusal before its first step) leaves its
// control handle ended and its sample ring finished, so nobody waits on them.
struct EndOfRun {
  RunControl *control;
  SampleRing *samples;
  // After a normal run this finishes the ring a second time, while the control handle is left
  // alone because it is already Ended.
  ~EndOfRun() {
    if (samples) samples->finish();
    if (control && control->state() != RunControl::State::Ended) {
      control->post_event({RunEvent::Kind::Ended, control->steps(), 0.0, "the run did not start"});
      control->set_state(RunControl::State::Ended);
    }
  }
};

RunResult run_model(const RunPlan &planIn) {
  EndOfRun endOfRun{planIn.control, planIn.samples};
  RunPlan plan = planIn;
  validate_plan(plan);
  std::optional<SignalCatcher> signals;
  if (plan.handleSignals) signals.emplace();
  {
    // The module file reader's check where there is one, else that its
    // loadable segments lie within the file; before anything is made (a
    // mistyped module leaves no new work directory behind).
    if (!fs::exists(plan.modulePath)) throw UsageError("no such module file: " + plan.modulePath);
    std::string why = plan.moduleFileCheck ? plan.moduleFileCheck(plan.modulePath) : segment_problem(plan.modulePath);
    if (!why.empty()) throw UsageError(plan.modulePath + ": not a loadable model module: " + why);
  }
  const std::set<std::string> matNames = module_mat_file_names(plan.modulePath);
  std::error_code ec;
  fs::create_directories(plan.workdir, ec);
  if (!fs::is_directory(plan.workdir))
    throw UsageError("cannot use work directory " + plan.workdir + ": " + (ec ? ec.message() : "not a directory"));
  WorkdirLock lock(plan.workdir);
  std::optional<OutputLock> csvLock;
  if (!plan.csvPath.empty()) csvLock.emplace("--csv", plan.csvPath);
  CwdGuard cwdGuard;
  // The modules open their MAT-files relative to the working directory.
  fs::current_path(plan.workdir);
  const auto matBefore = mat_files(plan.workdir);

  RunResult r;
  r.workdir = plan.workdir;
  r.csvPath = plan.csvPath;
  // Let go after the module's finalisation (the Session's end): until then a
  // file it made may still be empty, its header in the module's buffer.
  std::optional<MatFileLocks> matLocks;
  Session session(plan.modulePath);
  session.initialize(plan.finalTime ? *plan.finalTime : -1.0);
  if (plan.parameterStorage) session.set_param_storage(plan.parameterStorage(plan.modulePath));
  const ModuleInfo &info = session.info();
  r.modelName = info.modelName;
  Prepared p = prepare(plan, session);
  r.inputsFrom = p.provider->describe();
  if (p.plant) r.inputsFrom += "; " + p.plant->describe();

  // Every name and value is checked. The module starts (its MAT-files are
  // made) before vqhost's own outputs are opened: a module that fails to
  // start leaves an existing --csv or --trace as it was.
  // Held from before the start to the end: no command replaces a MAT-file
  // while the module writes it.
  matLocks.emplace(plan.workdir, matNames);
  start_module(plan, session, p, r);
  const std::set<std::string> matFiles = started_mat_files(plan.workdir, matBefore);
  matLocks->keep_only(matFiles);
  for (const auto &name : matFiles)
    if (const std::string to = mat_file_link(plan.workdir + "/" + name); !to.empty())
      r.notes.push_back("MAT-file " + name + " is a symbolic link: the module wrote it to " + to);
  if (plan.control) plan.control->set_mat_files({matFiles.begin(), matFiles.end()});
  RecorderSetup rs;
  rs.csvPath = plan.csvPath;
  rs.tracePath = plan.tracePath;
  rs.model = info.modelName;
  rs.baseStep = session.base_step();
  rs.firstStep = p.k0;
  for (const auto &x : info.inputs) rs.inputs.push_back(x.name);
  for (const auto &x : info.outputs) rs.outputs.push_back(x.name);
  rs.signals = p.signalColumns;
  rs.consumer = plan.rows;
  Recorder rec(rs);
  if (csvLock) csvLock->keep();
  r.header = rec.header();
  if (plan.samples) plan.samples->configure(r.header);

  execute(plan, session, p, rec, r);
  finish_run(plan, session, rec, r, matFiles, *matLocks);
  r.peakMemoryKiB = peak_memory_kib();
  if (!plan.noRecord) {
    r.recordPath = default_record_path(plan);
    try {
      write_run_record(r.recordPath, plan, r, p.plant ? p.plant->describe() + "\n" + p.plant->parameters() : std::string());
    } catch (const RunError &e) {
      r.lostData.push_back(std::string("run record: ") + e.what());
      if (!r.signal) r.exitCode = 1;
    }
  }
  return r;
}

namespace {

// A duration of the summary in the unit that reads best: below a microsecond
// in whole nanoseconds (a step of a cheap model takes tens of them, which
// "0.0 us" would hide), then in us, ms and s (a wake-up late by a second is
// "1.000 s", not "999621.7 us"). The page's readouts use the same steps.
std::string duration_text(double s) {
  char b[32];
  if (s < 0.9995e-6) std::snprintf(b, sizeof b, "%.0f ns", s * 1e9);
  else if (s < 0.99995e-3) std::snprintf(b, sizeof b, "%.1f us", s * 1e6);
  else if (s < 0.999995) std::snprintf(b, sizeof b, "%.2f ms", s * 1e3);
  else std::snprintf(b, sizeof b, "%.3f s", s);
  return b;
}

std::string secs(double t) {
  char b[32];
  // Ten significant digits hide binary rounding: 0.30000000000000004 prints as 0.3.
  std::snprintf(b, sizeof b, "%.10g", t);
  return b;
}

void stats_line(std::ostream &os, const char *what, const CallStats &c, bool tails) {
  os << "  " << what << "median " << duration_text(c.median) << ", 99th percentile " << duration_text(c.p99);
  if (tails) os << ", 99.9th " << duration_text(c.p999) << ", 99.99th " << duration_text(c.p9999);
  os << ", maximum " << duration_text(c.max) << "\n";
}

// The label stands on the first line and blanks of the same width on the rest. An empty list
// prints nothing, not even the label.
void list(std::ostream &os, const char *label, const std::vector<std::string> &items) {
  for (size_t k = 0; k < items.size(); ++k) os << "  " << (k ? "                  " : label) << items[k] << "\n";
}

}  // namespace

// Labels are padded to 18 characters so that the values line up. plan.quiet is not looked at here,
// so leaving the summary out is up to the caller.
void print_summary(std::ostream &os, const RunPlan &plan, const RunResult &r) {
  os << "vqhost " << (plan.kind == RunKind::Sim ? "sim" : "run") << ": model " << r.modelName << " ("
     << plan.modulePath << ")\n";
  os << "  inputs            " << r.inputsFrom << "\n";
  os << "  steps taken       " << r.steps << " (t = " << secs(r.firstTime) << " to " << secs(r.lastTime) << " s)\n";
  os << "  ended because     " << r.endReason << "\n";
  if (!r.error.empty()) os << "  module message    " << r.error << "\n";
  stats_line(os, "VQRT_Schedule     ", r.schedule, plan.realtime);
  stats_line(os, "VQRT_ModelUpdate  ", r.update, plan.realtime);
  stats_line(os, "whole step        ", r.step, plan.realtime);
  if (plan.realtime) {
    stats_line(os, "wake-up lateness  ", r.lateness, true);
    os << "  overruns          " << r.overruns << " of " << r.steps << " steps\n";
    os << "  real time         " << r.realtimeNote << "\n";
  }
  os << "  parameter commits " << r.commits << ", inline writes " << r.inlineWrites << "\n";
  list(os, "tunes not applied ", r.droppedTunes);
  list(os, "notes             ", r.notes);
  if (!r.csvPath.empty()) os << "  CSV               " << r.csvPath << " (" << r.rowsWritten << " rows)\n";
  std::string mats;
  for (const auto &m : r.matFiles) mats += (mats.empty() ? "" : ", ") + m;
  os << "  MAT-files         " << (mats.empty() ? std::string("none") : mats) << " in " << r.workdir << "\n";
  if (!r.recordPath.empty()) os << "  run record        " << r.recordPath << "\n";
  if (r.peakMemoryKiB > 0) os << "  peak memory       " << r.peakMemoryKiB << " KiB\n";
  list(os, "DATA LOST         ", r.lostData);
}

}  // namespace vqhost
