// The closed loop around the controller modules with the defaults of their
// vessel scenarios: kestrun (both revisions) keeps the vessel on the ellipse,
// velmora revision B sails waypoints 2, 3, 4 and loops over segments 2 to 4,
// revision A cycles through waypoints 1 to 5.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include "host/loader/vq_loader.h"
#include "host/core/runner.h"
#include "host/core/sample_ring.h"
#include "host/core/scenario.h"
#include "host/core/sim.h"

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

constexpr double kPi = 3.141592653589793;

struct Recorded : RunResult {
  std::vector<std::vector<double>> rows;
};

class ClosedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vqhost_sim_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the module's vessel scenario as `vqhost sim` does, with every row
  // kept; empty when the module is not built.
  static Recorded run_plan(RunPlan o) {
    CollectRows rows;
    o.rows = &rows;
    Recorded r{run_model(o), {}};
    r.rows = std::move(rows.rows);
    EXPECT_EQ(rows.header, r.header);
    return r;
  }
  Recorded run(const char *module, double seconds, SimSettings s = {}) {
    RunPlan o;
    o.kind = RunKind::Sim;
    o.modulePath = vq::module_path(module);
    if (!fs::exists(o.modulePath)) return {};
    o.workdir = (dir_ / module).string();
    o.duration = seconds;
    o.quiet = true;
    o.plant = s.plant;
    o.inputs = s.inputs;
    return run_plan(o);
  }

  static size_t column(const RunResult &r, const std::string &name) {
    for (size_t c = 0; c < r.header.size(); ++c)
      if (r.header[c] == name) return c;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }

  fs::path dir_;
};

// Distance from (x, y) to the ellipse x = r_x cos th, y = r_y sin th: the
// nearest of 360 points on it, refined on the neighbouring intervals.
double distance_to_ellipse(double x, double y, double rx, double ry) {
  const int n = 360;
  double best = INFINITY;
  int at = 0;
  for (int k = 0; k < n; ++k) {
    double th = 2 * kPi * k / n;
    double d = std::hypot(x - rx * std::cos(th), y - ry * std::sin(th));
    if (d < best) best = d, at = k;
  }
  double lo = 2 * kPi * (at - 1) / n, hi = 2 * kPi * (at + 1) / n;
  for (int it = 0; it < 60; ++it) {
    double a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
    double da = std::hypot(x - rx * std::cos(a), y - ry * std::sin(a));
    double db = std::hypot(x - rx * std::cos(b), y - ry * std::sin(b));
    if (da < db) hi = b;
    else lo = a;
  }
  double th = 0.5 * (lo + hi);
  return std::min(best, std::hypot(x - rx * std::cos(th), y - ry * std::sin(th)));
}

TEST(EllipseDistance, KnownPoints) {
  EXPECT_NEAR(distance_to_ellipse(4.0, 0.0, 3.0, 2.0), 1.0, 1e-12);
  EXPECT_NEAR(distance_to_ellipse(0.0, 2.5, 3.0, 2.0), 0.5, 1e-12);
  EXPECT_NEAR(distance_to_ellipse(3.0 * std::cos(1.0), 2.0 * std::sin(1.0), 3.0, 2.0), 0.0, 1e-9);
  EXPECT_NEAR(distance_to_ellipse(0.0, 0.0, 3.0, 2.0), 2.0, 1e-9);
}

class KestrunLoop : public ClosedLoop, public ::testing::WithParamInterface<const char *> {};

