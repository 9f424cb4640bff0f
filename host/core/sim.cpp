/*
 * Closes the loop between a controller module and a simulated vessel. make_plant_loop merges the
 * scenario's constants with the user's values, refuses values for ports the plant drives, and
 * builds a VesselLoop. In each step before_step moves the vessel with the force kept in cmd_ and
 * writes its pose to the module's inputs; after_schedule then replaces cmd_ with the module's new
 * command. The two calls must alternate in that order, so a command acts one step after it is
 * computed. The model's name selects the pose ports and where the force is read.
 */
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
#include "host/core/names.h"
#include "host/core/scenario.h"

namespace vqhost {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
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

// Dereferences the row untested: the name must have passed check_sim_model, and each model kind_of
// knows must have a row in the scenario table.
const std::array<std::string, 3> &pose_ports(const std::string &modelName) {
  return model_scenario(modelName)->posePorts;
}

// Constant inputs, written every step.
class ConstantInputs : public InputProvider {
 public:
  ConstantInputs(std::vector<std::pair<int32_t, double>> values, std::string text)
      : values_(std::move(values)), text_(std::move(text)) {}
  void provide(double, std::span<const double>, std::span<double> in) override {
    // Clears the whole span, so ports without a constant read 0. This also wipes the pose, which
    // means it has to run before VesselLoop::before_step writes there.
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
    const auto &pose = pose_ports(info.modelName);
    for (int k = 0; k < 3; ++k) pose_[k] = find_port(info, false, pose[k]);
    duration_ = model_scenario(info.modelName)->duration;
    if (kind == Kind::Kestrun) {
      // The force of this model comes from probed signals, not output ports, so a module without
      // that entry point is refused at construction instead of failing in the first step.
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

  // The first call only writes the start pose, as no command exists yet. Each later call first
  // integrates one step of h_ under the previous command: with h_ = 0.01, the second call delivers
  // the pose after 0.01 s under the command of the first step.
  void before_step(double time, std::span<const double>, std::span<double> in) override {
    if (started_) {
      plant_.step(cmd_, h_);
      // divergedAt_ is NaN until the first failure, so later steps don't move the recorded time.
      // The force is judged here because cmd_ is still the one that drove this step;
      // after_schedule will overwrite it.
      if (std::isnan(divergedAt_) && !finite_state()) {
        divergedAt_ = time;
        const Vec3 f = plant_.limit(cmd_);
        forceFinite_ = std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]);
      }
    }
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
      // The four probed signals are expected to fill five values, with the three tau components
      // last, in the order of probe_. With any other count the vessel gets zero force for the next
      // step.
      cmd_ = len == 5 ? Vec3{buf[2], buf[3], buf[4]} : Vec3{0.0, 0.0, 0.0};
    } else {
      cmd_ = {out[thrust_], 0.0, -out[angle_]};
    }
  }

  std::vector<std::string> columns() const override {
    return {"plant/x", "plant/y", "plant/psi", "plant/u", "plant/v", "plant/r",
            "plant/X_cmd", "plant/Y_cmd", "plant/N_cmd", "plant/X", "plant/Y", "plant/N"};
  }

  // Writes twelve values in the order of columns(), so the two must change together and `v` must
  // have room for them. The applied force is the limited form of the latest command, the one the
  // next before_step will use.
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

  double duration() const override { return duration_; }
  std::string parameters() const override { return format_plant_params(plant_.params(), true); }
  std::string note() const override {
    if (std::isnan(divergedAt_)) return {};
    return "the vessel's state is not finite from t = " + format_double(divergedAt_) + " s on (plant/x ... plant/r): " +
           (forceFinite_ ? "its integration diverged" : "the force the module commanded was not finite");
  }

 private:
  bool finite_state() const {
    const Vec3 &eta = plant_.eta(), &nu = plant_.nu();
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(eta[k]) || !std::isfinite(nu[k])) return false;
    return true;
  }

  // Held by reference: the module must outlive the loop, since after_schedule calls into it.
  const vq::Module &mod_;
  double h_;
  Kind kind_;
  Plant plant_;
  std::vector<std::pair<int32_t, double>> constants_;
  std::string settingsText_;
  int32_t pose_[3] = {0, 0, 0};
  int32_t probe_[4] = {1, 0, 0, 0};
  // Output port indices, set and used only for velmora; kestrun leaves them at -1.
  int32_t thrust_ = -1, angle_ = -1;
  Vec3 cmd_{0.0, 0.0, 0.0};
  bool started_ = false;
  double duration_ = 10.0;
  double divergedAt_ = std::nan("");  // the first time the state is not finite
  bool forceFinite_ = true;           // the force of the step that made it so
};

}  // namespace

