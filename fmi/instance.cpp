#include "fmi/instance.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host/core/api_info.h"
#include "host/core/names.h"
#include "host/core/route.h"

namespace fs = std::filesystem;

namespace vqfmi {

namespace {

#ifdef _WIN32
const char kLibraryExtension[] = ".dll";
#else
const char kLibraryExtension[] = ".so";
#endif

// Version 2, a state of step mode, ends in a checksum of the bytes before
// it; version 3, a state of another phase, is version 2 with the phase
// before the checksum; version 1, which earlier builds serialised, has no
// checksum and is still read.
const char kStateMagic[] = "vq-fmu-state 2";
const char kStateMagicWithPhase[] = "vq-fmu-state 3";
const char kStateMagicUnchecked[] = "vq-fmu-state 1";

// 64-bit FNV-1a: a change of any one byte changes it.
uint64_t state_checksum(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}

// Appends values to a byte vector it does not own, so the vector must outlive the writer. Bytes
// are copied in the host's own layout and order, without conversion, and what the vector already
// holds stays in front.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t> &out) : out_(out) {}
  template <typename T>
  void put(const T &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    out_.insert(out_.end(), p, p + sizeof v);
  }
  // The length goes first as 8 bytes, then the characters without a terminator: the 14 characters
  // of kStateMagic take 22 bytes.
  void text(const std::string &s) {
    put(static_cast<uint64_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  template <typename T>
  void list(const std::vector<T> &v) {
    put(static_cast<uint64_t>(v.size()));
    for (const T &x : v) put(x);
  }

 private:
  std::vector<uint8_t> &out_;
};

class ByteReader {
 public:
  explicit ByteReader(const std::vector<uint8_t> &in) : in_(in), end_(in.size()) {}
  // Reads no further than `end` bytes (a trailer after them is not read).
  void limit(size_t end) { end_ = std::min(end, in_.size()); }
  size_t position() const { return pos_; }
  template <typename T>
  T get() {
    T v{};
    if (end_ - pos_ < sizeof v) throw std::runtime_error("the state ends early");
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  std::string text() {
    uint64_t n = get<uint64_t>();
    if (end_ - pos_ < n) throw std::runtime_error("the state ends early");
    std::string s(reinterpret_cast<const char *>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  template <typename T>
  std::vector<T> list() {
    uint64_t n = get<uint64_t>();
    if ((end_ - pos_) / sizeof(T) < n) throw std::runtime_error("the state ends early");
    std::vector<T> v(n);
    for (auto &x : v) x = get<T>();
    return v;
  }
  bool done() const { return pos_ == end_; }

 private:
  const std::vector<uint8_t> &in_;
  size_t end_;
  size_t pos_ = 0;
};

size_t count_of(const std::vector<Variable> &vars, VarKind k) {
  size_t n = 0;
  for (const auto &v : vars) n += v.kind == k ? 1 : 0;
  return n;
}

std::string fmt(double v) { return vqhost::format_double(v); }

// "an input", "a parameter", "a Float64".
std::string with_article(const std::string &noun) {
  const bool vowel = !noun.empty() && std::strchr("aeiouAEIOU", noun[0]) != nullptr;
  return (vowel ? "an " : "a ") + noun;
}

// The module's snapshot values (names are not kept: the FMU's own state
// format carries only values, checked by count on restore).
struct Snapshot {
  std::vector<double> cont, disc;
  std::vector<int32_t> clock;
};

// Works in two calls: the first passes null arrays and asks for the counts, the second fills
// buffers sized from them. The counts start at -1, so a module that leaves one untouched gives
// false rather than an empty snapshot.
bool get_snapshot(const vq::Module &mod, Snapshot &s) {
  int32_t nc = -1, nd = -1, nk = -1;
  mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
  if (nc < 0 || nd < 0 || nk < 0) return false;
  // Names are 100 characters an item; one spare item for the module's terminator.
  std::vector<char> cn(100 * static_cast<size_t>(nc + 1)), dn(100 * static_cast<size_t>(nd + 1)),
      kn(100 * static_cast<size_t>(nk + 1));
  // Each buffer has one item more than the count, so its pointer is valid even for a count of 0;
  // the resize calls below cut it back. For nc = 3, cn has 400 characters and cont goes from 4
  // values to 3.
  s.cont.assign(static_cast<size_t>(nc) + 1, 0.0);
  s.disc.assign(static_cast<size_t>(nd) + 1, 0.0);
  s.clock.assign(static_cast<size_t>(nk) + 1, 0);
  int32_t zc = 0, zd = 0, zk = 0;
  mod.VQRT_GetSimState(&zc, cn.data(), s.cont.data(), &zd, dn.data(), s.disc.data(), &zk, kn.data(), s.clock.data());
  s.cont.resize(static_cast<size_t>(nc));
  s.disc.resize(static_cast<size_t>(nd));
  s.clock.resize(static_cast<size_t>(nk));
  return true;
}

// No sizes are passed to the module, so the lists must already have the module's own counts;
// restore_state gets them from decode_state, which checks this. An empty list is passed as null.
void set_snapshot(const vq::Module &mod, const Snapshot &s) {
  mod.VQRT_SetSimState(s.cont.empty() ? nullptr : s.cont.data(), s.disc.empty() ? nullptr : s.disc.data(),
                       s.clock.empty() ? nullptr : s.clock.data());
}

}  // namespace

const char *phase_name(Phase p) {
  switch (p) {
    case Phase::Instantiated: return "instantiated";
    case Phase::Initialization: return "initialization mode";
    case Phase::Stepping: return "step mode";
    case Phase::Terminated: return "terminated";
    case Phase::Failed: return "error";
  }
  return "?";
}

bool snapshot_restores_state(int32_t numContinuous, int32_t numDiscrete, int32_t numClock) {
  if (numContinuous < 0 || numDiscrete < 0 || numClock < 0) return false;
  return numContinuous > 0 || numDiscrete > 0;
}

bool module_state_restorable(const vq::Module &mod, std::array<int32_t, 3> *counts) {
  int32_t nc = -1, nd = -1, nk = -1;
  if (mod.VQRT_GetSimState && mod.VQRT_SetSimState)
    mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
  if (counts) *counts = {nc, nd, nk};
  return mod.VQRT_GetSimState && mod.VQRT_SetSimState && snapshot_restores_state(nc, nd, nk);
}

int64_t whole_steps(double h, double base) {
  if (!(h > 0) || !(base > 0) || !std::isfinite(h)) return -1;
  const double n = h / base;
  const double whole = std::round(n);
  if (whole < 1 || whole > kMaxStepsPerCall) return -1;
  if (std::fabs(n - whole) > kStepTolerance * whole) return -1;
  return static_cast<int64_t>(whole);
}

std::string path_from_uri(const std::string &uri, std::string &error) {
  // The scheme and the host are case-insensitive; a plain path is taken as it is.
  auto starts = [&](const char *prefix) {
    const size_t n = std::strlen(prefix);
    if (uri.size() < n) return false;
    for (size_t k = 0; k < n; ++k)
      if (std::tolower(static_cast<unsigned char>(uri[k])) != prefix[k]) return false;
    return true;
  };
  std::string p;
  if (starts("file://localhost/")) p = uri.substr(16);
  else if (starts("file:///")) p = uri.substr(7);
#ifndef _WIN32
  // Another host names a folder on that machine, which is not this one's
  // folder of the same path. (On Windows "//host/share" is such a folder.)
  else if (starts("file://")) {
    const size_t slash = uri.find('/', 7);
    const std::string host = uri.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    error = "the resource location " + uri + " names the host \"" + host +
            "\"; only a folder of this machine is taken (file:///dir, file://localhost/dir or file:/dir)";
    return {};
  }
#endif
  else if (starts("file:/")) p = uri.substr(5);
  else return uri;
  // Percent escapes (%20 for a blank); %00 stays as it is, as a NUL would
  // cut the path short where the system reads it.
  std::string out;
  for (size_t k = 0; k < p.size(); ++k) {
    if (p[k] == '%' && k + 2 < p.size() && std::isxdigit(static_cast<unsigned char>(p[k + 1])) &&
        std::isxdigit(static_cast<unsigned char>(p[k + 2])) && p.compare(k + 1, 2, "00") != 0) {
      out += static_cast<char>(std::stoi(p.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      out += p[k];
    }
  }
#ifdef _WIN32
  (void)error;  // every host is a network folder there
  // "/C:/dir" names "C:/dir".
  if (out.size() > 2 && out[0] == '/' && out[2] == ':') out.erase(0, 1);
#endif
  return out;
}

namespace {

// The interface's strings are UTF-8: on Windows a path is made from them and
// given back as UTF-8, not in the ANSI code page.
fs::path path_of(const std::string &utf8) {
#ifdef _WIN32
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return fs::path(utf8);
#endif
}

std::string text_of(const fs::path &p) {
#ifdef _WIN32
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
#else
  return p.string();
#endif
}

}  // namespace

std::string find_module_in(const std::string &resourceDir, std::string &error) {
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto &e : fs::directory_iterator(path_of(resourceDir), ec))
    if (e.is_regular_file(ec) && e.path().extension() == kLibraryExtension) found.push_back(text_of(e.path()));
  if (ec) {
    error = "cannot read the FMU's resource folder \"" + resourceDir + "\": " + ec.message();
    return {};
  }
  if (found.size() != 1) {
    error = "the FMU's resource folder \"" + resourceDir + "\" holds " + std::to_string(found.size()) +
            " module files (" + kLibraryExtension + "); it must hold exactly one";
    return {};
  }
  return found.front();
}

std::unique_ptr<Instance> Instance::create(const std::string &name, const std::string &resourceDir,
                                           const std::string &token, LogSink log) {
  std::unique_ptr<Instance> in(new Instance());
  in->name_ = name;
  in->log_ = std::move(log);
  std::string error;
  in->modulePath_ = find_module_in(resourceDir, error);
  if (in->modulePath_.empty()) {
    in->log(Status::Error, "instantiate: " + error);
    return nullptr;
  }
  if (!in->mod_.load_private_copy(in->modulePath_)) {
    in->log(Status::Error, "instantiate: cannot load the module " + in->modulePath_ + ": " + in->mod_.error());
    return nullptr;
  }
  if (!in->initialise_module(error)) {
    in->log(Status::Error, "instantiate: " + error);
    return nullptr;
  }
  const std::string own = variables_token(in->vars_);
  // An importer passes the token of the model description: an empty one is
  // no match either.
  if (token.empty()) {
    in->log(Status::Error, "instantiate: the token is empty; it must be the one of the modelDescription.xml "
                           "(guid in FMI 2, instantiationToken in FMI 3), which for the module " +
                               in->modulePath_ + " is " + own);
    return nullptr;
  }
  if (token != own) {
    in->log(Status::Error, "instantiate: the token " + token + " of the model description does not match the module " +
                               in->modulePath_ + ", whose variables give " + own +
                               " (the modelDescription.xml was not written for this module)");
    return nullptr;
  }
  return in;
}

bool Instance::initialise_module(std::string &error) {
  const char *missing = nullptr;
  if (!mod_.VQRT_ModelUpdate) missing = "VQRT_ModelUpdate";
  else if (!mod_.VQRT_FinalizeModel) missing = "VQRT_FinalizeModel";
  else if (!mod_.VQRT_GetModelSpec) missing = "VQRT_GetModelSpec";
  else if (!mod_.VQRT_GetExtIOSpec) missing = "VQRT_GetExtIOSpec";
  if (missing) {
    error = modulePath_ + " is not a model module: it does not export " + missing;
    return false;
  }
  double base = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  const int32_t rc = mod_.VQRT_InitializeModel(-1.0, &base, &nin, &nout, &ntasks);
  initialised_ = true;
  std::string msg = vqhost::module_error(mod_);
  if (rc != 0 || !msg.empty()) {
    error = "the module's initialisation failed (VQRT_InitializeModel returned " + std::to_string(rc) + ")" +
            (msg.empty() ? "" : ": " + msg);
    return false;
  }
  info_ = vqhost::describe_from_api(mod_);
  // The storage types as the host finds them, so that a value the
  // parameter cannot hold is refused as the host refuses it.
  vqhost::probe_param_storage(mod_, info_);
  base_ = base > 0 ? base : info_.baseStep();
  if (!(base_ > 0)) {
    error = "the module reports no base step";
    return false;
  }
  try {
    vars_ = make_variables(info_);
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
  inputStorage_.clear();
  for (size_t p = 0; p < info_.inputs.size(); ++p)
    inputStorage_.push_back(vqhost::input_storage(info_, static_cast<int32_t>(p)));
  inputs_.assign(count_of(vars_, VarKind::Input), 0.0);
  outputs_.assign(count_of(vars_, VarKind::Output), 0.0);
  signals_.assign(count_of(vars_, VarKind::Signal), 0.0);
  for (const auto &v : vars_)
    if (v.kind == VarKind::Input && v.start) inputs_[static_cast<size_t>(v.offset + v.element)] = *v.start;
  probeIndices_.assign(1, 1);
  for (const auto &s : info_.signals) probeIndices_.push_back(s.index);
  probeBuffer_.assign(2 + signals_.size(), 0.0);
  fullSnapshot_ = module_state_restorable(mod_, &snapshotCounts_);
  steps_ = 0;
  stopRequested_ = false;
  stopTime_.reset();
  setUp_ = false;
  pendingParams_.clear();
  finalParams_.clear();
  started_ = false;
  phase_ = Phase::Instantiated;
  return true;
}

Instance::~Instance() { finalise_module(); }

// Can be called repeatedly: initialised_ is cleared first, so one initialisation gets at most one
// finalisation, also when terminate has already done it and reset or the destructor follows.
void Instance::finalise_module() {
  if (!initialised_) return;
  initialised_ = false;
  mod_.VQRT_FinalizeModel();
}

const char *log_category(Status s) {
  switch (s) {
    case Status::OK: return "logAll";
    case Status::Warning: return "logStatusWarning";
    case Status::Discard: return "logStatusDiscard";
    case Status::Error: return "logStatusError";
    case Status::Fatal: return "logStatusFatal";
  }
  return "logStatusError";
}

const std::vector<LogCategory> &log_categories() {
  static const std::vector<LogCategory> c{
      {"logStatusError", "errors: the module's messages, refused calls"},
      {"logStatusWarning", "warnings"},
      {"logStatusDiscard", "information the FMU cannot give (a status it does not keep)"},
      {"logStatusFatal", "failures inside the FMU"},
      {"logAll", "every message"},
  };
  return c;
}

bool is_log_category(const char *name) {
  if (name == nullptr) return false;
  for (const auto &c : log_categories())
    if (std::strcmp(c.name, name) == 0) return true;
  return false;
}

// Gives the new on/off state of the debug messages. An empty list stands for all categories;
// otherwise the state changes only if "logAll" is named. With wasOn true, loggingOn false and just
// "logStatusError" listed, the result stays true.
bool debug_messages_after(bool wasOn, bool loggingOn, size_t n, const char *const categories[]) {
  if (n == 0) return loggingOn;
  for (size_t k = 0; k < n; ++k)
    if (categories != nullptr && categories[k] != nullptr && std::strcmp(categories[k], log_category(Status::OK)) == 0)
      return loggingOn;
  return wasOn;
}

// Returns a message about the first unknown name, or an empty string when all are known. A null
// entry, or a null array with n above 0, counts as unknown and is shown as "(null)".
std::string unknown_log_category(size_t n, const char *const categories[]) {
  for (size_t k = 0; k < n; ++k) {
    const char *cat = categories != nullptr ? categories[k] : nullptr;
    if (is_log_category(cat)) continue;
    std::string valid;
    for (const auto &c : log_categories()) valid += std::string(valid.empty() ? "" : ", ") + c.name;
    return std::string("unknown log category \"") + (cat ? cat : "(null)") + "\" (valid: " + valid + ")";
  }
  return {};
}

void Instance::log(Status s, const std::string &message) {
  if (!log_) return;
  log_(s, log_category(s), message);
}

// Logs and returns Error but leaves the phase alone, so the instance can go on after a refused
// call. module_failure is the variant that also ends the run.
Status Instance::refuse(const char *fn, const std::string &why) {
  log(Status::Error, std::string(fn) + ": " + why);
  return Status::Error;
}

Status Instance::decline(const char *fn, const std::string &why) {
  log(Status::Discard, std::string(fn) + ": " + why);
  return Status::Discard;
}

// Moves the instance to Failed, from which it can still be read, terminated or reset, but not
// stepped.
Status Instance::module_failure(const char *fn, const std::string &what) {
  std::string msg = vqhost::module_error(mod_);
  phase_ = Phase::Failed;
  return refuse(fn, what + (msg.empty() ? std::string() : ": " + msg));
}

Status Instance::check_phase(const char *fn, std::initializer_list<Phase> allowed) {
  for (Phase p : allowed)
    if (p == phase_) return Status::OK;
  std::string list;
  for (Phase p : allowed) list += std::string(list.empty() ? "" : " or ") + phase_name(p);
  return refuse(fn, std::string("not allowed in ") + phase_name(phase_) + " (allowed in " + list + ")");
}

Status Instance::setup(double startTime, std::optional<double> stopTime, const char *fn) {
  if (check_phase(fn, {Phase::Instantiated}) != Status::OK) return Status::Error;
  if (startTime != 0.0)
    return refuse(fn, "the start time must be 0 s, got " + fmt(startTime) + " s (the module's clock starts at 0)");
  if (stopTime && !(*stopTime >= 0)) return refuse(fn, "the stop time must be 0 s or later, got " + fmt(*stopTime));
  stopTime_ = stopTime;
  setUp_ = true;
  return Status::OK;
}

Status Instance::enter_initialization(const char *fn) {
  if (check_phase(fn, {Phase::Instantiated}) != Status::OK) return Status::Error;
  // FMI 3 sets the experiment up in the same call; FMI 2 in a call of its own first.
  if (!setUp_)
    return refuse(fn, "the experiment is not set up: fmi2SetupExperiment must succeed after instantiation (and "
                      "after a reset) before initialisation mode is entered");
  phase_ = Phase::Initialization;
  return Status::OK;
}

// Closes the parameter transaction opened by set_real; index -1 is the commit call. With nothing
// pending the module is not called. The pending values are dropped before the call, so a failed
// commit leaves none behind.
Status Instance::commit_parameters(const char *fn) {
  if (pendingParams_.empty()) return Status::OK;
  pendingParams_.clear();
  if (mod_.VQRT_SetParameter(-1, 0, 0.0) != 0) return module_failure(fn, "the parameter commit failed");
  return Status::OK;
}

Status Instance::start_module(const char *fn) {
  if (check_start_routes(fn) != Status::OK) return Status::Error;
  if (commit_parameters(fn) != Status::OK) return Status::Error;
  if (mod_.VQRT_ModelStart) mod_.VQRT_ModelStart();
  if (!vqhost::module_error(mod_).empty()) return module_failure(fn, "the module's start failed");
  if (const double *staged = mod_.global<double>("vq_extout"))
    std::copy(staged, staged + outputs_.size(), outputs_.begin());
  started_ = true;
  return Status::OK;
}

Status Instance::unstart(const char *fn) {
  DecodedState d;
  d.phase = phase_;
  d.inputs = inputs_;
  d.outputs = outputs_;
  d.signals = signals_;
  for (const auto &v : vars_) {
    if (v.kind != VarKind::Parameter) continue;
    d.params.push_back(0.0);
    if (parameter_value(v, d.params.back(), fn) != Status::OK) return Status::Error;
  }
  return restore_unstarted(d, fn);
}

Status Instance::rebuild(const char *fn) {
  const std::optional<double> stop = stopTime_;
  const bool setUp = setUp_;
  finalise_module();
  std::string error;
  if (!initialise_module(error)) {
    phase_ = Phase::Failed;
    return refuse(fn, error);
  }
  stopTime_ = stop;
  setUp_ = setUp;
  return Status::OK;
}

Status Instance::exit_initialization(const char *fn) {
  if (check_phase(fn, {Phase::Initialization}) != Status::OK) return Status::Error;
  // Started already when an output was read in initialisation mode.
  if (!started_ && start_module(fn) != Status::OK) return Status::Error;
  phase_ = Phase::Stepping;
  log(Status::OK, std::string(fn) + ": the module started; steps of " + fmt(base_) + " s or a whole multiple");
  return Status::OK;
}

Status Instance::do_step(double t, double h, bool &terminate, const char *fn) {
  terminate = false;
  if (check_phase(fn, {Phase::Stepping}) != Status::OK) return Status::Error;
  if (stopRequested_) return refuse(fn, "the module stopped the run at t = " + fmt(time()) + " s");
  const double now = time();
  // Written so that a NaN communication point is refused too.
  if (!(std::fabs(t - now) <= 1e-9 * std::max(1.0, std::fabs(now))))
    return refuse(fn, "the communication point " + fmt(t) + " s is not the instance's time " + fmt(now) +
                          " s (steps are taken one after the other from 0 s)");
  const int64_t n = whole_steps(h, base_);
  if (n < 0 && std::isfinite(h) && h / base_ > kMaxStepsPerCall)
    return refuse(fn, "the communication step size " + fmt(h) + " s is more than " + fmt(kMaxStepsPerCall) +
                          " base steps of " + fmt(base_) + " s; take it in shorter steps");
  if (n < 0)
    return refuse(fn, "the communication step size " + fmt(h) + " s is not a whole multiple of the base step " +
                          fmt(base_) + " s: this FMU cannot handle a variable communication step size; use " +
                          fmt(base_) + " s or a multiple (within a relative 1e-9)");
  if (stopTime_ && static_cast<double>(steps_ + n) * base_ > *stopTime_ * (1 + 1e-12) + 1e-12)
    return refuse(fn, "the step to " + fmt(static_cast<double>(steps_ + n) * base_) + " s passes the stop time " +
                          fmt(*stopTime_) + " s");
  if (commit_parameters(fn) != Status::OK) return Status::Error;
  for (int64_t k = 0; k < n; ++k) {
    double modelTime = 0.0;
    const int32_t rc = mod_.VQRT_Schedule(inputs_.data(), outputs_.data(), &modelTime, nullptr);
    if (k + 1 == n && mod_.VQRT_ProbeSignals && !signals_.empty()) {
      int32_t len = static_cast<int32_t>(probeBuffer_.size());
      mod_.VQRT_ProbeSignals(probeIndices_.data(), static_cast<int32_t>(probeIndices_.size()), probeBuffer_.data(),
                             &len);
      if (len == static_cast<int32_t>(probeBuffer_.size()))
        std::copy(probeBuffer_.begin() + 2, probeBuffer_.end(), signals_.begin());
    }
    mod_.VQRT_ModelUpdate();
    ++steps_;
    if (rc != 0) {
      if (!vqhost::module_error(mod_).empty())
        return module_failure(fn, "the module reported an error in the base step at t = " + fmt(modelTime) + " s");
      stopRequested_ = true;
      terminate = true;
      log(Status::OK, std::string(fn) + ": the module stopped the run at t = " + fmt(modelTime) + " s");
      return Status::OK;
    }
  }
  return Status::OK;
}

Status Instance::terminate(const char *fn) {
  // Terminate ends a run: in step mode. An instance in the error phase takes
  // it too, as importers end a failed run with terminate and free.
  if (check_phase(fn, {Phase::Stepping, Phase::Failed}) != Status::OK) return Status::Error;
  const bool wasFailed = phase_ == Phase::Failed;
  // The parameters stay readable after the module is finalised. An error
  // phase set from a state has no module: its values are these already.
  std::map<uint32_t, double> kept;
  for (const auto &v : vars_) {
    if (v.kind != VarKind::Parameter) continue;
    double x = 0.0;
    if (get_real(&v.vr, 1, &x, fn) == Status::OK) kept[v.vr] = x;
  }
  finalParams_ = std::move(kept);
  phase_ = Phase::Terminated;
  // A state of the error phase restored has no module left to finalise.
  const int32_t rc = initialised_ ? mod_.VQRT_FinalizeModel() : 0;
  initialised_ = false;
  started_ = false;
  if (rc != 0 && !wasFailed) {
    std::string msg = vqhost::module_error(mod_);
    return refuse(fn, "the module's finalisation failed" + (msg.empty() ? std::string() : ": " + msg));
  }
  return Status::OK;
}

Status Instance::reset(const char *fn) {
  // As instantiated: no stop time either, and the experiment to be set up again.
  stopTime_.reset();
  setUp_ = false;
  return rebuild(fn);
}

Status Instance::get_real(const uint32_t *vr, size_t n, double *values, const char *fn) {
  if (check_phase(fn, {Phase::Initialization, Phase::Stepping, Phase::Terminated, Phase::Failed}) != Status::OK)
    return Status::Error;
  if (n > 0 && (vr == nullptr || values == nullptr)) return refuse(fn, "null value reference or value array");
  for (size_t k = 0; k < n; ++k)
    if (!find_variable(vars_, vr[k])) return refuse(fn, "unknown value reference " + std::to_string(vr[k]));
  // An output read in initialisation mode is the module's initial output:
  // the module starts with the parameters written so far (as the exit from
  // initialisation would start it), and a parameter written after that
  // starts it again from its initialisation.
  if (phase_ == Phase::Initialization && !started_)
    for (size_t k = 0; k < n; ++k)
      if (find_variable(vars_, vr[k])->kind == VarKind::Output) {
        if (start_module(fn) != Status::OK) return Status::Error;
        break;
      }
  for (size_t k = 0; k < n; ++k) {
    const Variable *v = find_variable(vars_, vr[k]);
    const size_t at = static_cast<size_t>(v->offset + v->element);
    switch (v->kind) {
      case VarKind::Time: values[k] = time(); break;
      case VarKind::Input: values[k] = inputs_[at]; break;
      case VarKind::Output: values[k] = outputs_[at]; break;
      case VarKind::Signal: values[k] = signals_[at]; break;
      case VarKind::Parameter:
        if (parameter_value(*v, values[k], fn) != Status::OK) return Status::Error;
        break;
    }
  }
  return Status::OK;
}

Status Instance::parameter_value(const Variable &v, double &value, const char *fn) {
  auto p = pendingParams_.find(v.vr);
  auto f = finalParams_.find(v.vr);
  if (p != pendingParams_.end()) {
    value = p->second;
  } else if (!initialised_ && f != finalParams_.end()) {
    value = f->second;
  } else if (!initialised_ || !mod_.VQRT_GetParameter || mod_.VQRT_GetParameter(v.index, v.element, &value) != 0) {
    return refuse(fn, "the module did not give the value of parameter \"" + v.name + "\"");
  }
  return Status::OK;
}

Status Instance::set_real(const uint32_t *vr, size_t n, const double *values, const char *fn) {
  if (check_phase(fn, {Phase::Instantiated, Phase::Initialization, Phase::Stepping}) != Status::OK)
    return Status::Error;
  if (n > 0 && (vr == nullptr || values == nullptr)) return refuse(fn, "null value reference or value array");
  // Every value is checked before any is set, so that a call refused sets
  // none (a value the module itself refuses is known at its write only: the
  // values before it in the call are set).
  for (size_t k = 0; k < n; ++k) {
    const Variable *v = find_variable(vars_, vr[k]);
    if (!v) return refuse(fn, "unknown value reference " + std::to_string(vr[k]));
    if (v->kind == VarKind::Input) {
      // A value a whole-number input port cannot hold is refused, as the host
      // refuses it: the module would convert it silently.
      try {
        const auto port = static_cast<size_t>(v->index);
        vqhost::check_input_value(inputStorage_.at(port), info_.inputs.at(port), values[k],
                                  "value reference " + std::to_string(v->vr));
      } catch (const vqhost::UsageError &e) {
        return refuse(fn, e.what());
      }
    } else if (v->kind == VarKind::Parameter) {
      bool own = false;
      std::string rounded;
      if (check_parameter_value(*v, values[k], own, rounded, fn) != Status::OK) return Status::Error;
    } else {
      return refuse(fn, "variable \"" + v->name + "\" (value reference " + std::to_string(v->vr) + ") is " +
                            (v->kind == VarKind::Time ? "the time" : with_article(kind_name(v->kind))) +
                            " and cannot be set; only inputs and parameters can");
    }
  }
  Status status = Status::OK;
  for (size_t k = 0; k < n; ++k) {
    const Variable *v = find_variable(vars_, vr[k]);
    if (v->kind == VarKind::Input) {
      inputs_[static_cast<size_t>(v->offset + v->element)] = values[k];
      continue;
    }
    const Status s = set_parameter(*v, values[k], fn);
    if (s == Status::Error) return s;
    status = std::max(status, s);
  }
  return status;
}

Status Instance::check_parameter_value(const Variable &v, double value, bool &own, std::string &rounded,
                                       const char *fn) {
  // A value that is not a finite number but is the parameter's own (a NaN or
  // infinite default, which an importer sets back from its start value)
  // changes nothing and is taken without a write.
  double now = 0.0;
  own = !std::isfinite(value) && !pendingParams_.count(v.vr) && initialised_ && mod_.VQRT_GetParameter &&
        mod_.VQRT_GetParameter(v.index, v.element, &now) == 0 && (std::isnan(now) ? std::isnan(value) : now == value);
  if (own) return Status::OK;
  // A value the parameter's storage type cannot hold, and one that is not
  // a finite number, is refused, as the host refuses it: the module would
  // take it silently. One a single-precision parameter rounds is written
  // with a warning. A waypoint of a route is a position, as everywhere in the
  // host.
  try {
    if (is_route(v.index)) vqhost::check_route_element(v.element, value, "parameter \"" + v.name + "\"");
    rounded = vqhost::check_storable(storage_of(v.index), value, "parameter \"" + v.name + "\"");
  } catch (const vqhost::UsageError &e) {
    return refuse(fn, e.what());
  }
  return Status::OK;
}

Status Instance::set_parameter(const Variable &v, double value, const char *fn) {
  if (!mod_.VQRT_SetParameter) return refuse(fn, "the module has no parameter service");
  bool own = false;
  std::string rounded;
  if (check_parameter_value(v, value, own, rounded, fn) != Status::OK) return Status::Error;
  if (own) return Status::OK;
  // Started for an output read: the parameter's own value changes nothing,
  // another one is written into the module initialised again, whose
  // variable table is made anew (`v` is no longer in it). A refused value
  // leaves the module started.
  const bool restart = phase_ == Phase::Initialization && started_;
  double cur = 0.0;
  if (restart && parameter_value(v, cur, fn) == Status::OK && std::memcmp(&cur, &value, sizeof cur) == 0)
    return Status::OK;
  if (mod_.VQRT_SetParameter(v.index, v.element, value) != 0) {
    std::string msg = vqhost::module_error(mod_);
    take_back_refused(v);
    return refuse(fn, "the module refused the value " + fmt(value) + " for parameter \"" + v.name + "\"" +
                          (msg.empty() ? std::string() : ": " + msg));
  }
  if (restart) {
    // The module initialised again drops this write; the value is written
    // into that module.
    const uint32_t vr = v.vr;
    if (unstart(fn) != Status::OK) return Status::Error;
    const Variable *again = find_variable(vars_, vr);
    if (!again) return refuse(fn, "unknown value reference " + std::to_string(vr));
    return set_parameter(*again, value, fn);
  }
  pendingParams_[v.vr] = value;
  if (rounded.empty()) return Status::OK;
  log(Status::Warning, std::string(fn) + ": " + rounded);
  return Status::Warning;
}

// A write the module refused may have marked its transaction failed, and
// closing that transaction applies the writes made in it at once. So the
// parameters written in it (the refused one too) first get back the values
// in effect, the transaction is closed, changing nothing, and the pending
// values are written into a new one: they take effect at the next commit,
// as if the refused write had not been made. A module that does not give
// its values back closes the transaction as it is.
void Instance::take_back_refused(const Variable &refused) {
  const auto in_effect = [&](const Variable &v) {
    double x = 0.0;
    if (mod_.VQRT_GetParameter(v.index, v.element, &x) == 0) mod_.VQRT_SetParameter(v.index, v.element, x);
  };
  if (mod_.VQRT_GetParameter) {
    in_effect(refused);
    for (const auto &[vr, value] : pendingParams_) in_effect(*find_variable(vars_, vr));
  }
  mod_.VQRT_SetParameter(-1, 0, 0.0);
  if (!mod_.VQRT_GetParameter) pendingParams_.clear();
  for (auto p = pendingParams_.begin(); p != pendingParams_.end();) {
    const Variable &v = *find_variable(vars_, p->first);
    p = mod_.VQRT_SetParameter(v.index, v.element, p->second) == 0 ? std::next(p) : pendingParams_.erase(p);
  }
}

Status Instance::check_start_routes(const char *fn) {
  for (const auto &p : info_.params) {
    if (!vqhost::is_route_param(p)) continue;
    std::vector<double> route;
    for (const auto &v : vars_) {
      if (v.kind != VarKind::Parameter || v.index != p.index) continue;
      route.push_back(0.0);
      if (parameter_value(v, route.back(), fn) != Status::OK) return Status::Error;
    }
    try {
      vqhost::check_start_route(p, route);
    } catch (const vqhost::UsageError &e) {
      return refuse(fn, std::string(e.what()) + "; set the route's waypoints within the bound before the start");
    }
  }
  return Status::OK;
}

bool Instance::is_route(int32_t paramIndex) const {
  for (const auto &p : info_.params)
    if (p.index == paramIndex) return vqhost::is_route_param(p);
  return false;
}

std::string Instance::storage_of(int32_t paramIndex) const {
  for (const auto &p : info_.params)
    if (p.index == paramIndex) return vqhost::param_storage(p);
  return {};
}

// Answers calls for a type this FMU has no variables of: an empty request is fine, any other is
// refused. The first reference alone is looked up, to name a variable in the message.
Status Instance::no_variables_of_type(const uint32_t *vr, size_t n, const char *type, const char *ownType,
                                      const char *fn) {
  if (n == 0) return Status::OK;
  if (vr == nullptr) return refuse(fn, "null value reference array");
  const Variable *v = find_variable(vars_, vr[0]);
  if (!v) return refuse(fn, "unknown value reference " + std::to_string(vr[0]));
  return refuse(fn, "variable \"" + v->name + "\" (value reference " + std::to_string(vr[0]) +
                        ") is " + with_article(ownType) + "; this FMU has no " + type + " variables");
}

Status Instance::save_state(std::vector<uint8_t> &bytes, const char *fn) {
  if (!fullSnapshot_)
    return refuse(fn, "the module's snapshot holds only its clock, not its dynamic state: this FMU cannot get "
                      "and set its state");
  // In step mode the module's snapshot; in another phase the values alone,
  // as the module's state there is its initialisation (before the start) or
  // gone (after terminate or an error).
  const bool stepping = phase_ == Phase::Stepping;
  Snapshot s;
  if (stepping && !get_snapshot(mod_, s)) return refuse(fn, "the module's snapshot size query gave negative counts");
  std::vector<double> params;
  for (const auto &v : vars_) {
    if (v.kind != VarKind::Parameter) continue;
    params.push_back(0.0);
    if (parameter_value(v, params.back(), fn) != Status::OK) return Status::Error;
  }
  bytes.clear();
  ByteWriter w(bytes);
  w.text(stepping ? kStateMagic : kStateMagicWithPhase);
  w.text(variables_token(vars_));
  w.put(steps_);
  w.put(static_cast<uint8_t>(stopRequested_));
  w.list(inputs_);
  w.list(outputs_);
  w.list(signals_);
  w.list(params);
  w.list(s.cont);
  w.list(s.disc);
  w.list(s.clock);
  if (!stepping) w.put(static_cast<uint8_t>(phase_));
  w.put(state_checksum(bytes.data(), bytes.size()));
  return Status::OK;
}

// The checks of a state's bytes, the same at deserialisation and at restore:
// the format, the FMU that saved it and every list's size against this
// instance. Empty when the bytes are a state of this instance; fills `out`.
std::string Instance::decode_state(const std::vector<uint8_t> &bytes, DecodedState &out) const {
  const auto fits = [](size_t n, int32_t count) { return count >= 0 && n == static_cast<size_t>(count); };
  try {
    ByteReader r(bytes);
    const std::string magic = r.text();
    if (magic != kStateMagic && magic != kStateMagicWithPhase && magic != kStateMagicUnchecked)
      return "not a state of this FMU (unknown format)";
    // The checksum, the last 8 bytes, is compared once the layout is read.
    const bool checked = magic != kStateMagicUnchecked;
    if (checked) {
      if (bytes.size() - r.position() < sizeof(uint64_t)) throw std::runtime_error("the state ends early");
      r.limit(bytes.size() - sizeof(uint64_t));
    }
    if (r.text() != variables_token(vars_)) return "the state was saved by another FMU";
    out.steps = r.get<int64_t>();
    out.stop = r.get<uint8_t>() != 0;
    out.inputs = r.list<double>();
    out.outputs = r.list<double>();
    out.signals = r.list<double>();
    out.params = r.list<double>();
    out.cont = r.list<double>();
    out.disc = r.list<double>();
    out.clock = r.list<int32_t>();
    out.phase = Phase::Stepping;
    if (magic == kStateMagicWithPhase) {
      const uint8_t phase = r.get<uint8_t>();
      if (phase > static_cast<uint8_t>(Phase::Failed)) return "the state names no phase of an instance";
      out.phase = static_cast<Phase>(phase);
    }
    if (!r.done()) return "the state does not fit this instance (bytes after its end)";
    uint64_t sum = 0;
    if (checked) std::memcpy(&sum, bytes.data() + r.position(), sizeof sum);
    if (checked && sum != state_checksum(bytes.data(), r.position()))
      return "the state's checksum does not match its bytes (they were changed after the state was saved)";
  } catch (const std::exception &e) {
    return std::string("the state cannot be read: ") + e.what();
  }
  // Only a state of step mode holds the module's snapshot.
  const bool snapshotFits = out.phase == Phase::Stepping
                                ? fits(out.cont.size(), snapshotCounts_[0]) && fits(out.disc.size(), snapshotCounts_[1]) &&
                                      fits(out.clock.size(), snapshotCounts_[2])
                                : out.cont.empty() && out.disc.empty() && out.clock.empty();
  if (out.inputs.size() != inputs_.size() || out.outputs.size() != outputs_.size() ||
      out.signals.size() != signals_.size() || out.params.size() != count_of(vars_, VarKind::Parameter) ||
      !snapshotFits || out.steps < 0)
    return "the state does not fit this instance (sizes differ)";
  return {};
}

Status Instance::check_state(const std::vector<uint8_t> &bytes, const char *fn) {
  if (!fullSnapshot_) return refuse(fn, "this FMU cannot get and set its state (the module's snapshot holds only its clock)");
  DecodedState d;
  const std::string why = decode_state(bytes, d);
  return why.empty() ? Status::OK : refuse(fn, why);
}

Status Instance::restore_state(const std::vector<uint8_t> &bytes, const char *fn) {
  if (!fullSnapshot_) return refuse(fn, "this FMU cannot get and set its state (the module's snapshot holds only its clock)");
  DecodedState d;
  const std::string why = decode_state(bytes, d);
  if (!why.empty()) return refuse(fn, why);
  switch (d.phase) {
    case Phase::Stepping: return restore_stepping(d, fn);
    case Phase::Instantiated:
    case Phase::Initialization: return restore_unstarted(d, fn);
    case Phase::Terminated:
    case Phase::Failed: break;
  }
  // After terminate or an error: the values alone, readable as after
  // terminate; the module is finalised.
  finalise_module();
  started_ = false;
  pendingParams_.clear();
  finalParams_.clear();
  size_t k = 0;
  for (const auto &v : vars_)
    if (v.kind == VarKind::Parameter) finalParams_[v.vr] = d.params[k++];
  phase_ = d.phase;
  steps_ = d.steps;
  stopRequested_ = d.stop;
  inputs_ = std::move(d.inputs);
  outputs_ = std::move(d.outputs);
  signals_ = std::move(d.signals);
  return Status::OK;
}

// The saved parameter values written where they differ from the current ones.
Status Instance::write_parameters(const std::vector<double> &params, const char *fn) {
  size_t k = 0;
  for (const auto &v : vars_) {
    if (v.kind != VarKind::Parameter) continue;
    double cur = 0.0;
    parameter_value(v, cur, fn);
    const double want = params[k++];
    if (std::memcmp(&cur, &want, sizeof cur) != 0 && set_parameter(v, want, fn) > Status::Warning)
      return Status::Error;
  }
  return Status::OK;
}

Status Instance::restore_unstarted(const DecodedState &d, const char *fn) {
  // The module initialised again, not started: the parameters saved are
  // written as an importer writes them before the start.
  if (rebuild(fn) != Status::OK) return Status::Error;
  phase_ = d.phase;
  if (write_parameters(d.params, fn) != Status::OK) return Status::Error;
  steps_ = d.steps;
  stopRequested_ = d.stop;
  inputs_ = d.inputs;
  outputs_ = d.outputs;
  signals_ = d.signals;
  return Status::OK;
}

Status Instance::restore_stepping(DecodedState &d, const char *fn) {
  // An instance not in step mode gets a started module first, as a fresh
  // instance that exits initialisation.
  if (phase_ != Phase::Stepping) {
    if (rebuild(fn) != Status::OK) return Status::Error;
    if (mod_.VQRT_ModelStart) mod_.VQRT_ModelStart();
    if (!vqhost::module_error(mod_).empty()) return module_failure(fn, "the module's start failed");
    started_ = true;
    phase_ = Phase::Stepping;
  }
  Snapshot s;
  s.cont = std::move(d.cont);
  s.disc = std::move(d.disc);
  s.clock = std::move(d.clock);
  set_snapshot(mod_, s);
  steps_ = d.steps;
  stopRequested_ = d.stop;
  inputs_ = std::move(d.inputs);
  outputs_ = std::move(d.outputs);
  signals_ = std::move(d.signals);
  return write_parameters(d.params, fn);
}

}  // namespace vqfmi
