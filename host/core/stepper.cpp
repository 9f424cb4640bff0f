#include "host/core/stepper.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "host/core/api_info.h"
#include "host/core/names.h"
#include "host/core/recorder.h"
#include "host/core/run_control.h"
#include "host/core/run_plan.h"
#include "host/core/snapshot.h"
#include "host/core/worker.h"

namespace vqhost {

// One write into the module's write side; the module's status (0: accepted).
int32_t write_param(const vq::Module &mod, const ParamInfo &p, const ParamWrite &w) {
  if (w.element >= 0) return mod.VQRT_SetParameter(w.param, w.element, w.values[0]);
  if (p.width > 1 && mod.VQRT_SetVectorParameter)
    return mod.VQRT_SetVectorParameter(static_cast<uint32_t>(w.param), w.values.data(),
                                       static_cast<uint32_t>(w.values.size()));
  int32_t rc = 0;
  for (size_t e = 0; e < w.values.size() && rc == 0; ++e)
    rc = mod.VQRT_SetParameter(w.param, static_cast<int32_t>(e), w.values[e]);
  return rc;
}

namespace {

// The values the steps use of a parameter a transaction writes, read before
// it writes any: `values` empty when the module does not give them back.
struct HeldValues {
  int32_t param = 0;
  std::vector<double> values;
};

std::vector<HeldValues> held_values(const vq::Module &mod, const ModuleInfo &info,
                                    const std::vector<ParamWrite> &writes) {
  std::vector<HeldValues> held;
  for (const ParamWrite &w : writes) {
    if (std::any_of(held.begin(), held.end(), [&](const HeldValues &h) { return h.param == w.param; })) continue;
    HeldValues h{w.param, {}};
    const int32_t width = info.params[w.param].width;
    for (int32_t e = 0; e < width && mod.VQRT_GetParameter; ++e) {
      double v = 0.0;
      if (mod.VQRT_GetParameter(w.param, e, &v) != 0) break;
      h.values.push_back(v);
    }
    if (static_cast<int32_t>(h.values.size()) != width) h.values.clear();
    held.push_back(std::move(h));
  }
  return held;
}

// A refused transaction taken back: the parameters written get the values
// they had into the write side, so that closing the module's transaction
// (which applies the accepted writes of a refused one) changes nothing.
// `written`: the writes made, the refused one last. Returns the name of a
// parameter written whose values could not be put back, empty when all were.
std::string take_back(const vq::Module &mod, const ModuleInfo &info, const std::vector<HeldValues> &held,
                      const std::vector<ParamWrite> &written) {
  std::string lost;
  for (const HeldValues &h : held) {
    if (std::none_of(written.begin(), written.end(), [&](const ParamWrite &w) { return w.param == h.param; })) continue;
    if (h.values.empty() && lost.empty()) lost = info.params[h.param].name;
    // An element the module refuses now (a type it cannot convert) refused
    // the write before too: the write side still holds its value.
    for (size_t e = 0; e < h.values.size(); ++e) mod.VQRT_SetParameter(h.param, static_cast<int32_t>(e), h.values[e]);
  }
  mod.VQRT_SetParameter(-1, 0, 0.0);
  return lost;
}

}  // namespace

std::string commit_writes(const vq::Module &mod, const ModuleInfo &info, const std::vector<ParamWrite> &writes,
                          const std::string &what) {
  const std::vector<HeldValues> held = held_values(mod, info, writes);
  for (size_t k = 0; k < writes.size(); ++k) {
    const ParamWrite &w = writes[k];
    const ParamInfo &p = info.params[w.param];
    if (write_param(mod, p, w) == 0) continue;
    const std::string msg = module_error(mod);
    const std::string lost =
        take_back(mod, info, held, std::vector<ParamWrite>(writes.begin(), writes.begin() + static_cast<ptrdiff_t>(k + 1)));
    return "the module refused \"" + w.text + "\" (parameter \"" + p.name + "\")" + (msg.empty() ? "" : ": " + msg) +
           (lost.empty() ? "; none of " + what + " took effect"
                         : "; the module does not give back the values of \"" + lost + "\" to put back: the writes of " +
                               what + " before the refused one took effect");
  }
  if (mod.VQRT_SetParameter(-1, 0, 0.0) != 0) {
    std::string msg = module_error(mod);
    return "the parameter commit failed" + (msg.empty() ? std::string() : ": " + msg);
  }
  return {};
}

namespace {

// The writes of one tune, element by element; an inline write is no
// transaction: what the message says is whether any of the tune took effect.
std::string inline_writes(const vq::Module &mod, const std::vector<ParamWrite> &writes, int64_t &count) {
  const int64_t before = count;
  for (const auto &w : writes) {
    for (size_t e = 0; e < w.values.size(); ++e) {
      uint32_t el = w.element >= 0 ? static_cast<uint32_t>(w.element) : static_cast<uint32_t>(e);
      if (mod.VQRT_SetScalarParameterInline(static_cast<uint32_t>(w.param), el, w.values[e]) != 0) {
        std::string msg = module_error(mod);
        return "inline write \"" + w.text + "\" failed" + (msg.empty() ? "" : ": " + msg) +
               (count > before ? "; the writes of the tune before it took effect" : "; none of the tune took effect");
      }
      ++count;
    }
  }
  return {};
}

bool steps_ended(StepperOutcome &o) {
  std::lock_guard<std::mutex> lk(o.mu);
  return o.stepsEnded;
}

// What a tune's record adds to "committed for t = T s": a run that does not
// wait for its transactions (real time, serve) goes on stepping while one is
// committed, so the tune takes effect at a step after its commit, not
// necessarily at T; one committed as the last step ended perhaps at none.
std::string committed_when(bool async, bool endedByThen) {
  if (!async) return {};
  if (endedByThen) return ", without waiting, as the last step ended: perhaps no step used it";
  return ", without waiting: in effect from the step after the commit";
}

int64_t ns_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

class Loop {
 public:
  Loop(const StepperSetup &s, StepperOutcome &o)
      : s_(s), o_(o), mod_(*s.mod), nin_(s.info->inputs.size()), nout_(s.info->outputs.size()) {
    inputs_.assign(nin_, 0.0);
    outputs_.assign(nout_, 0.0);
    prev_.assign(nout_, 0.0);
    if (const double *staged = mod_.global<double>("vq_extout")) std::copy(staged, staged + nout_, prev_.begin());
    probeIdx_.assign(s.probes.size() + 1, 0);
    probeIdx_[0] = 1;
    std::copy(s.probes.begin(), s.probes.end(), probeIdx_.begin() + 1);
    probeBuf_.assign(2 + s.probeValues, 0.0);
    plantValues_ = s.plant ? s.plant->columns().size() : 0;
    sample_.assign(1 + nin_ + nout_ + s.probeValues + plantValues_, 0.0);
    if (s.control) held_.assign(nin_, 0), heldValue_.assign(nin_, 0.0);
    snapshotDone_ = !s.snapshotAt;
    // A parameter of a type code the module has no conversion for reads as
    // NaN: not a value the module holds.
    if (s.control)
      for (const ParamInfo &p : s.info->params) converts_.push_back(module_converts(mod_, p.dataType));
    // A paced step of at most kMaxPacedStepSeconds (a longer one is refused
    // before the run), so that the deadlines stay far inside the clock's range.
    hNs_ = std::max<int64_t>(
        1, static_cast<int64_t>(std::llround(std::min(s.h * 1e9 / s.speed, kMaxPacedStepSeconds * 1e9))));
  }

