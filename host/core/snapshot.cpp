#include "host/core/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "host/core/csv.h"
#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

// Calls the module twice: with null arrays to learn the three counts, then with buffers of that
// size. The model name and the time do not come from this call, so the caller has to fill in
// s.model and s.time before the state is written or compared.
SimState get_sim_state(const vq::Module &mod) {
  SimState s;
  if (!mod.VQRT_GetSimState) throw RunError("the module has no simulation-state snapshot (VQRT_GetSimState)");
  int32_t nc = -1, nd = -1, nk = -1;
  mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
  // The counts start at -1, so one the module leaves unset is refused. The upper bound limits each
  // name buffer to about 10 MB.
  if (nc < 0 || nd < 0 || nk < 0 || nc > 100000 || nd > 100000 || nk > 100000)
    throw RunError("the module's snapshot size query gave impossible counts");
  // Each name takes a slot of 100 bytes. The extra element keeps data() from being null for an
  // empty group, since null arrays are what the size query passes; the resizes below drop it from
  // the values.
  std::vector<char> cn(100 * (nc + 1), 0), dn(100 * (nd + 1), 0), kn(100 * (nk + 1), 0);
  s.cont.assign(nc + 1, 0.0);
  s.disc.assign(nd + 1, 0.0);
  s.clock.assign(nk + 1, 0);
  int32_t zc = 0, zd = 0, zk = 0;
  mod.VQRT_GetSimState(&zc, cn.data(), s.cont.data(), &zd, dn.data(), s.disc.data(), &zk, kn.data(),
                       s.clock.data());
  s.cont.resize(nc);
  s.disc.resize(nd);
  s.clock.resize(nk);
  auto names = [](const std::vector<char> &buf, int32_t n) {
    std::vector<std::string> v;
    // A name that fills its slot has no terminating zero, so the length is bounded by the slot.
    for (int32_t k = 0; k < n; ++k) v.emplace_back(&buf[100 * k], strnlen(&buf[100 * k], 100));
    return v;
  };
  s.contNames = names(cn, nc);
  s.discNames = names(dn, nd);
  s.clockNames = names(kn, nk);
  return s;
}

SimState module_state(const vq::Module &mod, const ModuleInfo &info) {
  SimState s = get_sim_state(mod);
  s.model = info.modelName;
  if (info.version || info.buildDate) {
    s.version = info.version.value_or("unknown");
    s.built = info.buildDate.value_or("unknown");
  }
  return s;
}

std::string revision_text(const SimState &s) {
  return s.version.empty() && s.built.empty() ? std::string() : s.version + " (built " + s.built + ")";
}

std::string revision_problem(const std::string &model, const std::string &was, const std::string &is) {
  if (was.empty() || was == is) return {};
  return "the snapshot is of " + model + " " + was + ", the module is " + model + " " +
         (is.empty() ? "of no known build" : is) +
         ": another revision or build of the model, whose state it is not; restore it into the module it was "
         "taken of";
}

namespace {

// The engine module keeps its clock in seconds and its snapshot holds that
// clock truncated to whole seconds, which a restore sets as the clock; the
// controller modules count base steps. The engine's clock is the sum of its
// steps, so at a whole second it may be a rounding error short of it, and
// its tick the second before.
bool clock_in_seconds(const std::string &model) { return model == "engine"; }

// The tolerance is 1e-9 s up to 1 s and grows with the time beyond that: at 1000 s it is 1e-6 s. A
// clock summed to 9.9999999999 s therefore counts as 10 s.
bool whole_second(double t) { return std::fabs(t - std::nearbyint(t)) <= 1e-9 * std::max(1.0, std::fabs(t)); }

}  // namespace

