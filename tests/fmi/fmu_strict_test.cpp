// The FMUs driven as a strict importer drives them: calls out of order,
// terminate, reset and free in odd orders, several instances at once, every
// variable read and written, no logger, step sizes from the smallest to the
// largest double, and event-mode calls on a co-simulation instance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>

#include "host/core/api_info.h"
#include "tests/fmi/fmi_cases.h"

using namespace fmutest;

namespace {

// The outputs, signals and the time after each of `steps` base steps.
std::vector<std::vector<double>> observe(Slave &s, const Description &md, int steps) {
  std::vector<uint32_t> vrs{0};
  for (const auto &v : md.variables)
    if (v.causality == "output" || v.causality == "local") vrs.push_back(v.vr);
  std::vector<std::vector<double>> rows;
  for (int k = 0; k < steps; ++k) {
    if (s.step(0.01) != 0) return rows;
    std::vector<double> row;
    s.get_many(vrs, row);
    rows.push_back(row);
  }
  return rows;
}

// The observed rows of a fresh instance started and stepped `steps` times.
std::vector<std::vector<double>> run_alone(Importer &imp, int steps) {
  auto s = imp.instantiate("alone");
  if (!s || s->start() != 0) return {};
  return observe(*s, imp.up.md, steps);
}

bool same_rows(const std::vector<std::vector<double>> &a, const std::vector<std::vector<double>> &b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    for (size_t j = 0; j < a[k].size(); ++j)
      if (!same_bits(a[k][j], b[k][j]) && !(std::isnan(a[k][j]) && std::isnan(b[k][j]))) return false;
  return true;
}

class Strict : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { log_lines().clear(); }
  TempCwd cwd;
};

// Calls out of order are refused with Error and a message, and the instance
// goes on from where it was; the run is then the one without them.
TEST_P(Strict, CallsOutOfOrderAreRefusedAndLeaveTheRunAsItWas) {
  Importer imp(GetParam().module, GetParam().version);
  const auto want = run_alone(imp, 5);
  ASSERT_EQ(want.size(), 5u) << log_text();

  auto s = imp.instantiate("x");
  ASSERT_TRUE(s) << log_text();
  EXPECT_EQ(s->terminate(), 3) << "terminate before initialisation";
  EXPECT_EQ(s->step(0.01), 3) << "step before initialisation";
  double x = 0;
  EXPECT_EQ(s->get(0, x), 3) << "get before initialisation";
  EXPECT_EQ(s->call_out_of_order(), 3) << "exit initialisation before enter";
  ASSERT_EQ(s->start(), 0) << log_text();
  EXPECT_EQ(s->call_out_of_order(), 3) << "exit initialisation twice";
  EXPECT_EQ(s->start(), 3) << "initialisation again in step mode";
  const auto got = observe(*s, imp.up.md, 5);
  EXPECT_TRUE(same_rows(got, want)) << log_text();
  EXPECT_EQ(s->terminate(), 0);
  EXPECT_EQ(s->terminate(), 3) << "terminate twice";
  EXPECT_EQ(s->step(0.01), 3) << "step after terminate";
  EXPECT_EQ(s->get(0, x), 0);
  EXPECT_DOUBLE_EQ(x, 0.05);
}

// Reset from every phase gives the instance it was at instantiation: the
// run after it is the first run again.
TEST_P(Strict, ResetFromEveryPhaseRunsTheSameAgain) {
  Importer imp(GetParam().module, GetParam().version);
  auto s = imp.instantiate("x");
  ASSERT_TRUE(s) << log_text();
  ASSERT_EQ(s->start(), 0);
  const auto want = observe(*s, imp.up.md, 4);
  const struct {
    const char *what;
    std::function<void(Slave &)> before;
  } table[] = {
      {"instantiated", [](Slave &) {}},
      {"stepping", [&](Slave &t) { t.start(); observe(t, imp.up.md, 3); }},
      {"terminated", [&](Slave &t) { t.start(); observe(t, imp.up.md, 2); t.terminate(); }},
      {"reset twice", [](Slave &t) { t.reset(); }},
      {"every input and parameter written",
       [&](Slave &t) {
         for (const auto &v : imp.up.md.variables)
           if (v.causality == "input" || v.causality == "parameter") t.set(v.vr, *v.start + 1);
         t.start();
         observe(t, imp.up.md, 2);
       }},
  };
  for (const auto &t : table) {
    ASSERT_EQ(s->reset(), 0) << t.what << "\n" << log_text();
    t.before(*s);
    ASSERT_EQ(s->reset(), 0) << t.what << "\n" << log_text();
    ASSERT_EQ(s->start(), 0) << t.what << "\n" << log_text();
    EXPECT_TRUE(same_rows(observe(*s, imp.up.md, 4), want)) << t.what << "\n" << log_text();
  }
}