  void run() {
    clock_gettime(CLOCK_MONOTONIC, &deadline_);
    k_ = s_.k0;
    for (int64_t n = 0; n < s_.steps; ++n) {
      if (!commands_and_wait()) break;
      // A restore between the steps moves the clock.
      if (!step(static_cast<double>(k_) * s_.h)) break;
      // A step taken while paused is not paced: the next one is asked for.
      if (s_.realtime && !paused_) pace();
      ++k_;
    }
    {
      std::lock_guard<std::mutex> lk(o_.mu);
      o_.stepsEnded = true;
      o_.lastStepTime = static_cast<double>(k_ - 1) * s_.h;
    }
    if (o_.endReason.empty()) snapshot_at_end();
    if (o_.endReason.empty()) {
      if (s_.finalTime) o_.endReason = "final time reached (" + format_double(*s_.finalTime) + " s)";
      else o_.endReason = "duration reached (" + format_double(static_cast<double>(s_.steps) * s_.h) + " s)";
    }
    for (size_t c = nextChange_; c < s_.changes.size(); ++c)
      o_.dropped.push_back(format_double(s_.changes[c].time) + ":" + s_.changes[c].text +
                           " (after the last step, t = " + format_double(static_cast<double>(k_ - 1) * s_.h) + " s)");
  }

