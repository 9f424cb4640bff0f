// vqmod.sim: the closed loop of `vqhost sim`, run by host/core's run path with
// the settings given as the same texts the command line takes, so a run from
// Python and one from vqhost with equal settings compute the same bits.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <optional>

#include "host/core/runner.h"
#include "host/core/sim.h"
#include "python/src/binding.h"

namespace py = pybind11;

namespace vqmod {

namespace {

// The run path changes the process's working directory for the module's
// MAT-files and loads the module file itself: one run at a time per process.
std::mutex g_runMutex;

struct SimRequest {
  std::string module;
  std::optional<double> duration, finalTime;
  std::vector<std::string> sets, tunes, inputs, probes;
  std::vector<std::pair<bool, std::string>> plant;  // (is a file, text)
  std::string inputsCsv, csv, trace, workdir, snapshotFile;
  std::optional<double> snapshotAt;
  bool inlineWrites = false;
};

py::dict run(const SimRequest &q) {
  vqhost::RunOptions o;
  vqhost::SimSettings s;
  o.modulePath = q.module;
  o.duration = q.duration;
  o.finalTime = q.finalTime;
  o.sets = q.sets;
  o.tunes = q.tunes;
  o.inlineWrites = q.inlineWrites;
  o.probes = q.probes;
  o.inputsCsv = s.inputsCsv = q.inputsCsv;
  o.csvPath = q.csv;
  o.tracePath = q.trace;
  o.workdir = q.workdir;
  o.snapshotAt = q.snapshotAt;
  o.snapshotFile = q.snapshotFile;
  o.quiet = true;
  s.inputs = q.inputs;
  for (const auto &[file, text] : q.plant) s.plant.push_back({file, text});
  vqhost::RunResult r;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(g_runMutex);
    // The plant parameters are checked before anything is loaded, as vqhost sim does.
    vqhost::PlantParams checked;
    for (const auto &src : s.plant) {
      if (src.file) vqhost::read_plant_file(checked, src.text);
      else vqhost::set_plant_param(checked, src.text, "plant " + src.text);
    }
    vqhost::Plant{checked};
    o.plant = [s](const vq::Module &mod, const vqhost::ModuleInfo &info, double h) {
      return vqhost::make_plant_loop(mod, info, h, s);
    };
    r = vqhost::run_model(o);
  }
  const size_t width = r.header.size();
  py::array_t<double> data({static_cast<py::ssize_t>(r.rows.size()), static_cast<py::ssize_t>(width)});
  double *p = data.mutable_data();
  for (const auto &row : r.rows) p = std::copy(row.begin(), row.end(), p);
  py::dict d;
  d["header"] = r.header;
  d["data"] = data;
  d["model"] = r.modelName;
  d["steps"] = r.steps;
  d["end_reason"] = r.endReason;
  d["error"] = r.error;
  d["exit_code"] = r.exitCode;
  d["inputs_from"] = r.inputsFrom;
  d["commits"] = r.commits;
  d["inline_writes"] = r.inlineWrites;
  return d;
}

}  // namespace

void bind_sim(py::module_ &m) {
  py::class_<SimRequest>(m, "SimRequest")
      .def(py::init<>())
      .def_readwrite("module", &SimRequest::module)
      .def_readwrite("duration", &SimRequest::duration)
      .def_readwrite("final_time", &SimRequest::finalTime)
      .def_readwrite("sets", &SimRequest::sets)
      .def_readwrite("tunes", &SimRequest::tunes)
      .def_readwrite("inputs", &SimRequest::inputs)
      .def_readwrite("probes", &SimRequest::probes)
      .def_readwrite("plant", &SimRequest::plant)
      .def_readwrite("inputs_csv", &SimRequest::inputsCsv)
      .def_readwrite("csv", &SimRequest::csv)
      .def_readwrite("trace", &SimRequest::trace)
      .def_readwrite("workdir", &SimRequest::workdir)
      .def_readwrite("snapshot_at", &SimRequest::snapshotAt)
      .def_readwrite("snapshot_file", &SimRequest::snapshotFile)
      .def_readwrite("inline_writes", &SimRequest::inlineWrites);
  m.def("run_sim", &run, py::arg("request"));
}

}  // namespace vqmod
