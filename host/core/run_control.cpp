#include "host/core/run_control.h"

#include <chrono>

namespace vqhost {

void RunControl::push(Command::Kind kind, std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (kind == Command::Kind::Stop) stop_.store(true, std::memory_order_release);
  if (kind == Command::Kind::Pause) pauseWanted_ = true;
  if (kind == Command::Kind::Resume) pauseWanted_ = false;
  commands_.push_back({kind, std::move(text)});
  pending_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void RunControl::pause() { push(Command::Kind::Pause); }
void RunControl::resume() { push(Command::Kind::Resume); }
bool RunControl::step_once() {
  std::lock_guard<std::mutex> lk(mu_);
  // Checked and queued under one lock: a step taken here comes after the
  // pause it relies on and before any resume queued later.
  if (!pauseWanted_) return false;
  commands_.push_back({Command::Kind::StepOnce, {}});
  pending_.store(true, std::memory_order_release);
  cv_.notify_all();
  return true;
}

void RunControl::stop(const std::string &reason) { push(Command::Kind::Stop, reason); }
void RunControl::snapshot_now(const std::string &path) { push(Command::Kind::Snapshot, path); }
void RunControl::restore(const std::string &path) { push(Command::Kind::Restore, path); }
void RunControl::read_parameters() { push(Command::Kind::ReadParameters); }
void RunControl::hold_input(const std::string &assignment) { push(Command::Kind::HoldInput, assignment); }
void RunControl::tune_now(const std::string &assignment, bool inlineWrite) {
  push(inlineWrite ? Command::Kind::TuneInline : Command::Kind::Tune, assignment);
}

RunControl::State RunControl::wait_while(State s) const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return state_.load(std::memory_order_acquire) != s; });
  return state_.load(std::memory_order_acquire);
}

std::vector<RunEvent> RunControl::take_events() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RunEvent> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

std::vector<RunControl::Command> RunControl::take_commands() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Command> out(commands_.begin(), commands_.end());
  commands_.clear();
  pending_.store(false, std::memory_order_release);
  return out;
}

void RunControl::set_state(State s) {
  std::lock_guard<std::mutex> lk(mu_);
  state_.store(s, std::memory_order_release);
  cv_.notify_all();
}

void RunControl::post_event(RunEvent e) {
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back(std::move(e));
  while (events_.size() > 1024) events_.pop_front();
  cv_.notify_all();
}

std::vector<std::string> RunControl::mat_files() const {
  std::lock_guard<std::mutex> lk(mu_);
  return matFiles_;
}

void RunControl::set_mat_files(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lk(mu_);
  matFiles_ = std::move(names);
}

bool RunControl::wait_paused() {
  std::unique_lock<std::mutex> lk(mu_);
  // Woken by a command; looks again now and then so that the run's own stop
  // reasons (a signal) are seen while paused.
  return cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return !commands_.empty(); });
}

void RunControl::attach() {
  std::lock_guard<std::mutex> lk(mu_);
  stop_.store(false, std::memory_order_release);
  // Commands given before the run (a pause, a stop) stay queued for it; a
  // run starts running unless one of them pauses it.
  pauseWanted_ = false;
  for (const auto &c : commands_) {
    if (c.kind == Command::Kind::Stop) stop_.store(true, std::memory_order_release);
    if (c.kind == Command::Kind::Pause) pauseWanted_ = true;
    if (c.kind == Command::Kind::Resume) pauseWanted_ = false;
  }
  steps_.store(0, std::memory_order_relaxed);
  state_.store(State::Waiting, std::memory_order_release);
}

}  // namespace vqhost