 private:
  // Keeps the first reason given. Returns false so that callers can end the run with "return
  // end(...)".
  bool end(const std::string &reason) {
    if (o_.endReason.empty()) o_.endReason = reason;
    return false;
  }

  // What is due before the next step, and the rest of a paced wait that a
  // command or a signal cut short; false when the run ends here.
  bool commands_and_wait() {
    // An interrupted wait comes back here, so the command or signal that cut it short is handled
    // before the wait goes on to the same deadline.
    for (;;) {
      if (!between_steps(static_cast<double>(k_) * s_.h)) return false;
      if (!waiting_ || finish_wait()) return true;
    }
  }

  // Timed changes, the snapshot and control commands that are due before the
  // step at time t; false when the run ends here.
  bool between_steps(double t) {
    const double due = t + s_.h * 1e-6;
    while (nextChange_ < s_.changes.size() && s_.changes[nextChange_].time <= due) {
      // One that fails is the run's error, not a tune left after the last step.
      const bool applied = apply_change(s_.changes[nextChange_], t);
      ++nextChange_;
      if (!applied) return false;
    }
    if (!snapshotDone_ && *s_.snapshotAt <= due) {
      snapshotDone_ = true;
      snapshot(s_.snapshotFile, t, false);
    }
    if (s_.control && (s_.control->pending() || paused_) && !control(t)) return false;
    if (s_.signal && s_.signal->load(std::memory_order_relaxed) != 0) {
      o_.signal = s_.signal->load();
      return end(interrupted_by_signal(o_.signal));
    }
    if (o_.workerFailed.load(std::memory_order_acquire)) return end("parameter transaction or snapshot failed");
    return true;
  }

  bool apply_change(const TimedChange &c, double t) {
    if (s_.inlineWrites) {
      std::string err = inline_writes(mod_, c.writes, o_.inlineWrites);
      if (!err.empty()) {
        o_.error = "--tune " + format_double(c.time) + ":" + c.text + ": " + err;
        return end("inline parameter write failed");
      }
      std::lock_guard<std::mutex> lk(o_.mu);
      o_.applied.push_back(format_double(c.time) + ":" + c.text + " (inline at t = " + format_double(t) + " s)");
      return true;
    }
    const StepperSetup &s = s_;
    StepperOutcome &o = o_;
    std::string label = format_double(c.time) + ":" + c.text;
    uint64_t seq = s_.worker->post([&s, &o, &c, label, t] {
      const bool late = steps_ended(o);
      std::string err = commit_writes(*s.mod, *s.info, c.writes, "the tune");
      std::lock_guard<std::mutex> lk(o.mu);
      if (err.empty()) {
        o.commits++;
        if (late) o.dropped.push_back(label + " (committed after the last step, t = " + format_double(o.lastStepTime) +
                                      " s: no step used it)");
        else o.applied.push_back(label + " (committed for t = " + format_double(t) + " s" +
                                 committed_when(s.async, o.stepsEnded) + ")");
      } else if (o.workerError.empty()) {
        o.workerError = "--tune " + label + ": " + err;
        o.workerFailed.store(true, std::memory_order_release);
      }
    });
    if (!s_.async) s_.worker->wait(seq);
    return true;
  }

  // Every step taken: a snapshot due by the end of the run (after the last
  // step's time) holds the state the steps left, as one due between two steps
  // holds the state before the later one.
  void snapshot_at_end() {
    const double t = static_cast<double>(k_) * s_.h;
    const double end = s_.finalTime ? *s_.finalTime : t;
    if (!snapshotDone_ && *s_.snapshotAt <= end + s_.h * 1e-6) {
      snapshotDone_ = true;
      snapshot(s_.snapshotFile, t, false);
    }
  }

