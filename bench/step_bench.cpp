// Benchmarks of the step path of every controller module, through the
// loader as a host drives a module:
//   step/<module>        Schedule + ModelUpdate, MAT-files logged into a temporary directory
//   probe_all/<module>   the same with every signal probed between the two calls
//   commit_race/<module> the same while a second thread commits parameter transactions
//   snapshot/<module>    VQRT_GetSimState then VQRT_SetSimState of a started model
//   sim/<module>         `vqhost sim` for 10,000 steps with the vessel (steps per second)
// The step cases time every step of 10,000-step runs and report the median,
// 99th and 99.99th percentile and maximum as counters (ns).
//
// A second set of files (VQ_BENCH_BASELINE=DIR, holding modules/ and vqhost,
// scripts/bench_baseline.sh builds one from a commit) is measured in the same
// run under the name "baseline/...", and a table of ratios closes the run.
// With it, side_by_side/<module> steps the current and the baseline module in
// turn, one step each, in the same runs: both see the same load, so the ratio
// of its medians is the one to quote.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/modules/module_facts.h"

extern char **environ;

namespace {

constexpr int kRunSteps = 10000;
// Repetitions of a side-by-side case: the ratio of one varies by several per
// cent from run to run on a shared machine, even between two copies of the
// same module; the median of these is the figure to quote.
constexpr int kSideRepetitions = 9;

struct Variant {
  std::string label;      // "current" or "baseline"
  std::string moduleDir;  // where <module>.so lies
  std::string vqhost;     // the vqhost binary of the same build ("" if none)
};

std::vector<Variant> g_variants;

// Results of the step cases, for the closing table: case -> variant -> stats.
struct Stats {
  double median = 0, p99 = 0, p9999 = 0, max = 0;
};
std::map<std::string, std::map<std::string, Stats>> g_results;
// Median ratio (current / baseline) of every repetition of a side-by-side case.
std::map<std::string, std::vector<double>> g_sideRatios;

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A private working directory, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    char pattern[] = "/tmp/vq_bench_XXXXXX";
    const char *d = mkdtemp(pattern);
    path_ = d != nullptr ? d : "/tmp";
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A loaded private copy of a module, initialised and started in its own
// working directory, with the nominal inputs of its row.
class Run {
 public:
  Run(const Variant &v, const vqt::ModuleFacts &f) : facts_(f) {
    ok_ = mod.load_private_copy(v.moduleDir + "/" + f.module + ".so");
    if (!ok_) {
      error = mod.error();
      return;
    }
    in.assign(f.inputs.begin(), f.inputs.end());
    in.resize(static_cast<size_t>(f.numInputs), 0.0);
    out.assign(static_cast<size_t>(f.numOutputs), 0.0);
    int32_t none = -1;
    const int32_t n = mod.VQRT_GetSignalSpec(&none, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
    request.assign(1, 0);
    for (int32_t s = 0; s < n; ++s) request.push_back(s);
    probed.assign(4096, 0.0);
  }
  ~Run() {
    if (started_) finish();
  }

  bool ok() const { return ok_; }

  // Initialise and start inside the working directory (the files open there).
  bool start() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    if (chdir(dir_.path().c_str()) != 0) return false;
    const bool good = mod.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr) == 0 &&
                      mod.VQRT_ModelStart() == 0;
    if (chdir(cwd) != 0) return false;
    started_ = good;
    if (!good) error = "initialisation or start failed";
    return good;
  }

  void finish() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr && chdir(dir_.path().c_str()) == 0) {
      mod.VQRT_FinalizeModel();
      if (chdir(cwd) != 0) std::perror("chdir");
    }
    started_ = false;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
      std::error_code ec;
      std::filesystem::remove(e.path(), ec);
    }
  }

  bool step(bool probe) {
    double time = 0.0;
    if (mod.VQRT_Schedule(in.data(), out.data(), &time, nullptr) != 0) return false;
    if (probe) {
      int32_t len = static_cast<int32_t>(probed.size());
      mod.VQRT_ProbeSignals(request.data(), static_cast<int32_t>(request.size()), probed.data(),
                            &len);
    }
    return mod.VQRT_ModelUpdate() == 0;
  }

  vq::Module mod;
  std::vector<double> in, out, probed;
  std::vector<int32_t> request;
  std::string error;

 private:
  const vqt::ModuleFacts &facts_;
  WorkDir dir_;
  bool ok_ = false;
  bool started_ = false;
};

