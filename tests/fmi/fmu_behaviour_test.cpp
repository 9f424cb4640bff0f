// What an FMI tool relies on beyond the single run: saved and restored state,
// two instances in one process, communication steps of several base steps,
// parameter writes between steps, refused calls and module errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "fmi/instance.h"
#include "host/core/api_info.h"
#include "host/core/sim.h"
#include "host/loader/vq_loader.h"
#include "tests/fmi/fmi_cases.h"

namespace fs = std::filesystem;
using namespace fmutest;

namespace {

// Inputs of step k: the closed-loop scenario's constants and a pose moving
// with time (the engine: a speed command that changes), shifted by `variant`
// so that two runs differ.
std::vector<std::pair<uint32_t, double>> inputs_at(const Description &md, const std::string &module, int k,
                                                   double variant) {
  std::vector<std::pair<uint32_t, double>> in;
  if (module == "engine") {
    // The command jumps at step 80: 2500 to 4000 for variant 0, 3500 to 5000 for variant 1.
    in.push_back({md.vr("command_RPM"), (k < 80 ? 2500.0 : 4000.0) + variant * 1000.0});
    in.push_back({md.vr("command_EngineOn"), 1.0});
    return in;
  }
  const bool kestrun = module.rfind("kestrun", 0) == 0;
  // The scenario is picked by family alone, so ports this module's description does not list are
  // skipped.
  for (const auto &[port, value] : vqhost::sim_scenario_inputs(kestrun ? "kestrun" : "velmora"))
    if (md.by_name(port)) in.push_back({md.vr(port), value});
  // The time comes from the step index, not from the instance, so a run resumed at step 200 gets
  // exactly the inputs of the uninterrupted one: t = 2.0 and psi = 0.7.
  const double t = 0.01 * k;
  const char *const px = kestrun ? "Input/Position and velocities/ x" : "Input/x";
  const char *const py = kestrun ? "Input/Position and velocities/ y" : "Input/y";
  const char *const ppsi = kestrun ? "Input/Position and velocities/ psi" : "Input/psi";
  // Only x depends on the variant: at step 0 it is 3.2 for variant 0 and 4.2 for variant 1.
  in.push_back({md.vr(px), 3.0 + variant + 0.2 * std::cos(0.3 * t)});
  in.push_back({md.vr(py), -1.0 + 0.2 * std::sin(0.3 * t)});
  in.push_back({md.vr(ppsi), std::fmod(0.5 + 0.1 * t, 3.0)});
  return in;
}

void set_inputs(Slave &s, const std::vector<std::pair<uint32_t, double>> &in) {
  // A failed ASSERT returns from this helper only. The test is marked as failed, but the caller
  // carries on with the remaining inputs unset.
  for (const auto &[vr, v] : in) ASSERT_EQ(s.set(vr, v), 0);
}

// Every output and local (signal) variable.
std::vector<uint32_t> observed(const Description &md) {
  // Values are later compared by position, so rows are comparable only when they were read with
  // the same list in the same order.
  std::vector<uint32_t> v;
  for (const auto &x : md.variables)
    if (x.causality == "output" || x.causality == "local") v.push_back(x.vr);
  return v;
}

// Runs steps [from, to) of single base steps, returning what was observed after each.
std::vector<std::vector<double>> run(Slave &s, const Description &md, const std::string &module, int from, int to,
                                     double variant = 0.0) {
  // `from` selects the inputs only; the instance must already stand at that step. EXPECT is used
  // because ASSERT cannot return from a function with a result, so a failed step is reported and
  // the loop still delivers to - from rows.
  std::vector<std::vector<double>> rows;
  const auto vrs = observed(md);
  for (int k = from; k < to; ++k) {
    set_inputs(s, inputs_at(md, module, k, variant));
    EXPECT_EQ(s.step(0.01), 0) << "step " << k << "\n" << log_text();
    std::vector<double> row;
    EXPECT_EQ(s.get_many(vrs, row), 0);
    rows.push_back(row);
  }
  return rows;
}

// Compares bit patterns, not values: a NaN equals the same NaN, while 0.0 and -0.0 differ. The
// first difference ends the comparison. The rows of `a` set the inner bound, so those of `b` must
// be at least as wide.
void expect_same(const std::vector<std::vector<double>> &a, const std::vector<std::vector<double>> &b,
                 const std::string &what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t k = 0; k < a.size(); ++k)
    for (size_t j = 0; j < a[k].size(); ++j)
      ASSERT_TRUE(same_bits(a[k][j], b[k][j])) << what << ": row " << k << " value " << j << ": " << a[k][j]
                                               << " vs " << b[k][j];
}

// The log is shared by all instances, so it is emptied before each test to keep older messages
// out. The modules write MAT-files into the working directory, hence a directory per test; as a
// fixture member it outlives the importers and instances made in the test body.
class FmuBehaviour : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { log_lines().clear(); }
  TempCwd cwd;
};

// ---------------------------------------------------------------------------
// State: save, serialise, restore and continue equals the uninterrupted run.

class State : public FmuBehaviour {};

// The reference is the same instance running on after the save, so the first restore has to undo
// 150 further steps, not merely reload values that are still in place.
TEST_P(State, RestoredAndContinuedEqualsUninterrupted) {
  const std::string m = GetParam().module;
  Importer imp(m, GetParam().version);
  const auto &md = imp.up.md;
  auto a = imp.instantiate("a");
  ASSERT_TRUE(a) << log_text();
  ASSERT_EQ(a->start(), 0);
  run(*a, md, m, 0, 200);
  std::vector<char> saved;
  ASSERT_EQ(a->save(saved), 0) << log_text();
  const auto uninterrupted = run(*a, md, m, 200, 350);

  // Back in the same instance.
  ASSERT_EQ(a->restore(saved), 0) << log_text();
  // 200 steps of 0.01 s. This also checks that the wrapper's clock followed the restore, since the
  // next step starts from it.
  EXPECT_DOUBLE_EQ(a->time, 2.0);
  expect_same(run(*a, md, m, 200, 350), uninterrupted, "restored in the same instance");

  // In a fresh instance of the same FMU, from the serialised bytes alone.
  auto b = imp.instantiate("b");
  ASSERT_TRUE(b) << log_text();
  // This instance is initialised but makes no step, so whatever the bytes fail to carry shows up
  // as a difference in the rows.
  ASSERT_EQ(b->start(), 0);
  ASSERT_EQ(b->restore(saved), 0) << log_text();
  expect_same(run(*b, md, m, 200, 350), uninterrupted, "restored in another instance");
}