// Several instances: one freed while others run, without terminate, in
// initialisation mode, in step mode; each left running equals a run alone.
TEST_P(Strict, InstancesFreedInAnyPhaseLeaveTheOthersAsTheyWere) {
  Importer imp(GetParam().module, GetParam().version);
  const auto want = run_alone(imp, 6);
  ASSERT_EQ(want.size(), 6u) << log_text();

  auto a = imp.instantiate("a"), b = imp.instantiate("b"), c = imp.instantiate("c"), d = imp.instantiate("d");
  ASSERT_TRUE(a && b && c && d) << log_text();
  ASSERT_EQ(a->start(), 0);
  ASSERT_EQ(b->start(), 0);
  auto first = observe(*a, imp.up.md, 3);
  observe(*b, imp.up.md, 2);
  b.reset();  // freed in step mode, without terminate
  d.reset();  // freed before initialisation
  ASSERT_EQ(c->start(), 0);
  auto rest = observe(*a, imp.up.md, 3);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_TRUE(same_rows(first, want)) << log_text();
  EXPECT_TRUE(same_rows(observe(*c, imp.up.md, 6), want)) << log_text();
}

// Every variable read in one call in each phase that allows it; every input
// and parameter written with its start value, which changes nothing; every
// output, signal and the time refused.
TEST_P(Strict, EveryVariableReadAndWritten) {
  Importer imp(GetParam().module, GetParam().version);
  const auto want = run_alone(imp, 3);
  ASSERT_EQ(want.size(), 3u) << log_text();

  auto s = imp.instantiate("x");
  ASSERT_TRUE(s);
  std::vector<uint32_t> all;
  for (const auto &v : imp.up.md.variables) all.push_back(v.vr);
  for (const auto &v : imp.up.md.variables) {
    const bool settable = v.causality == "input" || v.causality == "parameter";
    if (settable) {
      EXPECT_EQ(s->set(v.vr, *v.start), 0) << v.name << "\n" << log_text();
    } else {
      log_lines().clear();
      EXPECT_EQ(s->set(v.vr, 0.0), 3) << v.name;
      EXPECT_NE(log_text().find("cannot be set"), std::string::npos) << v.name << "\n" << log_text();
    }
  }
  std::vector<double> values;
  ASSERT_EQ(s->start(), 0) << log_text();
  EXPECT_EQ(s->get_many(all, values), 0) << log_text();
  EXPECT_TRUE(same_rows(observe(*s, imp.up.md, 3), want)) << log_text();
  EXPECT_EQ(s->get_many(all, values), 0) << log_text();
  ASSERT_EQ(s->terminate(), 0);
  EXPECT_EQ(s->get_many(all, values), 0) << log_text();
}

// Step sizes from the smallest subnormal to the largest double, not finite
// ones and the base step's neighbours: refused with a message, the instance
// goes on; large whole multiples are taken.
TEST_P(Strict, StepSizesFromTinyToHuge) {
  Importer imp(GetParam().module, GetParam().version);
  auto s = imp.instantiate("x");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->start(), 0);
  const double refused[] = {std::numeric_limits<double>::denorm_min(),
                            DBL_MIN,
                            1e-300,
                            1e-12,
                            std::nextafter(0.01, 0.0) * (1 - 1e-7),
                            0.005,
                            DBL_MAX,
                            1e300,
                            1e17,
                            HUGE_VAL,
                            -HUGE_VAL,
                            std::nan(""),
                            -0.0};
  for (double h : refused) {
    log_lines().clear();
    EXPECT_EQ(s->step(h), 3) << h;
    EXPECT_FALSE(log_lines().empty()) << h;
  }
  EXPECT_EQ(s->step(std::nextafter(0.01, 0.0)), 0) << log_text();
  EXPECT_EQ(s->step(std::nextafter(0.01, 1.0)), 0) << log_text();
  EXPECT_EQ(s->step(10.0), 0) << log_text();
  double t = 0;
  ASSERT_EQ(s->get(0, t), 0);
  EXPECT_NEAR(t, 10.02, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Modules, Strict, testing::ValuesIn(cases_of({"kestrun_b", "velmora_a", "engine"})), case_name);

