// vqmod.Module: one model module driven call by call from Python, over the
// host loader. Each instance may load a private copy of the module file, so
// that two instances of one module keep separate static state.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "host/core/api_info.h"
#include "host/core/model_info.h"
#include "host/core/names.h"
#include "host/core/route.h"
#include "host/core/run_guard.h"
#include "host/core/runner.h"
#include "host/core/stepper.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif
#include "python/src/binding.h"

namespace py = pybind11;
namespace fs = std::filesystem;
using vqhost::RunError;
using vqhost::UsageError;

namespace vqmod {

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The build a snapshot is of ("1.65 (built ...)"), None where it names none.
py::object revision(const vqhost::SimState &s) {
  const std::string text = vqhost::revision_text(s);
  return text.empty() ? py::object(py::none()) : py::object(py::str(text));
}

// A parameter write: element -1 for all elements.
struct Write {
  int32_t index, element;
  std::vector<double> values;
};

class ModuleHandle {
 public:
  ModuleHandle(const std::string &path, bool privateCopy) : path_(fs::absolute(path).string()) {
    if (!fs::exists(path_)) throw UsageError("no such module file: " + path);
    if (fs::is_directory(path_)) throw UsageError(path + " is a directory, not a module file");
#ifdef VQHOST_HAVE_ELF
    std::string problem = vqhost::module_file_reason(path_);
    if (!problem.empty()) throw UsageError(path + ": not loaded: " + problem);
#endif
    bool ok = privateCopy ? mod_.load_private_copy(path_) : mod_.load(path_);
    if (!ok) throw UsageError(path + ": not a loadable model module: " + mod_.error_reason());
    for (auto [fn, name] : {std::pair<const void *, const char *>{reinterpret_cast<const void *>(mod_.VQRT_ModelUpdate), "VQRT_ModelUpdate"},
                            {reinterpret_cast<const void *>(mod_.VQRT_FinalizeModel), "VQRT_FinalizeModel"},
                            {reinterpret_cast<const void *>(mod_.VQRT_GetModelSpec), "VQRT_GetModelSpec"},
                            {reinterpret_cast<const void *>(mod_.VQRT_GetExtIOSpec), "VQRT_GetExtIOSpec"}})
      if (fn == nullptr) throw UsageError(path + ": not a model module: it does not export " + name);
    privateCopy_ = privateCopy;
  }
  ~ModuleHandle() {
    if (initialised_) mod_.VQRT_FinalizeModel();
  }

  // What `vqhost inspect --json` prints: from the descriptor sections when the
  // file has them, else from the API (which needs an initialised module).
  std::string describe_json() {
    vqhost::ModuleInfo info;
    bool fromApi = true;
    std::string why = "described from its API (--load): the module was loaded";
#ifdef VQHOST_HAVE_ELF
    if (vqhost::read_module_file(path_, info) == vqhost::FileKind::ControllerModule) fromApi = false;
#else
    why = "this vqhost was built without ELF support; described from its API (--load)";
#endif
    if (fromApi) {
      std::string format = info.fileFormat;
      if (!initialised_) throw UsageError("describe: " + path_ + " has no descriptor sections to read; "
                                          "initialise the module first to describe it from its API");
      info = vqhost::describe_from_api(mod_);
      info.path = path_;
      info.fileFormat = format;
      // In place of the API's own first note, which says the same.
      if (info.notes.empty()) info.notes.push_back(why);
      else info.notes.front() = why;
    }
    std::ostringstream os;
    vqhost::print_json(os, info);
    return os.str();
  }

