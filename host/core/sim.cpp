#include "host/core/sim.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "host/core/csv.h"

namespace vqhost {

namespace {

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum class Kind { Kestrun, Velmora };

std::optional<Kind> kind_of(const std::string &modelName) {
  std::string n = lower(modelName);
  if (n == "kestrun") return Kind::Kestrun;
  if (n == "velmora") return Kind::Velmora;
  return std::nullopt;
}

const char *const kKestrunPose[3] = {"Input/Position and velocities/ x", "Input/Position and velocities/ y",
                                     "Input/Position and velocities/ psi"};
const char *const kVelmoraPose[3] = {"Input/x", "Input/y", "Input/psi"};

// Constant inputs, written every step.
class ConstantInputs : public InputProvider {
 public:
  ConstantInputs(std::vector<std::pair<int32_t, double>> values, std::string text)
      : values_(std::move(values)), text_(std::move(text)) {}
  void provide(double, std::span<const double>, std::span<double> in) override {
    std::fill(in.begin(), in.end(), 0.0);
    for (const auto &[k, v] : values_)
      if (k >= 0 && static_cast<size_t>(k) < in.size()) in[k] = v;
  }
  std::string describe() const override { return text_; }

 private:
  std::vector<std::pair<int32_t, double>> values_;
  std::string text_;
};

class VesselLoop : public PlantLoop {
 public:
  VesselLoop(const vq::Module &mod, const ModuleInfo &info, double h, Kind kind, const PlantParams &p,
             std::vector<std::pair<int32_t, double>> constants, std::string settingsText)
      : mod_(mod), h_(h), kind_(kind), plant_(p), constants_(std::move(constants)),
        settingsText_(std::move(settingsText)) {
    const char *const *pose = kind == Kind::Kestrun ? kKestrunPose : kVelmoraPose;
    for (int k = 0; k < 3; ++k) pose_[k] = find_port(info, false, pose[k]);
    if (kind == Kind::Kestrun) {
      if (!mod.VQRT_ProbeSignals) throw UsageError("the module cannot probe signals; the plant needs tau");
      probe_[0] = 1;
      for (int k = 0; k < 3; ++k)
        probe_[k + 1] = find_signal(info, "kestrun/Control law/controller:1/tau(1," + std::to_string(k + 1) + ")");
    } else {
      thrust_ = find_port(info, true, "u_VSP1");
      angle_ = find_port(info, true, "alpha_VSP1");
    }
  }

  std::unique_ptr<InputProvider> settings() override {
    return std::make_unique<ConstantInputs>(constants_, settingsText_);
  }

  void before_step(double, std::span<const double>, std::span<double> in) override {
    if (started_) plant_.step(cmd_, h_);
    started_ = true;
    const Vec3 &eta = plant_.eta();
    in[pose_[0]] = eta[0];
    in[pose_[1]] = eta[1];
    // A compass heading, within [-pi, pi).
    in[pose_[2]] = wrap_angle(eta[2]);
  }

  void after_schedule(double, std::span<const double> out) override {
    if (kind_ == Kind::Kestrun) {
      double buf[5] = {0, 0, 0, 0, 0};
      int32_t len = 5;
      mod_.VQRT_ProbeSignals(probe_, 4, buf, &len);
      cmd_ = len == 5 ? Vec3{buf[2], buf[3], buf[4]} : Vec3{0.0, 0.0, 0.0};
    } else {
      cmd_ = {out[thrust_], 0.0, -out[angle_]};
    }
  }

  std::vector<std::string> columns() const override {
    return {"plant/x", "plant/y", "plant/psi", "plant/u", "plant/v", "plant/r",
            "plant/X_cmd", "plant/Y_cmd", "plant/N_cmd", "plant/X", "plant/Y", "plant/N"};
  }

  void record(std::span<double> v) const override {
    const Vec3 &eta = plant_.eta(), &nu = plant_.nu();
    Vec3 applied = plant_.limit(cmd_);
    const double all[12] = {eta[0], eta[1], wrap_angle(eta[2]), nu[0], nu[1], nu[2],
                            cmd_[0], cmd_[1], cmd_[2], applied[0], applied[1], applied[2]};
    std::copy(all, all + 12, v.begin());
  }

  std::string describe() const override {
    const PlantParams &p = plant_.params();
    return "plant: 3-DOF vessel from (x, y, psi) = (" + format_double(p.eta0[0]) + ", " +
           format_double(p.eta0[1]) + ", " + format_double(p.eta0[2]) + "), forces " +
           (kind_ == Kind::Kestrun ? "tau of the control law" : "X = u_VSP1, Y = 0, N = -alpha_VSP1") +
           ", limits " + format_double(p.X_max) + " N, " + format_double(p.Y_max) + " N, " +
           format_double(p.N_max) + " N m";
  }

