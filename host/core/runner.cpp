#include "host/core/runner.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/core/api_info.h"
#include "host/core/csv.h"
#include "host/core/mat4.h"
#include "host/core/scenario.h"
#include "host/core/trace.h"

namespace fs = std::filesystem;

namespace vqhost {

// ---------------------------------------------------------------------------
// Session

Session::Session(const std::string &path) {
  if (!fs::exists(path)) throw UsageError("no such module file: " + path);
  if (!mod_.load(path)) throw UsageError(path + ": not a loadable model module: " + mod_.error());
  const char *missing = nullptr;
  if (!mod_.VQRT_ModelUpdate) missing = "VQRT_ModelUpdate";
  else if (!mod_.VQRT_FinalizeModel) missing = "VQRT_FinalizeModel";
  else if (!mod_.VQRT_GetModelSpec) missing = "VQRT_GetModelSpec";
  else if (!mod_.VQRT_GetExtIOSpec) missing = "VQRT_GetExtIOSpec";
  if (missing) throw UsageError(path + ": not a model module: it does not export " + missing);
}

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
  baseStep_ = base > 0 ? base : info_.baseStep();
  if (!(baseStep_ > 0)) throw RunError("the module reports no base step");
}

int32_t Session::finalize() {
  if (!initialised_) return 0;
  initialised_ = false;
  return mod_.VQRT_FinalizeModel();
}

// ---------------------------------------------------------------------------
// Names

double parse_number(const std::string &text, const std::string &what) {
  double v;
  if (!parse_double(text, v)) throw UsageError("bad number for " + what + ": \"" + text + "\"");
  return v;
}

