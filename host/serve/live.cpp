#include "host/serve/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "host/core/names.h"
#include "host/core/scenario.h"

namespace vqhost::serve {

using nlohmann::json;

namespace {

const char *state_name(RunControl::State s) {
  switch (s) {
    case RunControl::State::Waiting: return "waiting";
    case RunControl::State::Running: return "running";
    case RunControl::State::Paused: return "paused";
    case RunControl::State::Ended: return "ended";
  }
  return "ended";
}

const char *event_name(RunEvent::Kind k) {
  switch (k) {
    case RunEvent::Kind::Paused: return "Paused";
    case RunEvent::Kind::Resumed: return "Resumed";
    case RunEvent::Kind::Tuned: return "Tuned";
    case RunEvent::Kind::Snapshot: return "Snapshot";
    case RunEvent::Kind::Restored: return "Restored";
    case RunEvent::Kind::Refused: return "Refused";
    case RunEvent::Kind::Ended: return "Ended";
    case RunEvent::Kind::Parameters: return "Parameters";
    case RunEvent::Kind::InputHeld: return "InputHeld";
  }
  return "Event";
}

json stats_json(const CallStats &s) {
  return {{"median", s.median}, {"p99", s.p99}, {"max", s.max}, {"count", s.count}};
}

// A file name the page may ask for: one plain name, no directory.
bool plain_name(const std::string &n) {
  // Refusing a leading dot rules out "." and ".." too, and with no slash among the allowed
  // characters the name cannot point into another directory.
  if (n.empty() || n.size() > 200 || n[0] == '.') return false;
  return n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
         std::string::npos;
}

// The name of `path` when it lies in directory `dir`, else empty.
std::string name_in(const std::string &dir, const std::string &path) {
  if (path.empty()) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(path);
  // Both directories are made canonical, so different spellings of one directory compare equal.
  // Only the parent is resolved: the file itself need not exist, and a link keeps its own name.
  const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec || parent != fs::weakly_canonical(dir, ec) || ec) return {};
  return p.filename().string();
}

// A column whose name ends with `suffix`, -1 when none.
int find_column(const std::vector<std::string> &cols, const std::string &exact, const std::string &suffix = "") {
  // An exact match anywhere wins over a suffix match, and the first column wins among several.
  // Callers that want the suffix alone pass an empty `exact`.
  for (size_t k = 0; k < cols.size(); ++k)
    if (cols[k] == exact) return static_cast<int>(k);
  if (!suffix.empty())
    for (size_t k = 0; k < cols.size(); ++k)
      if (cols[k].size() >= suffix.size() && cols[k].compare(cols[k].size() - suffix.size(), suffix.size(), suffix) == 0)
        return static_cast<int>(k);
  return -1;
}

// A number from JSON: a number, or a text that reads as one.
std::optional<double> json_number(const json &v, std::string &why) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    if (t.find_first_not_of(" \t") == std::string::npos) {
      why = "no value given (the text is empty)";
      return std::nullopt;
    }
    try {
      return parse_number(t, "value");
    } catch (const std::exception &e) {
      why = e.what();
      return std::nullopt;
    }
  }
  why = "a value must be a number";
  return std::nullopt;
}

// A position ("param", "element", "port") below `size` from JSON: a whole
// number in range, however large the number sent; nothing otherwise.
std::optional<size_t> json_index(const json &v, size_t size) {
  // Unsigned and signed numbers are read apart: 18446744073709551615 read as int64 would turn into
  // -1. A number written as 2.0 is a float to the JSON library and gives nothing.
  if (v.is_number_unsigned()) {
    const uint64_t k = v.get<uint64_t>();
    if (k < size) return static_cast<size_t>(k);
  } else if (v.is_number_integer()) {
    const int64_t k = v.get<int64_t>();
    if (k >= 0 && static_cast<uint64_t>(k) < size) return static_cast<size_t>(k);
  }
  return std::nullopt;
}

