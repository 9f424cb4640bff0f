// The run that `vqhost serve` shows: a plan carried out by run_model on its
// own thread (the same step thread, background worker and recorder as `vqhost
// run` and `vqhost sim`), steered through its RunControl, its samples taken
// from its SampleRing by a pump thread into the history the page streams from.
#ifndef VQHOST_SERVE_LIVE_H
#define VQHOST_SERVE_LIVE_H

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/core/model_info.h"
#include "host/core/run_control.h"
#include "host/core/run_plan.h"
#include "host/core/runner.h"
#include "host/core/sample_ring.h"
#include "host/serve/workspace.h"

namespace vqhost::serve {

class LiveWorkspace : public Workspace {
 public:
  // `info` describes the module of `plan` (parameters with their defaults);
  // `plan` is validated and its work directory absolute. The page can be
  // sent the last 600 s of samples back in time (see history_size).
  LiveWorkspace(RunPlan plan, ModuleInfo info, std::string source);
  ~LiveWorkspace() override;

  // Starts the run. Returns once the run takes its steps (the module has
  // started) or has ended.
  void start();
  // Ends the run (as Stop) and waits for it; `signal` (0: none) is the signal
  // that ended the server, which the run's end reason names.
  void shutdown(int signal = 0);
  // Waits until the run has ended, at most `timeout`; true when it has.
  bool wait_ended(std::chrono::milliseconds timeout);
  // The run's result once it has ended; a run that could not start has an
  // error and exit code 1.
  std::optional<RunResult> result() const;
  std::string source() const { return source_; }

  nlohmann::json info() override;
  nlohmann::json status(uint64_t sinceEvent) override;
  nlohmann::json params() override;
  Reply tune(const nlohmann::json &request) override;
  Reply to_default(const nlohmann::json &request) override;
  Reply control(const nlohmann::json &request) override;
  Reply hold_input(const nlohmann::json &request) override;
  Reply snapshot() override;
  Reply restore(const nlohmann::json &request) override;
  nlohmann::json files() override;
  std::optional<std::string> file_path(const std::string &name) override;
  SampleHistory &history() override { return *history_; }

 private:
  struct Snapshot {
    std::string name, path;
    double time = 0;
    bool written = false;
  };
  void run_thread();
  void pump_thread();
  void take_events();
  // lastTime_ from the rows taken and the last restore; with mu_ held.
  void update_time();
  void note(const std::string &kind, double time, const std::string &text);
  bool ended() const;
  // True for an input port the simulated vessel writes before every step
  // (its pose): a hold of it would change nothing, and is refused.
  bool vessel_drives(size_t port) const;
  // The names of the run's own files in its work directory: the MAT-files the
  // module opened when it started, the CSV, the snapshots written and,
  // once the run has ended, its record. Nothing else of the directory.
  std::vector<std::string> run_file_names();
  // The assignment text of the changes to one parameter, checked.
  std::string assignment(const ParamInfo &p, const std::vector<std::pair<int32_t, double>> &changes, bool inlineWrite);

  RunPlan plan_;
  ModuleInfo info_;
  std::string source_;
  double historySeconds_ = 0;  // the time the history holds
  RunControl control_;
  SampleRing ring_;
  std::unique_ptr<SampleHistory> history_;
  std::vector<std::string> columns_;
  std::thread run_, pump_;
  std::atomic<bool> pumpStop_{false}, runDone_{false};

  mutable std::mutex mu_;
  std::vector<std::vector<double>> values_;  // current parameter values
  std::vector<std::vector<char>> unread_;    // 1: the module did not give that element back
  std::vector<std::optional<double>> held_;  // input ports held at a value
  struct Event {
    uint64_t seq;
    std::string kind;
    double time;
    std::string text;
  };
  std::deque<Event> events_;
  uint64_t eventSeq_ = 0;
  std::vector<Snapshot> snapshots_;
  static constexpr int kLastSnapshot = 99999;
  int nextSnapshot_ = 1;  // number of the next snapshot name to try
  std::vector<std::string> matFiles_;  // the module's MAT-files, listed right after it started
  std::string csvName_;                // the run's CSV when it is in the work directory
  std::optional<RunResult> result_;
  double lastTime_ = 0;      // the time of the last step taken, as the status tells it
  double lastRowTime_ = 0;   // the time of the last row taken from the ring
  uint64_t poppedRows_ = 0;  // rows taken from the ring
  // The last restore while no row of a step after it has come: the steps
  // taken before it, and the time of the last step as restored.
  struct Restored {
    uint64_t steps;
    double time;
  };
  std::optional<Restored> restored_;
  uint64_t valuesAsOf_ = 0;  // values_ hold every change told by an event up to this one
  std::string endText_;
};

}  // namespace vqhost::serve

#endif