namespace {

std::string strip_blanks(const std::string &s) {
  std::string o;
  for (char c : s)
    if (c != ' ' && c != '\t') o += c;
  return o;
}

bool all_digits(const std::string &s) {
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quoted_list(const std::vector<std::string> &v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += "\n  " + std::to_string(i) + "  \"" + v[i] + "\"";
  return s.empty() ? " (none)" : s;
}

}  // namespace

int32_t find_port(const ModuleInfo &info, bool output, const std::string &name) {
  const auto &ports = output ? info.outputs : info.inputs;
  for (const auto &p : ports)
    if (p.name == name) return p.index;
  // Names carry blanks ("Input/Position and velocities/ x"); a name given
  // without them matches when exactly one port does.
  int32_t found = -1, n = 0;
  for (const auto &p : ports)
    if (strip_blanks(p.name) == strip_blanks(name)) found = p.index, ++n;
  if (n == 1) return found;
  std::vector<std::string> names;
  for (const auto &p : ports) names.push_back(p.name);
  throw UsageError(std::string(n > 1 ? "ambiguous " : "unknown ") + (output ? "output" : "input") + " port \"" +
                   name + "\"; the " + (output ? "output" : "input") + " ports of " + info.modelName +
                   " are:" + quoted_list(names));
}

ParamWrite parse_param_write(const ModuleInfo &info, const std::string &text) {
  size_t eq = text.rfind('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError("expected NAME=VALUE for a parameter, got \"" + text + "\"");
  std::string lhs = text.substr(0, eq), rhs = text.substr(eq + 1);
  ParamWrite w;
  w.text = text;
  const ParamInfo *p = nullptr;
  auto byName = [&](const std::string &n) -> const ParamInfo * {
    for (const auto &q : info.params)
      if (q.name == n) return &q;
    return nullptr;
  };
  p = byName(lhs);
  if (!p && all_digits(lhs)) {
    size_t k = std::stoul(lhs);
    if (k < info.params.size()) p = &info.params[k];
  }
  if (!p && !lhs.empty() && lhs.back() == ']') {
    size_t lb = lhs.rfind('[');
    if (lb != std::string::npos && all_digits(lhs.substr(lb + 1, lhs.size() - lb - 2))) {
      std::string base = lhs.substr(0, lb);
      p = byName(base);
      if (!p && all_digits(base) && std::stoul(base) < info.params.size()) p = &info.params[std::stoul(base)];
      if (p) w.element = static_cast<int32_t>(std::stol(lhs.substr(lb + 1, lhs.size() - lb - 2)));
    }
  }
  if (!p) {
    std::vector<std::string> names;
    for (const auto &q : info.params) names.push_back(q.name);
    throw UsageError("unknown parameter \"" + lhs + "\"; the parameters of " + info.modelName +
                     " are (NAME, NAME[k] for element k from 0, or the position):" + quoted_list(names));
  }
  w.param = p->index;
  std::vector<std::string> parts;
  {
    std::string cur;
    for (char c : rhs) {
      if (c == ',') parts.push_back(cur), cur.clear();
      else cur += c;
    }
    parts.push_back(cur);
  }
  for (const auto &s : parts) w.values.push_back(parse_number(s, "parameter \"" + p->name + "\""));
  if (w.element >= 0) {
    if (w.element >= p->width)
      throw UsageError("element " + std::to_string(w.element) + " of parameter \"" + p->name +
                       "\" does not exist: it has " + std::to_string(p->width) + " element(s), 0 to " +
                       std::to_string(p->width - 1));
    if (w.values.size() != 1)
      throw UsageError("one value expected for \"" + lhs + "\", got " + std::to_string(w.values.size()));
  } else if (static_cast<int32_t>(w.values.size()) != p->width) {
    throw UsageError("parameter \"" + p->name + "\" has " + std::to_string(p->width) + " element(s), got " +
                     std::to_string(w.values.size()) + " value(s); give " + std::to_string(p->width) +
                     " comma-separated values or NAME[k]=VALUE");
  }
  return w;
}

int32_t find_signal(const ModuleInfo &info, const std::string &text) {
  if (all_digits(text)) {
    size_t k = std::stoul(text);
    if (k < info.signals.size()) return static_cast<int32_t>(k);
    throw UsageError("signal position " + text + " is out of range: " + info.modelName + " has " +
                     std::to_string(info.signals.size()) + " signals (0 to " +
                     std::to_string(static_cast<long>(info.signals.size()) - 1) + ")");
  }
  for (const auto &s : info.signals)
    if (s.identifier() == text) return s.index;
  std::vector<std::string> ids;
  for (const auto &s : info.signals) ids.push_back(s.identifier());
  throw UsageError("unknown signal \"" + text + "\"; the signals of " + info.modelName +
                   " are (identifier or position):" + quoted_list(ids));
}

// ---------------------------------------------------------------------------
// Simulation state

SimState get_sim_state(const vq::Module &mod) {
  SimState s;
  if (!mod.VQRT_GetSimState) throw RunError("the module has no simulation-state snapshot (VQRT_GetSimState)");
  int32_t nc = -1, nd = -1, nk = -1;
  mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
  if (nc < 0 || nd < 0 || nk < 0) throw RunError("the module's snapshot size query gave negative counts");
  std::vector<char> cn(100 * (nc + 1), 0), dn(100 * (nd + 1), 0), kn(100 * (nk + 1), 0);
  s.cont.assign(nc + 1, 0.0);
  s.disc.assign(nd + 1, 0.0);
  s.clock.assign(nk + 1, 0);
  int32_t zc = 0, zd = 0, zk = 0;
  mod.VQRT_GetSimState(&zc, cn.data(), s.cont.data(), &zd, dn.data(), s.disc.data(), &zk, kn.data(),
                       s.clock.data());
  s.cont.resize(nc);
  s.disc.resize(nd);
  s.clock.resize(nk);
  auto names = [](const std::vector<char> &buf, int32_t n) {
    std::vector<std::string> v;
    for (int32_t k = 0; k < n; ++k) v.emplace_back(&buf[100 * k], strnlen(&buf[100 * k], 100));
    return v;
  };
  s.contNames = names(cn, nc);
  s.discNames = names(dn, nd);
  s.clockNames = names(kn, nk);
  return s;
}

void set_sim_state(const vq::Module &mod, const SimState &s) {
  if (!mod.VQRT_SetSimState) throw RunError("the module cannot restore a simulation state (VQRT_SetSimState)");
  mod.VQRT_SetSimState(s.cont.empty() ? nullptr : s.cont.data(), s.disc.empty() ? nullptr : s.disc.data(),
                       s.clock.empty() ? nullptr : s.clock.data());
}

void write_snapshot(const std::string &path, const SimState &s) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  if (!o) throw RunError("cannot write snapshot " + path + ": " + std::strerror(errno));
  char buf[64];
  auto num = [&](double v) {
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  o << "vqhost-snapshot 1\n";
  o << "model\t" << s.model << "\n";
  o << "time\t" << num(s.time) << "\n";
  o << "continuous\t" << s.cont.size() << "\n";
  for (size_t k = 0; k < s.cont.size(); ++k) o << k << "\t" << s.contNames[k] << "\t" << num(s.cont[k]) << "\n";
  o << "discrete\t" << s.disc.size() << "\n";
  for (size_t k = 0; k < s.disc.size(); ++k) o << k << "\t" << s.discNames[k] << "\t" << num(s.disc[k]) << "\n";
  o << "clock\t" << s.clock.size() << "\n";
  for (size_t k = 0; k < s.clock.size(); ++k) o << k << "\t" << s.clockNames[k] << "\t" << s.clock[k] << "\n";
  o.flush();
  if (!o) throw RunError("cannot write snapshot " + path);
}

SimState read_snapshot(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot open snapshot " + path + ": " + std::strerror(errno));
  SimState s;
  std::string line;
  int lineNo = 0;
  auto bad = [&](const std::string &why) { throw UsageError(path + ":" + std::to_string(lineNo) + ": " + why); };
  auto next = [&]() {
    if (!std::getline(in, line)) {
      ++lineNo;
      bad("unexpected end of the snapshot file");
    }
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
  };
  auto fields = [&]() {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line) {
      if (c == '\t') f.push_back(cur), cur.clear();
      else cur += c;
    }
    f.push_back(cur);
    return f;
  };
  auto keyed = [&](const char *key) {
    next();
    auto f = fields();
    if (f.size() != 2 || f[0] != key) bad(std::string("expected \"") + key + "\" followed by a tab and a value");
    return f[1];
  };
  next();
  if (line != "vqhost-snapshot 1") bad("not a vqhost snapshot file (first line \"" + line.substr(0, 40) + "\")");
  s.model = keyed("model");
  s.time = parse_number(keyed("time"), "the snapshot time");
  auto group = [&](const char *key, std::vector<std::string> &names, auto &values) {
    std::string n = keyed(key);
    if (!all_digits(n)) bad(std::string("bad count for ") + key);
    size_t count = std::stoul(n);
    for (size_t k = 0; k < count; ++k) {
      next();
      auto f = fields();
      if (f.size() != 3 || f[0] != std::to_string(k)) bad(std::string("expected item ") + std::to_string(k) +
                                                          " of the " + key + " group: index, name, value");
      double v;
      if (!parse_double(f[2], v)) bad("not a number: \"" + f[2] + "\"");
      names.push_back(f[1]);
      using T = typename std::decay_t<decltype(values)>::value_type;
      values.push_back(static_cast<T>(v));
    }
  };
  group("continuous", s.contNames, s.cont);
  group("discrete", s.discNames, s.disc);
  group("clock", s.clockNames, s.clock);
  return s;
}

// ---------------------------------------------------------------------------
// The run

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void on_sigint(int) { g_interrupted.store(true); }

struct TimedChange {
  double time = 0;
  std::vector<ParamWrite> writes;
  std::string text;
};

CallStats stats_of(std::vector<int64_t> ns) {
  CallStats c;
  if (ns.empty()) return c;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(ns.size()))) ;
    if (k > 0) --k;
    return static_cast<double>(ns[std::min(k, ns.size() - 1)]) * 1e-9;
  };
  c.median = ns.size() % 2 ? static_cast<double>(ns[ns.size() / 2]) * 1e-9
                           : 0.5e-9 * static_cast<double>(ns[ns.size() / 2 - 1] + ns[ns.size() / 2]);
  c.p99 = at(0.99);
  c.max = static_cast<double>(ns.back()) * 1e-9;
  return c;
}