enum class StepKind { kPlain, kProbeAll, kCommitRace };

Stats stats_of(std::vector<int64_t> &all);

// VQ_BENCH_DUMP=DIR: every step time of every run of this process, one per
// line in step order (runs one after the other), in DIR/<case>_<module>_<build>,
// for a look at which steps make the tail. The first run of a case replaces
// the file an earlier process left; main() makes DIR.
void dump_times(const std::string &name, const std::vector<int64_t> &times) {
  static std::set<std::string> written;
  const char *dir = std::getenv("VQ_BENCH_DUMP");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + name;
  FILE *out = std::fopen(path.c_str(), written.insert(path).second ? "w" : "a");
  bool good = out != nullptr;
  for (size_t k = 0; good && k < times.size(); ++k) {
    good = std::fprintf(out, "%lld\n", static_cast<long long>(times[k])) > 0;
  }
  if (out != nullptr && std::fclose(out) != 0) good = false;
  if (!good) std::fprintf(stderr, "vq_bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

// One benchmark iteration: a fresh 10,000-step run, every step timed.
void bench_steps(benchmark::State &state, const Variant &v, const vqt::ModuleFacts &f,
                 StepKind kind, const std::string &caseName) {
  Run run(v, f);
  if (!run.ok()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  std::vector<int64_t> all;
  all.reserve(static_cast<size_t>(kRunSteps) * 64);
  std::vector<int64_t> times(kRunSteps);
  const int32_t param = f.scalarParams[0];
  const double values[2] = {f.scalarValues[0], f.scalarValues[0] + 1.0};
  for (auto _ : state) {
    state.PauseTiming();
    if (!run.start()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> commits{0};
    std::thread committer;
    if (kind == StepKind::kCommitRace) {
      committer = std::thread([&] {
        int64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          run.mod.VQRT_SetParameter(param, 0, values[n & 1]);
          run.mod.VQRT_SetParameter(-1, 0, 0.0);
          ++n;
        }
        commits.store(n);
      });
    }
    state.ResumeTiming();
    int64_t total = 0;
    for (int k = 0; k < kRunSteps; ++k) {
      const int64_t t0 = now_ns();
      const bool good = run.step(kind == StepKind::kProbeAll);
      const int64_t t1 = now_ns();
      if (!good) {
        state.SkipWithError("a step failed");
        break;
      }
      times[static_cast<size_t>(k)] = t1 - t0;
      total += t1 - t0;
    }
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
    state.PauseTiming();
    stop.store(true);
    if (committer.joinable()) committer.join();
    run.finish();
    dump_times(caseName + "_" + f.module + "_" + v.label, times);
    all.insert(all.end(), times.begin(), times.end());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRunSteps);
  if (all.empty()) return;
  const Stats s = stats_of(all);
  state.counters["median_ns"] = s.median;
  state.counters["p99_ns"] = s.p99;
  state.counters["p9999_ns"] = s.p9999;
  state.counters["max_ns"] = s.max;
  g_results[caseName + "/" + f.module][v.label] = s;
}

Stats stats_of(std::vector<int64_t> &all) {
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(all.size())));
    if (i > 0) --i;
    return static_cast<double>(all[std::min(i, all.size() - 1)]);
  };
  return Stats{pct(0.5), pct(0.99), pct(0.9999), static_cast<double>(all.back())};
}

