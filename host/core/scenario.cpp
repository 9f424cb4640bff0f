#include "host/core/scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "host/core/names.h"

namespace vqhost {
namespace {

constexpr double kPi = 3.141592653589793;

double wrap_pi(double a) {
  double w = std::fmod(a + kPi, 2.0 * kPi);
  if (w < 0) w += 2.0 * kPi;
  return w - kPi;
}

// Port positions by name, looked up once; a port the module does not have is
// simply skipped (the revisions of a model differ in a few ports).
class Ports {
 public:
  explicit Ports(const ModuleInfo &info) {
    for (const auto &p : info.inputs) index_[p.name] = p.index;
  }
  int32_t operator()(const std::string &name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, int32_t> index_;
};

void put(std::span<double> in, int32_t k, double v) {
  if (k >= 0 && static_cast<size_t>(k) < in.size()) in[k] = v;
}

class ZeroInputs : public InputProvider {
 public:
  void provide(double, std::span<const double>, std::span<double> in) override {
    std::fill(in.begin(), in.end(), 0.0);
  }
  std::string describe() const override { return "all inputs 0"; }
};

// kestrun: an elliptic path around (0, 0) with semi-axes 3 m and 2 m at
// 0.2 m/s, with the gains known to work in closed loop (K_p 1, K_d 5, K_b 0,
// my 0); the vessel starts 0.5 m outside the path and weaves toward it,
// sailing anticlockwise at 0.2 m/s, so its heading crosses +-pi at the top of
// the ellipse on every lap. VSP on from 1 s, a reset pulse at 30 s that sends
// the path parameter back to its start for the update law to catch up.
class KestrunTrack : public InputProvider {
 public:
  explicit KestrunTrack(const ModuleInfo &info) {
    Ports p(info);
    x_ = p("Input/Position and velocities/ x");
    y_ = p("Input/Position and velocities/ y");
    psi_ = p("Input/Position and velocities/ psi");
    vsp_ = p("Input/Position and velocities/ VSP_on");
    reset_ = p("Input/Position and velocities/reset");
    for (const auto &[name, v] : model_scenario("kestrun")->settings) fixed_.push_back({p(name), v});
    // The vessel's angle along the ellipse, for a constant speed along it:
    // dtheta/dt = speed / |dP/dtheta|, tabulated at 0.01 s (RK4) over the
    // first 2000 s; later times repeat the laps (the equation does not depend
    // on time), so a run of any length needs no more memory.
    theta_.reserve(kTableSteps + 1);
    theta_.push_back(-0.05);
    extend(kTableSteps);
    const double lap = theta_.front() + 2.0 * kPi;
    size_t k = 0;
    while (theta_[k + 1] < lap) ++k;
    lapTime_ = (static_cast<double>(k) + (lap - theta_[k]) / (theta_[k + 1] - theta_[k])) * kDt;
  }
  void provide(double t, std::span<const double>, std::span<double> in) override {
    for (const auto &[k, v] : fixed_) put(in, k, v);
    double theta = angle(t);
    double off = 0.5 * std::exp(-t / 15.0) + 0.1 * std::sin(0.5 * t);
    put(in, x_, kXc + (kRx + off) * std::cos(theta));
    put(in, y_, kYc + (kRy + off) * std::sin(theta));
    double tangent = std::atan2(kRy * std::cos(theta), -kRx * std::sin(theta));
    put(in, psi_, wrap_pi(tangent + 0.05 * std::sin(0.3 * t)));
    put(in, vsp_, t >= 1.0 ? 1.0 : 0.0);
    put(in, reset_, t >= 30.0 && t < 30.5 ? 1.0 : 0.0);
  }
  std::string describe() const override {
    return "default scenario: ellipse around (0, 0), semi-axes 3 m x 2 m, 0.2 m/s, reset pulse at 30 s";
  }

 private:
  static constexpr double kXc = 0.0, kYc = 0.0, kRx = 3.0, kRy = 2.0, kSpeed = 0.2;
  static constexpr double kDt = 0.01;
  static constexpr size_t kTableSteps = 200000;  // 2000 s

  // The norm as the square root of the sum of squares: the C library's hypot
  // is not the same function on every target (32-bit PowerPC and x86-64
  // differ in the last bit), the square root is.
  static double rate(double th) {
    const double a = kRx * std::sin(th), b = kRy * std::cos(th);
    return kSpeed / std::sqrt(a * a + b * b);
  }
  void extend(size_t steps) {
    for (size_t k = 0; k < steps; ++k) {
      double th = theta_.back();
      double k1 = rate(th), k2 = rate(th + 0.5 * kDt * k1), k3 = rate(th + 0.5 * kDt * k2),
             k4 = rate(th + kDt * k3);
      theta_.push_back(th + kDt / 6.0 * (k1 + 2 * k2 + 2 * k3 + k4));
    }
  }
  double angle(double t) {
    if (!(t > 0)) return theta_.front();
    double pos = t / kDt;
    auto k = static_cast<size_t>(pos);
    if (k + 1 >= theta_.size()) {
      const double laps = std::ceil((t - static_cast<double>(kTableSteps - 1) * kDt) / lapTime_);
      return angle(t - laps * lapTime_) + 2.0 * kPi * laps;
    }
    double f = pos - static_cast<double>(k);
    return theta_[k] + f * (theta_[k + 1] - theta_[k]);
  }