// Different FMUs, FMI 2 and FMI 3, loaded in one process and stepped
// interleaved: each equals its run alone.
TEST(SeveralFmus, InOneProcessEachEqualsItsRunAlone) {
  TempCwd cwd;
  std::vector<std::unique_ptr<Importer>> imps;
  for (const auto &c : std::vector<Case>{{"kestrun_b", 2}, {"velmora_a", 3}, {"engine", 2}, {"kestrun_b", 3}})
    imps.push_back(std::make_unique<Importer>(c.module, c.version));
  std::vector<std::vector<std::vector<double>>> alone, got(imps.size());
  std::vector<std::unique_ptr<Slave>> slaves;
  for (auto &imp : imps) {
    alone.push_back(run_alone(*imp, 5));
    slaves.push_back(imp->instantiate("x"));
    ASSERT_TRUE(slaves.back()) << log_text();
    ASSERT_EQ(slaves.back()->start(), 0) << log_text();
  }
  for (int k = 0; k < 5; ++k)
    for (size_t j = 0; j < slaves.size(); ++j) {
      auto row = observe(*slaves[j], imps[j]->up.md, 1);
      got[j].insert(got[j].end(), row.begin(), row.end());
    }
  for (size_t j = 0; j < slaves.size(); ++j) EXPECT_TRUE(same_rows(got[j], alone[j])) << j << "\n" << log_text();
}

// kestrun_b's FMI 2 FMU, driven through its functions.
class KestrunFmi2 : public testing::Test {
 protected:
  void SetUp() override { log_lines().clear(); }
  TempCwd cwd;
  Importer imp{"kestrun_b", 2};
  Fmi2 &f = imp.fmi2();
  const std::string uri = file_uri(imp.up.resources());
};

// Instances made in several threads at once, as a parallel master makes
// them: the wrapper redirects the standard output while the module prints
// its banner. The redirection itself, from threads let go at once, each
// printing long enough that their captures would overlap: each gets its own
// text, and the standard output is back in place. (Made through the FMU,
// the overlap is rare, and the thread sanitizer takes the modules' static
// storage of copies loaded and unloaded in turn for races.)
TEST(SeveralThreads, CapturesOfTheStandardOutputTakeTurns) {
  constexpr int kThreads = 4, kLines = 2000;
  struct stat before {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &before), 0);
  std::vector<std::string> got(kThreads), want(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kLines; ++k) want[t] += "thread " + std::to_string(t) + " line " + std::to_string(k) + "\n";
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      got[t] = vqhost::capture_stdout([&] {
        for (int k = 0; k < kLines; ++k) std::printf("thread %d line %d\n", t, k);
      });
    });
  }
  for (auto &t : threads) t.join();
  struct stat after {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &after), 0);
  EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino)
      << "the standard output now goes to another file";
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == want[t]) << "thread " << t << " captured "
                                                                     << got[t].size() << " bytes";
}