// Deserialisation makes the checks that setting the state would make: bytes
// that are no state of this instance are refused there, with a message, and
// no state is handed back.
TEST_P(State, DeserialisationRefusesWhatCouldNotBeSet) {
  Importer imp(GetParam().module, GetParam().version);
  auto s = imp.instantiate();
  ASSERT_TRUE(s) << log_text();
  ASSERT_EQ(s->start(), 0);
  ASSERT_EQ(s->step(0.05), 0) << log_text();
  std::vector<char> saved;
  ASSERT_EQ(s->save(saved), 0) << log_text();
  // The layout: the format's name (a length of 8 bytes and 14 characters),
  // then this FMU's variables token (a length, then its characters).
  const size_t token = 8 + 14 + 8;
  ASSERT_GT(saved.size(), token + 1);
  auto changed = [&](std::function<void(std::vector<char> &)> change) {
    std::vector<char> b = saved;
    change(b);
    return b;
  };
  const struct {
    const char *what;
    std::vector<char> bytes;
    const char *message;
  } table[] = {
      {"no bytes", {}, "the state cannot be read: the state ends early"},
      {"junk", std::vector<char>(40, 'x'), "the state ends early"},
      {"zeros of a state's size", std::vector<char>(saved.size(), 0), "not a state of this FMU (unknown format)"},
      {"cut by one byte", changed([](auto &b) { b.pop_back(); }), "the state ends early"},
      {"cut in half", changed([](auto &b) { b.resize(b.size() / 2); }), "the state ends early"},
      {"one byte more", changed([](auto &b) { b.push_back(0); }), "bytes after its end"},
      {"another FMU's token", changed([&](auto &b) { b[token] ^= 1; }), "the state was saved by another FMU"},
      // A byte of the first input's value (after the token's 38 characters,
      // the step count, the stop flag and the inputs' count), of the last
      // clock value, of the checksum itself.
      {"an input's byte flipped", changed([&](auto &b) { b[token + 38 + 8 + 1 + 8 + 6] ^= 0x10; }),
       "the state's checksum does not match its bytes"},
      {"a clock byte flipped", changed([](auto &b) { b[b.size() - 9] ^= 0x10; }),
       "the state's checksum does not match its bytes"},
      {"the checksum's byte flipped", changed([](auto &b) { b.back() ^= 1; }),
       "the state's checksum does not match its bytes"},
  };
  const std::string fn = GetParam().version == 3 ? "fmi3DeserializeFMUState: " : "fmi2DeSerializeFMUstate: ";
  for (const auto &c : table) {
    log_lines().clear();
    bool made = true;
    EXPECT_EQ(s->deserialize(c.bytes, made), 3) << c.what;
    EXPECT_FALSE(made) << c.what << ": a state was handed back";
    ASSERT_FALSE(log_lines().empty()) << c.what << ": no message";
    EXPECT_EQ(log_lines().back().status, 3) << c.what;
    EXPECT_EQ(log_lines().back().message.rfind(fn, 0), 0u) << c.what << ": " << log_lines().back().message;
    EXPECT_NE(log_lines().back().message.find(c.message), std::string::npos)
        << c.what << ": message \"" << log_lines().back().message << "\" lacks \"" << c.message << "\"";
  }
  // A state as earlier builds serialised it (format 1, no checksum) is still taken.
  std::vector<char> unchecked(saved.begin(), saved.end() - 8);
  ASSERT_EQ(unchecked[8 + 13], '2');
  unchecked[8 + 13] = '1';
  bool made = false;
  EXPECT_EQ(s->deserialize(unchecked, made), 0) << log_text();
  EXPECT_TRUE(made);
  // The saved bytes themselves are still taken, before and after terminate.
  made = false;
  EXPECT_EQ(s->deserialize(saved, made), 0) << log_text();
  EXPECT_TRUE(made);
  EXPECT_EQ(s->restore(saved), 0) << log_text();
  EXPECT_DOUBLE_EQ(s->time, 0.05);
  ASSERT_EQ(s->terminate(), 0);
  EXPECT_EQ(s->deserialize(saved, made), 0) << log_text();
}

// The engine is left out because it refuses to save its state, which the next test covers. Four
// modules in two versions give eight cases.
INSTANTIATE_TEST_SUITE_P(Controllers, State, testing::ValuesIn(cases_of(controllers())), case_name);

// ---------------------------------------------------------------------------
// State in every phase: saved after instantiation, in initialisation mode,
// in step mode, after terminate and after an error, and set in any phase.
// A state holds its phase: one of before the start gives an instance that
// starts with its parameters and inputs; one of after terminate or an error,
// the values it had.

class StateInEveryPhase : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    log_lines().clear();
    imp = std::make_unique<Importer>(GetParam(), fixture_fmu(GetParam()));
  }
  const Description &md() const { return imp->up.md; }
  uint32_t gain() const { return md().vr("vqfixture/Gain/Gain@1"); }
  uint32_t fail_at() const { return md().vr("vqfixture/Fail/Time"); }
  // Steps [from, to) with inputs of their own: every output and signal after each.
  std::vector<std::vector<double>> rows(Slave &s, int from, int to) {
    std::vector<std::vector<double>> r;
    for (int k = from; k < to; ++k) {
      EXPECT_EQ(s.set(md().vr("In/a"), 1.0 + 0.1 * k), 0);
      EXPECT_EQ(s.set(md().vr("In/b"), 0.5 - 0.05 * k), 0);
      EXPECT_EQ(s.step(0.01), 0) << "step " << k << "\n" << log_text();
      std::vector<double> row;
      s.get_many(observed(md()), row);
      r.push_back(row);
    }
    return r;
  }
  // A fresh instance with Gain `g` written before the start, steps [0, to).
  std::vector<std::vector<double>> reference(double g, int to) {
    auto s = imp->instantiate("reference");
    EXPECT_EQ(s->set(gain(), g), 0);
    EXPECT_EQ(s->start(), 0);
    return rows(*s, 0, to);
  }
  std::unique_ptr<Slave> started(const char *name, int steps) {
    auto s = imp->instantiate(name);
    EXPECT_EQ(s->start(), 0);
    rows(*s, 0, steps);
    return s;
  }
  std::unique_ptr<Importer> imp;
  TempCwd cwd;
};

TEST_P(StateInEveryPhase, BeforeTheStartTheInstanceStartsWithWhatWasWritten) {
  const auto want = reference(5.0, 20);
  ASSERT_FALSE(reference(2.0, 20) == want) << "Gain has no effect: the check would not see it lost";
  // Saved after instantiation, and in initialisation mode after an output
  // was read (the module started for it).
  std::vector<char> instantiated, initialising;
  {
    auto s = imp->instantiate("saver");
    ASSERT_EQ(s->set(gain(), 5.0), 0);
    ASSERT_EQ(s->save(instantiated), 0) << log_text();
    ASSERT_EQ(s->enter(), 0);
    double v = 0;
    ASSERT_EQ(s->get(md().vr("Out/gain"), v), 0);
    ASSERT_EQ(s->save(initialising), 0) << log_text();
  }
  auto terminated = started("terminated", 3);
  ASSERT_EQ(terminated->terminate(), 0);
  const struct {
    const char *what;
    Slave *into;
  } targets[] = {{"a fresh instance", imp->instantiate("fresh").release()},
                 {"an instance in step mode", started("stepping", 7).release()},
                 {"a terminated instance", terminated.release()}};
  for (const auto &t : targets) {
    std::unique_ptr<Slave> s(t.into);
    for (const auto *saved : {&instantiated, &initialising}) {
      const std::string what = std::string(saved == &instantiated ? "instantiated" : "initialisation mode") +
                               " state into " + t.what;
      log_lines().clear();
      ASSERT_EQ(s->restore(*saved), 0) << what << "\n" << log_text();
      EXPECT_EQ(s->time, 0.0) << what;
      double v = 0;
      if (saved == &instantiated) {
        EXPECT_EQ(s->get(gain(), v), 3) << what << ": a read before initialisation";
        ASSERT_EQ(s->start(), 0) << what << "\n" << log_text();
      } else {
        ASSERT_EQ(s->get(md().vr("Out/gain"), v), 0) << what;
        EXPECT_EQ(v, 5.0) << what;
        ASSERT_EQ(s->call_out_of_order(), 0) << what << ": exit initialisation\n" << log_text();
      }
      expect_same(rows(*s, 0, 20), want, what);
    }
  }
}

TEST_P(StateInEveryPhase, OfStepModeContinuesInAnInstanceOfAnotherPhase) {
  auto s = started("saver", 10);
  std::vector<char> saved;
  ASSERT_EQ(s->save(saved), 0) << log_text();
  const auto want = rows(*s, 10, 20);
  auto terminated = started("terminated", 4);
  ASSERT_EQ(terminated->terminate(), 0);
  auto initialising = imp->instantiate("initialising");
  ASSERT_EQ(initialising->enter(), 0);
  const struct {
    const char *what;
    std::unique_ptr<Slave> into;
  } targets[] = {{"a fresh instance", imp->instantiate("fresh")},
                 {"an instance in initialisation mode", std::move(initialising)},
                 {"a terminated instance", std::move(terminated)}};
  for (const auto &t : targets) {
    ASSERT_EQ(t.into->restore(saved), 0) << t.what << "\n" << log_text();
    EXPECT_DOUBLE_EQ(t.into->time, 0.1) << t.what;
    expect_same(rows(*t.into, 10, 20), want, t.what);
  }
}