// Works on its own copy of `p` and applies the sources one after another, so each acts on what the
// earlier ones left. The label goes only with assignments, not with files.
PlantParams apply_plant_sources(PlantParams p, const std::vector<PlantSource> &sources, const std::string &label) {
  for (const auto &src : sources) {
    if (src.file) read_plant_file(p, src.text);
    else set_plant_param(p, src.text, label + src.text);
  }
  return p;
}

// A row without simInputs yields nothing, even if it has settings, because it has no closed loop.
// The simInputs come last, so they win over a setting of the same name when make_plant_loop fills
// its map.
std::vector<std::pair<std::string, double>> sim_scenario_inputs(const std::string &modelName) {
  const ModelScenario *row = model_scenario(modelName);
  if (!row || row->simInputs.empty()) return {};
  std::vector<std::pair<std::string, double>> v = row->settings;
  v.insert(v.end(), row->simInputs.begin(), row->simInputs.end());
  return v;
}

// Only the start pose depends on the model; a model without a row keeps the plain defaults.
PlantParams sim_default_plant(const std::string &modelName) {
  PlantParams p;
  if (const ModelScenario *row = model_scenario(modelName)) p.eta0 = {row->start[0], row->start[1], row->start[2]};
  return p;
}

void check_sim_model(const std::string &modelName) {
  if (!kind_of(modelName))
    throw UsageError("vqhost sim has no vessel scenario for model \"" + modelName +
                     "\"; the models it can close the loop around are kestrun and velmora");
}

std::unique_ptr<PlantLoop> make_plant_loop(const vq::Module &mod, const ModuleInfo &info, double h,
                                           const SimSettings &s) {
  // Has to come first: the dereference of kind_of and the row lookup in pose_ports rely on a known
  // model.
  check_sim_model(info.modelName);
  const Kind kind = *kind_of(info.modelName);
  const auto &pose = pose_ports(info.modelName);
  std::vector<int32_t> poseIdx;
  for (int k = 0; k < 3; ++k) poseIdx.push_back(find_port(info, false, pose[k]));
  auto plantDriven = [&](int32_t port) { return std::find(poseIdx.begin(), poseIdx.end(), port) != poseIdx.end(); };
  auto drivenText = [&](int32_t port) {
    return "input port \"" + info.inputs[port].name +
           "\" is driven by the plant in vqhost sim; set its start with --plant x0=..., y0=..., psi0=...";
  };

  // The scenario's constants (ports a revision lacks are skipped: revision A
  // of velmora has no Delta), then the user's --input values.
  std::map<int32_t, double> values;
  for (const auto &[name, v] : sim_scenario_inputs(info.modelName))
    for (const auto &p : info.inputs)
      if (p.name == name) values[p.index] = v;
  std::string text = "closed-loop scenario of " + info.modelName;
  const auto given = parse_input_assignments(info, s.inputs, "--input");
  // Pairs given[k] with s.inputs[k] to quote the user's own text in the error, which relies on the
  // parser keeping count and order.
  for (size_t k = 0; k < given.size(); ++k) {
    const auto [port, v] = given[k];
    if (plantDriven(port)) throw UsageError("--input " + s.inputs[k] + ": " + drivenText(port));
    // Replaces the scenario's constant for this port, if it has one.
    values[port] = v;
  }
  if (!s.inputs.empty()) text += " with " + std::to_string(s.inputs.size()) + " --input value(s)";
  if (!s.inputsCsv.empty()) {
    CsvTable t = read_csv(s.inputsCsv);  // a regular file within its size limit
    // Starts at 1 because column 0 holds the time. Only the header is checked here, and no value
    // of the table enters the constants. The message counts columns from 1, so c = 1 is reported
    // as column 2.
    for (size_t c = 1; c < t.header.size(); ++c) {
      int32_t port;
      try {
        port = find_port(info, false, t.header[c]);
      } catch (const UsageError &) {
        continue;  // reported with the file's line by the CSV inputs
      }
      if (plantDriven(port)) throw UsageError(t.path + ":1: column " + std::to_string(c + 1) + ": " + drivenText(port));
    }
  }
  PlantParams p = apply_plant_sources(sim_default_plant(info.modelName), s.plant);
  // This temporary plant exists only to check the step size against the final parameters before
  // the loop is built.
  Plant(p).check_step(h);
  // The map leaves one value per port, in order of port index.
  std::vector<std::pair<int32_t, double>> constants(values.begin(), values.end());
  return std::make_unique<VesselLoop>(mod, info, h, kind, p, std::move(constants), text);
}

}  // namespace vqhost
