// vqmod.sim: the closed loop of `vqhost sim`, carried out by host/core's run
// plan and runner. The plan is filled field by field with the same texts the
// command line takes, and the rows come from the recorder's row consumer (the
// CSV's columns and values, bit for bit), so a run from Python and one from
// vqhost with equal settings compute and record the same bits.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <optional>
#include <span>

#include "host/core/plant.h"
#include "host/core/run_plan.h"
#include "host/core/runner.h"
#include "host/core/sample_ring.h"
#include "host/core/sim.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif
#include "python/src/binding.h"

namespace py = pybind11;

namespace vqmod {

namespace {

// The run path sets the process's working directory for the module's
// MAT-files and loads the module file itself: one run at a time per process.
std::mutex g_runMutex;

struct SimRequest {
  std::string module;
  std::optional<double> duration, finalTime;
  std::vector<std::string> sets, tunes, inputs, probes;
  std::vector<std::pair<bool, std::string>> plant;  // (is a file, text)
  std::string inputsCsv, csv, trace, workdir, snapshotFile, recordPath;
  std::optional<double> snapshotAt;
  bool inlineWrites = false, record = true;
};

// Every row in one flat block, grown as the recorder hands them over.
class FlatRows : public vqhost::RowConsumer {
 public:
  void begin(const std::vector<std::string> &columns) override { header = columns; }
  void row(std::span<const double> values) override { data.insert(data.end(), values.begin(), values.end()); }
  std::vector<std::string> header;
  std::vector<double> data;
};

vqhost::RunPlan plan_of(const SimRequest &q, FlatRows &rows) {
  vqhost::RunPlan p;
  p.kind = vqhost::RunKind::Sim;
  p.modulePath = q.module;
  p.duration = q.duration;
  p.finalTime = q.finalTime;
  p.inputsCsv = q.inputsCsv;
  p.inputs = q.inputs;
  p.sets = q.sets;
  p.tunes = q.tunes;
  p.inlineWrites = q.inlineWrites;
  p.probes = q.probes;
  p.csvPath = q.csv;
  p.tracePath = q.trace;
  p.workdir = q.workdir;
  p.recordPath = q.recordPath;
  p.noRecord = !q.record;
  p.snapshotAt = q.snapshotAt;
  p.snapshotFile = q.snapshotFile;
  p.quiet = true;
  for (const auto &[file, text] : q.plant) p.plant.push_back({file, text});
#ifdef VQHOST_HAVE_ELF
  vqhost::use_module_file_tables(p);
#endif
  p.rows = &rows;
  return p;
}

py::dict run(const SimRequest &q) {
  FlatRows rows;
  vqhost::RunResult r;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(g_runMutex);
    vqhost::RunPlan plan = plan_of(q, rows);
    // The plant parameters are checked before anything is loaded, as vqhost sim does.
    vqhost::check_plant_params(vqhost::apply_plant_sources({}, plan.plant, "plant "));
    r = vqhost::run_model(plan);
  }
  const size_t width = rows.header.size();
  const size_t n = width ? rows.data.size() / width : 0;
  py::array_t<double> data({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
  std::copy(rows.data.begin(), rows.data.begin() + static_cast<std::ptrdiff_t>(n * width), data.mutable_data());
  py::dict d;
  d["header"] = rows.header;
  d["data"] = data;
  d["model"] = r.modelName;
  d["steps"] = r.steps;
  d["end_reason"] = r.endReason;
  d["error"] = r.error;
  d["exit_code"] = r.exitCode;
  d["inputs_from"] = r.inputsFrom;
  d["commits"] = r.commits;
  d["inline_writes"] = r.inlineWrites;
  d["notes"] = r.notes;
  d["dropped_tunes"] = r.droppedTunes;
  d["lost_data"] = r.lostData;
  d["mat_files"] = r.matFiles;
  d["record_path"] = r.recordPath;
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
      .def_readwrite("record", &SimRequest::record)
      .def_readwrite("record_path", &SimRequest::recordPath)
      .def_readwrite("snapshot_at", &SimRequest::snapshotAt)
      .def_readwrite("snapshot_file", &SimRequest::snapshotFile)
      .def_readwrite("inline_writes", &SimRequest::inlineWrites);
  m.def("run_sim", &run, py::arg("request"));
}

}  // namespace vqmod
