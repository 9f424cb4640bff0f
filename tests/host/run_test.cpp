// The run loop: a background thread commits parameter transactions every few
// steps while the time-critical thread steps. The bow-thruster output of
// kestrun B and velmora reads a tunable parameter directly, so every step's
// output shows which committed value that step used.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "host/loader/vq_loader.h"
#include "host/core/runner.h"
#ifdef VQHOST_TEST_MODULE_FILE_READER
#include "host/core/elf_reader.h"
#endif
#include "host/core/run_control.h"
#include "host/core/sample_ring.h"
#include "host/core/snapshot.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

struct TunedCase {
  const char *module;
  const char *param;
  const char *output;
  double step;  // the value of tune k is (k + 1) * step
};

const TunedCase kCases[] = {
    // kestrun B: the bow-thruster command is the upper limit while that is below zero.
    {"kestrun_b", "kestrun/Saturation1/UpperLimit", "Output/ Thruster forces/u_BT", -0.01},
    {"velmora_b", "velmora/Constant1/Value", "u_BT", 0.01},
    {"velmora_a", "velmora/Constant1/Value", "u_BT", 0.01},
};

class BackgroundCommits : public ::testing::TestWithParam<std::tuple<TunedCase, bool>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vqhost_run_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(BackgroundCommits, EveryStepSeesOneWholeCommittedValue) {
  const auto &[c, async] = GetParam();
  std::string path = vq::module_path(c.module);
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  RunOptions o;
  o.modulePath = path;
  o.workdir = dir_.string();
  // Without waiting, a longer run keeps the steps going while the
  // background thread commits.
  o.duration = async ? 30.0 : 3.0;
  o.asyncTransactions = async;
  o.quiet = true;
  const int kTunes = 50;
  std::vector<double> times, values;
  for (int k = 0; k < kTunes; ++k) {
    double t = 0.05 * (k + 1);  // every 5 steps
    double v = (k + 1) * c.step;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.17g:%s=%.17g", t, c.param, v);
    o.tunes.push_back(buf);
    times.push_back(t);
    values.push_back(v);
  }
  CollectRows rows;
  o.rows = &rows;
  RunResult r = run_model(o);
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.commits, kTunes);
  EXPECT_EQ(r.steps, async ? 3000 : 300);
  size_t col = std::find(r.header.begin(), r.header.end(), c.output) - r.header.begin();
  ASSERT_LT(col, r.header.size());

  int last = -1;  // index of the tune the previous step used, -1 for the default
  ASSERT_EQ(rows.header, r.header);
  ASSERT_EQ(rows.rows.size(), static_cast<size_t>(r.steps));
  for (const auto &row : rows.rows) {
    double t = row[0], v = row[col];
    int used = -1;
    for (int k = 0; k < kTunes; ++k)
      if (v == values[k]) used = k;
    if (used < 0) {
      ASSERT_EQ(v, 0.0) << "t = " << t << ": a value that no commit wrote";
    }
    ASSERT_GE(used, last) << "t = " << t << ": an older value came back";
    last = used;
    // A commit can take effect no earlier than its time.
    if (used >= 0) {
      ASSERT_GE(t + 1e-9, times[used]) << "t = " << t;
    }
    if (!async) {
      // Waiting for each transaction makes it take effect exactly at its time.
      int expect = -1;
      for (int k = 0; k < kTunes; ++k)
        if (times[k] <= t + 1e-9) expect = k;
      ASSERT_EQ(used, expect) << "t = " << t;
    }
  }
  // Without waiting the steps may outrun the background thread; all
  // transactions are still carried out before the run ends.
  if (!async) {
    EXPECT_EQ(last, kTunes - 1) << "the last commit never took effect";
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, BackgroundCommits,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).module) +
                                  (std::get<1>(info.param) ? "_async" : "_waiting");
                         });