  void snapshot(const std::string &path, double t, bool fromControl) {
    const StepperSetup &s = s_;
    StepperOutcome &o = o_;
    RunControl *ctl = fromControl ? s_.control : nullptr;
    const int64_t step = o_.steps;
    uint64_t seq = s_.worker->post([&s, &o, path, t, ctl, step] {
      std::string err;
      try {
        SimState st = module_state(*s.mod, *s.info);
        st.time = t;
        // A snapshot the control asks for never replaces a file (that of
        // --snapshot-at is the file the command line names).
        write_snapshot(path, st, ctl == nullptr);
      } catch (const std::exception &e) {
        err = e.what();
      }
      if (ctl) {
        ctl->post_event({err.empty() ? RunEvent::Kind::Snapshot : RunEvent::Kind::Refused, step, t,
                         err.empty() ? path : "snapshot " + path + ": " + err});
        return;
      }
      std::lock_guard<std::mutex> lk(o.mu);
      if (err.empty()) o.notes.push_back("snapshot at t = " + format_double(t) + " s written to " + path);
      else if (o.workerError.empty()) {
        o.workerError = err;
        o.workerFailed.store(true, std::memory_order_release);
      }
    });
    s_.worker->wait(seq);
  }

  void restore(const std::string &path, double t) {
    const StepperSetup &s = s_;
    std::string err, note;
    double time = t;
    uint64_t seq = s_.worker->post([&] {
      try {
        SimState snap = read_snapshot(path);
        const std::string checked = check_snapshot_for(snap, module_state(*s.mod, *s.info), s.h, path);
        set_sim_state(*s.mod, snap);
        time = snap.time;
        note = restore_note(snap) + (checked.empty() ? "" : "; " + checked);
      } catch (const std::exception &e) {
        err = e.what();
      }
    });
    s_.worker->wait(seq);
    if (err.empty()) {
      k_ = static_cast<int64_t>(std::llround(time / s_.h));
      s_.control->post_event({RunEvent::Kind::Restored, o_.steps, time, path + ": " + note});
    } else {
      s_.control->post_event({RunEvent::Kind::Refused, o_.steps, t, "restore " + path + ": " + err});
    }
  }

  void tune_now(const std::string &text, bool inlineWrite, double t) {
    // "A=1;B[2]=3": several writes, committed as one transaction.
    std::vector<ParamWrite> ws;
    try {
      size_t from = 0;
      while (from <= text.size()) {
        size_t semi = text.find(';', from);
        if (semi == std::string::npos) semi = text.size();
        ws.push_back(parse_param_write(*s_.info, text.substr(from, semi - from)));
        from = semi + 1;
      }
    } catch (const UsageError &e) {
      s_.control->post_event({RunEvent::Kind::Refused, o_.steps, t, "tune " + text + ": " + e.what()});
      return;
    }
    std::string err;
    if (inlineWrite) {
      err = mod_.VQRT_SetScalarParameterInline ? inline_writes(mod_, ws, o_.inlineWrites)
                                               : "the module has no inline parameter writes";
    } else {
      uint64_t seq = s_.worker->post([&] { err = commit_writes(mod_, *s_.info, ws, "the tune"); });
      s_.worker->wait(seq);
      if (err.empty()) o_.commits++;
    }
    std::lock_guard<std::mutex> lk(o_.mu);
    if (err.empty()) o_.applied.push_back(text + " (" + (inlineWrite ? "inline" : "committed") + " at t = " +
                                          format_double(t) + " s, by the control)");
    s_.control->post_event({err.empty() ? RunEvent::Kind::Tuned : RunEvent::Kind::Refused, o_.steps, t,
                            err.empty() ? text : "tune " + text + ": " + err});
  }

  // Text with "=" holds a port at a value; a bare port name releases it. The parser throws before
  // either array is touched, so a refused text changes nothing.
  void hold_input(const std::string &text, double t) {
    try {
      if (text.find('=') == std::string::npos) {
        int32_t port = find_port(*s_.info, false, text);
        held_[static_cast<size_t>(port)] = 0;
      } else {
        auto [port, v] = parse_input_assignment(*s_.info, text, "hold");
        heldValue_[static_cast<size_t>(port)] = v;
        held_[static_cast<size_t>(port)] = 1;
      }
      s_.control->post_event({RunEvent::Kind::InputHeld, o_.steps, t, text, {}});
    } catch (const UsageError &e) {
      s_.control->post_event({RunEvent::Kind::Refused, o_.steps, t, std::string("hold ") + text + ": " + e.what(), {}});
    }
  }