// Field `name` of a request as a text: `fallback` when it is absent, nothing
// when it is there but not a text.
std::optional<std::string> text_field(const json &request, const char *name, const std::string &fallback) {
  const auto it = request.find(name);
  if (it == request.end()) return fallback;
  // A wrong type is kept apart from an absent field, so that the caller can refuse it instead of
  // quietly using the fallback.
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The values of `values` that are not finite, as [k, kind].
json non_finite_of(const std::vector<double> &values) {
  json out = json::array();
  for (size_t k = 0; k < values.size(); ++k)
    if (!std::isfinite(values[k])) out.push_back({k, non_finite_kind(values[k])});
  return out;
}

}  // namespace

LiveWorkspace::LiveWorkspace(RunPlan plan, ModuleInfo info, std::string source)
    : plan_(std::move(plan)), info_(std::move(info)), source_(std::move(source)), ring_(16384) {
  for (const ParamInfo &p : info_.params) {
    values_.push_back(p.defaults);
    unread_.emplace_back(p.defaults.size(), 0);
  }
  held_.resize(info_.inputs.size());
  plan_.control = &control_;
  plan_.samples = &ring_;
}

// Destroying a std::thread that is still joinable ends the program, so both threads are joined
// here if nobody called shutdown() before.
LiveWorkspace::~LiveWorkspace() { shutdown(); }

void LiveWorkspace::start() {
  control_.read_parameters();  // the values the module starts with
  run_ = std::thread([this] { run_thread(); });
  while (!ring_.configured() && !runDone_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ring_.configured()) {
    // The samples are configured once the module has started: its MAT-files are known.
    std::lock_guard<std::mutex> lock(mu_);
    matFiles_ = control_.mat_files();
    csvName_ = name_in(plan_.workdir, plan_.csvPath);
  }
  columns_ = ring_.configured() ? ring_.columns() : std::vector<std::string>{"time"};
  const HistorySize size = history_size(info_.baseStep(), columns_.size());
  historySeconds_ = size.seconds;
  history_ = std::make_unique<SampleHistory>(columns_.size(), size.rows);
  pump_ = std::thread([this] { pump_thread(); });
}

// An exception leaving a thread function would end the program, so a failed start is turned into a
// result: exit code 2 for a usage error, 1 for the rest.
void LiveWorkspace::run_thread() {
  RunResult r;
  try {
    r = run_model(plan_);
  } catch (const UsageError &e) {
    r.exitCode = 2;  // a bad name or value of the command line
    r.error = e.what();
    r.endReason = "the run could not start";
  } catch (const std::exception &e) {
    r.exitCode = 1;
    r.error = e.what();
    r.endReason = "the run could not start";
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(r);
  }
  // Set after the result is stored: whoever sees runDone_ true also finds result_ filled.
  runDone_ = true;
}