  py::dict initialize(double finalTime) {
    // A run that the module's own error stopped is finalised (its MAT-files
    // closed; the error was raised already) and started anew.
    if (initialised_ && !vqhost::module_error(mod_).empty()) {
      initialised_ = started_ = pending_ = false;
      mod_.VQRT_FinalizeModel();
      matLocks_.reset();
    }
    if (initialised_) throw UsageError("the module is initialised already; finalise it first");
    if (!mod_.loaded()) throw UsageError("the module is closed; make a new vqmod.Module to load it again");
    double base = 0.0;
    int32_t nin = 0, nout = 0, ntasks = 0;
    int32_t rc = mod_.VQRT_InitializeModel(finalTime, &base, &nin, &nout, &ntasks);
    initialised_ = true;
    started_ = pending_ = false;
    writes_.clear();
    if (rc != 0) {
      std::string msg = vqhost::module_error(mod_);
      throw RunError("initialisation failed (VQRT_InitializeModel returned " + std::to_string(rc) + ")" +
                     (msg.empty() ? "" : ": " + msg));
    }
    info_ = vqhost::describe_from_api(mod_);
    storage_ = param_storage_types();
    inputStorage_.clear();
    for (size_t k = 0; k < info_.inputs.size(); ++k)
      inputStorage_.push_back(vqhost::input_storage(info_, static_cast<int32_t>(k)));
    baseStep_ = base > 0 ? base : info_.baseStep();
    py::dict d;
    d["base_step"] = baseStep_;
    d["inputs"] = nin;
    d["outputs"] = nout;
    d["tasks"] = ntasks;
    return d;
  }

  // VQRT_ModelStart in the current directory. The MAT-files are locked as a
  // vqhost run locks them (MatFileLocks), from just before the start on the
  // names the module file gives, so that there is no moment between the
  // module making a file and the lock on it; after the start the files it did
  // make are kept locked until the module is finalised: no command or run
  // replaces one or writes over it meanwhile. Where a command holds one as it
  // writes over it, the start is refused with vqhost's message: before the
  // start with nothing written (the module stays initialised), after it (a
  // file the module's file did not name) with the module finalised again.
  void start() {
    need_init("start");
    std::error_code ec;
    const std::string here = fs::current_path(ec).string();  // none when removed: nothing reaches its files
    const auto before = here.empty() ? std::map<std::string, vqhost::FileStamp>() : vqhost::mat_files(here);
    if (!here.empty()) matLocks_.emplace(here, vqhost::module_mat_file_names(path_));
    if (mod_.VQRT_ModelStart) mod_.VQRT_ModelStart();
    std::string err = vqhost::module_error(mod_);
    // With what the directory says of the file, as vqhost run gives it.
    if (!err.empty()) throw RunError("model start failed: " + (here.empty() ? err : vqhost::mat_file_context(err, here)));
    try {
      if (matLocks_) matLocks_->keep_only(vqhost::started_mat_files(here, before));
    } catch (const RunError &) {
      initialised_ = pending_ = false;
      mod_.VQRT_FinalizeModel();
      matLocks_.reset();
      throw;
    }
    started_ = true;
  }

  // VQRT_Schedule with these inputs: returns (status, outputs, model time).
  py::tuple schedule(const Array &inputs) {
    need_start("schedule");
    if (inputs.ndim() != 1 || static_cast<size_t>(inputs.shape(0)) != info_.inputs.size())
      throw UsageError("step: expected " + std::to_string(info_.inputs.size()) + " input values (one per input port), got " +
                       shape_text(inputs));
    check_inputs(inputs.data());
    Array out(static_cast<py::ssize_t>(info_.outputs.size()));
    double t = 0.0;
    int32_t rc = mod_.VQRT_Schedule(inputs.data(), out.mutable_data(), &t, nullptr);
    pending_ = true;
    return py::make_tuple(rc, out, t);
  }

  // Each input as vqhost checks --input: a finite number that the port's storage type holds (an
  // integer-typed port would wrap 128 round to -128).
  void check_inputs(const double *v) const {
    for (size_t k = 0; k < info_.inputs.size(); ++k) {
      const vqhost::PortInfo &port = info_.inputs[k];
      if (!std::isfinite(v[k]))
        throw UsageError("step: input port \"" + port.name + "\": " + vqhost::format_double(v[k]) +
                         " is not a finite number");
      if (inputStorage_[k] != "double") vqhost::check_input_value(inputStorage_[k], port, v[k], "step");
    }
  }