TEST_P(KestrunLoop, HoldsTheEllipseAfterTheFirstLap) {
  const double seconds = model_scenario("kestrun")->duration;  // 120 s, the scenario table's
  Recorded r = run(GetParam(), seconds);
  if (r.rows.empty()) GTEST_SKIP() << GetParam() << " not built";
  ASSERT_EQ(r.exitCode, 0) << r.error;
  ASSERT_EQ(r.rows.size(), 12000u);
  const size_t cx = column(r, "plant/x"), cy = column(r, "plant/y"), cs = column(r, "Output/Maneuvering/ s");
  double sum = 0;
  int n = 0;
  for (const auto &row : r.rows) {
    if (row[0] < 80.0 - 1e-9) continue;
    sum += distance_to_ellipse(row[cx], row[cy], 3.0, 2.0);
    ++n;
  }
  ASSERT_EQ(n, 4000);
  const double mean = sum / n;
  RecordProperty("mean_distance_m", std::to_string(mean));
  EXPECT_LE(mean, 0.5) << GetParam() << ": mean distance to the ellipse over the last 40 s";
  // The path parameter went round more than once at 0.2 m/s on a path of
  // about 15.9 m: the vessel was carried along, not parked on the path.
  EXPECT_GT(r.rows.back()[cs], 1.2);
}

INSTANTIATE_TEST_SUITE_P(Sim, KestrunLoop, ::testing::Values("kestrun_a", "kestrun_b"));

// The waypoint index over the run, each value once per stretch.
std::vector<int> index_sequence(const Recorded &r, size_t col) {
  std::vector<int> seq;
  for (const auto &row : r.rows) {
    int i = static_cast<int>(row[col]);
    if (seq.empty() || seq.back() != i) seq.push_back(i);
  }
  return seq;
}

std::string text(const std::vector<int> &v) {
  std::string s;
  for (int i : v) s += (s.empty() ? "" : " ") + std::to_string(i);
  return s;
}

TEST_F(ClosedLoop, VelmoraBSailsTheRouteAndLoopsSegmentsTwoToFour) {
  Recorded r = run("velmora_b", 200.0);
  if (r.rows.empty()) GTEST_SKIP() << "velmora_b not built";
  ASSERT_EQ(r.exitCode, 0) << r.error;
  // Revision B's index is the waypoint a segment starts at: reaching
  // waypoint k makes it k; after waypoint 5 (= waypoint 1) it goes back to 2.
  std::vector<int> seq = index_sequence(r, column(r, "Output/Path controller/i_path"));
  RecordProperty("index_sequence", text(seq));
  ASSERT_GE(seq.size(), 7u) << text(seq);
  const std::vector<int> start = {1, 2, 3, 4, 2, 3, 4};
  EXPECT_EQ(std::vector<int>(seq.begin(), seq.begin() + 7), start) << text(seq);
  for (size_t k = 1; k < seq.size(); ++k)
    EXPECT_TRUE(seq[k] == seq[k - 1] + 1 || (seq[k - 1] == 4 && seq[k] == 2)) << text(seq);
}

TEST_F(ClosedLoop, VelmoraACyclesWaypointsOneToFive) {
  Recorded r = run("velmora_a", 200.0);
  if (r.rows.empty()) GTEST_SKIP() << "velmora_a not built";
  ASSERT_EQ(r.exitCode, 0) << r.error;
  // Revision A's index is the target waypoint. The vessel starts on
  // waypoint 1, so the first step already targets waypoint 2; after waypoint
  // 5 the index is 1, and waypoint 1, on the same spot, follows at once.
  std::vector<int> seq = index_sequence(r, column(r, "Output/Path controller/i_path"));
  RecordProperty("index_sequence", text(seq));
  ASSERT_GE(seq.size(), 6u) << text(seq);
  EXPECT_EQ(seq[0], 2) << text(seq);
  std::vector<int> reached;  // waypoints in the order they were accepted
  reached.push_back(1);
  for (size_t k = 1; k < seq.size(); ++k) {
    int from = seq[k - 1], to = seq[k];
    EXPECT_TRUE(to == from + 1 || (from == 5 && (to == 1 || to == 2)) || (from == 1 && to == 2)) << text(seq);
    for (int w = from; w != to; w = w % 5 + 1) reached.push_back(w);
  }
  // Two whole rounds, each back to waypoint 1.
  ASSERT_GE(reached.size(), 11u) << text(seq);
  EXPECT_EQ(std::vector<int>(reached.begin(), reached.begin() + 11),
            (std::vector<int>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1}))
      << text(seq);
}