void LiveWorkspace::pump_thread() {
  std::vector<double> buf;
  const size_t width = std::max<size_t>(history_->width(), 1);
  while (true) {
    buf.clear();
    const bool done = runDone_;  // read before the ring: a run that is done pushes nothing more
    size_t n = ring_.configured() ? ring_.pop_many(buf, 1024) : 0;
    if (n > 0) {
      history_->append(buf.data(), n);
      std::lock_guard<std::mutex> lock(mu_);
      poppedRows_ += n;
      lastRowTime_ = buf[(n - 1) * width];
      update_time();
    }
    take_events();
    if (n > 0) continue;
    if (done || pumpStop_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  take_events();
  history_->finish();
}

void LiveWorkspace::update_time() {
  // A row of a step after the restore has come (each step is one row, taken
  // or dropped): the rows tell the time again.
  if (restored_ && poppedRows_ + ring_.dropped() > restored_->steps) restored_.reset();
  lastTime_ = restored_ ? restored_->time : lastRowTime_;
}

// The caller holds mu_. Only the newest 200 events are kept, but the numbers go on counting, so a
// page that stayed away too long sees a gap and not a repeated number.
void LiveWorkspace::note(const std::string &kind, double time, const std::string &text) {
  events_.push_back({++eventSeq_, kind, time, text});
  while (events_.size() > 200) events_.pop_front();
}

void LiveWorkspace::take_events() {
  std::vector<RunEvent> evs = control_.take_events();
  if (evs.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const RunEvent &e : evs) {
    if (e.kind == RunEvent::Kind::Parameters) {
      // The module's own values, read back between two steps.
      size_t at = 0;
      for (size_t k = 0; k < values_.size() && k < info_.params.size(); ++k) {
        const size_t w = static_cast<size_t>(info_.params[k].width);
        if (at + w > e.values.size()) break;
        values_[k].assign(e.values.begin() + static_cast<ptrdiff_t>(at), e.values.begin() + static_cast<ptrdiff_t>(at + w));
        unread_[k].assign(w, 0);
        for (size_t u : e.unread)
          if (u >= at && u < at + w) unread_[k][u - at] = 1;
        at += w;
      }
      // Read after every event noted so far: a tune told Tuned is in them.
      valuesAsOf_ = eventSeq_;
      continue;
    }
    if (e.kind == RunEvent::Kind::Tuned || e.kind == RunEvent::Kind::Restored) control_.read_parameters();
    if (e.kind == RunEvent::Kind::Restored) {
      // The run is back at the snapshot: its last step is the one before the
      // snapshot's time (the time of the next step), also while it is paused
      // and no row tells so yet.
      restored_ = Restored{static_cast<uint64_t>(std::max<int64_t>(e.step, 0)), std::max(0.0, e.time - info_.baseStep())};
      update_time();
    }
    if (e.kind == RunEvent::Kind::InputHeld) {
      // "P=V" (held) or "P" (given back), P the port's position.
      const size_t eq = e.text.find('=');
      try {
        const size_t port = std::stoul(e.text.substr(0, eq));
        if (port < held_.size())
          held_[port] = eq == std::string::npos ? std::nullopt : std::optional<double>(std::stod(e.text.substr(eq + 1)));
      } catch (const std::exception &) {
      }
    }
    if (e.kind == RunEvent::Kind::Snapshot)
      for (Snapshot &s : snapshots_)
        if (e.text == s.path) {
          s.written = true;
          s.time = e.time;
        }
    if (e.kind == RunEvent::Kind::Ended) endText_ = e.text;
    note(event_name(e.kind), e.time, e.text);
  }
}

bool LiveWorkspace::vessel_drives(size_t port) const {
  if (plan_.kind != RunKind::Sim) return false;
  // The ports the vessel writes each step, as the vessel itself finds them.
  if (const ModelScenario *scenario = model_scenario(info_.modelName))
    for (const std::string &pose : scenario->posePorts)
      if (find_port(info_, false, pose) == static_cast<int32_t>(port)) return true;
  return false;
}

// Can be true before result_ is there; in that span new commands are already refused while
// status() still reports "ending".
bool LiveWorkspace::ended() const { return runDone_ || control_.state() == RunControl::State::Ended; }

bool LiveWorkspace::wait_ended(std::chrono::milliseconds timeout) {
  // The steady clock keeps the timeout right when the system time is changed. A run that is
  // already done gives true even with a timeout of zero.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!runDone_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return runDone_;
}

// The run is joined before the pump is told to stop, so the pump can still move the rows of the
// last steps. A second call does nothing more, as joined threads are no longer joinable.
void LiveWorkspace::shutdown(int signal) {
  if (run_.joinable()) {
    control_.stop(signal != 0 ? interrupted_by_signal(signal) : std::string());
    run_.join();
  }
  pumpStop_ = true;
  if (pump_.joinable()) pump_.join();
}

std::optional<RunResult> LiveWorkspace::result() const {
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

json LiveWorkspace::info() {
  json j;
  j["model"] = info_.modelName;
  j["version"] = info_.version ? json(*info_.version) : json(nullptr);
  j["baseStep"] = info_.baseStep();
  j["historySeconds"] = historySeconds_;
  // The pace asked for: this many times real time, 0 as fast as possible.
  j["speed"] = plan_.realtime ? plan_.speed : 0.0;
  j["source"] = source_;
  j["columns"] = columns_;
  j["canRestore"] = plan_.kind != RunKind::Sim;
  json params = json::array();
  for (const ParamInfo &p : info_.params) {
    int rows = p.dims.size() >= 1 ? p.dims[0] : 1, cols = p.dims.size() >= 2 ? p.dims[1] : p.width;
    if (rows * cols != p.width) rows = 1, cols = p.width;
    params.push_back({{"index", p.index}, {"name", p.name}, {"width", p.width}, {"rows", rows}, {"cols", cols},
                      {"storage", param_storage(p)}, {"defaults", p.defaults}});
    if (json nonFinite = non_finite_of(p.defaults); !nonFinite.empty()) params.back()["nonFinite"] = nonFinite;
  }
  j["params"] = params;
  json inputs = json::array();
  for (size_t k = 0; k < info_.inputs.size(); ++k) {
    const PortInfo &in = info_.inputs[k];
    const std::string col = "input/" + in.name;
    inputs.push_back({{"index", in.index}, {"name", in.name},
                      {"column", find_column(columns_, col) >= 0 ? json(col) : json(nullptr)},
                      {"vesselDriven", vessel_drives(k)}});
  }
  j["inputs"] = inputs;
  // Where the vessel is: the simulated vessel's pose, else the pose inputs.
  const char *poseSuffix[3] = {"/ x", "/ y", "/ psi"};
  const char *poseSuffixB[3] = {"Input/x", "Input/y", "Input/psi"};
  const char *poseName[3] = {"x", "y", "psi"};
  json pose = json::object();
  for (int k = 0; k < 3; ++k) {
    int c = find_column(columns_, std::string("plant/") + poseName[k]);
    if (c < 0) c = find_column(columns_, "", std::string("input/Input/Position and velocities") + poseSuffix[k]);
    if (c < 0) c = find_column(columns_, std::string("input/") + poseSuffixB[k]);
    if (c >= 0) pose[poseName[k]] = columns_[static_cast<size_t>(c)];
  }
  j["pose"] = pose.size() == 3 ? pose : json(nullptr);
  // The route: the ellipse of the path inputs, or the waypoint parameter.
  json route = nullptr;
  const char *ell[4][2] = {{"xc", "x_c"}, {"yc", "y_c"}, {"rx", "r_x"}, {"ry", "r_y"}};
  json e = {{"kind", "ellipse"}};
  for (auto &pair : ell) {
    int c = find_column(columns_, "", std::string("Path generation/") + pair[1]);
    if (c >= 0) e[pair[0]] = columns_[static_cast<size_t>(c)];
  }
  if (e.size() == 5) route = e;
  for (const ParamInfo &p : info_.params)
    if (route.is_null() && p.name.find("WP data/Value") != std::string::npos && p.dims.size() == 2 && p.dims[0] == 2)
      route = {{"kind", "waypoints"}, {"param", p.index}};
  j["route"] = route;
  // Charts to start with: what an engineer looks at first.
  json charts = json::array();
  std::vector<std::string> a, b;
  for (const std::string &c : columns_) {
    auto ends = [&](const std::string &s) { return c.size() >= s.size() && c.compare(c.size() - s.size(), s.size(), s) == 0; };
    if (ends("error_psi") || ends("error_u") || ends("tau(1,1)") || ends("tau(1,2)") || ends("tau(1,3)")) a.push_back(c);
    if ((ends("u_VSP1") || ends("alpha_VSP1") || ends("u_BT") || ends("plant/u") || ends("plant/r")) &&
        c.rfind("input/", 0) != 0)
      b.push_back(c);
  }
  if (a.empty() && columns_.size() > 1) a.push_back(columns_[1]);
  charts.push_back(a);
  if (!b.empty()) charts.push_back(b);
  j["charts"] = charts;
  return j;
}

json LiveWorkspace::status(uint64_t sinceEvent) {
  // Before the lock below, because take_events() locks mu_ itself and a std::mutex cannot be
  // locked twice by one thread.
  take_events();
  json j;
  std::lock_guard<std::mutex> lock(mu_);
  std::string state = state_name(control_.state());
  // Between the end of the steps and the run's result: files being closed.
  if (state == "ended" && !result_) state = "ending";
  // Once the result is there, its exit code alone decides between "ended" and "failed", whatever
  // control_ says.
  if (result_) state = result_->exitCode == 0 ? "ended" : "failed";
  j["state"] = state;
  j["steps"] = control_.steps();
  j["time"] = lastTime_;
  j["pushed"] = ring_.pushed();
  j["dropped"] = ring_.dropped();
  if (result_) {
    j["stats"] = stats_json(result_->step);
    j["overruns"] = result_->overruns;
    j["error"] = result_->error.empty() ? json(nullptr) : json(result_->error);
    j["endReason"] = result_->endReason;
    j["lostData"] = result_->lostData;
  } else {
    // Until the result exists, the figures come from the running steps, under the same keys as the
    // final ones.
    const RunControl::LiveStats s = control_.live_stats();
    j["stats"] = {{"median", s.median}, {"p99", s.p99}, {"max", s.max}, {"count", s.count}};
    j["overruns"] = s.overruns;
    j["error"] = nullptr;
  }
  json evs = json::array();
  // Numbers start at 1, so 0 asks for all events still held and 7 for those from 8 on. The page
  // can pass "lastEvent" of one answer as the start of the next.
  for (const Event &e : events_)
    if (e.seq > sinceEvent) evs.push_back({{"seq", e.seq}, {"kind", e.kind}, {"time", e.time}, {"text", e.text}});
  j["events"] = evs;
  json held = json::array();
  for (size_t k = 0; k < held_.size(); ++k)
    if (held_[k]) held.push_back({{"port", k}, {"value", *held_[k]}});
  j["held"] = held;
  j["lastEvent"] = eventSeq_;
  return j;
}

json LiveWorkspace::params() {
  take_events();
  std::lock_guard<std::mutex> lock(mu_);
  // A value the module did not give back is null; one it holds that is not
  // finite is null as well, and named in "nonFinite".
  json values = json::array(), nonFinite = json::array();
  for (size_t p = 0; p < values_.size(); ++p) {
    json row = json::array();
    for (size_t k = 0; k < values_[p].size(); ++k) {
      const double v = values_[p][k];
      const bool unread = k < unread_[p].size() && unread_[p][k];
      row.push_back(unread ? json(nullptr) : json(v));
      if (!unread && !std::isfinite(v)) nonFinite.push_back({p, k, non_finite_kind(v)});
    }
    values.push_back(row);
  }
  json j = {{"values", values}, {"asOfEvent", valuesAsOf_}};
  if (!nonFinite.empty()) j["nonFinite"] = nonFinite;
  return j;
}

// Turns the changes of one parameter into the text that tune_now() takes. The elements must
// already be checked against p.width, as tune() does, because they are used as positions without
// another check.
std::string LiveWorkspace::assignment(const ParamInfo &p, const std::vector<std::pair<int32_t, double>> &changes,
                                      bool inlineWrite) {
  const std::string storage = param_storage(p);
  // check_storable() reports a value the storage type cannot take by throwing; tune() turns that
  // into a refusal before anything is sent.
  for (const auto &[element, value] : changes)
    check_storable(storage, value, "parameter " + std::to_string(p.index) + " \"" + p.name + "\"[" +
                                       std::to_string(element) + "]");
  // The last value given for each element.
  std::vector<std::optional<double>> given(static_cast<size_t>(p.width));
  for (const auto &[element, value] : changes) given[static_cast<size_t>(element)] = value;
  // The position names the parameter: two parameters may share a name.
  const std::string name = std::to_string(p.index);
  // Every element given: the whole parameter at once. Otherwise the
  // elements given and only those, so that an edit of other elements of the
  // same parameter that is still on its way to the module is kept (the
  // values read back from it do not hold that edit yet). Written element by
  // element inline; in a transaction, all of them are committed at once.
  if (!inlineWrite && p.width > 1 &&
      std::all_of(given.begin(), given.end(), [](const std::optional<double> &g) { return g.has_value(); })) {
    // Parameter 4 with three elements, all given, has the form "4=1,2,3".
    std::string text = name + "=";
    for (size_t k = 0; k < given.size(); ++k) text += (k ? "," : "") + format_double(*given[k]);
    return text;
  }
  // With only elements 0 and 2 given, the form is "4[0]=1;4[2]=3". A parameter of width 1 has no
  // index: "4=1".
  std::string text;
  for (size_t k = 0; k < given.size(); ++k)
    if (given[k])
      text += (text.empty() ? "" : ";") + name + (p.width > 1 ? "[" + std::to_string(k) + "]" : "") + "=" +
              format_double(*given[k]);
  return text;
}

Reply LiveWorkspace::tune(const json &request) {
  if (ended()) return Reply::refused("the run has ended", 409);
  const std::optional<std::string> modeText = text_field(request, "mode", "transaction");
  if (!modeText || (*modeText != "transaction" && *modeText != "inline"))
    return Reply::refused("mode: \"transaction\" or \"inline\"");
  const std::string mode = *modeText;
  const json changes = request.value("changes", json::array());
  if (!changes.is_array() || changes.empty()) return Reply::refused("changes: a list of {param, element, value}");
  if (changes.size() > 4096) return Reply::refused("changes: too many at once");
  // Every change is checked before any is handed to the run.
  std::vector<std::vector<std::pair<int32_t, double>>> byParam(info_.params.size());
  for (const json &c : changes) {
    if (!c.is_object() || !c.contains("param") || !c["param"].is_number_integer())
      return Reply::refused("each change needs a parameter position \"param\"");
    // Positions as sent in the messages: a number beyond the range of int64
    // is not shown as another one.
    const std::optional<size_t> param = json_index(c["param"], info_.params.size());
    if (!param)
      return Reply::refused("parameter " + c["param"].dump() + " does not exist (0 to " +
                            std::to_string(info_.params.size() - 1) + ")");
    const ParamInfo &p = info_.params[*param];
    const json elementJson = c.value("element", json(0));
    if (!elementJson.is_number_integer()) return Reply::refused("element: a whole number");
    const std::optional<size_t> e = json_index(elementJson, static_cast<size_t>(std::max(p.width, 0)));
    if (!e)
      return Reply::refused("\"" + p.name + "\" has " + std::to_string(p.width) + " element(s); element " +
                            elementJson.dump() + " does not exist");
    const size_t element = *e;
    std::string why;
    std::optional<double> v = json_number(c.value("value", json()), why);
    if (!v) return Reply::refused("\"" + p.name + "\"[" + std::to_string(element) + "]: " + why);
    if (!std::isfinite(*v))
      return Reply::refused("\"" + p.name + "\"[" + std::to_string(element) + "]: " + format_double(*v) +
                            " is not a finite number: only finite values can be written");
    byParam[*param].emplace_back(static_cast<int32_t>(element), *v);
  }
  std::vector<std::string> texts;
  try {
    for (size_t k = 0; k < byParam.size(); ++k)
      if (!byParam[k].empty()) {
        texts.push_back(assignment(info_.params[k], byParam[k], mode == "inline"));
      }
  } catch (const std::exception &e) {
    return Reply::refused(e.what());
  }
  // One command: in a transaction every change takes effect at the same step.
  std::string all;
  for (const std::string &t : texts) all += (all.empty() ? "" : ";") + t;
  control_.tune_now(all, mode == "inline");
  Reply r = Reply::ok((mode == "inline" ? "inline writes sent: " : "transaction sent: ") + all);
  r.body["assignments"] = texts;
  return r;
}

Reply LiveWorkspace::to_default(const json &request) {
  if (!request.contains("param") || !request["param"].is_number_integer())
    return Reply::refused("param: a parameter position");
  const std::optional<size_t> param = json_index(request["param"], info_.params.size());
  if (!param) return Reply::refused("parameter " + request["param"].dump() + " does not exist");
  const ParamInfo &p = info_.params[*param];
  if (p.defaults.empty()) return Reply::refused("the default of \"" + p.name + "\" is not known");
  // A value that is not finite cannot be written (nor by --set or --tune).
  for (size_t k = 0; k < p.defaults.size(); ++k)
    if (!std::isfinite(p.defaults[k]))
      return Reply::refused("the default of \"" + p.name + "\" cannot be written back: its element " + std::to_string(k) +
                            " is " + format_double(p.defaults[k]) + ", and only finite values can be written");
  json changes = json::array();
  for (size_t k = 0; k < p.defaults.size(); ++k)
    changes.push_back({{"param", *param}, {"element", k}, {"value", p.defaults[k]}});
  return tune({{"mode", "transaction"}, {"changes", changes}});
}

Reply LiveWorkspace::control(const json &request) {
  // A missing action becomes an empty text, which matches none of the names below and is refused
  // there.
  const std::optional<std::string> actionText = text_field(request, "action", "");
  if (!actionText) return Reply::refused("action: one of the texts pause, resume, step or stop");
  const std::string action = *actionText;
  if (ended()) return Reply::refused("the run has ended", 409);
  if (action == "pause") control_.pause();
  else if (action == "resume") control_.resume();
  else if (action == "step") {
    // Taken when a pause was asked for before it, whether or not the step
    // thread has taken that pause yet; every step taken is one step.
    if (!control_.step_once()) return Reply::refused("step: pause the run first", 409);
  } else if (action == "stop") control_.stop();
  else return Reply::refused("action: pause, resume, step or stop");
  return Reply::ok(action);
}

Reply LiveWorkspace::hold_input(const json &request) {
  if (ended()) return Reply::refused("the run has ended", 409);
  if (!request.contains("port") || !request["port"].is_number_integer())
    return Reply::refused("port: an input port position");
  const std::optional<size_t> port = json_index(request["port"], info_.inputs.size());
  if (!port)
    return Reply::refused("input port " + request["port"].dump() + " does not exist (0 to " +
                          std::to_string(info_.inputs.size() - 1) + ")");
  const PortInfo &in = info_.inputs[*port];
  if (vessel_drives(*port)) return Reply::refused("\"" + in.name + "\" is driven by the simulated vessel");
  const json v = request.value("value", json());
  if (v.is_null()) {
    control_.hold_input(std::to_string(*port));
    return Reply::ok("\"" + in.name + "\" given back to its source");
  }
  std::string why;
  std::optional<double> x = json_number(v, why);
  if (!x) return Reply::refused("\"" + in.name + "\": " + why);
  if (!std::isfinite(*x)) return Reply::refused("\"" + in.name + "\": the value must be finite");
  try {
    check_input_value(input_storage(info_, in.index), in, *x, "value");
  } catch (const UsageError &e) {
    return Reply::refused(e.what());
  }
  control_.hold_input(std::to_string(*port) + "=" + format_double(*x));
  return Reply::ok("\"" + in.name + "\" held at " + format_double(*x));
}

Reply LiveWorkspace::snapshot() {
  if (ended()) return Reply::refused("the run has ended", 409);
  Snapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (snapshots_.size() >= 999) return Reply::refused("999 snapshots are enough for one run");
    // The next name that nothing in the work directory has: the snapshots of
    // an earlier run there stay as they are. (A file that appears under the
    // name before the snapshot is written stays as well: the snapshot is then
    // refused, see RunControl::snapshot_now.)
    for (;; ++nextSnapshot_) {
      // Tested inside the loop, so the search ends even when all the names are taken.
      if (nextSnapshot_ > kLastSnapshot)
        return Reply::refused("no free snapshot name left in " + plan_.workdir + " (snapshot-001.state to snapshot-" +
                              std::to_string(kLastSnapshot) + ".state are taken)");
      char name[32];
      // At least three digits: number 7 gives "snapshot-007.state".
      std::snprintf(name, sizeof name, "snapshot-%03d.state", nextSnapshot_);
      s.name = name;
      s.path = plan_.workdir + "/" + s.name;
      struct stat st {};
      // lstat does not follow links, so a link to nothing still counts as a taken name. An error
      // other than ENOENT does not prove the name free, and the search goes on.
      if (::lstat(s.path.c_str(), &st) != 0 && errno == ENOENT) break;
    }
    ++nextSnapshot_;
    // The entry goes in before the run is asked, so that the Snapshot event finds it. Counter and
    // list change under one lock, which keeps two requests from getting the same name.
    snapshots_.push_back(s);
  }
  control_.snapshot_now(s.path);
  Reply r = Reply::ok("snapshot " + s.name + " asked for");
  r.body["name"] = s.name;
  return r;
}

Reply LiveWorkspace::restore(const json &request) {
  if (ended()) return Reply::refused("the run has ended", 409);
  if (plan_.kind == RunKind::Sim)
    return Reply::refused("restore is not available with the simulated vessel: a snapshot holds the module's state, "
                          "not the vessel's", 409);
  const std::optional<std::string> nameText = text_field(request, "name", "");
  if (!nameText) return Reply::refused("name: the name of one of this run's snapshots, as a text");
  const std::string name = *nameText;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The path comes from the run's own list and is not built from the text of the request. A
    // snapshot that is not written yet is refused like an unknown one.
    for (const Snapshot &s : snapshots_)
      if (s.name == name && s.written) path = s.path;
  }
  if (path.empty()) return Reply::refused("no snapshot \"" + name + "\" of this run");
  control_.restore(path);
  return Reply::ok("restore of " + name + " asked for");
}

std::vector<std::string> LiveWorkspace::run_file_names() {
  take_events();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names = matFiles_;
  if (!csvName_.empty()) names.push_back(csvName_);
  for (const Snapshot &s : snapshots_)
    if (s.written) names.push_back(s.name);
  if (result_) {
    // Written at the end: the run record and the snapshot of --snapshot-at.
    names.push_back(name_in(plan_.workdir, result_->recordPath));
    if (plan_.snapshotAt) names.push_back(name_in(plan_.workdir, plan_.snapshotFile));
  }
  // Sorted first because unique() only drops equal neighbours; a file known in two ways is then
  // listed once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Also removes the empty names that name_in() gives for files outside the work directory.
  std::erase_if(names, [](const std::string &n) { return !plain_name(n); });
  return names;
}

json LiveWorkspace::files() {
  json list = json::array();
  const std::vector<std::string> names = run_file_names();
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string &n : names) {
    struct stat st {};
    if (lstat((plan_.workdir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    list.push_back({{"name", n}, {"size", static_cast<int64_t>(st.st_size)}});
    // The module completes its MAT-files (their column count) when it is
    // finalised: one taken before holds no columns for a reader.
    if (!result_ && std::find(matFiles_.begin(), matFiles_.end(), n) != matFiles_.end()) list.back()["writing"] = true;
  }
  json snaps = json::array();
  for (const Snapshot &s : snapshots_)
    if (s.written) snaps.push_back({{"name", s.name}, {"time", s.time}});
  return {{"files", list}, {"snapshots", snaps}, {"workdir", plan_.workdir}};
}

std::optional<std::string> LiveWorkspace::file_path(const std::string &name) {
  const std::vector<std::string> names = run_file_names();
  // The name must equal one in the run's list before it is joined to the directory; names with a
  // slash were dropped from that list by plain_name().
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  const std::string path = plan_.workdir + "/" + name;
  struct stat st {};
  // Checked again at the time of the request, as a listed file may have been removed or replaced
  // since. The caller gets the same empty answer as for an unknown name.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace vqhost::serve