// No logger at all: FMI 2 with null callbacks and with a null logger, FMI 3
// with a null logger; refused calls give their status and nothing crashes.
TEST_F(KestrunFmi2, RefusalsWithoutALoggerGiveTheirStatusOnly) {
  const fmi2CallbackFunctions none{};
  for (const fmi2CallbackFunctions *cb : {static_cast<const fmi2CallbackFunctions *>(nullptr), &none}) {
    EXPECT_EQ(f.fmi2Instantiate("x", fmi2CoSimulation, "{wrong}", uri.c_str(), cb, fmi2False, fmi2True), nullptr);
    EXPECT_EQ(f.fmi2Instantiate("", fmi2CoSimulation, imp.up.md.token.c_str(), uri.c_str(), cb, fmi2False, fmi2True),
              nullptr);
    fmi2Component c = f.fmi2Instantiate("x", fmi2CoSimulation, imp.up.md.token.c_str(), uri.c_str(), cb, fmi2False,
                                        fmi2True);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(f.fmi2DoStep(c, 0, 0.01, fmi2True), fmi2Error);
    EXPECT_EQ(f.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0), fmi2OK);
    EXPECT_EQ(f.fmi2EnterInitializationMode(c), fmi2OK);
    EXPECT_EQ(f.fmi2ExitInitializationMode(c), fmi2OK);
    EXPECT_EQ(f.fmi2DoStep(c, 0, 0.015, fmi2True), fmi2Error);
    EXPECT_EQ(f.fmi2DoStep(c, 0, 0.01, fmi2True), fmi2OK);
    fmi2Integer i = 0;
    const fmi2ValueReference vr = 1000000;
    EXPECT_EQ(f.fmi2GetInteger(c, &vr, 1, &i), fmi2Error);
    EXPECT_EQ(f.fmi2Terminate(c), fmi2OK);
    EXPECT_EQ(f.fmi2Terminate(c), fmi2Error);
    f.fmi2FreeInstance(c);
  }
  // Calls on no instance.
  EXPECT_EQ(f.fmi2DoStep(nullptr, 0, 0.01, fmi2True), fmi2Error);
  EXPECT_EQ(f.fmi2Terminate(nullptr), fmi2Error);
  EXPECT_EQ(f.fmi2Reset(nullptr), fmi2Error);
  f.fmi2FreeInstance(nullptr);
  Importer three("kestrun_b", 3);
  EXPECT_EQ(three.fmi3().fmi3EnterEventMode(nullptr), fmi3Error);
  EXPECT_EQ(three.fmi3().fmi3Terminate(nullptr), fmi3Error);
  three.fmi3().fmi3FreeInstance(nullptr);
}

// Event-mode calls on an FMI 3 co-simulation instance: refused, and the
// instance keeps stepping.
TEST(EventMode, CallsOnCoSimulationAreRefused) {
  TempCwd cwd;
  log_lines().clear();
  Importer imp("kestrun_b", 3);
  auto &f = imp.fmi3();
  const std::string res = imp.up.resources() + "/";
  EXPECT_EQ(f.fmi3InstantiateCoSimulation("x", imp.up.md.token.c_str(), res.c_str(), false, false, true, false,
                                          nullptr, 0, nullptr, fmi3_logger, nullptr),
            nullptr);
  EXPECT_NE(log_text().find("no event mode"), std::string::npos) << log_text();
  fmi3Instance c = f.fmi3InstantiateCoSimulation("x", imp.up.md.token.c_str(), res.c_str(), false, false, false, false,
                                                 nullptr, 0, nullptr, fmi3_logger, nullptr);
  ASSERT_NE(c, nullptr);
  fmi3Boolean needUpdate, terminate, nominals, valuesChanged, nextDefined, ev, early;
  fmi3Float64 next, last;
  const struct {
    const char *what;
    std::function<fmi3Status()> call;
  } table[] = {
      {"enter event mode", [&] { return f.fmi3EnterEventMode(c); }},
      {"update discrete states", [&] {
         return f.fmi3UpdateDiscreteStates(c, &needUpdate, &terminate, &nominals, &valuesChanged, &nextDefined,
                                           &next);
       }},
      {"enter step mode", [&] { return f.fmi3EnterStepMode(c); }},
      {"evaluate discrete states", [&] { return f.fmi3EvaluateDiscreteStates(c); }},
  };
  for (bool started : {false, true}) {
    if (started) {
      ASSERT_EQ(f.fmi3EnterInitializationMode(c, false, 0, 0, false, 0), fmi3OK);
      ASSERT_EQ(f.fmi3ExitInitializationMode(c), fmi3OK);
    }
    for (const auto &t : table) {
      log_lines().clear();
      EXPECT_EQ(t.call(), fmi3Error) << t.what;
      EXPECT_FALSE(log_lines().empty()) << t.what;
    }
  }
  EXPECT_EQ(f.fmi3DoStep(c, 0, 0.01, true, &ev, &terminate, &early, &last), fmi3OK) << log_text();
  EXPECT_EQ(last, 0.01);
  f.fmi3FreeInstance(c);
}

}  // namespace