TEST_P(StateInEveryPhase, AfterTerminateAndAnErrorHoldTheValues) {
  // After terminate: the values readable, no step, reset runs again.
  auto s = started("terminated", 5);
  ASSERT_EQ(s->set(gain(), 4.0), 0);
  ASSERT_EQ(s->terminate(), 0);
  const std::vector<uint32_t> vrs{0, md().vr("Out/sum"), md().vr("Out/gain"), gain(), md().vr("In/a")};
  std::vector<double> atEnd;
  ASSERT_EQ(s->get_many(vrs, atEnd), 0);
  std::vector<char> saved;
  ASSERT_EQ(s->save(saved), 0) << log_text();
  auto t = started("into", 12);
  ASSERT_EQ(t->restore(saved), 0) << log_text();
  std::vector<double> back;
  ASSERT_EQ(t->get_many(vrs, back), 0) << log_text();
  for (size_t k = 0; k < vrs.size(); ++k) EXPECT_TRUE(same_bits(back[k], atEnd[k])) << vrs[k];
  log_lines().clear();
  EXPECT_EQ(t->step(0.01), 3);
  EXPECT_NE(log_text().find("not allowed in terminated"), std::string::npos) << log_text();
  ASSERT_EQ(t->reset(), 0);
  expect_same((t->start(), rows(*t, 0, 10)), reference(2.0, 10), "reset after a terminated state");

  // After a module error: a state saved before it, set in the failed
  // instance, continues; one saved after it gives the error phase again.
  auto f = imp->instantiate("failing");
  ASSERT_EQ(f->set(fail_at(), 0.05), 0);
  ASSERT_EQ(f->start(), 0);
  rows(*f, 0, 3);
  std::vector<char> before, failed;
  ASSERT_EQ(f->save(before), 0);
  int st = 0;
  for (int k = 0; k < 10 && st == 0; ++k) st = f->step(0.01);
  ASSERT_EQ(st, 3) << "the fixture did not fail";
  ASSERT_EQ(f->save(failed), 0) << log_text();
  ASSERT_EQ(f->restore(before), 0) << log_text();
  ASSERT_EQ(f->set(fail_at(), 100.0), 0);
  auto g = imp->instantiate("uninterrupted");
  ASSERT_EQ(g->set(fail_at(), 0.05), 0);
  ASSERT_EQ(g->start(), 0);
  rows(*g, 0, 3);
  ASSERT_EQ(g->set(fail_at(), 100.0), 0);
  expect_same(rows(*f, 3, 15), rows(*g, 3, 15), "restored after the error");
  ASSERT_EQ(f->restore(failed), 0) << log_text();
  log_lines().clear();
  EXPECT_EQ(f->step(0.01), 3);
  EXPECT_NE(log_text().find("not allowed in error"), std::string::npos) << log_text();
  // Terminated there, the values stay as they were, the parameters too.
  std::vector<double> inFailed, terminated;
  ASSERT_EQ(f->get_many(vrs, inFailed), 0) << log_text();
  log_lines().clear();
  EXPECT_EQ(f->terminate(), 0) << log_text();
  EXPECT_EQ(log_text(), "") << "terminate of the error phase restored";
  ASSERT_EQ(f->get_many(vrs, terminated), 0) << log_text();
  for (size_t k = 0; k < vrs.size(); ++k) EXPECT_TRUE(same_bits(terminated[k], inFailed[k])) << vrs[k];
  EXPECT_EQ(f->reset(), 0) << log_text();
}