// No counts are passed, so the module cannot notice arrays of the wrong length; the snapshot must
// have passed check_snapshot_for() for this module.
void set_sim_state(const vq::Module &mod, const SimState &s) {
  if (!mod.VQRT_SetSimState) throw RunError("the module cannot restore a simulation state (VQRT_SetSimState)");
  // A copy, because the tick may change: an engine snapshot taken at 9.9999999999 s holds tick 9
  // and is restored as 10.
  std::vector<int32_t> clock = s.clock;
  // The engine's clock is set to the second its snapshot was taken at, also
  // where its tick is the second before (check_snapshot_for).
  if (clock_in_seconds(s.model) && clock.size() == 1 && whole_second(s.time))
    clock[0] = static_cast<int32_t>(std::llround(s.time));
  mod.VQRT_SetSimState(s.cont.empty() ? nullptr : s.cont.data(), s.disc.empty() ? nullptr : s.disc.data(),
                       clock.empty() ? nullptr : clock.data());
}

// Lets a caller refuse a time before the snapshot is taken: for the engine 2.5 s gives a message,
// since it would come back as 2 s. Other models accept any time here.
std::string snapshot_time_problem(const std::string &model, double t) {
  if (!clock_in_seconds(model) || whole_second(t)) return {};
  return "the engine keeps its clock in whole seconds, so a snapshot at " + format_double(t) +
         " s would restore it to " + format_double(std::trunc(t)) + " s; take it at a whole second";
}

namespace {

// `text` into the temporary file `tmp` made beside `path` (named `path` in
// messages); `tmp` is removed when that fails.
void write_beside(const std::string &tmp, const std::string &path, const std::string &text) {
  try {
    OutputFile f(tmp, path);
    f.write(text);
    f.close();
  } catch (const RunError &) {
    std::remove(tmp.c_str());
    throw;
  }
}

// A snapshot appears only complete (temp_beside): a write that fails (a full
// disk) leaves no partial snapshot, which might still read as one with its
// last number cut short, and an earlier file of that name stays as it was.
// What is not a regular file (a symbolic link, a device, a pipe), a file this
// process may not write, and a place beside which no file can be made are
// written through.
void replace_file(const std::string &path, const std::string &text) {
  write_whole_file(path, [&](OutputFile &f) { f.write(text); });
}

// The snapshot as a new file at `path`, written as replace_file() writes one
// (complete or not at all), moved to `path` only while nothing is there.
void create_file(const std::string &path, const std::string &text) {
  const std::string tmp = temp_beside(path);
  write_beside(tmp, path, text);
  move_into_new_place(tmp, path);
}

}  // namespace