// A run steered from another thread through its RunControl: started paused,
// stepped one step at a time, tuned, saved, restored, resumed and stopped; the
// sample ring hands out the rows of the CSV.
class Steered : public BackgroundCommits {
 protected:
  // A long run of `path` in the test's directory, steered by `ctl`.
  RunPlan steered_plan(const std::string &path, RunControl &ctl) const {
    RunPlan o;
    o.modulePath = path;
    o.workdir = dir_.string();
    o.duration = 100000.0;
    o.quiet = true;
    o.control = &ctl;
    return o;
  }
  static void wait_steps(const RunControl &c, int64_t n) {
    while (c.steps() < n && c.state() != RunControl::State::Ended) std::this_thread::yield();
  }
  static RunEvent wait_event(RunControl &c, RunEvent::Kind kind) {
    for (;;) {
      for (auto &e : c.take_events())
        if (e.kind == kind || e.kind == RunEvent::Kind::Refused) return e;
      std::this_thread::yield();
    }
  }
};

TEST_P(Steered, PauseStepTuneSnapshotRestoreStop) {
  const auto &[c, async] = GetParam();
  if (async) GTEST_SKIP() << "one variant is enough";
  std::string path = vq::module_path(c.module);
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  RunControl ctl;
  SampleRing ring(1 << 16);
  CollectRows rows;
  RunPlan o = steered_plan(path, ctl);
  o.samples = &ring;
  o.rows = &rows;
  ctl.pause();  // before the start: the run waits before its first step
  RunResult r;
  std::thread run([&] { r = run_model(o); });
  while (ctl.state() != RunControl::State::Paused) ctl.wait_while(ctl.state());
  EXPECT_EQ(ctl.steps(), 0);
  for (int64_t k = 1; k <= 3; ++k) {
    ctl.step_once();
    wait_steps(ctl, k);
  }
  const double value = c.step * 7;
  char tune[256];
  std::snprintf(tune, sizeof tune, "%s=%.17g", c.param, value);
  ctl.tune_now(tune);
  EXPECT_EQ(wait_event(ctl, RunEvent::Kind::Tuned).kind, RunEvent::Kind::Tuned);
  ctl.tune_now("no/such/parameter=1");
  RunEvent refused = wait_event(ctl, RunEvent::Kind::Tuned);
  EXPECT_EQ(refused.kind, RunEvent::Kind::Refused);
  EXPECT_NE(refused.text.find("unknown parameter"), std::string::npos) << refused.text;
  ctl.step_once();  // step 4 takes the tuned value
  wait_steps(ctl, 4);
  const std::string snap = (dir_ / "now.snap").string();
  ctl.snapshot_now(snap);
  RunEvent saved = wait_event(ctl, RunEvent::Kind::Snapshot);
  ASSERT_EQ(saved.kind, RunEvent::Kind::Snapshot) << saved.text;
  for (int64_t k = 5; k <= 6; ++k) {
    ctl.step_once();
    wait_steps(ctl, k);
  }
  ctl.restore(snap);
  RunEvent restored = wait_event(ctl, RunEvent::Kind::Restored);
  ASSERT_EQ(restored.kind, RunEvent::Kind::Restored) << restored.text;
  EXPECT_NE(restored.text.find("reports the time from before"), std::string::npos) << restored.text;
  ctl.step_once();
  wait_steps(ctl, 7);
  ctl.resume();
  wait_steps(ctl, 20);
  ctl.stop();
  run.join();
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.endReason, "stopped by the run control");
  EXPECT_EQ(ctl.state(), RunControl::State::Ended);
  ASSERT_GE(rows.rows.size(), 20u);
  ASSERT_EQ(rows.rows.size(), static_cast<size_t>(r.steps));
  const size_t col = std::find(r.header.begin(), r.header.end(), c.output) - r.header.begin();
  ASSERT_LT(col, r.header.size());
  const double h = 0.01;
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(rows.rows[k][col], 0.0) << "step " << k;
  EXPECT_EQ(rows.rows[3][col], value);
  // The snapshot was taken before step 4 (time 0.04): after the restore the
  // steps go on from there.
  EXPECT_EQ(rows.rows[6][0], 4 * h) << "the step after the restore";
  EXPECT_EQ(rows.rows[7][0], 5 * h);
  SimState s = read_snapshot(snap);
  EXPECT_EQ(s.time, 4 * h);
  // The samples are the rows, bit for bit, as far as the ring kept them.
  ASSERT_EQ(ring.columns(), r.header);
  EXPECT_EQ(ring.pushed(), static_cast<uint64_t>(r.steps));
  std::vector<double> sample(ring.width());
  size_t k = 0;
  while (ring.pop(sample.data())) {
    ASSERT_LT(k, rows.rows.size());
    ASSERT_EQ(0, std::memcmp(sample.data(), rows.rows[k].data(), sample.size() * sizeof(double))) << "row " << k;
    ++k;
  }
  EXPECT_EQ(k + ring.dropped(), static_cast<uint64_t>(r.steps));
  EXPECT_TRUE(ring.finished());
}

