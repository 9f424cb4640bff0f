// MAT-file reading, the vessel's parameter set and the closed-loop scenarios,
// as host/core knows them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "host/core/file_io.h"
#include "host/core/mat4.h"
#include "host/core/model_info.h"
#include "host/core/names.h"
#include "host/core/plant.h"
#include "host/core/scenario.h"
#include "host/core/segment_check.h"
#include "host/core/sim.h"
#include "host/loader/vq_loader.h"
#ifdef VQHOST_HAVE_ELF
#include <sstream>

#include "host/core/elf_reader.h"
#endif
#include "python/src/binding.h"

namespace py = pybind11;
using vqhost::UsageError;

namespace vqmod {

namespace {

// Column after column in the file: a rows x cols array in Fortran order.
py::array_t<double> matrix(const std::vector<double> &v, int32_t rows, int32_t cols) {
  py::array_t<double, py::array::f_style> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::list read_mat(const std::string &path) {
  std::vector<vqhost::Mat4Matrix> ms;
  {
    py::gil_scoped_release release;
    // A module's MAT-file whose run goes on (the run or a started Module holds
    // it locked), refused as vqhost mat refuses it: the module writes the
    // column count when the run ends, so what is there by now is no matrix.
    if (vqhost::TargetLock(vqhost::place_of(path)).busy())
      throw UsageError(path + ": a run is writing this MAT-file (the file is locked); its module completes it when "
                              "the run ends (a started vqmod.Module's: at finalize()): read it then");
    ms = vqhost::read_mat4(path);
  }
  py::list out;
  for (const auto &x : ms) {
    py::dict d;
    d["name"] = py::bytes(x.name);  // decoded by vqmod.matfile: a name need not be UTF-8
    d["type"] = x.type;
    d["big_endian"] = x.bigEndian;
    d["precision"] = vqhost::precision_name(x.precision);
    d["text"] = x.textFlag != 0;
    d["rows"] = x.rows;
    d["cols"] = x.cols;
    d["re"] = matrix(x.re, x.rows, x.cols);
    d["im"] = x.complex ? py::object(matrix(x.im, x.rows, x.cols)) : py::object(py::none());
    out.append(d);
  }
  return out;
}

}  // namespace

void bind_files(py::module_ &m) {
  m.def("read_mat", &read_mat, py::arg("path"));
  m.def("plant_param_docs", [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto &d : vqhost::plant_param_docs()) v.emplace_back(d.name, d.meaning);
    return v;
  });
  // The parameter file text of a model's vessel after the given assignments
  // (checked as vqhost sim checks them), the start pose not set in comments
  // with the model's values, as vqhost sim --plant-params lists it with a module.
  m.def("plant_params_text", [](const std::string &model, const std::vector<std::string> &assignments) {
    vqhost::PlantParams p = vqhost::sim_default_plant(model);
    for (const auto &a : assignments) vqhost::set_plant_param(p, a, "plant " + a);
    vqhost::Plant{p};
    return vqhost::format_plant_params(p, true);
  });
  m.def("scenario_inputs", &vqhost::sim_scenario_inputs, py::arg("model"));
  // The models with a closed-loop scenario (those vqhost sim runs).
  m.def("sim_models", [] {
    std::vector<std::string> v;
    for (const auto &row : vqhost::scenario_table())
      if (!row.simInputs.empty()) v.push_back(row.model);
    return v;
  });
  // What the closed loop takes from a model's scenario row: the default
  // duration in seconds and the input ports the vessel drives.
  m.def("scenario_duration", [](const std::string &model) {
    const vqhost::ModelScenario *row = vqhost::model_scenario(model);
    if (!row) throw vqhost::UsageError("no scenario for model \"" + model + "\"");
    return row->duration;
  });
  m.def("pose_ports", [](const std::string &model) {
    const vqhost::ModelScenario *row = vqhost::model_scenario(model);
    if (!row) throw vqhost::UsageError("no scenario for model \"" + model + "\"");
    return std::vector<std::string>(row->posePorts.begin(), row->posePorts.end());
  });
#ifdef VQHOST_HAVE_ELF
  // The positions that input ports ("input") or module parameters ("param")
  // named as a run names them resolve to in a module file's description, by
  // host/core's name resolution; UsageError as the run would give it.
  m.def("resolve_names", [](const std::string &path, const std::string &group, const std::vector<std::string> &names) {
    vqhost::ModuleInfo info;
    if (vqhost::read_module_file(path, info) != vqhost::FileKind::ControllerModule)
      throw vqhost::UsageError(path + " has no .VQCO. descriptor sections to resolve names in");
    if (group != "input" && group != "param") throw vqhost::UsageError("resolve_names: group \"input\" or \"param\"");
    std::vector<int32_t> out;
    for (const auto &n : names)
      out.push_back(group == "input" ? vqhost::find_port(info, false, n) : vqhost::find_param(info, n));
    return out;
  });
#endif
  m.def("default_start_pose", [](const std::string &model) {
    vqhost::PlantParams p = vqhost::sim_default_plant(model);
    return std::vector<double>(p.eta0.begin(), p.eta0.end());
  });
  m.def("format_double", &vqhost::format_double);
  m.def("module_dir", &vq::module_dir);
  // The description of `vqhost inspect --json` read from the file alone (any
  // target's module: ELF of either class and byte order, .so or .o).
  m.def("inspect_json", [](const std::string &path) -> std::string {
#ifdef VQHOST_HAVE_ELF
    vqhost::ModuleInfo info;
    vqhost::FileKind kind;
    {
      py::gil_scoped_release release;
      kind = vqhost::read_module_file(path, info);
    }
    if (kind == vqhost::FileKind::NotElf)
      throw vqhost::UsageError(
          vqhost::not_elf_message(path, vqhost::read_regular_file(path, "module file", vqhost::kModuleFileLimit).substr(0, 2)));
    if (kind != vqhost::FileKind::ControllerModule)
      throw vqhost::UsageError(path + " has no .VQCO. descriptor sections; load it (vqmod.Module) and describe it "
                               "from its API");
    std::ostringstream os;
    vqhost::print_json(os, info);
    return os.str();
#else
    throw vqhost::UsageError("this vqmod was built without ELF support: " + path + " can only be described loaded");
#endif
  });
}

}  // namespace vqmod