// The bytes of a state of another phase than step mode carry the phase
// before the checksum; deserialisation refuses them changed or cut.
TEST_P(StateInEveryPhase, BytesWithAPhaseAreCheckedAtDeserialisation) {
  auto s = imp->instantiate("saver");
  std::vector<char> saved;
  ASSERT_EQ(s->save(saved), 0) << log_text();
  ASSERT_EQ(std::string(saved.begin() + 8, saved.begin() + 22), "vq-fmu-state 3");
  // One byte changed, the checksum (64-bit FNV-1a of the bytes before it) made anew.
  const auto changed = [&](size_t at, char to) {
    std::vector<char> b = saved;
    b[at] = to;
    uint64_t h = 1469598103934665603ull;
    for (size_t k = 0; k + 8 < b.size(); ++k) h = (h ^ static_cast<uint8_t>(b[k])) * 1099511628211ull;
    std::memcpy(b.data() + b.size() - 8, &h, 8);
    return b;
  };
  ASSERT_EQ(changed(saved.size() - 9, saved[saved.size() - 9]), saved);
  const struct {
    const char *what;
    std::vector<char> bytes;
    const char *message;
  } table[] = {
      {"no phase of an instance", changed(saved.size() - 9, 9), "the state names no phase of an instance"},
      {"step mode without a snapshot", changed(saved.size() - 9, 2), "the state does not fit this instance"},
      {"the phase cut off", std::vector<char>(saved.begin(), saved.end() - 9), "the state ends early"},
  };
  for (const auto &c : table) {
    log_lines().clear();
    bool made = true;
    EXPECT_EQ(s->deserialize(c.bytes, made), 3) << c.what;
    EXPECT_FALSE(made) << c.what;
    EXPECT_NE(log_text().find(c.message), std::string::npos) << c.what << "\n" << log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Fmi, StateInEveryPhase, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// ---------------------------------------------------------------------------
// Outputs read in initialisation mode are the module's outputs at the start,
// with the parameters written so far; a parameter written after such a read
// still reaches the start, and the run and its MAT-files are those of a run
// without the reads.

class InitialOutputs : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { log_lines().clear(); }
};

TEST_P(InitialOutputs, AreTheOutputsAtTheStart) {
  TempCwd cwd;
  Importer imp(GetParam(), fixture_fmu(GetParam()));
  const uint32_t gain = imp.up.md.vr("vqfixture/Gain/Gain@1"), out = imp.up.md.vr("Out/gain");
  auto s = imp.instantiate();
  ASSERT_TRUE(s) << log_text();
  ASSERT_EQ(s->enter(), 0);
  const struct {
    double write;  // NaN: none
    double read;
  } table[] = {{std::nan(""), 2.0}, {5.0, 5.0}, {5.0, 5.0}, {-1.5, -1.5}};
  for (const auto &c : table) {
    if (!std::isnan(c.write)) {
      ASSERT_EQ(s->set(gain, c.write), 0) << log_text();
    }
    double v = 0;
    ASSERT_EQ(s->get(out, v), 0) << log_text();
    EXPECT_EQ(v, c.read);
  }
  ASSERT_EQ(s->call_out_of_order(), 0) << log_text();
  double v = 0;
  ASSERT_EQ(s->get(out, v), 0);
  EXPECT_EQ(v, -1.5);
}

TEST_P(InitialOutputs, AParameterWrittenAfterAReadReachesTheStart) {
  const std::string m = "kestrun_b";
  Importer imp(m, GetParam());
  const auto &md = imp.up.md;
  // Used by the module's start alone (the initial value of a memory).
  const uint32_t x0 = md.vr("kestrun/Observers /Derivative filter/Memory3/X0[1]");
  std::vector<uint32_t> outs;
  for (const auto *o : md.with_causality("output")) outs.push_back(o->vr);
  // The rows and the MAT-files of a run, each in a working directory of its own.
  auto run_in_dir = [&](const std::function<void(Slave &)> &init) {
    TempCwd cwd;
    std::vector<std::vector<double>> r;
    {
      auto s = imp.instantiate();
      EXPECT_TRUE(s) << log_text();
      init(*s);
      r = run(*s, md, m, 0, 60);
      EXPECT_EQ(s->terminate(), 0);
    }
    std::map<std::string, std::string> files;
    for (const auto &e : fs::directory_iterator(cwd.dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
    }
    return std::make_pair(r, files);
  };
  std::vector<double> atStart;
  const auto want = run_in_dir([&](Slave &s) {
    ASSERT_EQ(s.set(x0, 0.5), 0);
    ASSERT_EQ(s.start(), 0);
    ASSERT_EQ(s.get_many(outs, atStart), 0);
  });
  const auto plain = run_in_dir([&](Slave &s) { ASSERT_EQ(s.start(), 0); });
  ASSERT_FALSE(plain.first == want.first) << "the memory's initial value has no effect: the check would not see it lost";
  const auto got = run_in_dir([&](Slave &s) {
    ASSERT_EQ(s.enter(), 0);
    std::vector<double> v;
    ASSERT_EQ(s.get_many(outs, v), 0);
    ASSERT_EQ(s.set(x0, 0.5), 0) << log_text();
    ASSERT_EQ(s.get_many(outs, v), 0);
    for (size_t k = 0; k < v.size(); ++k) EXPECT_TRUE(same_bits(v[k], atStart[k])) << "output " << k;
    ASSERT_EQ(s.call_out_of_order(), 0) << log_text();
  });
  expect_same(got.first, want.first, "outputs read in initialisation mode");
  EXPECT_FALSE(want.second.empty());
  EXPECT_TRUE(got.second == want.second) << "the MAT-files differ";
}

INSTANTIATE_TEST_SUITE_P(Fmi, InitialOutputs, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// A module whose snapshot holds only its clock (the engine; the fixture's
// clock-only variant, a controller): the FMU says so in its description and
// refuses to save a state that could not be restored.
TEST(ClockOnlySnapshot, StateRefusedAndNotAdvertised) {
  TempCwd cwd;
  for (int v : {2, 3})
    for (const std::string &fmu : {fmu_path("engine", v), clock_only_fmu(v)}) {
      const std::string what = fmu + " (FMI " + std::to_string(v) + ")";
      log_lines().clear();
      Importer imp(v, fmu);
      const std::string attr = v == 3 ? "FMUState" : "FMUstate";
      EXPECT_EQ(imp.up.md.interfaceAttrs.at("canGetAndSet" + attr), "false") << what;
      EXPECT_EQ(imp.up.md.interfaceAttrs.at("canSerialize" + attr), "false") << what;
      auto s = imp.instantiate();
      ASSERT_TRUE(s) << what << "\n" << log_text();
      ASSERT_EQ(s->start(), 0) << what;
      std::vector<char> bytes;
      EXPECT_EQ(s->save(bytes), 3) << what;
      EXPECT_NE(log_text().find("holds only its clock"), std::string::npos) << what << "\n" << log_text();
      log_lines().clear();
      bool made = true;
      EXPECT_EQ(s->deserialize(std::vector<char>(64, 0), made), 3) << what;
      EXPECT_FALSE(made) << what;
      EXPECT_NE(log_text().find("cannot get and set its state"), std::string::npos) << what << "\n" << log_text();
    }
}

// The rule both the packer and the wrapper apply to the snapshot's counts.
TEST(ClockOnlySnapshot, RuleOnTheCounts) {
  const struct {
    int32_t cont, disc, clock;
    bool restorable;
  } table[] = {
      {4, 12, 1, true}, {1, 0, 0, true}, {0, 3, 1, true},   {0, 0, 1, false},
      {0, 0, 0, false}, {-1, 3, 1, false}, {3, -1, 1, false}, {3, 3, -1, false},
  };
  for (const auto &t : table)
    EXPECT_EQ(vqfmi::snapshot_restores_state(t.cont, t.disc, t.clock), t.restorable)
        << t.cont << " " << t.disc << " " << t.clock;
}

// ---------------------------------------------------------------------------
// Two instances in one process, one stepping 0.01 s, the other 0.03 s at a
// time, interleaved; each equals a run of its own.

class TwoInstances : public FmuBehaviour {};

// Both instances come from one importer and so from one loaded binary, where state kept in common
// would make them disturb each other. The solo runs give the rows each must reproduce bit for bit.
TEST_P(TwoInstances, KeepSeparateStateAndLongStepsEqualBaseSteps) {
  const std::string m = GetParam().module;
  Importer imp(m, GetParam().version);
  const auto &md = imp.up.md;
  const auto vrs = observed(md);
  // Has to be a multiple of 3: the last long step starts at 237 and is compared with row 239, the
  // last one there is.
  const int steps = 240;
  // Alone first.
  std::vector<std::vector<double>> soloA, soloB;
  {
    auto s = imp.instantiate("solo");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->start(), 0);
    soloA = run(*s, md, m, 0, steps, 0.0);
  }
  {
    auto s = imp.instantiate("solo");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->start(), 0);
    // Inputs held over each 0.03 s step, as the long steps below see them.
    for (int k = 0; k < steps; ++k) {
      // Steps 3, 4 and 5 all use the inputs of step 3, because one long step sees a single set of
      // inputs.
      set_inputs(*s, inputs_at(md, m, k - k % 3, 1.0));
      ASSERT_EQ(s->step(0.01), 0);
      std::vector<double> row;
      s->get_many(vrs, row);
      soloB.push_back(row);
    }
  }
  auto a = imp.instantiate("a"), b = imp.instantiate("b");
  ASSERT_TRUE(a && b) << log_text();
  ASSERT_EQ(a->start(), 0);
  ASSERT_EQ(b->start(), 0);
  bool differ = false;
  for (int k = 0; k < steps; ++k) {
    set_inputs(*a, inputs_at(md, m, k, 0.0));
    ASSERT_EQ(a->step(0.01), 0);
    std::vector<double> ra, rb;
    a->get_many(vrs, ra);
    expect_same({ra}, {soloA[static_cast<size_t>(k)]}, "instance a at step " + std::to_string(k));
    // A step of 0.03 s taken at k = 3 covers base steps 3, 4 and 5, so its result is compared with
    // solo row 5. Between its turns the instance `b` is up to two base steps ahead of `a`.
    if (k % 3 == 0) {
      set_inputs(*b, inputs_at(md, m, k, 1.0));
      ASSERT_EQ(b->step(0.03), 0) << log_text();
      b->get_many(vrs, rb);
      expect_same({rb}, {soloB[static_cast<size_t>(k + 2)]}, "instance b after step " + std::to_string(k + 2));
      // Guards the test itself: if both input variants gave the same rows, a mix-up between the
      // instances could not be noticed.
      differ = differ || rb != soloA[static_cast<size_t>(k + 2)];
    }
  }
  EXPECT_TRUE(differ) << "the two instances ran alike: the check would not see shared state";
}

INSTANTIATE_TEST_SUITE_P(AllModules, TwoInstances, testing::ValuesIn(cases_of(all_modules())), case_name);

// ---------------------------------------------------------------------------
// A parameter written between steps: a write and a commit before the next
// step, as a host's transaction does.

class ParameterWrite : public FmuBehaviour {};

TEST_P(ParameterWrite, IsCommittedBeforeTheNextStep) {
  const std::string m = GetParam().module;
  // The engine's input gain; the limit on kestrun's VSP angle commands.
  const std::string name = m == "engine" ? "engine/b11" : "kestrun/Saturation/UpperLimit";
  // The FMU is addressed by name and the module by this index, so the two have to denote the same
  // parameter or the runs being compared would differ.
  const int32_t index = m == "engine" ? 3 : 21;
  const double value = m == "engine" ? 4.0 : 0.4;
  Importer imp(m, GetParam().version);
  const auto &md = imp.up.md;
  auto s = imp.instantiate();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->start(), 0);
  run(*s, md, m, 0, 100);
  ASSERT_EQ(s->set(md.vr(name), value), 0) << log_text();
  // Read back before any step, so the new value has to be visible as soon as it is written.
  double back = 0;
  ASSERT_EQ(s->get(md.vr(name), back), 0);
  EXPECT_EQ(back, value);
  // Only outputs are collected, since the direct run below has just the module's output array to
  // compare. The description must therefore list them in port order.
  std::vector<uint32_t> outVrs;
  for (const auto *o : md.with_causality("output")) outVrs.push_back(o->vr);
  std::vector<std::vector<double>> fmuOut;
  for (int k = 100; k < 200; ++k) {
    set_inputs(*s, inputs_at(md, m, k, 0.0));
    ASSERT_EQ(s->step(0.01), 0);
    std::vector<double> row;
    s->get_many(outVrs, row);
    fmuOut.push_back(row);
  }

  // The same through the loader, with and without the transaction.
  auto direct = [&](bool write) {
    // Each call loads and initialises the module anew and runs from step 0, so the runs with and
    // without the write differ in nothing but the transaction.
    vq::Module mod;
    EXPECT_TRUE(mod.load_private_copy(vq::module_path(m))) << mod.error();
    double base;
    int32_t nin, nout, nt;
    mod.VQRT_InitializeModel(-1.0, &base, &nin, &nout, &nt);
    // The start function is optional and its pointer is null when the module has none.
    if (mod.VQRT_ModelStart) mod.VQRT_ModelStart();
    std::vector<double> in(static_cast<size_t>(nin), 0.0), out(static_cast<size_t>(nout), 0.0);
    std::vector<std::vector<double>> rows;
    for (int k = 0; k < 200; ++k) {
      // The write falls between steps 99 and 100, where the FMU received its own. The first call
      // sets the value; the second, with index -1, commits it.
      if (k == 100 && write) {
        EXPECT_EQ(mod.VQRT_SetParameter(index, 0, value), 0);
        EXPECT_EQ(mod.VQRT_SetParameter(-1, 0, 0.0), 0);
      }
      // Input value references count up from 1000000 in port order, so 1000002 goes to in[2].
      for (const auto &[vr, v] : inputs_at(md, m, k, 0.0)) in[vr - 1000000] = v;
      double t;
      mod.VQRT_Schedule(in.data(), out.data(), &t, nullptr);
      mod.VQRT_ModelUpdate();
      if (k >= 100) rows.push_back(out);
    }
    mod.VQRT_FinalizeModel();
    return rows;
  };
  expect_same(fmuOut, direct(true), "outputs after the write");
  // Shows that the parameter matters. If the outputs were the same without the write, the
  // comparison above would pass even for a write that was lost.
  EXPECT_TRUE(fmuOut != direct(false)) << "the parameter has no effect on the outputs: the check would not see a lost write";
}