// A transaction from the background loop: writes into the write side, then a commit.
std::string transaction(const vq::Module &mod, const ModuleInfo &info, const std::vector<ParamWrite> &writes) {
  for (const auto &w : writes) {
    const ParamInfo &p = info.params[w.param];
    int32_t rc = 0;
    if (w.element >= 0) {
      rc = mod.VQRT_SetParameter(w.param, w.element, w.values[0]);
    } else if (p.width > 1 && mod.VQRT_SetVectorParameter) {
      rc = mod.VQRT_SetVectorParameter(static_cast<uint32_t>(w.param), w.values.data(),
                                       static_cast<uint32_t>(w.values.size()));
    } else {
      for (size_t e = 0; e < w.values.size() && rc == 0; ++e)
        rc = mod.VQRT_SetParameter(w.param, static_cast<int32_t>(e), w.values[e]);
    }
    if (rc != 0) {
      mod.VQRT_SetParameter(-1, 0, 0.0);  // close the failed transaction
      std::string msg = module_error(mod);
      return "writing \"" + w.text + "\" failed" + (msg.empty() ? "" : ": " + msg);
    }
  }
  if (mod.VQRT_SetParameter(-1, 0, 0.0) != 0) {
    std::string msg = module_error(mod);
    return "the parameter commit failed" + (msg.empty() ? std::string() : ": " + msg);
  }
  return {};
}