  int32_t x_, y_, psi_, vsp_, reset_;
  std::vector<std::pair<int32_t, double>> fixed_;
  std::vector<double> theta_;
  double lapTime_ = 0.0;
};

// velmora: the vessel sails the model's own waypoint route (the default of
// its waypoint parameter) at 0.3 m/s, weaving 0.15 m about the route and
// turning smoothly at the corners; the anticlockwise route makes the heading
// cross +-pi. VSP on from 1 s, a reset pulse at 40 s.
class VelmoraTrack : public InputProvider {
 public:
  explicit VelmoraTrack(const ModuleInfo &info) {
    Ports p(info);
    x_ = p("Input/x");
    y_ = p("Input/y");
    psi_ = p("Input/psi");
    vsp_ = p("Input/VSP_on");
    reset_ = p("Input/reset");
    for (const auto &[name, v] : model_scenario("velmora")->settings) fixed_.push_back({p(name), v});
    std::vector<std::pair<double, double>> wp = {{3.0, -1.75}, {7.0, -1.75}, {7.0, 1.75}, {3.0, 1.75}, {3.0, -1.75}};
    for (const auto &par : info.params) {
      if (par.name == "velmora/Waypoint generator/WP data/Value" && par.defaults.size() == 10) {
        wp.clear();
        for (int c = 0; c < 5; ++c) wp.push_back({par.defaults[2 * c], par.defaults[2 * c + 1]});
        break;
      }
    }
    // The track: from a start point behind waypoint 1 along the route, then
    // the loop from waypoint 2 on (the route's last waypoint is its first).
    pts_.push_back({wp[0].first - 1.5, wp[0].second - 0.5});
    for (const auto &w : wp) pts_.push_back(w);
    loopStart_ = 1;  // index in pts_ of waypoint 1
    for (size_t k = 0; k + 1 < pts_.size(); ++k) {
      double dx = pts_[k + 1].first - pts_[k].first, dy = pts_[k + 1].second - pts_[k].second;
      segLen_.push_back(std::sqrt(dx * dx + dy * dy));  // not hypot: see KestrunTrack::rate
      segDir_.push_back(std::atan2(dy, dx));
    }
    for (size_t k = loopStart_; k < segLen_.size(); ++k) loopLen_ += segLen_[k];
  }
  void provide(double t, std::span<const double>, std::span<double> in) override {
    for (const auto &[k, v] : fixed_) put(in, k, v);
    double s = kSpeed * t;
    // Position on the track at arc length s: the lead-in, then the loop.
    size_t seg = 0;
    double along = s;
    if (along >= segLen_[0] && loopLen_ > 0) {
      along = std::fmod(s - segLen_[0], loopLen_);
      seg = loopStart_;
      while (seg + 1 < segLen_.size() && along >= segLen_[seg]) along -= segLen_[seg++];
    } else if (along >= segLen_[0]) {
      along = segLen_[0];
    }
    double dir = segDir_[seg];
    double px = pts_[seg].first + along * std::cos(dir), py = pts_[seg].second + along * std::sin(dir);
    // Heading turns linearly through each corner, over 0.6 m either side;
    // the weave fades out toward the corners.
    const double w = 0.6;
    double heading = dir;
    size_t next = seg + 1 < segLen_.size() ? seg + 1 : loopStart_;
    size_t prev = seg - (seg > 0 ? 1 : 0);
    if (seg == loopStart_) prev = s < segLen_[0] + segLen_[loopStart_] ? 0 : segLen_.size() - 1;
    double toEnd = segLen_[seg] - along;
    if (toEnd < w && !(seg == 0 && loopLen_ <= 0)) {
      double d = wrap_pi(segDir_[next] - dir);
      heading = dir + d * 0.5 * (1.0 - toEnd / w);
    } else if (along < w && seg != 0) {
      double d = wrap_pi(dir - segDir_[prev]);
      heading = dir - d * 0.5 * (1.0 - along / w);
    }
    double fade = std::min(1.0, std::min(along, toEnd) / w);
    double weave = 0.15 * fade * std::sin(2 * kPi * s / 5.0);
    put(in, x_, px - weave * std::sin(dir));
    put(in, y_, py + weave * std::cos(dir));
    put(in, psi_, wrap_pi(heading));
    put(in, vsp_, t >= 1.0 ? 1.0 : 0.0);
    put(in, reset_, t >= 40.0 && t < 40.5 ? 1.0 : 0.0);
  }
  std::string describe() const override {
    return "default scenario: the waypoint route at 0.3 m/s, weaving 0.15 m, reset pulse at 40 s";
  }