  void read_parameters(double t) {
    RunEvent e{RunEvent::Kind::Parameters, o_.steps, t, {}, {}};
    for (size_t i = 0; i < s_.info->params.size(); ++i) {
      const ParamInfo &p = s_.info->params[i];
      for (int32_t k = 0; k < p.width; ++k) {
        double v = 0.0;
        if (!mod_.VQRT_GetParameter || mod_.VQRT_GetParameter(p.index, k, &v) != 0 || (!converts_[i] && v != v)) {
          v = std::nan("");
          e.unread.push_back(e.values.size());
        }
        e.values.push_back(v);
      }
    }
    s_.control->post_event(std::move(e));
  }

  // The commands of the RunControl; while paused, waits here. False when the
  // run ends.
  bool control(double t) {
    RunControl &c = *s_.control;
    for (;;) {
      for (const auto &cmd : c.take_commands()) {
        using K = RunControl::Command::Kind;
        switch (cmd.kind) {
          case K::Pause:
            if (!paused_) {
              publish_stats();  // those of every step taken, for the paused run to show
              c.post_event({RunEvent::Kind::Paused, o_.steps, t, {}});
            }
            paused_ = true;
            waiting_ = false;  // the rest of a paced wait is dropped: a step asked for is taken at once
            c.set_state(RunControl::State::Paused);
            break;
          case K::Resume:
            if (paused_) {
              c.post_event({RunEvent::Kind::Resumed, o_.steps, t, {}});
              clock_gettime(CLOCK_MONOTONIC, &deadline_);  // paced from the resume on
            }
            paused_ = false;
            stepsOwed_ = 0;
            c.set_state(RunControl::State::Running);
            break;
          case K::StepOnce:
            // Counted: several step commands taken at once are as many steps.
            if (paused_) ++stepsOwed_;
            break;
          case K::Stop: return end(cmd.text.empty() ? "stopped by the run control" : cmd.text);
          case K::Snapshot: snapshot(cmd.text, t, true); break;
          case K::Restore:
            restore(cmd.text, t);
            t = static_cast<double>(k_) * s_.h;
            break;
          case K::Tune: tune_now(cmd.text, false, t); break;
          case K::TuneInline: tune_now(cmd.text, true, t); break;
          case K::ReadParameters: read_parameters(t); break;
          case K::HoldInput: hold_input(cmd.text, t); break;
        }
      }
      if (!paused_) return true;
      if (stepsOwed_ > 0) {
        --stepsOwed_;
        return true;  // one step, and paused again before the next
      }
      if (s_.signal && s_.signal->load() != 0) return true;  // seen by the caller
      c.wait_paused();
    }
  }

  bool step(double t) {
    s_.provider->provide(t, prev_, inputs_);
    for (size_t k = 0; k < held_.size(); ++k)
      if (held_[k]) inputs_[k] = heldValue_[k];
    if (s_.plant) s_.plant->before_step(t, prev_, inputs_);
    auto a = std::chrono::steady_clock::now();
    double modelTime = 0.0;
    int32_t rc = mod_.VQRT_Schedule(inputs_.data(), outputs_.data(), &modelTime, nullptr);
    auto b = std::chrono::steady_clock::now();
    if (!s_.probes.empty()) {
      int32_t len = static_cast<int32_t>(probeBuf_.size());
      mod_.VQRT_ProbeSignals(probeIdx_.data(), static_cast<int32_t>(probeIdx_.size()), probeBuf_.data(), &len);
    }
    if (s_.plant && rc == 0) s_.plant->after_schedule(t, outputs_);
    auto c = std::chrono::steady_clock::now();
    mod_.VQRT_ModelUpdate();
    auto d = std::chrono::steady_clock::now();
    o_.schedule.add(ns_between(a, b));
    o_.update.add(ns_between(c, d));
    o_.step.add(ns_between(a, d));
    o_.lastStep = k_;
    ++o_.steps;
    if (s_.control) {
      s_.control->set_steps(o_.steps);
      // Every few steps while running; each step taken while paused.
      if (o_.steps % 25 == 1 || paused_) publish_stats();
    }
    file_row(t);
    std::copy(outputs_.begin(), outputs_.end(), prev_.begin());
    if (rc != 0) return module_stopped();
    return true;
  }

  void publish_stats() {
    const CallStats st = o_.step.stats();
    s_.control->publish_stats(st.median, st.p99, st.max, st.count, o_.overruns);
  }

