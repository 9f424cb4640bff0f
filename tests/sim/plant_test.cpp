// The plant on its own: without force and damping the body velocity keeps
// its value and the pose follows it; a constant force settles at D^-1 tau;
// the limits cut the force; the step error of the integration is that of a
// fourth-order method; the parameter set rejects what it cannot use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "host/core/model_info.h"
#include "host/core/plant.h"

using namespace vqhost;

namespace {

constexpr double kH = 0.01;
constexpr double kPi = 3.141592653589793;

PlantParams undamped() {
  PlantParams p;
  for (auto &row : p.D) row = {0.0, 0.0, 0.0};
  return p;
}

struct FreeCase {
  const char *what;
  Vec3 eta0, nu0;
};

const FreeCase kFree[] = {
    {"at rest", {1.0, -2.0, 0.3}, {0.0, 0.0, 0.0}},
    {"surge only", {0.0, 0.0, 0.0}, {0.4, 0.0, 0.0}},
    {"surge and sway, heading 2", {0.5, 0.5, 2.0}, {0.3, -0.2, 0.0}},
    {"turning", {0.0, 0.0, 0.0}, {0.3, 0.0, 0.1}},
    {"turning with sway, heading across pi", {2.0, 1.0, 3.1}, {0.2, 0.1, -0.25}},
};

class FreeMotion : public ::testing::TestWithParam<FreeCase> {};

TEST_P(FreeMotion, VelocityStaysAndPoseFollowsIt) {
  const FreeCase &c = GetParam();
  PlantParams p = undamped();
  p.eta0 = c.eta0;
  p.nu0 = c.nu0;
  Plant plant(p);
  const int n = 3000;
  for (int k = 0; k < n; ++k) plant.step({0.0, 0.0, 0.0}, kH);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(plant.nu()[i], c.nu0[i], 1e-12) << c.what << " nu[" << i << "]";
  // The exact motion: the heading grows linearly; the position is the
  // integral of the rotated constant velocity.
  const double T = n * kH, u = c.nu0[0], v = c.nu0[1], r = c.nu0[2], psi0 = c.eta0[2];
  double x, y;
  if (r == 0.0) {
    x = c.eta0[0] + T * (std::cos(psi0) * u - std::sin(psi0) * v);
    y = c.eta0[1] + T * (std::sin(psi0) * u + std::cos(psi0) * v);
  } else {
    const double p1 = psi0 + r * T;
    x = c.eta0[0] + (u * (std::sin(p1) - std::sin(psi0)) + v * (std::cos(p1) - std::cos(psi0))) / r;
    y = c.eta0[1] + (u * (std::cos(psi0) - std::cos(p1)) + v * (std::sin(p1) - std::sin(psi0))) / r;
  }
  EXPECT_NEAR(plant.eta()[0], x, 1e-9) << c.what;
  EXPECT_NEAR(plant.eta()[1], y, 1e-9) << c.what;
  EXPECT_NEAR(plant.eta()[2], psi0 + r * T, 1e-9) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Plant, FreeMotion, ::testing::ValuesIn(kFree));

struct SettleCase {
  const char *what;
  Vec3 tau;
  Vec3 settled;  // D^-1 of the limited tau, default D = diag(2, 7, 0.5)
};

const SettleCase kSettle[] = {
    {"surge force", {1.0, 0.0, 0.0}, {0.5, 0.0, 0.0}},
    {"backward surge force", {-3.0, 0.0, 0.0}, {-1.5, 0.0, 0.0}},
    {"sway force", {0.0, 1.4, 0.0}, {0.0, 0.2, 0.0}},
    {"yaw moment", {0.0, 0.0, 0.25}, {0.0, 0.0, 0.5}},
    {"all three", {0.6, -0.7, 0.1}, {0.3, -0.1, 0.2}},
    {"surge force over the limit", {25.0, 0.0, 0.0}, {5.0, 0.0, 0.0}},
    {"yaw moment under the limit", {0.0, 0.0, -7.0}, {0.0, 0.0, -6.0}},
    {"sway force over the limit", {0.0, 40.0, 0.0}, {0.0, 10.0 / 7.0, 0.0}},
};

class ConstantForce : public ::testing::TestWithParam<SettleCase> {};

TEST_P(ConstantForce, SettlesAtTheDampedVelocity) {
  const SettleCase &c = GetParam();
  Plant plant{PlantParams{}};
  // The slowest mode: surge, 16.79 / 2 = 8.4 s; 200 s is past 20 of them.
  for (int k = 0; k < 20000; ++k) plant.step(c.tau, kH);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(plant.nu()[i], c.settled[i], 1e-9) << c.what << " nu[" << i << "]";
}

INSTANTIATE_TEST_SUITE_P(Plant, ConstantForce, ::testing::ValuesIn(kSettle));

TEST(Plant, SurgeFollowsTheFirstOrderResponse) {
  // u(t) = X / D_u (1 - exp(-D_u t / M_11)) with heading 0: x is its integral.
  Plant plant{PlantParams{}};
  const double X = 1.0, Du = 2.0, m = 16.79;
  for (int k = 1; k <= 1000; ++k) {
    plant.step({X, 0.0, 0.0}, kH);
    const double t = k * kH;
    ASSERT_NEAR(plant.nu()[0], X / Du * (1.0 - std::exp(-Du * t / m)), 1e-12) << "t = " << t;
    ASSERT_NEAR(plant.eta()[0], X / Du * (t - m / Du * (1.0 - std::exp(-Du * t / m))), 1e-12) << "t = " << t;
  }
  EXPECT_EQ(plant.nu()[1], 0.0);
  EXPECT_EQ(plant.nu()[2], 0.0);
}

TEST(Plant, SwayForceTurnsThroughTheCoupling) {
  // M couples sway and yaw: a sway force alone starts a yaw rate of the
  // opposite sign (M^-1 has a negative off-diagonal), which damping removes.
  Plant plant{PlantParams{}};
  plant.step({0.0, 1.0, 0.0}, kH);
  EXPECT_LT(plant.nu()[2], 0.0);
  EXPECT_GT(plant.nu()[1], 0.0);
}

TEST(Plant, LimitsCutEachElement) {
  PlantParams p;
  p.X_max = 2.0;
  p.Y_max = 0.0;
  p.N_max = INFINITY;
  Plant plant(p);
  Vec3 l = plant.limit({-5.0, 3.0, 1e6});
  EXPECT_EQ(l[0], -2.0);
  EXPECT_EQ(l[1], 0.0);
  EXPECT_EQ(l[2], 1e6);
  // Not a number is passed on, not turned into a limit.
  EXPECT_TRUE(std::isnan(plant.limit({NAN, 0.0, 0.0})[0]));
}

// Halving the step divides the error at a fixed time by about 2^4.
TEST(Plant, IntegrationIsFourthOrder) {
  auto run = [](double h) {
    PlantParams p;
    p.nu0 = {0.3, 0.1, 0.4};
    Plant plant(p);
    const int n = static_cast<int>(std::llround(4.0 / h));
    for (int k = 0; k < n; ++k) plant.step({0.5, 0.2, -0.1}, h);
    return plant.eta();
  };
  Vec3 ref = run(0.0005), a = run(0.04), b = run(0.02);
  double ea = std::hypot(a[0] - ref[0], a[1] - ref[1]), eb = std::hypot(b[0] - ref[0], b[1] - ref[1]);
  ASSERT_GT(eb, 0.0);
  EXPECT_GT(ea / eb, 12.0);
  EXPECT_LT(ea / eb, 20.0);
}

TEST(PlantParams, DefaultsAreTheManeuveringModel) {
  PlantParams p;
  EXPECT_EQ(p.M[0][0], 16.79);
  EXPECT_EQ(p.M[1][1], 24.79);
  EXPECT_EQ(p.M[2][2], 2.76);
  EXPECT_EQ(p.M[1][2], 0.554625);
  EXPECT_EQ(p.M[2][1], 0.554625);
  EXPECT_EQ(p.D[0][0], 2.0);
  EXPECT_EQ(p.D[1][1], 7.0);
  EXPECT_EQ(p.D[2][2], 0.5);
  EXPECT_EQ(p.X_max, 10.0);
  EXPECT_EQ(p.Y_max, 10.0);
  EXPECT_EQ(p.N_max, 3.0);
}


TEST(PlantParams, AssignmentsReachTheirElement) {
  PlantParams p;
  set_plant_param(p, "M23 = 0.7");
  EXPECT_EQ(p.M[1][2], 0.7);
  EXPECT_EQ(p.M[2][1], 0.554625);
  set_plant_param(p, "D=1,0,0,0,2,0,0,0,3");
  EXPECT_EQ(p.D[0][0], 1.0);
  EXPECT_EQ(p.D[1][1], 2.0);
  EXPECT_EQ(p.D[2][2], 3.0);
  set_plant_param(p, "N_max=inf");
  EXPECT_TRUE(std::isinf(p.N_max));
  set_plant_param(p, "psi0=-1.5");
  EXPECT_EQ(p.eta0[2], -1.5);
  set_plant_param(p, "r0=0.2");
  EXPECT_EQ(p.nu0[2], 0.2);
  // What format_plant_params writes reads back to the same set.
  PlantParams q;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vq_plant_" + std::to_string(::getpid()) + ".txt")).string();
  {
    std::ofstream o(path);
    o << "# round trip\n\n" << format_plant_params(p);
  }
  read_plant_file(q, path);
  std::filesystem::remove(path);
  EXPECT_EQ(format_plant_params(q), format_plant_params(p));
}

struct BadWrite {
  const char *text;
  const char *mentions;  // the message must contain this
};

const BadWrite kBad[] = {
    {"mass=3", "unknown plant parameter \"mass\""},
    {"mass=3", "X_max"},  // the valid names are listed
    {"M11", "expected NAME=VALUE"},
    {"X_max=fast", "not a number: \"fast\""},
    {"X_max=-1", "0 or more"},
    {"X_max=nan", "0 or more"},
    {"M22=inf", "finite"},
    {"M=1,2,3", "takes 9 values"},
    {"D=1,0,0,0,2,0,0,0,", "missing after the last comma"},
    {"x0=1,2", "takes 1 value"},
};

class BadAssignment : public ::testing::TestWithParam<BadWrite> {};

TEST_P(BadAssignment, IsRefusedNamingTheCulprit) {
  PlantParams p;
  const PlantParams before = p;
  try {
    set_plant_param(p, GetParam().text);
    FAIL() << GetParam().text << " was accepted";
  } catch (const UsageError &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
  }
  EXPECT_EQ(format_plant_params(p), format_plant_params(before));
}

INSTANTIATE_TEST_SUITE_P(PlantParams, BadAssignment, ::testing::ValuesIn(kBad));

TEST(PlantParams, FileErrorsNameTheLine) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vq_plant_bad_" + std::to_string(::getpid()) + ".txt")).string();
  {
    std::ofstream o(path);
    o << "# two good lines, then a bad one\nX_max = 5\nD11 = 3  # surge\nY_mx = 4\n";
  }
  PlantParams p;
  try {
    read_plant_file(p, path);
    FAIL() << "the file was accepted";
  } catch (const UsageError &e) {
    EXPECT_NE(std::string(e.what()).find(path + ":4"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Y_mx"), std::string::npos) << e.what();
  }
  std::filesystem::remove(path);
  EXPECT_THROW(read_plant_file(p, path), UsageError);  // missing file
}

// A value given twice in one file is refused at the second line, naming the
// element and both lines, also where a whole matrix and one of its elements
// meet; distinct values, one each, are taken.
TEST(PlantParams, FileValueGivenTwiceIsRefused) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vq_plant_twice_" + std::to_string(::getpid()) + ".txt")).string();
  const struct {
    const char *text;
    const char *mentions;  // empty: accepted
  } cases[] = {
      {"M11 = 200\nX_max = 10\nM11 = 300\n", ":3: plant parameter M11 is given twice in this file: on line 1 and here"},
      {"M = 16,0,0,0,24,0,0,0,2\nM22 = 20\n", ":2: plant parameter M22 is given twice in this file: on line 1 (by M)"},
      {"D22 = 20\n# note\nD = 16,0,0,0,24,0,0,0,2\n", ":3: plant parameter D22 is given twice in this file: on line 1 and here (by D)"},
      {"x0 = 1 # start\n\n  x0=2\n", ":3: plant parameter x0 is given twice"},
      {"M = 16,0,0,0,24,0,0,0,2\nD = 1,0,0,0,1,0,0,0,1\nM11 = 16\n", ":3: plant parameter M11 is given twice"},
      {"M = 16,0,0,0,24,0,0,0,2\nD = 1,0,0,0,1,0,0,0,1\nx0 = 1\ny0 = 2\nX_max = 5\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::ofstream o(path);
      o << c.text;
    }
    PlantParams p;
    try {
      read_plant_file(p, path);
      EXPECT_STREQ(c.mentions, "") << "accepted";
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(c.mentions), "") << e.what();
      EXPECT_NE(std::string(e.what()).find(path + c.mentions), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove(path);
}

TEST(PlantParams, SingularInertiaIsRefused) {
  PlantParams p;
  p.M[2] = p.M[1];
  EXPECT_THROW(Plant{p}, UsageError);
}

}  // namespace