std::string inline_writes(const vq::Module &mod, const std::vector<ParamWrite> &writes, int64_t &count) {
  for (const auto &w : writes) {
    for (size_t e = 0; e < w.values.size(); ++e) {
      uint32_t el = w.element >= 0 ? static_cast<uint32_t>(w.element) : static_cast<uint32_t>(e);
      if (mod.VQRT_SetScalarParameterInline(static_cast<uint32_t>(w.param), el, w.values[e]) != 0) {
        std::string msg = module_error(mod);
        return "inline write \"" + w.text + "\" failed" + (msg.empty() ? "" : ": " + msg);
      }
      ++count;
    }
  }
  return {};
}

// After a failed finalisation the module has not rewritten its MAT-file
// headers: the column count may still read 0. Complete them from the data the
// files hold, so the logged data stays readable.
void repair_mat_headers(const fs::path &dir, fs::file_time_type since, std::vector<std::string> &repaired) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".mat") continue;
    if (e.last_write_time(ec) < since) continue;
    int32_t n = complete_mat4_header(e.path().string());
    if (n > 0) repaired.push_back(e.path().filename().string() + " (" + std::to_string(n) + " columns)");
  }
}

struct CwdGuard {
  fs::path saved = fs::current_path();
  ~CwdGuard() {
    std::error_code ec;
    fs::current_path(saved, ec);
  }
};

std::string abs_or_empty(const std::string &p) { return p.empty() ? p : fs::absolute(p).string(); }

}  // namespace