void write_snapshot(const std::string &path, const SimState &s, bool replace) {
  if (clock_in_seconds(s.model)) {
    const std::string why = clock_problem(s, 0.0);
    if (!why.empty()) throw RunError(path + ": not written: " + why);
  }
  char buf[64];
  auto num = [&](double v) {
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  std::string o;
  o += "vqhost-snapshot 1\n";
  o += "model\t" + s.model + "\n";
  if (!revision_text(s).empty()) o += "revision\t" + s.version + "\t" + s.built + "\n";
  o += "time\t" + num(s.time) + "\n";
  o += "continuous\t" + std::to_string(s.cont.size()) + "\n";
  for (size_t k = 0; k < s.cont.size(); ++k) o += std::to_string(k) + "\t" + s.contNames[k] + "\t" + num(s.cont[k]) + "\n";
  o += "discrete\t" + std::to_string(s.disc.size()) + "\n";
  for (size_t k = 0; k < s.disc.size(); ++k) o += std::to_string(k) + "\t" + s.discNames[k] + "\t" + num(s.disc[k]) + "\n";
  o += "clock\t" + std::to_string(s.clock.size()) + "\n";
  for (size_t k = 0; k < s.clock.size(); ++k)
    o += std::to_string(k) + "\t" + s.clockNames[k] + "\t" + std::to_string(s.clock[k]) + "\n";
  if (replace) replace_file(path, o);
  else create_file(path, o);
}

namespace {

// At most nine digits, so std::stoul cannot overflow; it also rules out the signs and leading
// blanks std::stoul would accept.
bool all_digits(const std::string &s) {
  return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

class SnapshotParser {
 public:
  SnapshotParser(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}

  SimState parse() {
    SimState s;
    next();
    drop_byte_order_mark(line_);  // as the CSV reader does
    if (line_ != "vqhost-snapshot 1")
      bad("not a vqhost snapshot file (first line \"" + line_.substr(0, 40) + "\")");
    s.model = keyed("model");
    if (s.model.empty()) bad("the snapshot names no model");
    if (pos_ < text_.size() && text_.compare(pos_, 9, "revision\t") == 0) revision(s);
    s.time = parse_number_field(keyed("time"), "the snapshot time");
    if (s.time < 0) bad("the snapshot time " + format_double(s.time) + " s is negative");
    group("continuous", s.contNames, s.cont);
    group("discrete", s.discNames, s.disc);
    group("clock", s.clockNames, s.clock);
    // Empty lines may follow; anything else, also after an empty line (a group
    // given again), is refused rather than left unread.
    while (pos_ < text_.size()) {
      next();
      if (!line_.empty()) bad("unexpected text after the clock group");
    }
    return s;
  }

 private:
  [[noreturn]] void bad(const std::string &why) { throw UsageError(path_ + ":" + std::to_string(lineNo_) + ": " + why); }
  void next() {
    ++lineNo_;
    if (pos_ >= text_.size()) bad("unexpected end of the snapshot file");
    size_t nl = text_.find('\n', pos_);
    if (nl == std::string::npos) nl = text_.size();
    line_ = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.find('\0') != std::string::npos) bad("not a text file (NUL byte)");
  }
  std::vector<std::string> fields() const {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line_) {
      if (c == '\t') f.push_back(cur), cur.clear();
      else cur += c;
    }
    f.push_back(cur);
    return f;
  }
  // "revision<TAB>VERSION<TAB>BUILT", both given.
  void revision(SimState &s) {
    next();
    auto f = fields();
    if (f.size() != 3 || f[1].empty() || f[2].empty())
      bad("expected \"revision\" followed by a tab, the model version, a tab and the build date");
    s.version = f[1];
    s.built = f[2];
  }
  std::string keyed(const char *key) {
    next();
    auto f = fields();
    if (f.size() != 2 || f[0] != key) bad(std::string("expected \"") + key + "\" followed by a tab and a value");
    return f[1];
  }
  double parse_number_field(const std::string &text, const std::string &what) {
    double v;
    if (!parse_double(text, v)) bad(number_problem(text) + " for " + what + ": \"" + text + "\"");
    if (!std::isfinite(v)) bad(what + " is not a finite number: \"" + text + "\"");
    return v;
  }
  template <typename T>
  void group(const char *key, std::vector<std::string> &names, std::vector<T> &values) {
    std::string n = keyed(key);
    if (!all_digits(n) || std::stoul(n) > 100000) bad(std::string("bad count for ") + key);
    size_t count = std::stoul(n);
    for (size_t k = 0; k < count; ++k) {
      next();
      auto f = fields();
      if (f.size() != 3 || f[0] != std::to_string(k))
        bad(std::string("expected item ") + std::to_string(k) + " of the " + key + " group: index, name, value");
      double v;
      if (!parse_double(f[2], v))
        bad(number_problem(f[2]) + " for " + std::string(key) + " item \"" + f[1] + "\": \"" + f[2] + "\"");
      const std::string why = snapshot_item_problem(f[1], v, std::is_same_v<T, int32_t>);
      if (!why.empty()) bad(std::string(key) + " item \"" + f[1] + "\" " + why + ", got " + f[2]);
      names.push_back(f[1]);
      values.push_back(static_cast<T>(v));
    }
  }

  std::string path_, text_, line_;
  size_t pos_ = 0;
  int lineNo_ = 0;
};

std::string counts(const SimState &s) {
  return std::to_string(s.cont.size()) + "/" + std::to_string(s.disc.size()) + "/" + std::to_string(s.clock.size());
}

}  // namespace

std::string snapshot_item_problem(const std::string &name, double value, bool clockTick) {
  if (clockTick) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(value >= 0 && value <= 2147483647.0) || value != std::trunc(value))
      return "must be a whole number of ticks from 0 to 2147483647";
    return {};
  }
  // Pointer work items have no numeric value: the module reports them as NaN
  // and ignores them at a restore.
  const bool pointer = name.find("_PWORK") != std::string::npos;
  if (!std::isfinite(value) && !(pointer && std::isnan(value))) return "is not a finite number";
  return {};
}