 private:
  static constexpr double kSpeed = 0.3;
  int32_t x_, y_, psi_, vsp_, reset_;
  std::vector<std::pair<int32_t, double>> fixed_;
  std::vector<std::pair<double, double>> pts_;
  std::vector<double> segLen_, segDir_;
  size_t loopStart_ = 1;
  double loopLen_ = 0.0;
};

// engine: off, then on at 3000 RPM, up past the red line at 8000, down to
// 1500, off again.
class EngineProfile : public InputProvider {
 public:
  explicit EngineProfile(const ModuleInfo &info) {
    Ports p(info);
    rpm_ = p("command_RPM");
    on_ = p("command_EngineOn");
  }
  void provide(double t, std::span<const double>, std::span<double> in) override {
    double rpm = t < 20 ? 3000 : t < 40 ? 8000 : t < 60 ? 1500 : 0;
    put(in, rpm_, t < 2 ? 0.0 : rpm);
    put(in, on_, t >= 2 && t < 60 ? 1.0 : 0.0);
  }
  std::string describe() const override {
    return "default scenario: on at 2 s with 3000 RPM, 8000 RPM at 20 s, 1500 RPM at 40 s, off at 60 s";
  }

 private:
  int32_t rpm_, on_;
};

class CsvInputs : public InputProvider {
 public:
  CsvInputs(const CsvTable &t, std::vector<int32_t> ports, std::unique_ptr<InputProvider> base)
      : table_(t), ports_(std::move(ports)), base_(std::move(base)) {
    for (const auto &r : table_.rows) times_.push_back(r[0]);
  }
  void provide(double t, std::span<const double> prev, std::span<double> in) override {
    base_->provide(t, prev, in);
    // The last row whose time is not after t (with a tolerance for the step
    // times' rounding).
    auto it = std::upper_bound(times_.begin(), times_.end(), t + 1e-9);
    if (it == times_.begin()) return;
    const auto &row = table_.rows[static_cast<size_t>(it - times_.begin()) - 1];
    for (size_t c = 0; c < ports_.size(); ++c) put(in, ports_[c], row[c + 1]);
  }
  std::string describe() const override {
    const std::string ports = std::to_string(ports_.size()) + (ports_.size() == 1 ? " port" : " ports");
    return "inputs from " + table_.path + " (" + ports + "; others: " +
           base_->describe() + ")";
  }