RunResult run_model(const RunOptions &optIn) {
  RunOptions opt = optIn;
  // Options that need no module.
  if (opt.duration && opt.finalTime) throw UsageError("give either --duration or --final-time, not both");
  if (opt.duration && !(std::isfinite(*opt.duration) && *opt.duration > 0))
    throw UsageError("--duration must be a positive number of seconds, got " + format_double(*opt.duration));
  if (opt.finalTime && !(std::isfinite(*opt.finalTime) && *opt.finalTime >= 0))
    throw UsageError("--final-time must be a time of 0 s or more, got " + format_double(*opt.finalTime));
  if (opt.snapshotAt && (!std::isfinite(*opt.snapshotAt) || *opt.snapshotAt < 0))
    throw UsageError("--snapshot-at needs a time of 0 s or more");
  opt.modulePath = abs_or_empty(opt.modulePath);
  opt.inputsCsv = abs_or_empty(opt.inputsCsv);
  opt.csvPath = abs_or_empty(opt.csvPath);
  opt.tracePath = abs_or_empty(opt.tracePath);
  opt.snapshotFile = abs_or_empty(opt.snapshotFile);
  opt.restoreFile = abs_or_empty(opt.restoreFile);
  fs::path workdir = opt.workdir.empty() ? fs::current_path() : fs::absolute(opt.workdir);

  std::optional<CsvTable> csvIn;
  if (!opt.inputsCsv.empty()) csvIn = read_csv(opt.inputsCsv);
  std::optional<SimState> restore;
  if (!opt.restoreFile.empty()) restore = read_snapshot(opt.restoreFile);

  std::vector<std::pair<double, std::string>> tuneTexts;
  for (const auto &t : opt.tunes) {
    size_t colon = t.find(':');
    if (colon == std::string::npos) throw UsageError("expected TIME:NAME=VALUE for --tune, got \"" + t + "\"");
    double time = parse_number(t.substr(0, colon), "the time of --tune \"" + t + "\"");
    if (!std::isfinite(time) || time < 0) throw UsageError("--tune \"" + t + "\": the time must be 0 s or more");
    tuneTexts.push_back({time, t.substr(colon + 1)});
  }

  // The CSV is opened now, so that a path that cannot be written fails
  // before the run rather than after it.
  std::ofstream csvOut;
  if (!opt.csvPath.empty()) {
    csvOut.open(opt.csvPath, std::ios::binary | std::ios::trunc);
    if (!csvOut) throw UsageError("cannot write " + opt.csvPath + ": " + std::strerror(errno));
  }

  std::error_code ec;
  fs::create_directories(workdir, ec);
  if (!fs::is_directory(workdir)) throw UsageError("cannot use work directory " + workdir.string());
  CwdGuard cwdGuard;
  // The modules open their MAT-files relative to the working directory.
  fs::current_path(workdir);
  auto runStart = fs::file_time_type::clock::now();

  RunResult r;
  Session session(opt.modulePath);
  const vq::Module &mod = session.module();
  session.initialize(opt.finalTime ? *opt.finalTime : -1.0);
  const ModuleInfo &info = session.info();
  r.modelName = info.modelName;
  const double h = session.base_step();
  const size_t nin = info.inputs.size(), nout = info.outputs.size();

  // Names.
  std::vector<int32_t> probes;
  for (const auto &p : opt.probes) probes.push_back(find_signal(info, p));
  // A trace without --probe records every signal.
  if (!opt.tracePath.empty() && opt.probes.empty() && mod.VQRT_ProbeSignals)
    for (const auto &s : info.signals) probes.push_back(s.index);
  if (!probes.empty() && !mod.VQRT_ProbeSignals) throw UsageError("the module cannot probe signals");
  std::vector<ParamWrite> sets;
  for (const auto &s : opt.sets) sets.push_back(parse_param_write(info, s));
  std::vector<TimedChange> changes;
  for (const auto &[time, text] : tuneTexts) {
    ParamWrite w = parse_param_write(info, text);
    if (!changes.empty() && std::fabs(changes.back().time - time) < 1e-12) {
      changes.back().writes.push_back(w);
      changes.back().text += "; " + text;
    } else {
      changes.push_back({time, {w}, text});
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const auto &a, const auto &b) { return a.time < b.time; });
  if ((!sets.empty() || !changes.empty()) && !mod.VQRT_SetParameter)
    throw UsageError("the module has no parameter service");
  if (opt.inlineWrites && !changes.empty() && !mod.VQRT_SetScalarParameterInline)
    throw UsageError("--inline: the module has no inline parameter writes (VQRT_SetScalarParameterInline)");
  if (restore && restore->model != info.modelName)
    throw UsageError(opt.restoreFile + ": the snapshot is of model \"" + restore->model + "\", the module is \"" +
                     info.modelName + "\"");

  Scenario scen = make_default_scenario(info);
  std::unique_ptr<InputProvider> provider = opt.scenario ? std::move(scen.provider) : make_zero_inputs();
  std::unique_ptr<PlantLoop> plant = opt.plant ? opt.plant(mod, info, h) : nullptr;
  if (plant) provider = plant->settings();
  if (csvIn) provider = make_csv_inputs(*csvIn, info, std::move(provider));
  r.inputsFrom = provider->describe();
  if (plant) r.inputsFrom += "; " + plant->describe();

  // Header of the recorded table.
  r.header.push_back("time");
  for (const auto &p : info.outputs) r.header.push_back(p.name);
  std::vector<int32_t> probeWidths;
  size_t probeValues = 0;
  for (int32_t s : probes) {
    r.header.push_back(info.signals[s].identifier());
    int32_t w = 1;
    for (int32_t d : info.signals[s].dims) w *= d;
    if (w < 1) w = 1;
    for (int32_t e = 1; e < w; ++e) r.header.push_back(info.signals[s].identifier() + "[" + std::to_string(e) + "]");
    probeWidths.push_back(w);
    probeValues += static_cast<size_t>(w);
  }
  const size_t plantValues = plant ? plant->columns().size() : 0;
  if (plant)
    for (const auto &c : plant->columns()) r.header.push_back(c);

  // Parameters before start.
  if (!sets.empty()) {
    std::string err = transaction(mod, info, sets);
    if (!err.empty()) throw RunError("--set: " + err);
    r.commits++;
  }
  if (mod.VQRT_ModelStart) mod.VQRT_ModelStart();
  {
    std::string err = module_error(mod);
    if (!err.empty()) throw RunError("model start failed: " + err);
  }

  double t0 = 0.0;
  if (restore) {
    SimState now = get_sim_state(mod);
    if (now.cont.size() != restore->cont.size() || now.disc.size() != restore->disc.size() ||
        now.clock.size() != restore->clock.size())
      throw UsageError(opt.restoreFile + ": the snapshot holds " + std::to_string(restore->cont.size()) + "/" +
                       std::to_string(restore->disc.size()) + "/" + std::to_string(restore->clock.size()) +
                       " items, the module " + std::to_string(now.cont.size()) + "/" +
                       std::to_string(now.disc.size()) + "/" + std::to_string(now.clock.size()));
    for (size_t k = 0; k < now.discNames.size(); ++k)
      if (now.discNames[k] != restore->discNames[k])
        throw UsageError(opt.restoreFile + ": discrete item " + std::to_string(k) + " is \"" +
                         restore->discNames[k] + "\" in the snapshot but \"" + now.discNames[k] +
                         "\" in the module (another revision?)");
    set_sim_state(mod, *restore);
    t0 = restore->time;
  }

  // Steps planned.
  int64_t nSteps;
  if (opt.finalTime) nSteps = static_cast<int64_t>(std::floor((*opt.finalTime - t0) / h + 1e-9)) + 1;
  else nSteps = static_cast<int64_t>(
      std::llround((opt.duration ? *opt.duration : plant ? plant->duration() : scen.duration) / h));
  if (nSteps < 1) nSteps = 1;

  const int64_t k0 = static_cast<int64_t>(std::llround(t0 / h));
  std::vector<double> inputs(nin, 0.0), outputs(nout, 0.0), prevOutputs(nout, 0.0);
  if (const double *staged = mod.global<double>("vq_extout"))
    std::copy(staged, staged + nout, prevOutputs.begin());
  std::vector<int32_t> probeIdx(probes.size() + 1, 0);
  probeIdx[0] = 1;
  std::copy(probes.begin(), probes.end(), probeIdx.begin() + 1);
  std::vector<double> probeBuf(2 + probeValues, 0.0);
  const size_t rowWidth = 1 + nout + probeValues + plantValues;
  std::vector<double> data;
  std::vector<double> traceInputs;  // --trace: the inputs of every step
  data.reserve(static_cast<size_t>(std::min<int64_t>(nSteps, 2000000)) * rowWidth);
  std::vector<int64_t> tSched, tUpd, tStep;
  tSched.reserve(static_cast<size_t>(std::min<int64_t>(nSteps, 2000000)));
  tUpd.reserve(tSched.capacity());
  tStep.reserve(tSched.capacity());

  // Background loop: requests from the time-critical thread.
  struct Request {
    int kind;  // 0 transaction, 1 snapshot
    size_t change;
    double time;
    uint64_t seq;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> queue;
  uint64_t posted = 0, completed = 0;
  bool stepperDone = false;
  std::atomic<bool> stop{false};
  std::string bgError, snapshotNote;
  std::atomic<int64_t> commits{0};

  const bool async = opt.asyncTransactions || opt.realtime;
  std::thread background([&] {
    for (;;) {
      Request q;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || stepperDone; });
        if (queue.empty()) return;
        q = queue.front();
        queue.pop_front();
      }
      std::string err;
      if (q.kind == 0) {
        err = transaction(mod, info, changes[q.change].writes);
        if (err.empty()) commits++;
        else err = "--tune " + format_double(changes[q.change].time) + ":" + changes[q.change].text + ": " + err;
      } else {
        try {
          SimState s = get_sim_state(mod);
          s.model = info.modelName;
          s.time = q.time;
          write_snapshot(opt.snapshotFile, s);
        } catch (const std::exception &e) {
          err = e.what();
        }
      }
      std::lock_guard<std::mutex> lk(mu);
      if (q.kind == 1 && err.empty()) snapshotNote = "snapshot at t = " + format_double(q.time) + " s written to " + opt.snapshotFile;
      if (!err.empty() && bgError.empty()) {
        bgError = err;
        stop.store(true);
      }
      completed = std::max(completed, q.seq);
      cv.notify_all();
    }
  });

  auto post = [&](int kind, size_t change, double time, bool wait) {
    std::unique_lock<std::mutex> lk(mu);
    uint64_t seq = ++posted;
    queue.push_back({kind, change, time, seq});
    cv.notify_all();
    if (wait) cv.wait(lk, [&] { return completed >= seq; });
  };

  g_interrupted.store(false);
  auto oldHandler = std::signal(SIGINT, on_sigint);

  std::string endReason, runError;
  int64_t steps = 0, overruns = 0, inlineCount = 0;
  bool rtPriority = false;
  std::thread stepper([&] {
    if (opt.realtime) {
      sched_param sp{};
      sp.sched_priority = 50;
      rtPriority = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    }
    size_t nextChange = 0;
    bool snapshotDone = !opt.snapshotAt;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int64_t hNs = static_cast<int64_t>(std::llround(h * 1e9));
    for (int64_t k = 0; k < nSteps; ++k) {
      // Step times are step numbers times the base step, also after a
      // restore, so a continued run sees the same times as the original.
      const double t = static_cast<double>(k0 + k) * h;
      const double due = t + h * 1e-6;
      // Between steps: timed changes and the snapshot that are due now.
      while (nextChange < changes.size() && changes[nextChange].time <= due) {
        if (opt.inlineWrites) {
          std::string err = inline_writes(mod, changes[nextChange].writes, inlineCount);
          if (!err.empty()) {
            runError = "--tune " + changes[nextChange].text + ": " + err;
            endReason = "inline parameter write failed";
          }
        } else {
          post(0, nextChange, t, !async);
        }
        ++nextChange;
        if (!runError.empty()) break;
      }
      if (!snapshotDone && *opt.snapshotAt <= due) {
        post(1, 0, t, true);
        snapshotDone = true;
      }
      if (!runError.empty()) break;
      if (stop.load()) {
        endReason = "parameter transaction or snapshot failed";
        break;
      }
      if (g_interrupted.load()) {
        endReason = "interrupted";
        break;
      }

      provider->provide(t, prevOutputs, inputs);
      if (plant) plant->before_step(t, prevOutputs, inputs);
      auto a = std::chrono::steady_clock::now();
      double modelTime = 0.0;
      int32_t rc = mod.VQRT_Schedule(inputs.data(), outputs.data(), &modelTime, nullptr);
      auto b = std::chrono::steady_clock::now();
      if (!probes.empty()) {
        int32_t len = static_cast<int32_t>(probeBuf.size());
        mod.VQRT_ProbeSignals(probeIdx.data(), static_cast<int32_t>(probeIdx.size()), probeBuf.data(), &len);
      }
      if (plant && rc == 0) plant->after_schedule(t, outputs);
      auto c = std::chrono::steady_clock::now();
      mod.VQRT_ModelUpdate();
      auto d = std::chrono::steady_clock::now();
      tSched.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
      tUpd.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d - c).count());
      tStep.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d - a).count());
      ++steps;

      if (!opt.tracePath.empty()) traceInputs.insert(traceInputs.end(), inputs.begin(), inputs.end());
      data.push_back(t);
      data.insert(data.end(), outputs.begin(), outputs.end());
      if (probeValues) data.insert(data.end(), probeBuf.begin() + 2, probeBuf.end());
      if (plant) {
        data.resize(data.size() + plantValues);
        plant->record(std::span<double>(data.data() + data.size() - plantValues, plantValues));
      }
      prevOutputs = outputs;

      if (rc != 0) {
        std::string msg = module_error(mod);
        if (!msg.empty()) {
          runError = msg;
          endReason = "error reported by the module";
        } else if (opt.finalTime) {
          endReason = "final time reached (" + format_double(*opt.finalTime) + " s)";
        } else {
          endReason = "the module stopped the run";
        }
        break;
      }
      if (opt.realtime) {
        deadline.tv_nsec += hNs;
        while (deadline.tv_nsec >= 1000000000) deadline.tv_nsec -= 1000000000, deadline.tv_sec++;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec > deadline.tv_nsec))
          ++overruns;
        else
          while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
          }
      }
    }
    if (endReason.empty()) {
      if (opt.finalTime) endReason = "final time reached (" + format_double(*opt.finalTime) + " s)";
      else endReason = "duration reached (" + format_double(static_cast<double>(nSteps) * h) + " s)";
    }
    std::lock_guard<std::mutex> lk(mu);
    stepperDone = true;
    cv.notify_all();
  });
  stepper.join();
  background.join();
  std::signal(SIGINT, oldHandler);

  if (!bgError.empty() && runError.empty()) runError = bgError;
  int32_t fin = session.finalize();
  if (fin != 0 && runError.empty()) {
    runError = module_error(mod);
    if (runError.empty()) runError = "finalisation failed";
    if (endReason.find("error") == std::string::npos) endReason += "; finalisation reported an error";
  }
  std::vector<std::string> repaired;
  if (fin != 0) {
    std::fflush(nullptr);  // the module's open MAT-files
    repair_mat_headers(workdir, runStart, repaired);
  }

  r.steps = steps;
  r.firstTime = static_cast<double>(k0) * h;
  r.lastTime = static_cast<double>(k0 + (steps > 0 ? steps - 1 : 0)) * h;
  r.endReason = endReason;
  r.error = runError;
  r.exitCode = runError.empty() ? 0 : 1;
  r.schedule = stats_of(tSched);
  r.update = stats_of(tUpd);
  r.step = stats_of(tStep);
  r.overruns = overruns;
  r.commits += commits.load();
  r.inlineWrites = inlineCount;
  if (opt.realtime && !rtPriority) r.endReason += " [real-time priority not granted; ran at normal priority]";
  if (!snapshotNote.empty()) r.endReason += "; " + snapshotNote;
  else if (opt.snapshotAt && bgError.empty())
    r.endReason += "; no snapshot written: the run ended before t = " + format_double(*opt.snapshotAt) + " s";
  if (!repaired.empty()) {
    std::string s;
    for (const auto &x : repaired) s += (s.empty() ? "" : ", ") + x;
    r.endReason += "; MAT-file headers completed: " + s;
  }
  for (size_t i = 0; i < static_cast<size_t>(steps); ++i)
    r.rows.emplace_back(data.begin() + i * rowWidth, data.begin() + (i + 1) * rowWidth);

  if (!opt.tracePath.empty()) write_run_trace(opt.tracePath, info, h, k0, r.header, r.rows, traceInputs);
  if (csvOut.is_open()) {
    std::ofstream &o = csvOut;
    for (size_t c = 0; c < r.header.size(); ++c) o << (c ? "," : "") << csv_field(r.header[c]);
    o << "\n";
    char buf[40];
    for (const auto &row : r.rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c == 0) std::snprintf(buf, sizeof buf, "%.12g", row[c]);
        else std::snprintf(buf, sizeof buf, "%.17g", row[c]);
        if (c) o << ',';
        o << buf;
      }
      o << '\n';
    }
    if (!o) throw RunError("cannot write " + opt.csvPath);
  }
  return r;
}