  int32_t update() {
    need_start("update");
    if (!pending_) throw UsageError("update: no step is scheduled (call schedule() first)");
    // Cleared before the call, so one schedule() permits one update() whatever status comes back.
    pending_ = false;
    return mod_.VQRT_ModelUpdate();
  }

  // The initial outputs the module stages before its first step, when it exposes them.
  py::object staged_outputs() const {
    // The module's own buffer is looked up by symbol name and copied, so the returned array does
    // not change when the module writes its outputs again. None means the symbol is absent or the
    // module is not initialised.
    const double *staged = mod_.global<double>("vq_extout");
    if (!staged || !initialised_) return py::none();
    Array out(static_cast<py::ssize_t>(info_.outputs.size()));
    std::copy(staged, staged + info_.outputs.size(), out.mutable_data());
    return out;
  }

  // Returns the values of the requested signals end to end, in request order, each taking
  // signal_width() places. A position may be repeated and is then counted again.
  Array probe(const std::vector<int32_t> &signals) {
    need_init("probe");
    if (!mod_.VQRT_ProbeSignals) throw UsageError("the module cannot probe signals");
    // Outside that window the module records an error and stops its run.
    if (!pending_)
      throw UsageError("probe: signals are probed between schedule() and update(), while the step's values are there");
    // Adds up the widths to size the buffer; each position is range-checked before signal_width()
    // indexes the signal list with it.
    size_t n = 0;
    for (int32_t s : signals) {
      if (s < 0 || static_cast<size_t>(s) >= info_.signals.size())
        throw UsageError("signal position " + std::to_string(s) + " is out of range");
      n += static_cast<size_t>(signal_width(s));
    }
    // The index list carries a leading 1 before the positions, and the value buffer has two
    // entries ahead of the data. For positions 4 and 7 of widths 1 and 3, idx is {1, 4, 7}, n is
    // 4, buf has 6 entries, and the result is buf[2] to buf[5].
    std::vector<int32_t> idx(signals.size() + 1);
    idx[0] = 1;
    std::copy(signals.begin(), signals.end(), idx.begin() + 1);
    std::vector<double> buf(n + 2, 0.0);
    // len goes in as the buffer's size and comes back as the module's count; anything but the same
    // number is treated as a failed probe.
    int32_t len = static_cast<int32_t>(buf.size());
    mod_.VQRT_ProbeSignals(idx.data(), static_cast<int32_t>(idx.size()), buf.data(), &len);
    if (len != static_cast<int32_t>(buf.size())) throw_module("probing gave " + std::to_string(len) + " of " +
                                                             std::to_string(buf.size()) + " values");
    Array out(static_cast<py::ssize_t>(n));
    std::copy(buf.begin() + 2, buf.end(), out.mutable_data());
    return out;
  }

  // The product of the dimensions, but at least 1: {2, 3} gives 6, and both an empty list and {0}
  // give 1.
  int32_t signal_width(int32_t s) const {
    int32_t w = 1;
    for (int32_t d : info_.signals[s].dims) w *= d;
    return w < 1 ? 1 : w;
  }

  // Writes into the write side; the values take effect at commit(). element
  // -1: all elements. Checked as vqhost checks --set before anything reaches
  // the module (a write the module refuses stops its run); returns the
  // warnings of values the storage type rounds. A write the module refuses
  // anyway is taken back whole: none of it takes effect, and the writes
  // before it since the last commit still wait for commit().
  std::vector<std::string> set_param(int32_t index, int32_t element, const std::vector<double> &values) {
    const vqhost::ParamInfo &p = param(index);
    std::vector<std::string> warnings = check_write(index, element, values);
    const size_t mark = writes_.size();
    writes_.push_back({index, element, values});
    if (write(writes_.back()) != 0) {
      std::string msg = vqhost::module_error(mod_);
      take_back(mark);
      throw RunError("the module refused the write of parameter \"" + p.name + "\"" + (msg.empty() ? "" : ": " + msg) +
                     "; none of this write takes effect");
    }
    return warnings;
  }