// The name and index chosen in the test fit these two modules only. Another module would fall into
// the kestrun branch and needs its own pair first.
INSTANTIATE_TEST_SUITE_P(Modules, ParameterWrite,
                         testing::ValuesIn(cases_of({"kestrun_b", "engine"})), case_name);

// A parameter value that is not a finite number is refused, as the host
// refuses it, and the parameter keeps its value: the module would take NaN
// or an infinity as it is.
struct ParameterValue {
  const char *name;
  double value;
  const char *message;  // null: taken
};

class ParameterValues : public testing::TestWithParam<int> {};

TEST_P(ParameterValues, NotFiniteOrNotStorableAreRefused) {
  TempCwd cwd;
  Importer imp(GetParam(), fixture_fmu(GetParam()));
  const ParameterValue table[] = {
      {"vqfixture/Gain/Gain@1", std::nan(""), "is not a finite number"},
      {"vqfixture/Gain/Gain@1", -HUGE_VAL, "is not a finite number"},
      {"vqfixture/Mat/Value[2,3]", HUGE_VAL, "is not a finite number"},
      {"vqfixture/Delay/DelayLength", 3.0, nullptr},
      // A type code of the model's own (34, uint32): the host's check.
      {"vqfixture/Delay/DelayLength", -1.0, "-1 cannot be stored: the parameter is uint32, which holds the whole numbers 0 to 4294967295"},
      {"vqfixture/Delay/DelayLength", 2.5, "cannot be stored: the parameter is uint32"},
      {"vqfixture/Delay/DelayLength", 4294967296.0, "cannot be stored: the parameter is uint32"},
      {"vqfixture/Delay/DelayLength", 4294967295.0, nullptr},
      {"vqfixture/Gain/Gain@1", -0.25, nullptr},
  };
  for (bool started : {false, true})
    for (const auto &p : table) {
      const std::string what = std::string(p.name) + " = " + std::to_string(p.value) + (started ? " (step mode)" : "");
      auto s = imp.instantiate();
      ASSERT_TRUE(s) << log_text();
      if (started) {
        ASSERT_EQ(s->start(), 0);
      }
      const uint32_t vr = imp.up.md.vr(p.name);
      const double start = *imp.up.md.by_name(p.name)->start;
      log_lines().clear();
      EXPECT_EQ(s->set(vr, p.value), p.message ? 3 : 0) << what << "\n" << log_text();
      if (p.message) {
        EXPECT_NE(log_text().find(std::string("parameter \"") + p.name + "\": "), std::string::npos) << what;
        EXPECT_NE(log_text().find(p.message), std::string::npos) << what << "\n" << log_text();
      }
      if (!started) {
        ASSERT_EQ(s->start(), 0) << what << "\n" << log_text();
      }
      ASSERT_EQ(s->step(0.01), 0) << what << "\n" << log_text();
      double back = 0;
      ASSERT_EQ(s->get(vr, back), 0);
      EXPECT_TRUE(same_bits(back, p.message ? start : p.value)) << what << ": reads " << back;
    }
}