 private:
  CsvTable table_;
  std::vector<int32_t> ports_;
  std::unique_ptr<InputProvider> base_;
  std::vector<double> times_;
};

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const std::vector<ModelScenario> &scenario_table() {
  static const std::vector<ModelScenario> table = {
      {"kestrun",
       120.0,
       // The path, the speed along it and the gains known to work in closed loop.
       {{"Input/Path generation/x_c", 0.0},
        {"Input/Path generation/y_c", 0.0},
        {"Input/Path generation/r_x", 3.0},
        {"Input/Path generation/r_y", 2.0},
        {"Input/Position and velocities/ u_d", 0.2},
        {"Input/Controller gains/K_p_x", 1.0},
        {"Input/Controller gains/K_p_y", 1.0},
        {"Input/Controller gains/K_p_psi", 1.0},
        {"Input/Controller gains/K_d_u", 5.0},
        {"Input/Controller gains/K_d_v", 5.0},
        {"Input/Controller gains/K_d_r", 5.0},
        {"Input/Controller gains/K_b_u", 0.0},
        {"Input/Controller gains/K_b_v", 0.0},
        {"Input/Controller gains/K_b_r", 0.0},
        {"Input/Controller gains/my", 0.0},
        {"Input/Controller gains/Delta", 0.0}},
       {{"Input/Position and velocities/ VSP_on", 1.0}, {"Input/Position and velocities/reset", 0.0}},
       {"Input/Position and velocities/ x", "Input/Position and velocities/ y",
        "Input/Position and velocities/ psi"},
       {4.0, -1.0, 1.2}},
      {"velmora",
       200.0,
       {{"Input/Path controller gains/Kp_u", 5.0},
        {"Input/Path controller gains/Ki_u", 0.5},
        {"Input/Path controller gains/Kp_psi", 1.0},
        {"Input/Path controller gains/Kd_psi", 1.0},
        {"Input/Path controller gains/Ki_psi", 0.0},
        {"Input/Path controller gains/Delta", 1.0},
        {"Input/Guidance system/u_r", 0.3}},
       {{"Input/reset", 0.0}, {"Input/VSP_on", 1.0}},
       {"Input/x", "Input/y", "Input/psi"},
       {3.0, -1.75, 0.0}},
      {"engine", 80.0, {}, {}, {}, {0.0, 0.0, 0.0}},
  };
  return table;
}

const ModelScenario *model_scenario(const std::string &modelName) {
  std::string n = lower(modelName);
  for (const auto &row : scenario_table())
    if (row.model == n) return &row;
  return nullptr;
}

std::unique_ptr<InputProvider> make_zero_inputs() { return std::make_unique<ZeroInputs>(); }

Scenario make_default_scenario(const ModuleInfo &info) {
  Scenario s;
  std::string name = lower(info.modelName);
  if (name == "kestrun") {
    s.provider = std::make_unique<KestrunTrack>(info);
  } else if (name == "velmora") {
    s.provider = std::make_unique<VelmoraTrack>(info);
  } else if (name == "engine") {
    s.provider = std::make_unique<EngineProfile>(info);
  } else {
    s.provider = make_zero_inputs();
  }
  if (const ModelScenario *row = model_scenario(info.modelName)) s.duration = row->duration;
  return s;
}

namespace {

// A run's own CSV (--csv) given as inputs: its columns "input/<port>" name
// the ports it recorded. Throws UsageError saying so when column `c` is one.
void run_csv_problem(const CsvTable &t, size_t c, const ModuleInfo &info) {
  const std::string prefix = "input/";
  const std::string &name = t.header[c];
  if (name.compare(0, prefix.size(), prefix) != 0) return;
  int32_t k = -1;
  try {
    k = find_port(info, false, name.substr(prefix.size()));
  } catch (const UsageError &) {
    return;
  }
  throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ", \"" + name +
                   "\": the file is the CSV of a run (--csv), not an inputs file, which has a time column and the "
                   "input ports by name (\"" + info.inputs[static_cast<size_t>(k)].name +
                   "\"): keep its time and input/ columns, without \"input/\" in their names");
}

bool is_time_column(const std::string &name) { return lower(name) == "time" || lower(name) == "t"; }

// A column after the first named as a time column is one given again, not a
// port (a port of that name is taken as the port).
void repeated_time_problem(const CsvTable &t, size_t c) {
  if (!is_time_column(t.header[c])) return;
  throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ", \"" + t.header[c] +
                   "\": a repeated time column; the time is the first column (\"" + t.header[0] +
                   "\") and is given once");
}

}  // namespace

std::unique_ptr<InputProvider> make_csv_inputs(const CsvTable &t, const ModuleInfo &info,
                                               std::unique_ptr<InputProvider> base,
                                               const std::vector<std::string> &fixed) {
  if (t.header.empty() || !is_time_column(t.header[0]))
    throw UsageError(t.path + ":1: the first column must be the time column (\"time\"), found \"" +
                     (t.header.empty() ? std::string() : t.header[0]) + "\"");
  std::vector<int32_t> ports;
  for (size_t c = 1; c < t.header.size(); ++c) {
    int32_t k;
    try {
      k = find_port(info, false, t.header[c]);
    } catch (const UsageError &e) {
      run_csv_problem(t, c, info);
      repeated_time_problem(t, c);
      throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ": " + e.what());
    }
    if (std::find(ports.begin(), ports.end(), k) != ports.end())
      throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ": input port \"" + info.inputs[k].name +
                       "\" appears twice");
    for (const auto &a : fixed)
      if (parse_input_assignment(info, a, "--input").first == k)
        throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ": input port \"" + info.inputs[k].name +
                         "\" is also set by --input " + a + ": give it in one place");
    ports.push_back(k);
  }
  std::vector<std::string> storage;
  for (int32_t k : ports) storage.push_back(input_storage(info, k));
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const std::string at = t.path + ":" + std::to_string(t.lines[r]);
    if (!std::isfinite(t.rows[r][0])) throw UsageError(at + ": the time must be a finite number");
    if (r > 0 && t.rows[r][0] < t.rows[r - 1][0])
      throw UsageError(at + ": time " + format_double(t.rows[r][0]) + " is before the previous row's " +
                       format_double(t.rows[r - 1][0]));
    for (size_t c = 0; c < ports.size(); ++c)
      check_input_value(storage[c], info.inputs[static_cast<size_t>(ports[c])], t.rows[r][c + 1],
                        at + ": column " + std::to_string(c + 2));
  }
  return std::make_unique<CsvInputs>(t, std::move(ports), std::move(base));
}

}  // namespace vqhost