  // Takes back the writes since the last commit from the `mark`-th on (set_params' writes, when
  // one of them is refused), keeping those before it for commit().
  void take_back(size_t mark) {
    need_init("parameter access");
    if (mark > writes_.size()) throw UsageError("take_back: no such write");
    std::vector<Write> keep(writes_.begin(), writes_.begin() + static_cast<std::ptrdiff_t>(mark));
    // The parameters written get the values the steps use back into the write side, so that closing
    // the module's transaction (whose commit applies the accepted writes of a refused one) changes
    // nothing; then the writes kept are made again.
    std::vector<bool> written(info_.params.size(), false);
    for (const Write &w : writes_) written[static_cast<size_t>(w.index)] = true;
    for (size_t k = 0; k < written.size(); ++k) {
      if (!written[k]) continue;
      const int32_t i = static_cast<int32_t>(k);
      for (int32_t e = 0; e < info_.params[k].width; ++e) {
        double v = 0.0;
        if (mod_.VQRT_GetParameter(i, e, &v) == 0) mod_.VQRT_SetParameter(i, e, v);
      }
    }
    mod_.VQRT_SetParameter(-1, 0, 0.0);
    writes_.clear();
    for (const Write &w : keep) {
      if (write(w) != 0) throw_module("writing parameter \"" + info_.params[static_cast<size_t>(w.index)].name +
                                      "\" again failed");
      writes_.push_back(w);
    }
  }

  size_t pending_writes() const { return writes_.size(); }

  // The checks of set_param() alone, nothing written: a transaction of several writes is checked
  // whole before any of it reaches the write side.
  std::vector<std::string> check_param(int32_t index, int32_t element, const std::vector<double> &values) {
    param(index);
    return check_write(index, element, values);
  }

  void commit() {
    need_init("commit");
    writes_.clear();
    if (mod_.VQRT_SetParameter(-1, 0, 0.0) != 0) throw_module("the parameter commit failed");
  }

  std::vector<std::string> set_inline(int32_t index, int32_t element, double value) {
    const vqhost::ParamInfo &p = param(index);
    if (!mod_.VQRT_SetScalarParameterInline) throw UsageError("the module has no inline parameter writes");
    if (element < 0) throw UsageError("element " + std::to_string(element) + " of \"" + p.name + "\": elements count from 0");
    std::vector<std::string> warnings = check_write(index, element, {value});
    if (mod_.VQRT_SetScalarParameterInline(static_cast<uint32_t>(index), static_cast<uint32_t>(element), value) != 0)
      throw_module("inline write of parameter \"" + p.name + "[" + std::to_string(element) + "]\" failed");
    // The module's next write into its write side starts from the values the steps use, these
    // among them: the earlier writes since the commit are no longer there to take back.
    writes_.clear();
    return warnings;
  }

  // Reads element by element into a fresh array; the first failing read raises, so a partly filled
  // array is not returned.
  Array get_param(int32_t index) {
    const vqhost::ParamInfo &p = param(index);
    Array out(static_cast<py::ssize_t>(p.width));
    for (int32_t e = 0; e < p.width; ++e)
      if (mod_.VQRT_GetParameter(index, e, out.mutable_data() + e) != 0)
        throw_module("reading parameter \"" + p.name + "\" failed");
    return out;
  }

  py::dict snapshot() {
    need_init("snapshot");
    vqhost::SimState s = vqhost::module_state(mod_, info_);
    py::dict d;
    d["model"] = s.model;
    d["revision"] = revision(s);
    d["continuous"] = group(s.contNames, s.cont);
    d["discrete"] = group(s.discNames, s.disc);
    std::vector<double> clock(s.clock.begin(), s.clock.end());
    d["clock"] = group(s.clockNames, clock);
    return d;
  }