  double duration() const override { return kind_ == Kind::Kestrun ? 120.0 : 200.0; }

 private:
  const vq::Module &mod_;
  double h_;
  Kind kind_;
  Plant plant_;
  std::vector<std::pair<int32_t, double>> constants_;
  std::string settingsText_;
  int32_t pose_[3] = {0, 0, 0};
  int32_t probe_[4] = {1, 0, 0, 0};
  int32_t thrust_ = -1, angle_ = -1;
  Vec3 cmd_{0.0, 0.0, 0.0};
  bool started_ = false;
};

// Files are read again once the run has moved into its work directory.
std::string absolute(const std::string &path) { return std::filesystem::absolute(path).string(); }

PlantParams apply_sources(PlantParams p, const SimSettings &s) {
  for (const auto &src : s.plant) {
    if (src.file) read_plant_file(p, src.text);
    else set_plant_param(p, src.text, "--plant " + src.text);
  }
  return p;
}

}  // namespace

std::vector<std::pair<std::string, double>> sim_scenario_inputs(const std::string &modelName) {
  auto kind = kind_of(modelName);
  if (!kind) return {};
  if (*kind == Kind::Kestrun)
    return {
        {"Input/Position and velocities/ VSP_on", 1.0}, {"Input/Position and velocities/ u_d", 0.2},
        {"Input/Position and velocities/reset", 0.0},   {"Input/Path generation/x_c", 0.0},
        {"Input/Path generation/y_c", 0.0},             {"Input/Path generation/r_x", 3.0},
        {"Input/Path generation/r_y", 2.0},             {"Input/Controller gains/K_p_x", 1.0},
        {"Input/Controller gains/K_p_y", 1.0},          {"Input/Controller gains/K_p_psi", 1.0},
        {"Input/Controller gains/K_d_u", 5.0},          {"Input/Controller gains/K_d_v", 5.0},
        {"Input/Controller gains/K_d_r", 5.0},          {"Input/Controller gains/K_b_u", 0.0},
        {"Input/Controller gains/K_b_v", 0.0},          {"Input/Controller gains/K_b_r", 0.0},
        {"Input/Controller gains/my", 0.0},             {"Input/Controller gains/Delta", 0.0},
    };
  return {
      {"Input/Path controller gains/Kp_u", 5.0},   {"Input/Path controller gains/Ki_u", 0.5},
      {"Input/Path controller gains/Kp_psi", 1.0}, {"Input/Path controller gains/Kd_psi", 1.0},
      {"Input/Path controller gains/Ki_psi", 0.0}, {"Input/Path controller gains/Delta", 1.0},
      {"Input/Guidance system/u_r", 0.3},          {"Input/reset", 0.0},
      {"Input/VSP_on", 1.0},
  };
}

PlantParams sim_default_plant(const std::string &modelName) {
  PlantParams p;
  auto kind = kind_of(modelName);
  if (kind == Kind::Kestrun) p.eta0 = {4.0, -1.0, 1.2};
  else if (kind == Kind::Velmora) p.eta0 = {3.0, -1.75, 0.0};
  return p;
}

std::unique_ptr<PlantLoop> make_plant_loop(const vq::Module &mod, const ModuleInfo &info, double h,
                                           const SimSettings &s) {
  auto kind = kind_of(info.modelName);
  if (!kind)
    throw UsageError("vqhost sim has no vessel scenario for model \"" + info.modelName +
                     "\"; the models it can close the loop around are kestrun and velmora");
  const char *const *pose = *kind == Kind::Kestrun ? kKestrunPose : kVelmoraPose;
  std::vector<int32_t> poseIdx;
  for (int k = 0; k < 3; ++k) poseIdx.push_back(find_port(info, false, pose[k]));
  auto plantDriven = [&](int32_t port) { return std::find(poseIdx.begin(), poseIdx.end(), port) != poseIdx.end(); };

  // The scenario's constants (ports a revision lacks are skipped: revision A
  // of velmora has no Delta), then the user's --input values.
  std::map<int32_t, double> values;
  for (const auto &[name, v] : sim_scenario_inputs(info.modelName))
    for (const auto &p : info.inputs)
      if (p.name == name) values[p.index] = v;
  std::string text = "closed-loop scenario of " + info.modelName;
  for (const auto &a : s.inputs) {
    size_t eq = a.rfind('=');
    if (eq == std::string::npos || eq == 0)
      throw UsageError("--input: expected PORT=VALUE, got \"" + a + "\"");
    int32_t port = find_port(info, false, a.substr(0, eq));
    if (plantDriven(port))
      throw UsageError("--input " + a + ": input port \"" + info.inputs[port].name +
                       "\" is driven by the plant; set its start with --plant x0=..., y0=..., psi0=...");
    values[port] = parse_number(a.substr(eq + 1), "--input " + a);
  }
  if (!s.inputs.empty()) text += " with " + std::to_string(s.inputs.size()) + " --input value(s)";
  if (!s.inputsCsv.empty()) {
    CsvTable t = read_csv(s.inputsCsv);
    for (size_t c = 1; c < t.header.size(); ++c) {
      int32_t port;
      try {
        port = find_port(info, false, t.header[c]);
      } catch (const UsageError &) {
        continue;  // reported with the file's line by the CSV inputs
      }
      if (plantDriven(port))
        throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ": input port \"" +
                         info.inputs[port].name + "\" is driven by the plant in vqhost sim");
    }
  }
  PlantParams p = apply_sources(sim_default_plant(info.modelName), s);
  std::vector<std::pair<int32_t, double>> constants(values.begin(), values.end());
  return std::make_unique<VesselLoop>(mod, info, h, *kind, p, std::move(constants), text);
}