SimState read_snapshot(const std::string &path) {
  return SnapshotParser(path, read_regular_file(path, "snapshot", kSnapshotFileLimit)).parse();
}

std::string check_snapshot_for(const SimState &snap, const SimState &now, double h, const std::string &path) {
  if (snap.model != now.model)
    throw UsageError(path + ": the snapshot is of model \"" + snap.model + "\", the module is \"" + now.model + "\"");
  const std::string was = revision_text(snap), is = revision_text(now);
  if (const std::string why = revision_problem(now.model, was, is); !why.empty()) throw UsageError(path + ": " + why);
  if (now.cont.size() != snap.cont.size() || now.disc.size() != snap.disc.size() ||
      now.clock.size() != snap.clock.size())
    throw UsageError(path + ": the snapshot holds " + counts(snap) + " items, the module " + counts(now) +
                     " (continuous/discrete/clock)");
  auto sameNames = [&](const std::vector<std::string> &a, const std::vector<std::string> &b, const char *group) {
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k] != b[k])
        throw UsageError(path + ": " + group + " item " + std::to_string(k) + " is \"" + a[k] +
                         "\" in the snapshot but \"" + b[k] + "\" in the module (another revision?)");
  };
  sameNames(snap.contNames, now.contNames, "continuous");
  sameNames(snap.discNames, now.discNames, "discrete");
  sameNames(snap.clockNames, now.clockNames, "clock");
  const std::string why = clock_problem(snap, h);
  if (!why.empty()) throw UsageError(path + ": " + why);
  if (was.empty() && !is.empty())
    return "the snapshot names no module build (a file of an earlier vqhost): it was checked by its model name and "
           "state items alone";
  return {};
}

// Compares the recorded time with the first clock item only; a state without a clock has nothing
// to disagree with. The base step h counts only for models whose clock is in steps.
std::string clock_problem(const SimState &s, double h) {
  if (s.clock.empty()) return {};
  const std::string tick = std::to_string(s.clock[0]);
  if (clock_in_seconds(s.model)) {
    if (!whole_second(s.time))
      return "the snapshot time " + format_double(s.time) + " s is not a whole second: the engine keeps its clock "
             "in whole seconds (this snapshot holds " + tick + " s), so it cannot be restored exactly";
    const double second = std::nearbyint(s.time);
    // Accepts the second itself or the one before: at 10 s, ticks 10 and 9 pass and 8 does not.
    // Adding 1.0 makes the sum a double, so the largest tick cannot overflow.
    if ((s.clock[0] == second || s.clock[0] + 1.0 == second) && second <= 2147483647.0) return {};
    return "the snapshot time " + format_double(s.time) + " s disagrees with its clock tick " + tick +
           " (the engine's clock in whole seconds)";
  }
  // Tick 500 at a base step of 0.01 s stands for 5 s; the recorded time may differ from that by
  // 5e-9 s, which covers rounding but not a snapshot taken with another step.
  const double expect = static_cast<double>(s.clock[0]) * h;
  if (std::fabs(s.time - expect) <= 1e-9 * std::max(1.0, std::fabs(expect))) return {};
  return "the snapshot time " + format_double(s.time) + " s disagrees with its clock tick " + tick + " (" +
         format_double(expect) + " s at the base step " + format_double(h) + " s)";
}

std::string restore_note(const SimState &snap) {
  const std::string head = "restored " + snap.model + " at t = " + format_double(snap.time) + " s; note: ";
  // The engine sets its clock from the snapshot and reports it at its next
  // step; its speed and temperature are not in the snapshot.
  if (clock_in_seconds(snap.model))
    return head + "the snapshot holds only the engine's clock, not its speed and temperature, which go on from "
                  "where they are: the clock, in whole seconds, is set to " +
           format_double(std::nearbyint(snap.time)) + " s, the time its first step reports";
  return head + "as the module's contract says, the first step after a restore reports the time from before "
                "the restore (its MAT-file column carries that time): of the module's timing the snapshot holds "
                "the clock tick, not the time";
}

}  // namespace vqhost