TEST_F(ClosedLoop, VesselColumnsSitNextToTheOutputs) {
  Recorded r = run("velmora_b", 1.0);
  if (r.rows.empty()) GTEST_SKIP() << "velmora_b not built";
  ASSERT_EQ(r.exitCode, 0) << r.error;
  const std::vector<std::string> want = {"plant/x", "plant/y", "plant/psi", "plant/u", "plant/v", "plant/r",
                                         "plant/X_cmd", "plant/Y_cmd", "plant/N_cmd", "plant/X", "plant/Y", "plant/N"};
  ASSERT_GE(r.header.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(r.header.end() - 12, r.header.end()), want);
  // The module saw the vessel's pose: its echo outputs equal the plant columns.
  const size_t px = column(r, "Input/pos_x"), x = column(r, "plant/x"), pp = column(r, "Input/pos_psi"),
               psi = column(r, "plant/psi"), u = column(r, "u_VSP1"), a = column(r, "alpha_VSP1"),
               X = column(r, "plant/X_cmd"), N = column(r, "plant/N_cmd");
  for (const auto &row : r.rows) {
    ASSERT_EQ(row[px], row[x]);
    ASSERT_EQ(row[pp], row[psi]);
    ASSERT_EQ(row[X], row[u]);
    ASSERT_EQ(row[N], -row[a]);
  }
  EXPECT_EQ(r.rows[0][x], 3.0);
}

TEST_F(ClosedLoop, KestrunForceIsTheControlLawsTau) {
  // With the probes of the control law's tau the plant's commanded force is
  // the same three numbers, step by step, and the limits apply to it.
  RunOptions o;
  o.modulePath = vq::module_path("kestrun_b");
  if (!fs::exists(o.modulePath)) GTEST_SKIP() << "kestrun_b not built";
  o.workdir = (dir_ / "k").string();
  o.duration = 2.0;
  o.quiet = true;
  for (int k = 1; k <= 3; ++k) o.probes.push_back("kestrun/Control law/controller:1/tau(1," + std::to_string(k) + ")");
  SimSettings s;
  s.plant.push_back({false, "X_max=0.5"});
  o.plantFactory = [s](const vq::Module &mod, const ModuleInfo &info, double h) {
    return make_plant_loop(mod, info, h, s);
  };
  Recorded r = run_plan(o);
  ASSERT_EQ(r.exitCode, 0) << r.error;
  const size_t t1 = column(r, "kestrun/Control law/controller:1/tau(1,1)"), X = column(r, "plant/X_cmd"),
               Xa = column(r, "plant/X"), N = column(r, "plant/N_cmd");
  bool limited = false;
  for (const auto &row : r.rows) {
    ASSERT_EQ(row[X], row[t1]);
    ASSERT_EQ(row[N], row[t1 + 2]);
    ASSERT_LE(std::fabs(row[Xa]), 0.5);
    limited |= std::fabs(row[X]) > 0.5;
  }
  EXPECT_TRUE(limited) << "the start transient should exceed 0.5 N";
}

TEST_F(ClosedLoop, InputsThePlantDrivesAreRefused) {
  SimSettings s;
  s.inputs.push_back("Input/x=1");
  EXPECT_THROW(run("velmora_b", 1.0, s), UsageError);
  s.inputs = {"Input/Nope=1"};
  EXPECT_THROW(run("velmora_b", 1.0, s), UsageError);
}

// The README's figure: the observer's start transient makes velmora_b back
// off about 0.94 m before it heads for the route.
TEST_F(ClosedLoop, VelmoraFirstBacksOffAsTheReadmeSays) {
  Recorded r = run("velmora_b", 30.0);
  if (r.rows.empty()) GTEST_SKIP() << "velmora_b not built";
  ASSERT_EQ(r.exitCode, 0) << r.error;
  const size_t x = column(r, "plant/x");
  double least = r.rows[0][x], when = 0.0;
  for (const auto &row : r.rows)
    if (row[x] < least) least = row[x], when = row[0];
  EXPECT_NEAR(r.rows[0][x] - least, 0.94, 0.005);
  EXPECT_NEAR(when, 6.1, 0.05);
}

}  // namespace