// The current and the baseline module stepped in turn, one step each, so that
// both see the same machine load: the ratio of their medians is the figure.
// Which of the two steps first changes from run to run, so that neither always
// follows the other; each repetition loads both afresh.
void bench_side_by_side(benchmark::State &state, const Variant &cur, const Variant &base,
                        const vqt::ModuleFacts &f) {
  Run a(cur, f), b(base, f);
  if (!a.ok() || !b.ok()) {
    state.SkipWithError((a.error + b.error).c_str());
    return;
  }
  std::vector<int64_t> ta, tb;
  ta.reserve(static_cast<size_t>(kRunSteps) * 8);
  tb.reserve(static_cast<size_t>(kRunSteps) * 8);
  bool baseFirst = false;
  for (auto _ : state) {
    state.PauseTiming();
    if (!a.start() || !b.start()) {
      state.SkipWithError("start failed");
      return;
    }
    state.ResumeTiming();
    int64_t total = 0;
    for (int k = 0; k < kRunSteps; ++k) {
      Run &first = baseFirst ? b : a;
      Run &second = baseFirst ? a : b;
      const int64_t t0 = now_ns();
      const bool g1 = first.step(false);
      const int64_t t1 = now_ns();
      const bool g2 = second.step(false);
      const int64_t t2 = now_ns();
      if (!g1 || !g2) {
        state.SkipWithError("a step failed");
        break;
      }
      (baseFirst ? tb : ta).push_back(t1 - t0);
      (baseFirst ? ta : tb).push_back(t2 - t1);
      total += baseFirst ? t2 - t1 : t1 - t0;
    }
    baseFirst = !baseFirst;
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
    state.PauseTiming();
    a.finish();
    b.finish();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRunSteps);
  if (ta.empty() || tb.empty()) return;
  const Stats sa = stats_of(ta), sb = stats_of(tb);
  state.counters["median_ns"] = sa.median;
  state.counters["p99_ns"] = sa.p99;
  state.counters["base_median_ns"] = sb.median;
  state.counters["base_p99_ns"] = sb.p99;
  state.counters["median_ratio"] = sa.median / sb.median;
  g_results[std::string("side_by_side/") + f.module]["current"] = sa;
  g_results[std::string("side_by_side/") + f.module]["baseline"] = sb;
  g_sideRatios[std::string("side_by_side/") + f.module].push_back(sa.median / sb.median);
}