void print_summary(std::ostream &os, const RunOptions &opt, const RunResult &r) {
  auto us = [](double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f us", s * 1e6);
    return std::string(b);
  };
  auto line = [&](const char *what, const CallStats &c) {
    os << "  " << what << "median " << us(c.median) << ", 99th percentile " << us(c.p99) << ", maximum "
       << us(c.max) << "\n";
  };
  os << "vqhost run: model " << r.modelName << " (" << opt.modulePath << ")\n";
  os << "  inputs            " << r.inputsFrom << "\n";
  auto secs = [](double t) {
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", t);
    return std::string(b);
  };
  os << "  steps taken       " << r.steps << " (t = " << secs(r.firstTime) << " to " << secs(r.lastTime)
     << " s)\n";
  os << "  ended because     " << r.endReason << "\n";
  if (!r.error.empty()) os << "  module message    " << r.error << "\n";
  line("VQRT_Schedule     ", r.schedule);
  line("VQRT_ModelUpdate  ", r.update);
  line("whole step        ", r.step);
  if (opt.realtime) os << "  overruns          " << r.overruns << " of " << r.steps << " steps\n";
  os << "  parameter commits " << r.commits << ", inline writes " << r.inlineWrites << "\n";
  if (!opt.csvPath.empty()) os << "  CSV               " << opt.csvPath << " (" << r.rows.size() << " rows)\n";
}

}  // namespace vqhost