INSTANTIATE_TEST_SUITE_P(Fmi, ParameterValues, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// An input port of a whole-number type (the fixture's int8 "In/n8") takes
// only the values the host takes: one out of range or not whole is refused
// with the host's message and the input keeps its value.
TEST_P(ParameterValues, InputsOfWholeNumberTypesTakeOnlyWhatTheyHold) {
  TempCwd cwd;
  Importer imp(GetParam(), fixture_fmu(GetParam()));
  const ParameterValue table[] = {
      {"In/n8", 300.0, "300 is out of range: input port \"In/n8\" is int8, which holds the whole numbers -128 to 127"},
      {"In/n8", -129.0, "is out of range"},
      {"In/n8", 2.5, "2.5 is not a whole number: input port \"In/n8\" is int8"},
      {"In/n8", std::nan(""), "is out of range"},
      {"In/n8", -128.0, nullptr},
      {"In/a", 1e300, nullptr},
  };
  for (const auto &p : table) {
    const std::string what = std::string(p.name) + " = " + std::to_string(p.value);
    auto s = imp.instantiate();
    ASSERT_TRUE(s) << log_text();
    ASSERT_EQ(s->start(), 0);
    const uint32_t vr = imp.up.md.vr(p.name);
    log_lines().clear();
    EXPECT_EQ(s->set(vr, p.value), p.message ? 3 : 0) << what << "\n" << log_text();
    if (p.message) {
      EXPECT_NE(log_text().find(p.message), std::string::npos) << what << "\n" << log_text();
    }
    ASSERT_EQ(s->step(0.01), 0) << what << "\n" << log_text();
    double back = 0;
    ASSERT_EQ(s->get(vr, back), 0);
    EXPECT_TRUE(same_bits(back, p.message ? 0.0 : p.value)) << what << ": reads " << back;
  }
}

// A parameter set the module refuses (the fixture's "Bad/Value", of a type
// it cannot convert) takes no part, and the sets made before it stay
// pending as if it had not been made: they take effect where they would
// without it, at the start (initialisation mode) or at the next step (step
// mode). A pending value reads back as written, one in effect as the module
// holds it: -0 written to the uint32 delay length reads -0 until it takes
// effect, then 0.
TEST_P(ParameterValues, ARefusedSetLeavesTheSetsBeforeItPending) {
  TempCwd cwd;
  Importer imp(GetParam(), fixture_fmu(GetParam()));
  const auto &md = imp.up.md;
  const uint32_t delay = md.vr("vqfixture/Delay/DelayLength"), gain = md.vr("vqfixture/Gain/Gain@1"),
                 vec = md.vr("vqfixture/Vec/Value[1]"), bad = md.vr("vqfixture/Bad/Value");
  const auto reads = [](Slave &s, uint32_t vr, double want, const std::string &what) {
    double v = 1.0;
    ASSERT_EQ(s.get(vr, v), 0) << what;
    EXPECT_TRUE(same_bits(v, want)) << what << ": reads " << v << ", not " << want;
  };
  for (bool stepMode : {false, true}) {
    const std::string phase = stepMode ? "step mode" : "initialisation mode";
    std::vector<std::vector<double>> rows[2];
    for (bool refused : {false, true}) {
      const std::string what = phase + (refused ? ", with the refused set" : ", without it");
      auto s = imp.instantiate();
      ASSERT_TRUE(s) << log_text();
      ASSERT_EQ(stepMode ? s->start() : s->enter(), 0) << log_text();
      ASSERT_EQ(s->set(md.vr("In/a"), 1.5), 0);
      if (stepMode) {
        ASSERT_EQ(s->step(0.01), 0) << log_text();
      }
      ASSERT_EQ(s->set(gain, 5.0), 0) << what;
      ASSERT_EQ(s->set(delay, -0.0), 0) << what;
      double badBefore = 0.0;
      ASSERT_EQ(s->get(bad, badBefore), 0);
      if (refused) {
        log_lines().clear();
        EXPECT_EQ(s->set(bad, 1.0), 3) << what;
        EXPECT_NE(log_text().find("the module refused the value 1 for parameter \"vqfixture/Bad/Value\""),
                  std::string::npos)
            << log_text();
      }
      ASSERT_EQ(s->set(vec, 7.0), 0) << what;
      reads(*s, delay, -0.0, what + ": before it takes effect");
      reads(*s, gain, 5.0, what);
      reads(*s, bad, badBefore, what + ": the refused parameter");
      if (!stepMode) {
        ASSERT_EQ(s->call_out_of_order(), 0) << what << "\n" << log_text();  // exit initialisation
        reads(*s, delay, 0.0, what + ": once started");
      }
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(s->step(0.01), 0) << what << "\n" << log_text();
        reads(*s, delay, 0.0, what + ": after a step");
        std::vector<double> row;
        ASSERT_EQ(s->get_many(observed(md), row), 0);
        rows[refused].push_back(row);
      }
    }
    expect_same(rows[1], rows[0], phase + ": the run with the refused set and the run without it");
  }
}

// One set call with a value reference or a value refused sets none of its
// values: the inputs and parameters before the refused one in the call keep
// theirs, and the run goes on as without the call.
TEST_P(ParameterValues, ASetCallRefusedSetsNoneOfItsValues) {
  TempCwd cwd;
  Importer imp(GetParam(), fixture_fmu(GetParam()));
  const auto &md = imp.up.md;
  const uint32_t a = md.vr("In/a"), gain = md.vr("vqfixture/Gain/Gain@1");
  const struct {
    const char *what;
    uint32_t vr;
    double value;
    const char *message;
  } table[] = {
      {"an unknown value reference", 5000000, 1.0, "unknown value reference 5000000"},
      {"an output", md.vr("Out/sum"), 1.0, "is an output and cannot be set"},
      {"the time", 0, 1.0, "is the time and cannot be set"},
      {"a value the input cannot hold", md.vr("In/n8"), 300.0, "300 is out of range"},
      {"a parameter value not finite", md.vr("vqfixture/Vec/Value[2]"), std::nan(""), "is not a finite number"},
      {"a parameter value not storable", md.vr("vqfixture/Delay/DelayLength"), 2.5, "cannot be stored"},
  };
  for (bool stepMode : {false, true})
    for (const auto &t : table) {
      const std::string what = std::string(t.what) + (stepMode ? " (step mode)" : " (initialisation mode)");
      std::vector<std::vector<double>> rows[2];
      for (bool call : {false, true}) {
        auto s = imp.instantiate();
        ASSERT_TRUE(s) << log_text();
        ASSERT_EQ(stepMode ? s->start() : s->enter(), 0) << log_text();
        ASSERT_EQ(s->set(a, 1.5), 0);
        if (call) {
          log_lines().clear();
          EXPECT_EQ(s->set_many({a, gain, t.vr}, {9.0, 5.0, t.value}), 3) << what;
          EXPECT_NE(log_text().find(t.message), std::string::npos) << what << "\n" << log_text();
          double back = 0.0;
          ASSERT_EQ(s->get(a, back), 0);
          EXPECT_EQ(back, 1.5) << what << ": the input set before the refused value";
          ASSERT_EQ(s->get(gain, back), 0);
          EXPECT_EQ(back, 2.0) << what << ": the parameter set before the refused value";
        }
        if (!stepMode) {
          ASSERT_EQ(s->call_out_of_order(), 0) << what << "\n" << log_text();  // exit initialisation
        }
        for (int k = 0; k < 3; ++k) {
          ASSERT_EQ(s->step(0.01), 0) << what << "\n" << log_text();
          std::vector<double> row;
          ASSERT_EQ(s->get_many(observed(md), row), 0);
          rows[call].push_back(row);
        }
      }
      expect_same(rows[1], rows[0], what + ": the run with the refused call and the run without it");
    }
}

// After an output read in initialisation mode the module has started; a
// refused parameter set leaves it started (only a value taken starts it
// again). Seen where the start cannot be made again: the working directory
// is removed after the read, so a second start could not create the
// MAT-files, and the exit from initialisation would fail.
TEST_P(ParameterValues, ARefusedSetAfterAnOutputReadKeepsTheModuleStarted) {
  TempCwd cwd;
  Importer imp(GetParam(), fixture_fmu(GetParam()));
  const auto &md = imp.up.md;
  const struct {
    const char *name;
    double value;
  } table[] = {
      {"vqfixture/Gain/Gain@1", std::nan("")},      // not a finite number
      {"vqfixture/Delay/DelayLength", 2.5},         // not a uint32
      {"vqfixture/Bad/Value", 1.0},                 // refused by the module
  };
  for (const auto &t : table) {
    const std::string what = std::string(t.name) + " = " + std::to_string(t.value);
    const fs::path gone = fs::path(cwd.dir) / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    auto s = imp.instantiate();
    ASSERT_TRUE(s) << log_text();
    ASSERT_EQ(s->enter(), 0) << log_text();
    double out = 0.0;
    ASSERT_EQ(s->get(md.vr("Out/gain"), out), 0) << log_text();
    fs::remove_all(gone);
    log_lines().clear();
    EXPECT_EQ(s->set(md.vr(t.name), t.value), 3) << what;
    EXPECT_EQ(s->call_out_of_order(), 0) << what << ": the exit from initialisation\n" << log_text();  // exit
    EXPECT_EQ(s->step(0.01), 0) << what << "\n" << log_text();
    fs::current_path(cwd.dir);
  }
}

// ---------------------------------------------------------------------------
// Refused calls: the right status, a message through the logger, and the
// instance goes on working where the call was only refused.

struct Refusal {
  const char *what;
  // False leaves the instance as instantiated, for calls that are refused because initialisation
  // has not been run.
  bool started;
  std::function<int(Slave &)> call;
  // A fragment that the last logged message must contain, not the whole text.
  const char *message;
  // False where no step is allowed afterwards in any case: the instance was never initialised or
  // is already terminated.
  bool usableAfter;
};

// The parameter is the FMI version, 2 or 3.
class Refusals : public testing::TestWithParam<int> {};