  // Fills time, inputs, outputs, probe values and plant values in that order. A recorder row has
  // the step index in front; without a row the same values go to sample_.
  void file_row(double t) {
    double *row = s_.recorder ? s_.recorder->next_row() : nullptr;
    double *v = row ? row + 1 : sample_.data();
    size_t at = 0;
    v[at++] = t;
    for (double x : inputs_) v[at++] = x;
    for (double x : outputs_) v[at++] = x;
    for (size_t k = 0; k < s_.probeValues; ++k) v[at++] = probeBuf_[2 + k];
    if (s_.plant) s_.plant->record(std::span<double>(v + at, plantValues_));
    if (row) {
      row[0] = static_cast<double>(k_);
      s_.recorder->commit();
    }
    if (s_.samples) s_.samples->push(v);
  }

  // A nonzero return is an error only when the module has a message; otherwise it is a normal
  // stop.
  bool module_stopped() {
    std::string msg = module_error(mod_);
    if (!msg.empty()) {
      o_.error = msg;
      return end("error reported by the module");
    }
    if (s_.finalTime) return end("final time reached (" + format_double(*s_.finalTime) + " s)");
    return end("the module stopped the run");
  }

  static int64_t ns_of(const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

  // After a step: the next step's deadline, and the wait for it.
  void pace() {
    const int64_t next = ns_of(deadline_) + hNs_;
    // Splitting the total carries into the seconds: 3 s 999,500,000 ns plus 1,000,000 ns becomes 4
    // s 500,000 ns.
    deadline_.tv_sec = next / 1000000000LL;
    deadline_.tv_nsec = next % 1000000000LL;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ns_of(now) > ns_of(deadline_)) {
      ++o_.overruns;
      o_.lateness.add(ns_of(now) - ns_of(deadline_));
      return;
    }
    waiting_ = true;
    // The result can be ignored: if the wait is cut short, waiting_ stays true and
    // commands_and_wait() finishes it.
    finish_wait();
  }

  // Sleeps until the deadline, in slices of at most kWaitSliceNs, so that a
  // command or a signal is taken at once even when a step lasts seconds (a
  // low --speed); true once the deadline is reached, false when something
  // came first (the wait goes on after it).
  bool finish_wait() {
    constexpr int64_t kWaitSliceNs = 50000000;
    timespec now{};
    for (;;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t left = ns_of(deadline_) - ns_of(now);
      if (left <= 0) break;
      if ((s_.control && s_.control->pending()) || (s_.signal && s_.signal->load(std::memory_order_relaxed) != 0))
        return false;
      timespec until = deadline_;
      // With 120 ms left it sleeps 50, 50 and then 20 ms. The wake-up times are absolute, so a
      // sleep that ends early just goes round the loop again.
      if (left > kWaitSliceNs) {
        const int64_t u = ns_of(now) + kWaitSliceNs;
        until.tv_sec = u / 1000000000LL;
        until.tv_nsec = u % 1000000000LL;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    waiting_ = false;
    o_.lateness.add(ns_of(now) - ns_of(deadline_));
    return true;
  }

  const StepperSetup &s_;
  StepperOutcome &o_;
  const vq::Module &mod_;
  const size_t nin_, nout_;
  std::vector<double> inputs_, outputs_, prev_, probeBuf_, sample_;
  std::vector<int32_t> probeIdx_;
  std::vector<char> held_;          // input ports held by the control
  std::vector<char> converts_;      // per parameter: the module converts its type code
  std::vector<double> heldValue_;
  // nextChange_ is the first timed change not yet applied; those left at the end are listed as
  // dropped.
  size_t plantValues_ = 0, nextChange_ = 0;
  bool snapshotDone_ = true, paused_ = false;
  int64_t stepsOwed_ = 0;  // step commands taken while paused, not yet stepped
  bool waiting_ = false;  // a paced wait for deadline_ is not over yet
  // k_ is the index of the next step, or of the current one inside step().
  int64_t k_ = 0, hNs_ = 0;
  timespec deadline_{};
};

}  // namespace

void run_steps(const StepperSetup &setup, StepperOutcome &out) {
  if (setup.control) setup.control->set_state(RunControl::State::Running);
  Loop loop(setup, out);
  loop.run();
}

}  // namespace vqhost