INSTANTIATE_TEST_SUITE_P(Modules, Steered, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).module) +
                                  (std::get<1>(info.param) ? "_async" : "_waiting");
                         });

// Every step asked for while paused is one step, however many come at once:
// ten given before the run are all in the step thread's first batch of
// commands. A step is taken once a pause has been asked for, before the step
// thread has taken it, and refused while no pause is wanted.
TEST_P(Steered, EveryStepAskedForIsTaken) {
  const auto &[c, async] = GetParam();
  if (async) GTEST_SKIP() << "one variant is enough";
  std::string path = vq::module_path(c.module);
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  RunControl ctl;
  EXPECT_FALSE(ctl.step_once()) << "a step with no pause asked for";
  ctl.pause();
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(ctl.step_once()) << k;
  RunPlan o = steered_plan(path, ctl);
  RunResult r;
  std::thread run([&] { r = run_model(o); });
  // Bounded: a step lost would leave the run paused short of ten.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ctl.steps() < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Paused again after the tenth: no eleventh comes by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ctl.steps(), 10);
  EXPECT_EQ(ctl.state(), RunControl::State::Paused);
  ctl.resume();
  EXPECT_FALSE(ctl.step_once()) << "a step after a resume";
  ctl.pause();
  EXPECT_TRUE(ctl.step_once()) << "a step right after a pause";
  ctl.stop();
  run.join();
  ASSERT_EQ(r.exitCode, 0) << r.error;
}

