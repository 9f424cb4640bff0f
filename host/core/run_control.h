// Steering a run from another thread: pause, resume, step once, stop,
// snapshot now, restore, tune now. A RunControl is handed to run_model in
// RunPlan::control; commands given before the run starts wait for its first
// step (pause() first and the run starts paused). Every command is carried
// out between two steps; the step thread looks at one atomic flag per step
// and takes the lock only when a command is waiting.
//
// What became of each command arrives as an event (take_events): a tune that
// was committed or refused (with the module's or the name lookup's message),
// a snapshot written, a restore done, the end of the run.
#ifndef VQHOST_RUN_CONTROL_H
#define VQHOST_RUN_CONTROL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vqhost {

// The end reason of a run that a signal ended: "interrupted by signal N".
inline std::string interrupted_by_signal(int signal) {
  return "interrupted by signal " + std::to_string(signal);
}

struct RunEvent {
  enum class Kind {
    Paused,     // the step thread stopped between steps
    Resumed,
    Tuned,      // a tune_now committed (text: the assignment)
    Snapshot,   // text: the file written
    Restored,   // text: the file read, with the note on the first step's time
    Refused,    // a command that could not be carried out; text says why
    Ended,      // text: why the run ended
    Parameters, // values: every element of every parameter as the module reads them back
    InputHeld,  // text: PORT=VALUE now held, or PORT given back to its source
  };
  RunEvent() = default;
  RunEvent(Kind k, int64_t s, double t, std::string x = {}, std::vector<double> v = {})
      : kind(k), step(s), time(t), text(std::move(x)), values(std::move(v)) {}

  Kind kind = Kind::Refused;
  int64_t step = 0;    // steps taken when it happened
  double time = 0.0;   // time of the next step to take
  std::string text;
  std::vector<double> values;  // Parameters: parameter after parameter, element after element
  // Parameters: the positions in `values` of the elements the module did not
  // give back (NaN there), told apart from a NaN the module holds.
  std::vector<size_t> unread;
};

class RunControl {
 public:
  enum class State { Waiting, Running, Paused, Ended };

  RunControl() = default;
  RunControl(const RunControl &) = delete;
  RunControl &operator=(const RunControl &) = delete;

  // ---- commands, from any thread ----
  void pause();
  void resume();
  // While paused: take one step, then stay paused; every step asked for is
  // taken, one after the other. Taken when the run is paused or a pause() is
  // queued before it (and no resume() after that); refused (false, nothing
  // queued) otherwise.
  bool step_once();
  // End the run after the current step (the module is finalised, the files
  // closed as after any other end). `reason` is the run's end reason; empty:
  // "stopped by the run control".
  void stop(const std::string &reason = {});
  // Save the simulation state between two steps to `path`, a new file: one
  // that exists is never replaced (the snapshot is refused).
  void snapshot_now(const std::string &path);
  // Restore a saved state between two steps; the run goes on from its time.
  void restore(const std::string &path);
  // NAME=VALUE (NAME[k]=VALUE, NAME=v1,v2,...) as for --tune, now: a
  // transaction committed by the background worker, or with `inlineWrite` an
  // inline write from the step thread. Several assignments separated by ';'
  // are one transaction: all of them take effect at the same step.
  void tune_now(const std::string &assignment, bool inlineWrite = false);
  // Read every parameter back from the module between two steps; the values
  // arrive as a Parameters event.
  void read_parameters();
  // PORT=VALUE: hold an input port at VALUE from the next step on, over the
  // scenario or CSV (a port the plant drives stays the plant's); PORT alone:
  // give it back to its source.
  void hold_input(const std::string &assignment);

  // ---- what the run is doing ----
  State state() const { return state_.load(std::memory_order_acquire); }
  int64_t steps() const { return steps_.load(std::memory_order_relaxed); }
  // The module's MAT-files (names in the work directory): set by each run once
  // its module has started, before the samples are configured and the first
  // step taken; empty before the first run.
  std::vector<std::string> mat_files() const;
  // Blocks until the state is no longer `s`; returns the new state.
  State wait_while(State s) const;
  // The events since the last call, oldest first (at most the last 1024).
  std::vector<RunEvent> take_events();

  // ---- for the run itself (runner) ----
  struct Command {
    enum class Kind { Pause, Resume, StepOnce, Stop, Snapshot, Restore, Tune, TuneInline, ReadParameters, HoldInput };
    Kind kind;
    std::string text;
  };
  // True when a command waits; cheap, for every step.
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  std::vector<Command> take_commands();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  void set_state(State s);
  void set_steps(int64_t n) { steps_.store(n, std::memory_order_relaxed); }
  void post_event(RunEvent e);
  void set_mat_files(std::vector<std::string> names);
  // Blocks the step thread while paused until a command arrives (then true)
  // or for at most a tenth of a second (false), so the caller can look at its
  // own reasons to end.
  bool wait_paused();
  // Binds the control to a run: clears a previous run's end.
  void attach();

  // ---- live step-time figures: published by the step thread every few
  // steps (atomic stores only), read from any thread ----
  struct LiveStats {
    double median = 0, p99 = 0, max = 0;  // seconds per step
    int64_t count = 0, overruns = 0;
  };
  void publish_stats(double median, double p99, double max, int64_t count, int64_t overruns) {
    liveMedian_.store(median, std::memory_order_relaxed);
    liveP99_.store(p99, std::memory_order_relaxed);
    liveMax_.store(max, std::memory_order_relaxed);
    liveCount_.store(count, std::memory_order_relaxed);
    liveOverruns_.store(overruns, std::memory_order_relaxed);
  }
  LiveStats live_stats() const {
    return {liveMedian_.load(std::memory_order_relaxed), liveP99_.load(std::memory_order_relaxed),
            liveMax_.load(std::memory_order_relaxed), liveCount_.load(std::memory_order_relaxed),
            liveOverruns_.load(std::memory_order_relaxed)};
  }

 private:
  void push(Command::Kind kind, std::string text = {});
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Command> commands_;
  std::deque<RunEvent> events_;
  std::vector<std::string> matFiles_;
  // The last of pause() and resume() queued was a pause (guarded by mu_):
  // the state the run is in once it has taken the commands queued so far,
  // while state() changes only then.
  bool pauseWanted_ = false;
  std::atomic<bool> pending_{false}, stop_{false};
  std::atomic<State> state_{State::Waiting};
  std::atomic<int64_t> steps_{0};
  std::atomic<double> liveMedian_{0}, liveP99_{0}, liveMax_{0};
  std::atomic<int64_t> liveCount_{0}, liveOverruns_{0};
};

}  // namespace vqhost

#endif