void bench_snapshot(benchmark::State &state, const Variant &v, const vqt::ModuleFacts &f) {
  Run run(v, f);
  if (!run.ok() || !run.start()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  for (int k = 0; k < 100; ++k) run.step(false);
  int32_t c[3] = {-1, -1, -1};
  run.mod.VQRT_GetSimState(&c[0], nullptr, nullptr, &c[1], nullptr, nullptr, &c[2], nullptr,
                           nullptr);
  std::vector<double> cont(static_cast<size_t>(c[0])), disc(static_cast<size_t>(c[1]));
  std::vector<int32_t> clock(static_cast<size_t>(c[2]));
  for (auto _ : state) {
    int32_t z[3] = {0, 0, 0};
    run.mod.VQRT_GetSimState(&z[0], nullptr, cont.data(), &z[1], nullptr, disc.data(), &z[2],
                             nullptr, clock.data());
    run.mod.VQRT_SetSimState(cont.data(), disc.data(), clock.data());
    benchmark::DoNotOptimize(disc.data());
  }
}

// `vqhost sim` over 10,000 steps with the vessel, the process start included.
void bench_sim(benchmark::State &state, const Variant &v, const vqt::ModuleFacts &f) {
  if (v.vqhost.empty() || !std::filesystem::exists(v.vqhost)) {
    state.SkipWithError("no vqhost");
    return;
  }
  WorkDir dir;
  const std::string module = v.moduleDir + "/" + f.module + ".so";
  std::vector<std::string> args = {v.vqhost, "sim", module, "--duration", "100",
                                   "--workdir", dir.path(), "--quiet"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start vqhost");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vqhost sim failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRunSteps);
}

void register_all() {
  for (const vqt::ModuleFacts *f : vqt::all_modules()) {
    if (std::string(f->module) == "vqfixture") continue;
    struct Case {
      const char *name;
      StepKind kind;
    };
    const Case cases[] = {{"step", StepKind::kPlain},
                          {"probe_all", StepKind::kProbeAll},
                          {"commit_race", StepKind::kCommitRace}};
    for (const Case &c : cases) {
      for (const Variant &v : g_variants) {
        const std::string name = (v.label == "current" ? "" : v.label + "/") + c.name + "/" +
                                 f->module;
        benchmark::RegisterBenchmark(name.c_str(), [=, &v](benchmark::State &s) {
          bench_steps(s, v, *f, c.kind, c.name);
        })->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
      }
    }
    if (g_variants.size() == 2) {
      const Variant &cur = g_variants[0];
      const Variant &base = g_variants[1];
      benchmark::RegisterBenchmark((std::string("side_by_side/") + f->module).c_str(),
                                   [=, &cur, &base](benchmark::State &s) {
                                     bench_side_by_side(s, cur, base, *f);
                                   })
          ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(6)
          ->Repetitions(kSideRepetitions);
    }
    for (const Variant &v : g_variants) {
      const std::string prefix = v.label == "current" ? "" : v.label + "/";
      benchmark::RegisterBenchmark((prefix + "snapshot/" + f->module).c_str(),
                                   [=, &v](benchmark::State &s) { bench_snapshot(s, v, *f); })
          ->Unit(benchmark::kMicrosecond);
    }
    for (const Variant &v : g_variants) {
      const std::string prefix = v.label == "current" ? "" : v.label + "/";
      benchmark::RegisterBenchmark((prefix + "sim/" + f->module).c_str(),
                                   [=, &v](benchmark::State &s) { bench_sim(s, v, *f); })
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
    }
  }
}

void print_ratios() {
  bool any = false;
  for (const auto &[name, byVariant] : g_results) {
    const auto cur = byVariant.find("current");
    const auto base = byVariant.find("baseline");
    if (cur == byVariant.end() || base == byVariant.end()) continue;
    if (!any) {
      std::printf("\n%-26s %12s %12s %8s %12s %12s %8s\n", "current / baseline", "median ns",
                  "base ns", "ratio", "p99 ns", "base ns", "ratio");
      any = true;
    }
    const Stats &c = cur->second, &b = base->second;
    std::printf("%-26s %12.0f %12.0f %8.3f %12.0f %12.0f %8.3f\n", name.c_str(), c.median,
                b.median, c.median / b.median, c.p99, b.p99, c.p99 / b.p99);
  }
  if (!g_sideRatios.empty()) {
    std::printf("\n%-26s %8s %8s %8s %6s   (the side-by-side figures above: the last run)\n",
                "median ratio of each run", "median", "lowest", "highest", "runs");
  }
  for (auto &[name, ratios] : g_sideRatios) {
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf("%-26s %8.3f %8.3f %8.3f %6zu\n", name.c_str(), median, ratios.front(),
                ratios.back(), n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = std::getenv("VQ_MODULE_DIR");
  const std::string moduleDir = dir != nullptr && *dir != '\0' ? dir : VQ_BENCH_MODULE_DIR;
  g_variants.push_back({"current", moduleDir, VQ_BENCH_VQHOST});
  const char *base = std::getenv("VQ_BENCH_BASELINE");
  if (base != nullptr && *base != '\0') {
    const std::string b = base;
    if (!std::filesystem::exists(b + "/modules")) {
      std::fprintf(stderr, "vq_bench: no modules/ in %s\n", base);
      return 2;
    }
    g_variants.push_back({"baseline", b + "/modules", b + "/vqhost"});
  }
  const char *dump = std::getenv("VQ_BENCH_DUMP");
  std::error_code ec;
  if (dump != nullptr && *dump != '\0' && !std::filesystem::create_directories(dump, ec) && ec) {
    std::fprintf(stderr, "vq_bench: cannot make the VQ_BENCH_DUMP directory %s: %s\n", dump, ec.message().c_str());
    return 2;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A filter that matches nothing is a mistake, not a run.
  const size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ran == 0) return 1;
  print_ratios();
  return 0;
}