int sim_command(const std::vector<std::string> &args) {
  RunOptions o;
  SimSettings s;
  bool listParams = false;
  size_t i = 0;
  auto next = [&](const std::string &opt) -> std::string {
    if (i >= args.size()) throw UsageError(opt + " needs a value");
    return args[i++];
  };
  while (i < args.size()) {
    std::string a = args[i++];
    if (a == "--duration") o.duration = parse_number(next(a), a);
    else if (a == "--final-time") o.finalTime = parse_number(next(a), a);
    else if (a == "--inputs") o.inputsCsv = s.inputsCsv = absolute(next(a));
    else if (a == "--input") s.inputs.push_back(next(a));
    else if (a == "--plant") s.plant.push_back({false, next(a)});
    else if (a == "--plant-file") s.plant.push_back({true, absolute(next(a))});
    else if (a == "--plant-params") listParams = true;
    else if (a == "--set") o.sets.push_back(next(a));
    else if (a == "--tune") o.tunes.push_back(next(a));
    else if (a == "--inline") o.inlineWrites = true;
    else if (a == "--probe") {
      size_t before = o.probes.size();
      while (i < args.size() && args[i].rfind("--", 0) != 0) o.probes.push_back(args[i++]);
      if (o.probes.size() == before) throw UsageError("--probe needs at least one signal identifier or position");
    } else if (a == "--csv") o.csvPath = next(a);
    else if (a == "--trace") o.tracePath = next(a);
    else if (a == "--workdir") o.workdir = next(a);
    else if (a == "--realtime") o.realtime = true;
    else if (a == "--snapshot-at") {
      o.snapshotAt = parse_number(next(a), a);
      o.snapshotFile = next(a + " TIME");
    } else if (a == "--quiet") o.quiet = true;
    else if (a == "--restore")
      throw UsageError("--restore is not available with sim: a snapshot holds the module's state, not the vessel's");
    else if (a.rfind("-", 0) == 0)
      throw UsageError("unknown option for sim: " + a +
                       " (valid: --plant, --plant-file, --plant-params, --input, --inputs, --duration, "
                       "--final-time, --set, --tune, --inline, --probe, --csv, --trace, --workdir, --realtime, "
                       "--snapshot-at, --quiet)");
    else if (o.modulePath.empty()) o.modulePath = a;
    else throw UsageError("sim takes one module file, got a second: " + a);
  }
  // The plant parameters are checked before anything is loaded.
  PlantParams checked = apply_sources(PlantParams{}, s);
  Plant{checked};
  if (listParams) {
    std::cout << "# vqhost sim: plant parameters (NAME = VALUE; --plant NAME=VALUE or --plant-file FILE)\n";
    for (const auto &d : plant_param_docs()) std::cout << "#   " << d.name << ": " << d.meaning << "\n";
    std::cout << "# Unless set, the start pose is the model's: kestrun (4, -1, 1.2), velmora (3, -1.75, 0).\n";
    std::cout << format_plant_params(checked);
    return 0;
  }
  if (o.modulePath.empty()) throw UsageError("sim needs a module file");
  o.plant = [s](const vq::Module &mod, const ModuleInfo &info, double h) { return make_plant_loop(mod, info, h, s); };
  RunResult r = run_model(o);
  if (!o.quiet) {
    std::ostringstream os;
    print_summary(os, o, r);
    std::string text = os.str();
    if (text.rfind("vqhost run:", 0) == 0) text.replace(0, 11, "vqhost sim:");
    std::cout << text;
  }
  if (r.exitCode != 0) std::cerr << "vqhost: sim of " << r.modelName << " failed: " << r.error << "\n";
  return r.exitCode;
}

}  // namespace vqhost
