#include "host/core/run_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "host/core/file_io.h"

namespace vqhost {

namespace {

// The key names carry the unit, seconds; print_summary in runner.cpp scales the same values to
// microseconds.
nlohmann::json stats_json(const CallStats &c) {
  return {{"median_s", c.median}, {"p99_s", c.p99}, {"p99_9_s", c.p999}, {"p99_99_s", c.p9999}, {"max_s", c.max}};
}

// An absent value becomes null, which keeps "not given" apart from a given 0.
nlohmann::json opt_num(const std::optional<double> &v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

std::string run_record_json(const RunPlan &p, const RunResult &r, const std::string &plant) {
  nlohmann::json j;
  j["vqhost_run_record"] = 1;
  j["command"] = p.kind == RunKind::Run ? "run" : "sim";
  j["module"] = {{"path", p.modulePath}, {"model", r.modelName}};
  nlohmann::json plantSources = nlohmann::json::array();
  for (const auto &s : p.plant) plantSources.push_back({{s.file ? "file" : "assignment", s.text}});
  j["settings"] = {{"duration_s", opt_num(p.duration)},
                   {"final_time_s", opt_num(p.finalTime)},
                   {"inputs_csv", p.inputsCsv},
                   {"inputs", p.inputs},
                   {"scenario", p.scenario},
                   {"sets", p.sets},
                   {"tunes", p.tunes},
                   {"inline", p.inlineWrites},
                   {"probes", p.probes},
                   {"csv", p.csvPath},
                   {"trace", p.tracePath},
                   {"realtime", p.realtime},
                   {"snapshot_at_s", opt_num(p.snapshotAt)},
                   {"snapshot_file", p.snapshotFile},
                   {"restore", p.restoreFile},
                   {"plant_sources", plantSources}};
  j["plant"] = plant;
  j["tunes"] = {{"applied", r.appliedTunes}, {"dropped", r.droppedTunes}};
  j["mat_files"] = {{"directory", r.workdir}, {"files", r.matFiles}};
  j["summary"] = {{"exit_code", r.exitCode},
                  {"signal", r.signal},
                  {"steps", r.steps},
                  {"first_time_s", r.firstTime},
                  {"last_time_s", r.lastTime},
                  {"ended_because", r.endReason},
                  {"error", r.error},
                  {"inputs", r.inputsFrom},
                  {"csv_rows", r.rowsWritten},
                  {"commits", r.commits},
                  {"inline_writes", r.inlineWrites},
                  {"overruns", r.overruns},
                  {"peak_memory_kib", r.peakMemoryKiB},
                  {"notes", r.notes},
                  {"lost_data", r.lostData},
                  {"schedule", stats_json(r.schedule)},
                  {"update", stats_json(r.update)},
                  {"step", stats_json(r.step)}};
  if (p.realtime) {
    j["summary"]["lateness"] = stats_json(r.lateness);
    j["summary"]["real_time"] = r.realtimeNote;  // the summary's "real time" line
  }
  // Numbers that are not finite have no JSON form: null.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void write_run_record(const std::string &path, const RunPlan &plan, const RunResult &r, const std::string &plant) {
  const std::string text = run_record_json(plan, r, plant);
  const auto write = [&text](OutputFile &f) { f.write(text); };
  // Written beside its place and renamed into it, as the trace is: a full
  // disk or a crash leaves an earlier record as it was. A symbolic link stays
  // and its file is replaced; what is no regular file (a device) is written
  // through. Never over a file a run is writing (write_into_place).
  const std::string place = place_of(path);
  struct stat st {};
  const bool regular = ::stat(place.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  if (regular) write_into_place(place, path, write);
  else write_whole_file(path, write);
}

}  // namespace vqhost
