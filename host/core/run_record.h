// The JSON run record written beside a run's outputs: the module, the
// settings of the plan, the plant, the tunes applied and dropped, where the
// MAT-files went, the summary and what was lost.
#ifndef VQHOST_RUN_RECORD_H
#define VQHOST_RUN_RECORD_H

#include <string>

#include "host/core/runner.h"

namespace vqhost {

// The record's text (pretty-printed JSON). `plant` is the plant's description
// and parameter text (empty for a run without one).
std::string run_record_json(const RunPlan &plan, const RunResult &r, const std::string &plant);

// Writes it to `path`, so that it takes its place only once complete: a
// write that fails leaves an earlier record there as it was (with its
// permissions). Throws RunError with the path and the reason.
void write_run_record(const std::string &path, const RunPlan &plan, const RunResult &r, const std::string &plant);

}  // namespace vqhost

#endif