  // `time`: the snapshot's time (NaN when not known), by which the engine's
  // clock is set to the second the snapshot was taken at (set_sim_state).
  // `revision`: the build the snapshot names (revision_text), empty when it
  // names none (one of an earlier vqhost).
  void restore(const std::vector<double> &cont, const std::vector<double> &disc, const std::vector<double> &clock,
               double time, const std::string &revision) {
    need_init("restore");
    vqhost::SimState now = vqhost::module_state(mod_, info_);
    if (const std::string why = vqhost::revision_problem(now.model, revision, vqhost::revision_text(now));
        !why.empty())
      throw UsageError(why);
    if (now.cont.size() != cont.size() || now.disc.size() != disc.size() || now.clock.size() != clock.size())
      throw UsageError("restore: the snapshot holds " + counts(cont.size(), disc.size(), clock.size()) +
                       " items, the module " + counts(now.cont.size(), now.disc.size(), now.clock.size()) +
                       " (continuous/discrete/clock)");
    // What read_snapshot accepts from a file, so that what is restored can be saved.
    auto check = [](const char *group, const std::vector<std::string> &names, size_t k, double v, bool clock) {
      const std::string why = vqhost::snapshot_item_problem(names[k], v, clock);
      if (!why.empty())
        throw UsageError(std::string("restore: ") + group + " item " + std::to_string(k) + " \"" + names[k] + "\" " +
                         why + ", got " + vqhost::format_double(v));
    };
    for (size_t k = 0; k < cont.size(); ++k) check("continuous", now.contNames, k, cont[k], false);
    for (size_t k = 0; k < disc.size(); ++k) check("discrete", now.discNames, k, disc[k], false);
    vqhost::SimState s;
    for (size_t k = 0; k < clock.size(); ++k) {
      check("clock", now.clockNames, k, clock[k], true);
      s.clock.push_back(static_cast<int32_t>(clock[k]));
    }
    s.cont = cont;
    s.disc = disc;
    s.model = info_.modelName;
    s.time = time;
    vqhost::set_sim_state(mod_, s);
  }

  void save_snapshot(const std::string &path, double time) {
    need_init("save_snapshot");
    vqhost::SimState s = vqhost::module_state(mod_, info_);
    s.time = time;
    vqhost::write_snapshot(path, s);
  }

  // Raises what finalisation reports anew: a failure, or an error its close
  // of the MAT-files recorded. After the module's own error stopped the run
  // (raised then) finalisation reports that error again; it is not raised
  // twice, as vqhost reports it once.
  int32_t finalize() {
    if (!initialised_) return 0;
    initialised_ = started_ = pending_ = false;
    const std::string before = vqhost::module_error(mod_);
    int32_t rc = mod_.VQRT_FinalizeModel();
    matLocks_.reset();  // the files are closed, their headers written
    const std::string after = vqhost::module_error(mod_);
    if ((rc != 0 && before.empty()) || (!after.empty() && after != before))
      throw_module("finalisation failed (VQRT_FinalizeModel returned " + std::to_string(rc) + ")");
    return rc;
  }

  // Unloads the library (finalised first when initialised), so that a later
  // instance of the same file starts from a library loaded afresh, not from
  // this one's static state.
  void unload() {
    if (initialised_) {
      initialised_ = started_ = pending_ = false;
      mod_.VQRT_FinalizeModel();
    }
    matLocks_.reset();
    mod_.unload();
  }

  std::string error() const { return vqhost::module_error(mod_); }
  // Empty until the first initialize(); finalize() leaves it in place, so the last description can
  // still be read.
  const vqhost::ModuleInfo &info() const { return info_; }
  bool initialised() const { return initialised_; }
  bool started() const { return started_; }
  bool private_copy() const { return privateCopy_; }
  double base_step() const { return baseStep_; }
  const std::string &path() const { return path_; }