TEST_P(Refusals, GiveErrorAndAClearMessage) {
  TempCwd cwd;
  const int version = GetParam();
  Importer imp("kestrun_b", version);
  const Refusal table[] = {
      {"step of 0.015 s", true, [](Slave &s) { return s.step(0.015); }, "is not a whole multiple of the base step 0.01 s", true},
      {"step of 0 s", true, [](Slave &s) { return s.step(0.0); }, "is not a whole multiple of the base step", true},
      {"negative step", true, [](Slave &s) { return s.step(-0.01); }, "is not a whole multiple of the base step", true},
      {"step of 1e17 s", true, [](Slave &s) { return s.step(1e17); }, "is more than 9e+15 base steps of 0.01 s; take it in shorter steps", true},
      {"step of the largest double", true, [](Slave &s) { return s.step(DBL_MAX); }, "is more than", true},
      {"step off by 1e-7 relative", true, [](Slave &s) { return s.step(0.01 * (1 + 1e-7)); },
       "is not a whole multiple of the base step", true},
      {"unknown value reference (get)", true, [](Slave &s) { double v; return s.get(123456, v); },
       "unknown value reference 123456", true},
      {"unknown value reference (set)", true, [](Slave &s) { return s.set(5000000, 1.0); },
       "unknown value reference 5000000", true},
      {"output set", true, [](Slave &s) { return s.set(2000000, 1.0); },
       ") is an output and cannot be set; only inputs and parameters can", true},
      {"signal set", true, [](Slave &s) { return s.set(4000000, 1.0); }, ") is a signal and cannot be set", true},
      {"time set", true, [](Slave &s) { return s.set(0, 1.0); }, "(value reference 0) is the time and cannot be set",
       true},
      {"integer access", true, [](Slave &s) { return s.get_integer(1000000); },
       version == 3 ? ") is a Float64; this FMU has no Int32 variables" : ") is a Real; this FMU has no Integer variables",
       true},
      {"step at another time", true, [](Slave &s) { return s.step_at(0.5, 0.01); }, "is not the instance's time", true},
      {"step at a NaN time", true, [](Slave &s) { return s.step_at(std::nan(""), 0.01); }, "is not the instance's time",
       true},
      {"step before initialisation", false, [](Slave &s) { return s.step(0.01); }, "not allowed in instantiated", false},
      {"exit initialisation without enter", false, [](Slave &s) { return s.call_out_of_order(); },
       "not allowed in instantiated", false},
      {"step after terminate", true, [](Slave &s) { s.terminate(); return s.step(0.01); }, "not allowed in terminated",
       false},
      {"restore of foreign bytes", true, [](Slave &s) { return s.restore(std::vector<char>(40, 'x')); },
       "state", true},
  };
  for (const auto &r : table) {
    log_lines().clear();
    auto s = imp.instantiate();
    ASSERT_TRUE(s) << log_text();
    if (r.started) {
      ASSERT_EQ(s->start(), 0);
    }
    EXPECT_EQ(r.call(*s), 3) << r.what;
    ASSERT_FALSE(log_lines().empty()) << r.what << ": no message";
    EXPECT_EQ(log_lines().back().status, 3) << r.what;
    EXPECT_EQ(log_lines().back().category, "logStatusError") << r.what;
    EXPECT_NE(log_lines().back().message.find(r.message), std::string::npos)
        << r.what << ": message \"" << log_lines().back().message << "\" lacks \"" << r.message << "\"";
    if (r.usableAfter) {
      EXPECT_EQ(s->step(0.01), 0) << r.what << ": the instance no longer steps\n" << log_text();
    }
  }
}

TEST_P(Refusals, StepsOfWholeMultiplesWithinTheToleranceAreTaken) {
  TempCwd cwd;
  Importer imp("kestrun_b", GetParam());
  auto s = imp.instantiate();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->start(), 0);
  EXPECT_EQ(s->step(0.02 * (1 + 1e-12)), 0) << log_text();
  EXPECT_EQ(s->step(0.1), 0) << log_text();
  double t = -1;
  ASSERT_EQ(s->get(0, t), 0);
  EXPECT_DOUBLE_EQ(t, 0.12);
}

TEST_P(Refusals, StepPastTheStopTime) {
  TempCwd cwd;
  log_lines().clear();
  Importer imp("kestrun_b", GetParam());
  auto s = imp.instantiate();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->start(0.02), 0);
  // Ending exactly on the stop time is allowed. The next step would end at 0.03 and is refused.
  EXPECT_EQ(s->step(0.02), 0);
  EXPECT_EQ(s->step(0.01), 3);
  EXPECT_NE(log_text().find("passes the stop time 0.02 s"), std::string::npos) << log_text();
}