// A snapshot the control asks for is a new file: one that exists is left as
// it is and the snapshot refused.
TEST_P(Steered, ControlSnapshotNeverReplacesAFile) {
  const auto &[c, async] = GetParam();
  if (async) GTEST_SKIP() << "one variant is enough";
  std::string path = vq::module_path(c.module);
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  const std::string earlier = (dir_ / "earlier.state").string(), fresh = (dir_ / "fresh.state").string();
  {
    std::FILE *f = std::fopen(earlier.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("an earlier run's\n", f);
    std::fclose(f);
  }
  RunControl ctl;
  RunPlan o = steered_plan(path, ctl);
  ctl.pause();
  RunResult r;
  std::thread run([&] { r = run_model(o); });
  ctl.snapshot_now(earlier);
  RunEvent refused = wait_event(ctl, RunEvent::Kind::Snapshot);
  EXPECT_EQ(refused.kind, RunEvent::Kind::Refused);
  EXPECT_NE(refused.text.find("exists"), std::string::npos) << refused.text;
  ctl.snapshot_now(fresh);
  RunEvent saved = wait_event(ctl, RunEvent::Kind::Snapshot);
  EXPECT_EQ(saved.kind, RunEvent::Kind::Snapshot) << saved.text;
  ctl.stop();
  run.join();
  ASSERT_EQ(r.exitCode, 0) << r.error;
  std::ifstream in(earlier);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "an earlier run's\n");
  EXPECT_EQ(read_snapshot(fresh).time, 0.0);
  // No temporary file is left beside them.
  for (const auto &e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// The storage types of the parameters, learnt from the module's own value
// conversion (the module file's layout table is not needed).
TEST(SessionTest, ParameterStorageFromTheModulesConversion) {
  const struct {
    const char *module, *param, *storage;
  } cases[] = {
      {"kestrun_b", "kestrun/Observers /Derivative filter/Delay/DelayLength", "uint32"},
      {"kestrun_b", "kestrun/Saturation1/UpperLimit", "double"},
      {"velmora_b", "velmora/Observers /Derivative filter/Delay/DelayLength", "uint32"},
      {"velmora_a", "velmora/Constant1/Value", "double"},
  };
  // The modules create their MAT-files in the working directory.
  const fs::path here = fs::current_path(), dir = fs::temp_directory_path() / ("vqhost_session_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  for (const auto &c : cases) {
    std::string path = vq::module_path(c.module);
    if (!fs::exists(path)) continue;
    Session s(path);
    s.initialize(-1.0);
    const ModuleInfo &info = s.info();
    const ParamInfo &p = info.params[static_cast<size_t>(find_param(info, c.param))];
    EXPECT_EQ(p.storage, c.storage) << c.module << " " << c.param;
    EXPECT_THROW(parse_param_write(info, std::string(c.param) + "=" + (p.storage == "uint32" ? "-1" : "x")),
                 UsageError);
  }
  fs::current_path(here);
  fs::remove_all(dir);
}

// The option parser every command-line face shares.
TEST(RunArgs, TableOfCommandLines) {
  struct Case {
    RunKind kind;
    std::vector<std::string> args;
    const char *error;  // fragment of the refusal, null when accepted
  };
  const Case cases[] = {
      {RunKind::Run, {"m.so", "--duration=2.5", "--set=a=b", "--probe", "1", "2", "--csv", "o.csv"}, nullptr},
      {RunKind::Run, {"m.so", "--snapshot-at", "1", "--workdir", "wd"}, "needs a file after the time"},
      {RunKind::Run, {"m.so", "--csv"}, "--csv needs a file"},
      {RunKind::Run, {"m.so", "--csv", "--trace", "t"}, "got the option --trace"},
      {RunKind::Run, {"m.so", "--plant", "M11=1"}, "unknown option for run: --plant"},
      {RunKind::Sim, {"m.so", "--restore", "s.snap"}, "--restore is not available with sim"},
      {RunKind::Sim, {"m.so", "--no-scenario"}, "unknown option for sim: --no-scenario"},
      {RunKind::Run, {"m.so", "n.so"}, "takes one module file, got a second: n.so"},
      {RunKind::Run, {"--duration", "1"}, "run needs a module file"},
      {RunKind::Run, {"m.so", "--duration", "soon"}, "bad number for --duration"},
      {RunKind::Run, {"m.so", "--probe"}, "--probe needs at least one signal"},
      {RunKind::Run, {"--help"}, nullptr},
  };
  for (const auto &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    if (!c.error) {
      EXPECT_NO_THROW(parse_run_args(c.kind, c.args)) << joined;
      continue;
    }
    try {
      parse_run_args(c.kind, c.args);
      ADD_FAILURE() << joined << "accepted";
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << joined << ": " << e.what();
    }
  }
  RunPlan p = parse_run_args(RunKind::Run, cases[0].args);
  EXPECT_EQ(p.modulePath, "m.so");
  EXPECT_EQ(*p.duration, 2.5);
  EXPECT_EQ(p.sets, std::vector<std::string>{"a=b"});
  EXPECT_EQ(p.probes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(p.csvPath, "o.csv");
  EXPECT_TRUE(parse_run_args(RunKind::Run, {"--help"}).help);
}

// The summary's durations in the unit that reads best: a step of a cheap
// model takes tens of nanoseconds, which must not read as zero, and a wake-up
// a second late reads in seconds, not as 999621.7 us. Each unit holds its
// values up to the next one's, rounded (999.96 us is 1.00 ms).
TEST(Summary, DurationsInTheUnitThatReadsBest) {
  RunPlan plan;
  plan.realtime = true;
  RunResult r;
  r.step = {4.2e-8, 9.994e-7, 9.996e-7, 1.04e-6, 2.48e-5, 1000};
  r.lateness = {0.0, 3e-9, 5.55e-5, 1.2345e-3, 0.25, 1000};
  r.schedule = {9.9994e-4, 9.9996e-4, 0, 0, 0.9999949, 1000};
  r.update = {0.9999951, 2.5, 0, 0, 999621.7e-6, 1000};
  std::ostringstream os;
  print_summary(os, plan, r);
  const std::string text = os.str();
  for (const char *line : {
           "  whole step        median 42 ns, 99th percentile 999 ns, 99.9th 1.0 us, 99.99th 1.0 us, maximum 24.8 us\n",
           "  wake-up lateness  median 0 ns, 99th percentile 3 ns, 99.9th 55.5 us, 99.99th 1.23 ms, maximum 250.00 ms\n",
           "  VQRT_Schedule     median 999.9 us, 99th percentile 1.00 ms, 99.9th 0 ns, 99.99th 0 ns, maximum 999.99 ms\n",
           "  VQRT_ModelUpdate  median 1.000 s, 99th percentile 2.500 s, 99.9th 0 ns, 99.99th 0 ns, maximum 999.62 ms\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// A pace at which a step would last longer than about 3 years is refused,
// saying the least speed that is taken; that speed itself is taken.
TEST(RunArgs, PaceSlowerThanAStepMayTakeIsRefused) {
  EXPECT_EQ(paced_step_problem(0.01, 1e-10), "");
  EXPECT_EQ(paced_step_problem(0.1, 1e-9), "");
  EXPECT_EQ(paced_step_problem(0.01, 1.0), "");
  const std::string why = paced_step_problem(0.01, 1e-300);
  EXPECT_EQ(why, "--speed 1e-300: a step of 0.01 s would last 1e+298 s of real time, longer than the 1e+08 s "
                 "(about 3 years) a paced step may take; give --speed 1e-10 or more");
  EXPECT_NE(paced_step_problem(0.01, 9.9999e-11), "");
}

// A plan built in code goes through the same checks as a command line.
TEST(RunArgs, PlanInCodeIsValidated) {
  const fs::path dir = fs::temp_directory_path() / ("vqhost_plan_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  RunPlan p;
  p.modulePath = (dir / "m.so").string();
  p.workdir = (dir / "wd").string();
  p.csvPath = (dir / "x.csv").string();
  p.tracePath = (dir / "." / "x.csv").string();
  EXPECT_THROW(validate_plan(p), UsageError);
  p.tracePath.clear();
  p.duration = -1;
  EXPECT_THROW(validate_plan(p), UsageError);
  p.duration = 1;
  p.recordPath = (dir / "wd" / "eta.mat").string();
  EXPECT_THROW(validate_plan(p), UsageError);
  p.recordPath.clear();
  EXPECT_NO_THROW(validate_plan(p));
  EXPECT_EQ(default_record_path(p), (dir / "wd" / "vqhost-run.json").string());
  fs::remove_all(dir);
}

// A plan refused before its first step still ends its control handle and
// finishes its sample ring: a face waiting on them is released.
TEST(RunControlTest, RefusedPlanEndsTheControl) {
  std::string path = vq::module_path("velmora_b");
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  const fs::path dir = fs::temp_directory_path() / ("vqhost_refused_" + std::to_string(::getpid()));
  for (const char *bad : {"--set", "--probe"}) {
    RunControl ctl;
    SampleRing ring(8);
    RunPlan o;
    o.modulePath = path;
    o.workdir = dir.string();
    o.control = &ctl;
    o.samples = &ring;
    if (std::string(bad) == "--set") o.sets = {"no/such=1"};
    else o.probes = {"no/such"};
    EXPECT_THROW(run_model(o), UsageError) << bad;
    EXPECT_EQ(ctl.state(), RunControl::State::Ended) << bad;
    EXPECT_TRUE(ring.finished()) << bad;
  }
  fs::remove_all(dir);
}

// A file that is no module is refused in one line that names it once and
// gives the reason: by the segment check of a plan without the module file
// reader (a build without libelf) and, where that reader is built, by its
// check (a Windows DLL named as one).
TEST(RunArgs, FileThatIsNoModuleIsNamedOnce) {
  const fs::path dir = fs::temp_directory_path() / ("vqhost_notelf_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string head(64, '\0');  // an ELF header without the rest of the file
  std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), 64);
  const struct {
    const char *name;
    std::string bytes;
    const char *says, *readerSays;
  } cases[] = {{"notes.so", "not a module\n", ": not a loadable model module: it is not an ELF file", nullptr},
               {"engine.dll", "MZ\x90 a Windows program header\n",
                ": not a loadable model module: it is a Windows DLL, not an ELF file", nullptr},
               {"cut.so", head, ": not a loadable model module: its program header table (at byte ",
                ": not a loadable model module: malformed module file: "}};
  for (const bool reader : {false, true}) {
#ifndef VQHOST_TEST_MODULE_FILE_READER
    if (reader) continue;
#endif
    for (const auto &c : cases) {
      const std::string path = (dir / c.name).string();
      std::ofstream(path, std::ios::binary) << c.bytes;
      RunPlan o;
      o.modulePath = path;
      o.workdir = (dir / "wd").string();
#ifdef VQHOST_TEST_MODULE_FILE_READER
      if (reader) use_module_file_tables(o);
#endif
      const std::string says = reader && c.readerSays ? c.readerSays : c.says;
      try {
        run_model(o);
        ADD_FAILURE() << c.name << " was run";
      } catch (const UsageError &e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(path + says, 0), 0u) << (reader ? "reader: " : "segments: ") << what;
        EXPECT_EQ(what.find(path, path.size()), std::string::npos) << "the file named twice: " << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      }
    }
  }
  fs::remove_all(dir);
}

// A reader that never reads loses samples; the run does not wait for it.
TEST(SampleRingTest, FullRingDropsTheNewestAndNeverBlocks) {
  SampleRing ring(4);
  ring.configure({"a", "b"});
  for (int k = 0; k < 10; ++k) {
    const double v[2] = {double(k), -double(k)};
    EXPECT_EQ(ring.push(v), k < 4) << k;
  }
  EXPECT_EQ(ring.dropped(), 6u);
  double out[2];
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out[0], k);
    EXPECT_EQ(out[1], -k);
  }
  EXPECT_FALSE(ring.pop(out));
  const double v[2] = {42, 43};
  EXPECT_TRUE(ring.push(v));
  std::vector<double> many;
  EXPECT_EQ(ring.pop_many(many, 10), 1u);
  EXPECT_EQ(many, (std::vector<double>{42, 43}));
}

// One thread pushes, one reads: every sample arrives once, in order, or is
// counted as dropped.
TEST(SampleRingTest, ProducerAndConsumerThreads) {
  SampleRing ring(64);
  ring.configure({"k", "k2"});
  const int kN = 200000;
  std::thread producer([&] {
    for (int k = 0; k < kN; ++k) {
      const double v[2] = {double(k), double(k) * 2};
      ring.push(v);
    }
    ring.finish();
  });
  double last = -1, out[2];
  uint64_t got = 0;
  for (;;) {
    const bool done = ring.finished();
    while (ring.pop(out)) {
      ASSERT_GT(out[0], last);
      ASSERT_EQ(out[1], out[0] * 2);
      last = out[0];
      ++got;
    }
    if (done) break;
  }
  producer.join();
  EXPECT_EQ(got + ring.dropped(), static_cast<uint64_t>(kN));
}

}  // namespace