 private:
  void need_init(const char *what) const {
    if (!initialised_) throw UsageError(std::string(what) + ": the module is not initialised (call initialize() first)");
  }
  void need_start(const char *what) const {
    need_init(what);
    if (!started_) throw UsageError(std::string(what) + ": the module is not started (call start() first)");
  }
  const vqhost::ParamInfo &param(int32_t index) const {
    need_init("parameter access");
    if (!mod_.VQRT_SetParameter) throw UsageError("the module has no parameter service");
    if (index < 0 || static_cast<size_t>(index) >= info_.params.size())
      throw UsageError("parameter position " + std::to_string(index) + " is out of range");
    return info_.params[index];
  }
  // The storage type of each parameter: from the module file's layout table
  // when it has one, else from the type codes every model shares.
  std::vector<std::string> param_storage_types() const {
    std::vector<std::string> fromFile;
#ifdef VQHOST_HAVE_ELF
    vqhost::ModuleInfo fileInfo;
    if (vqhost::read_module_file(path_, fileInfo) == vqhost::FileKind::ControllerModule &&
        fileInfo.params.size() == info_.params.size())
      for (const auto &q : fileInfo.params) fromFile.push_back(q.storage);
#endif
    std::vector<std::string> out;
    for (size_t k = 0; k < info_.params.size(); ++k)
      out.push_back(k < fromFile.size() && !fromFile[k].empty() ? fromFile[k] : vqhost::param_storage(info_.params[k]));
    return out;
  }
  // The checks of vqhost's parameter writes (parse_param_write): the element
  // exists, a whole write has one value per element, a waypoint route holds
  // positions, every value fits the storage type. Returns the warnings of values stored rounded.
  std::vector<std::string> check_write(int32_t index, int32_t element, const std::vector<double> &values) const {
    const vqhost::ParamInfo &p = info_.params[static_cast<size_t>(index)];
    if (element >= 0) {
      if (element >= p.width)
        throw UsageError("element " + std::to_string(element) + " of parameter \"" + p.name +
                         "\" does not exist: it has " + std::to_string(p.width) + " element(s), 0 to " +
                         std::to_string(p.width - 1));
      if (values.size() != 1)
        throw UsageError("one value expected for element " + std::to_string(element) + " of \"" + p.name + "\", got " +
                         std::to_string(values.size()));
    } else if (static_cast<int32_t>(values.size()) != p.width) {
      throw UsageError("parameter \"" + p.name + "\" has " + std::to_string(p.width) + " element(s), got " +
                       std::to_string(values.size()) + " value(s); give " + std::to_string(p.width) +
                       " values, or one with element=k");
    }
    // A waypoint route holds positions, as vqhost holds every route it is given to.
    if (vqhost::is_route_param(p)) {
      if (element >= 0) vqhost::check_route_element(element, values[0], "parameter \"" + p.name + "\"");
      else vqhost::check_route(values, "parameter \"" + p.name + "\"");
    }
    const std::string &storage = storage_[static_cast<size_t>(index)];
    const std::string what = "parameter \"" + p.name + "\"" +
                             (element >= 0 && p.width > 1 ? "[" + std::to_string(element) + "]" : std::string());
    std::vector<std::string> warnings;
    for (double v : values) {
      std::string warn = vqhost::check_storable(storage, v, what);
      if (!warn.empty()) warnings.push_back(warn);
      if (storage.empty() && !std::isfinite(v))
        throw UsageError(what + ": " + vqhost::format_double(v) + " is not a finite number");
    }
    return warnings;
  }
  // One write into the module's write side; the module's status (0: accepted).
  int32_t write(const Write &w) {
    vqhost::ParamWrite pw;
    pw.param = w.index;
    pw.element = w.element;
    pw.values = w.values;
    return vqhost::write_param(mod_, info_.params[static_cast<size_t>(w.index)], pw);
  }
  [[noreturn]] void throw_module(const std::string &what) const {
    std::string msg = vqhost::module_error(mod_);
    throw RunError(what + (msg.empty() ? "" : ": " + msg));
  }
  static std::string shape_text(const Array &a) {
    if (a.ndim() != 1) return "an array of " + std::to_string(a.ndim()) + " dimensions";
    return std::to_string(a.shape(0));
  }
  static std::string counts(size_t a, size_t b, size_t c) {
    return std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c);
  }
  static py::dict group(const std::vector<std::string> &names, const std::vector<double> &values) {
    py::dict g;
    g["names"] = names;
    Array v(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), v.mutable_data());
    g["values"] = v;
    return g;
  }

  std::string path_;
  vq::Module mod_;
  std::optional<vqhost::MatFileLocks> matLocks_;  // from start() until the module is finalised
  std::vector<Write> writes_;  // the writes since the last commit, in order
  vqhost::ModuleInfo info_;
  std::vector<std::string> storage_;  // per parameter, in position order
  std::vector<std::string> inputStorage_;  // per input port
  double baseStep_ = 0.0;
  bool initialised_ = false, started_ = false, pending_ = false, privateCopy_ = false;
};

}  // namespace