TEST_P(Refusals, WrongTokenIsRefusedAtInstantiation) {
  TempCwd cwd;
  Importer imp("kestrun_b", GetParam());
  const struct {
    const char *token, *message;
  } table[] = {
      {"{00000000-0000-0000-0000-000000000000}", "does not match the module"},
      {"", "the token is empty; it must be the one of the modelDescription.xml"},
  };
  for (const auto &t : table) {
    log_lines().clear();
    EXPECT_FALSE(imp.instantiate("x", t.token)) << "token \"" << t.token << "\"";
    EXPECT_NE(log_text().find(t.message), std::string::npos) << log_text();
    EXPECT_NE(log_text().find(imp.up.md.token), std::string::npos) << "the message names the module's token\n"
                                                                    << log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Fmi, Refusals, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// ---------------------------------------------------------------------------
// Module errors: fmi2Error / fmi3Error with the module's own message.

class ModuleError : public testing::TestWithParam<int> {};

// Uses the FMI functions directly, because the fixture arrives as a finished FMU whose path is in
// an environment variable, while Importer builds its path from a module name. An unset variable
// fails the test.
TEST_P(ModuleError, InAStepIsAnErrorWithTheModulesMessage) {
  TempCwd cwd;
  log_lines().clear();
  const char *fixture = std::getenv(GetParam() == 3 ? "VQ_FIXTURE_FMU3" : "VQ_FIXTURE_FMU2");
  ASSERT_NE(fixture, nullptr);
  Unpacked up(fixture);
  std::unique_ptr<Fmi2> f2;
  std::unique_ptr<Fmi3> f3;
  // The fixture model fails from "vqfixture/Fail/Time" on.
  const uint32_t failAt = up.md.vr("vqfixture/Fail/Time");
  const double when = 0.05, h = 0.01;
  int firstError = -1, status = 0;
  if (GetParam() == 2) {
    f2 = std::make_unique<Fmi2>(up.binary());
    fmi2Component c = f2->fmi2Instantiate("fx", fmi2CoSimulation, up.md.token.c_str(), file_uri(up.resources()).c_str(),
                                          &f2->callbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << log_text();
    // Written before initialisation, so the failure time is in force from the first step.
    ASSERT_EQ(f2->fmi2SetReal(c, &failAt, 1, &when), fmi2OK);
    f2->fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
    f2->fmi2EnterInitializationMode(c);
    ASSERT_EQ(f2->fmi2ExitInitializationMode(c), fmi2OK) << log_text();
    // Stops at the first status other than OK and keeps its step number. Twenty steps reach 0.2 s,
    // well past the failure at 0.05 s.
    for (int k = 0; k < 20 && firstError < 0; ++k)
      if ((status = f2->fmi2DoStep(c, k * h, h, fmi2True)) != fmi2OK) firstError = k;
    EXPECT_EQ(status, fmi2Error);
    EXPECT_EQ(f2->fmi2DoStep(c, 0.5, h, fmi2True), fmi2Error) << "a failed instance must not step on";
    // An instance that failed in a step must still accept an orderly end.
    EXPECT_EQ(f2->fmi2Terminate(c), fmi2OK);
    f2->fmi2FreeInstance(c);
  } else {
    f3 = std::make_unique<Fmi3>(up.binary());
    fmi3Instance c = f3->fmi3InstantiateCoSimulation("fx", up.md.token.c_str(), up.resources().c_str(), false, false,
                                                     false, false, nullptr, 0, nullptr, fmi3_logger, nullptr);
    ASSERT_NE(c, nullptr) << log_text();
    ASSERT_EQ(f3->fmi3SetFloat64(c, &failAt, 1, &when, 1), fmi3OK);
    f3->fmi3EnterInitializationMode(c, false, 0, 0, false, 0);
    ASSERT_EQ(f3->fmi3ExitInitializationMode(c), fmi3OK) << log_text();
    fmi3Boolean ev, term, early;
    fmi3Float64 last;
    for (int k = 0; k < 20 && firstError < 0; ++k)
      if ((status = f3->fmi3DoStep(c, k * h, h, true, &ev, &term, &early, &last)) != fmi3OK) firstError = k;
    EXPECT_EQ(status, fmi3Error);
    EXPECT_EQ(f3->fmi3Terminate(c), fmi3OK);
    f3->fmi3FreeInstance(c);
  }
  // The failure is noticed in the step at the failure time or the one after it, never hidden.
  EXPECT_GE(firstError, 5);
  EXPECT_LE(firstError, 6);
  EXPECT_NE(log_text().find("Fixture model failure."), std::string::npos) << log_text();
}

// The module cannot create its MAT-files (the working directory is gone):
// its start fails, and so does the exit from initialisation, with the
// module's message.
TEST_P(ModuleError, AtStartFailsTheExitFromInitialisation) {
  TempCwd cwd;
  log_lines().clear();
  // The FMU is unpacked and loaded while the working directory still exists, so that only the
  // module's start meets the missing one.
  Importer imp("kestrun_b", GetParam());
  const fs::path gone = fs::path(cwd.dir) / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  // POSIX systems allow the current directory to be removed; files can then no longer be created
  // by a relative path.
  fs::remove(gone);
  auto s = imp.instantiate();
  ASSERT_TRUE(s) << log_text();
  EXPECT_EQ(s->start(), 3);
  // Returns to a directory that exists before the remaining checks and the clean-up run.
  fs::current_path(cwd.dir);
  EXPECT_NE(log_text().find("the module's start failed: Error creating .mat file"), std::string::npos) << log_text();
  EXPECT_EQ(s->step(0.01), 3) << "a failed instance must not step";
}

INSTANTIATE_TEST_SUITE_P(Fmi, ModuleError, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// ---------------------------------------------------------------------------
// The MAT-files land in the importer's working directory, which the FMU leaves as it is.

TEST(MatFiles, LandInTheWorkingDirectory) {
  TempCwd cwd;
  Importer imp("kestrun_b", 2);
  {
    auto s = imp.instantiate();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->start(), 0);
    run(*s, imp.up.md, "kestrun_b", 0, 20);
    EXPECT_EQ(fs::current_path(), fs::path(cwd.dir));
    EXPECT_EQ(s->terminate(), 0);
  }
  // The inner block has ended and freed the instance, so the directory is checked both during the
  // run and after the instance's whole life.
  EXPECT_EQ(fs::current_path(), fs::path(cwd.dir));
  EXPECT_TRUE(fs::is_regular_file(fs::path(cwd.dir) / "eta.mat"));
  EXPECT_GT(fs::file_size(fs::path(cwd.dir) / "eta.mat"), 20u);
  // Also looks where the FMU was unpacked, since a module that changed directory to its resources
  // would leave its files there.
  for (const auto &e : fs::directory_iterator(imp.up.resources()))
    EXPECT_NE(e.path().extension(), ".mat") << e.path();
}

// A waypoint of velmora's route is a position, as the host holds it: a
// coordinate that is not finite or beyond 1e7 m is refused with the waypoint
// and the route keeps its value; one at the bound is taken.
TEST(Route, WaypointsArePositions) {
  TempCwd cwd;
  const std::string wp = "velmora/Waypoint generator/WP data/Value";
  const struct {
    const char *element;
    double value;
    const char *message;  // null: taken
  } table[] = {
      {"[1,2]", 5e7, "the x of waypoint 2, 5e+07, is not a position"},
      {"[2,3]", -HUGE_VAL, "the y of waypoint 3, -inf, is not a position"},
      {"[1,1]", std::nan(""), "the x of waypoint 1, nan, is not a position"},
      {"[2,5]", -1e7, nullptr},
  };
  for (int v : {2, 3}) {
    Importer imp("velmora_b", v);
    for (bool started : {false, true})
      for (const auto &c : table) {
        const std::string name = wp + c.element;
        const std::string what = "FMI " + std::to_string(v) + ": " + name + (started ? " (step mode)" : "");
        auto s = imp.instantiate();
        ASSERT_TRUE(s) << log_text();
        if (started) {
          ASSERT_EQ(s->start(), 0);
        }
        const uint32_t vr = imp.up.md.vr(name);
        log_lines().clear();
        EXPECT_EQ(s->set(vr, c.value), c.message ? 3 : 0) << what << "\n" << log_text();
        if (c.message) {
          EXPECT_NE(log_text().find(std::string(c.message) + ": its coordinates are finite metres from -1e+07 to 1e+07"),
                    std::string::npos)
              << what << "\n" << log_text();
        }
        if (!started) {
          ASSERT_EQ(s->start(), 0) << what << "\n" << log_text();
        }
        double back = 0;
        ASSERT_EQ(s->get(vr, back), 0);
        EXPECT_TRUE(same_bits(back, c.message ? *imp.up.md.by_name(name)->start : c.value)) << what << ": " << back;
      }
  }
}

// A module whose default route is no route (an FMU packed before the packer
// refused it, or whose module was replaced by one with other defaults) is
// refused at the start, as vqhost run refuses it, until the importer sets the
// route's waypoints within the bound.
TEST(Route, ADefaultRouteOutOfTheBoundIsRefusedAtTheStart) {
  TempCwd cwd;
  const std::string wp = "velmora/Waypoint generator/WP data/Value";
  const double route[10] = {3.0, -1.75, 7.0, -1.75, 7.0, 1.75, 3.0, 1.75, 3.0, -1.75};
  for (int v : {2, 3}) {
    Importer imp("velmora_b", v);
    // The x of waypoint 2 in the module's default parameter image set to 5e7 m.
    const fs::path module = fs::path(imp.up.resources()) / "velmora_b.so";
    std::string bytes;
    {
      std::ifstream in(module, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = bytes.find(std::string(reinterpret_cast<const char *>(route), sizeof route));
    ASSERT_NE(at, std::string::npos);
    const double far = 5e7;
    bytes.replace(at + 16, 8, reinterpret_cast<const char *>(&far), 8);
    std::ofstream(module, std::ios::binary) << bytes;

    auto s = imp.instantiate();
    ASSERT_TRUE(s) << log_text();
    log_lines().clear();
    EXPECT_EQ(s->start(), 3) << "FMI " << v;
    EXPECT_NE(log_text().find("the module's default route (parameter \"" + wp + "\"): waypoint 2, (5e+07, -1.75), "
                              "is not a position: its coordinates are finite metres from -1e+07 to 1e+07"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(s->step(0.01), 3) << "a step after the refused start";
    // The waypoint set within the bound: the start is taken.
    ASSERT_EQ(s->set(imp.up.md.vr(wp + "[1,2]"), 7.0), 0) << log_text();
    EXPECT_EQ(s->call_out_of_order(), 0) << "FMI " << v << ": exit initialisation\n" << log_text();
    EXPECT_EQ(s->step(0.01), 0) << log_text();
  }
}

// Reset brings the instance back to its instantiated state: the same run again.
TEST(Reset, RunsTheSameAgain) {
  TempCwd cwd;
  for (int v : {2, 3}) {
    Importer imp("velmora_b", v);
    auto s = imp.instantiate();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->start(), 0);
    auto first = run(*s, imp.up.md, "velmora_b", 0, 60);
    ASSERT_EQ(s->reset(), 0) << log_text();
    // After a reset the instance has to be initialised again before it can step. The wrapper's
    // time went back to 0 as well, so both runs start alike and get the same inputs.
    ASSERT_EQ(s->start(), 0);
    expect_same(run(*s, imp.up.md, "velmora_b", 0, 60), first, "after reset");
  }
}

}  // namespace