void bind_module(py::module_ &m) {
  py::class_<ModuleHandle>(m, "ModuleHandle")
      .def(py::init<const std::string &, bool>(), py::arg("path"), py::arg("private_copy") = true)
      .def("describe_json", &ModuleHandle::describe_json)
      .def("describe_api_json", [](const ModuleHandle &h) {
        std::ostringstream os;
        vqhost::print_json(os, h.info());
        return os.str();
      })
      .def("initialize", &ModuleHandle::initialize, py::arg("final_time") = -1.0)
      .def("start", &ModuleHandle::start)
      .def("schedule", &ModuleHandle::schedule)
      .def("update", &ModuleHandle::update)
      .def("staged_outputs", &ModuleHandle::staged_outputs)
      .def("probe", &ModuleHandle::probe)
      .def("signal_width", &ModuleHandle::signal_width)
      .def("set_param", &ModuleHandle::set_param)
      .def("check_param", &ModuleHandle::check_param)
      .def("take_back", &ModuleHandle::take_back)
      .def_property_readonly("pending_writes", &ModuleHandle::pending_writes)
      .def("commit", &ModuleHandle::commit)
      .def("set_inline", &ModuleHandle::set_inline)
      .def("get_param", &ModuleHandle::get_param)
      .def("snapshot", &ModuleHandle::snapshot)
      .def("restore", &ModuleHandle::restore, py::arg("cont"), py::arg("disc"), py::arg("clock"),
           py::arg("time") = std::nan(""), py::arg("revision") = std::string())
      .def("save_snapshot", &ModuleHandle::save_snapshot)
      .def("finalize", &ModuleHandle::finalize)
      .def("unload", &ModuleHandle::unload)
      .def("error", &ModuleHandle::error)
      .def_property_readonly("initialised", &ModuleHandle::initialised)
      .def_property_readonly("started", &ModuleHandle::started)
      .def_property_readonly("private_copy", &ModuleHandle::private_copy)
      .def_property_readonly("base_step", &ModuleHandle::base_step)
      .def_property_readonly("path", &ModuleHandle::path);

  m.def("read_snapshot_file", [](const std::string &path) {
    vqhost::SimState s = vqhost::read_snapshot(path);
    py::dict d;
    d["model"] = s.model;
    d["revision"] = revision(s);
    d["time"] = s.time;
    auto g = [](const std::vector<std::string> &n, const auto &v) {
      py::dict x;
      x["names"] = n;
      x["values"] = std::vector<double>(v.begin(), v.end());
      return x;
    };
    d["continuous"] = g(s.contNames, s.cont);
    d["discrete"] = g(s.discNames, s.disc);
    d["clock"] = g(s.clockNames, s.clock);
    return d;
  });
}

}  // namespace vqmod
