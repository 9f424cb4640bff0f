// The model content of kestrun's descriptor data: the default parameter image
// byte for byte (read from the exported record), its layout table, the
// parameter defaults as the parameter service reports them, and selected
// signal and port records of both revisions.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

class Tables : public BothRevisions {};

double be_or_native_double(const uint8_t *p) {
  double v;
  std::memcpy(&v, p, sizeof v);  // the image is in the processor's own byte order
  return v;
}

// Expected image: every listed parameter and every port settings block,
// built from the documented layout rather than from the model's record.
std::map<int, double> expected_doubles(bool revB) {
  std::map<int, double> e;
  const double M[9] = {16.79, 0.0, 0.0, 0.0, 24.79, 0.5546249999999999, 0.0, 0.5546249999999999, 2.76};
  for (int k = 0; k < 9; k++) e[8 * k] = M[k];
  const int wraps[3] = {216, 1120, 1152};
  for (int w : wraps) {
    e[w] = 10000000000.0;
    e[w + 8] = -10000000000.0;
    e[w + 16] = 3.141592653589793;
    e[w + 24] = 6.283185307179586;
  }
  e[584] = 0.0;
  e[1184] = 0.1;
  e[1192] = 0.01;
  e[1200] = 0.1;
  e[1208] = 0.0;
  for (int k = 0; k < 6; k++) e[1216 + 8 * k] = 0.0;
  const double sat = revB ? 0.5235987755982988 : 1.2566370614359172;
  e[1264] = sat;
  e[1272] = -sat;
  e[1280] = 0.6;
  e[1288] = -0.6;
  if (revB) {
    e[1296] = 1.0;
    e[1304] = 0.8;
  }
  // Port blocks: (first offset, number of ports, first number in group, input?).
  struct PortRun {
    int offset, ports, first;
    bool input;
  };
  const int out0 = revB ? 1312 : 1296;
  const PortRun runs[] = {{72, 3, 1, true},    {248, 3, 4, true},         {248 + 144, 4, 1, true},
                      {592, 11, 1, true},  {out0, 7, 1, false},       {out0 + 336, 5, 1, false},
                      {out0 + 576, 3, 1, false}};
  for (const PortRun &r : runs) {
    for (int p = 0; p < r.ports; p++) {
      const int o = r.offset + 48 * p;
      e[o] = -1.0;
      e[o + 8] = 1.0;
      e[o + 16] = r.first + p;
      e[o + 24] = -1.0;
      e[o + 32] = 1.0;
      e[o + 40] = r.input ? 1.0 : 0.0;
    }
  }
  e[revB ? 2032 : 2016] = 1.0;
  return e;
}

TEST_P(Tables, DefaultParameterImage) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  const auto *image = run.mod.global<const uint8_t>("kestrun_P");
  ASSERT_NE(image, nullptr);
  const int size = rev().revB ? 2048 : 2032;
  const int dl = rev().revB ? 2040 : 2024;
  const std::map<int, double> e = expected_doubles(rev().revB);
  EXPECT_EQ(e.size(), static_cast<size_t>((dl) / 8)) << "every double of the record is known";
  for (const auto &[offset, value] : e) {
    const double v = be_or_native_double(image + offset);
    EXPECT_EQ(v, value) << "offset " << offset;
    EXPECT_EQ(std::signbit(v), std::signbit(value)) << "offset " << offset;
  }
  uint32_t delay_length;
  std::memcpy(&delay_length, image + dl, 4);
  EXPECT_EQ(delay_length, 1u);
  for (int k = dl + 4; k < size; k++) EXPECT_EQ(image[k], 0) << "padding byte " << k;

  // Both run-time copies hold the image after initialisation.
  const auto *copies = run.mod.global<const uint8_t>("rtParameter");
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(std::memcmp(copies, image, static_cast<size_t>(size)), 0);
  EXPECT_EQ(std::memcmp(copies + size, image, static_cast<size_t>(size)), 0);
}

TEST_P(Tables, LayoutTable) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  const auto *t = run.mod.global<const int32_t>("P_kestrun_T_sizes");
  ASSERT_NE(t, nullptr);
  const int size = rev().revB ? 2048 : 2032;
  const int triples = rev().revB ? 245 : 243;
  EXPECT_EQ(t[0], size);
  EXPECT_EQ(t[1], 1);
  EXPECT_EQ(t[2], 0);
  // Walk the fields: the vectors lie at 1216 and 1240, the matrix first, the
  // unsigned DelayLength last, every other field one double.
  int offset = 0;
  int vectors = 0;
  for (int k = 1; k < triples; k++) {
    const int32_t *f = t + 3 * k;
    if (k == 1) {
      EXPECT_EQ(f[0], 8);
      EXPECT_EQ(f[1], 9);
      EXPECT_EQ(f[2], 0);
    } else if (k == triples - 1) {
      EXPECT_EQ(offset, size - 8);
      EXPECT_EQ(f[0], 4);
      EXPECT_EQ(f[1], 1);
      EXPECT_EQ(f[2], 7);
    } else if (offset == 1216 || offset == 1240) {
      EXPECT_EQ(f[0], 8);
      EXPECT_EQ(f[1], 3);
      EXPECT_EQ(f[2], 0);
      vectors++;
    } else {
      EXPECT_EQ(f[0], 8) << k;
      EXPECT_EQ(f[1], 1) << k;
      EXPECT_EQ(f[2], 0) << k;
    }
    offset += f[0] * f[1];
  }
  EXPECT_EQ(vectors, 2);
  EXPECT_EQ(offset, size - 4);
}

// Defaults as the parameter service reports them, by index.
TEST_P(Tables, ParameterDefaults) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  std::vector<std::vector<double>> e = {
      {16.79, 0.0, 0.0, 0.0, 24.79, 0.5546249999999999, 0.0, 0.5546249999999999, 2.76},
      {16.79, 0.0, 0.0, 0.0, 24.79, 0.5546249999999999, 0.0, 0.5546249999999999, 2.76},
  };
  for (int w = 0; w < 3; w++) {
    if (w == 1) e.push_back({0.0});  // s_generator/Constant/Value
    e.push_back({10000000000.0});
    e.push_back({-10000000000.0});
    e.push_back({3.141592653589793});
    e.push_back({6.283185307179586});
  }
  const double sat = rev().revB ? 0.5235987755982988 : 1.2566370614359172;
  for (const auto &v : std::vector<std::vector<double>>{
           {0.1}, {0.01}, {0.1}, {0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {sat}, {-sat}, {0.6}, {-0.6}})
    e.push_back(v);
  if (rev().revB) {
    e.push_back({1.0});
    e.push_back({0.8});
  }
  e.push_back({1.0});
  int32_t count = 100;
  int32_t indices[100];
  ASSERT_EQ(run.mod.VQRT_GetParameterIndices(indices, &count), 0);
  ASSERT_EQ(count, rev().numParams);
  ASSERT_EQ(e.size(), static_cast<size_t>(rev().numParams));
  for (int i = 0; i < rev().numParams; i++) {
    std::vector<double> got(e[i].size());
    ASSERT_EQ(run.mod.VQRT_GetVectorParameter(i, got.data(), static_cast<uint32_t>(got.size())), 0)
        << i;
    EXPECT_EQ(got, e[i]) << "parameter " << i;
  }
}

struct PrmRow {
  int index;
  const char *name;
  int type;
  int rows, cols;
};

void expect_param(ModelRun &run, const PrmRow &r) {
  int32_t index = r.index;
  char name[256] = {};
  int32_t len = sizeof name - 1;
  int32_t type = -1;
  int32_t dims[4] = {};
  int32_t ndims = 4;
  ASSERT_EQ(run.mod.VQRT_GetParameterSpec(&index, name, &len, nullptr, nullptr, &type, dims, &ndims),
            0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(len)), r.name);
  EXPECT_EQ(type, r.type) << r.name;
  ASSERT_EQ(ndims, 2);
  EXPECT_EQ(dims[0], r.rows) << r.name;
  EXPECT_EQ(dims[1], r.cols) << r.name;
}

TEST_P(Tables, ParameterRecords) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  const PrmRow common[] = {
      {0, "kestrun/Control law/V_s/M", 30, 3, 3},
      {1, "kestrun/Control law/controller/M", 30, 3, 3},
      {2, "kestrun/Input/Position and velocities/[-inf inf] to [-pi pi]/Saturation/UpperLimit", 31, 1, 1},
      {6, "kestrun/s_generator/Constant/Value", 31, 1, 1},
      {10, "kestrun/Path generation/[-inf inf] to [-pi pi]/Constant/Value", 31, 1, 1},
      {13, "kestrun/Control law/[-inf inf] to [-pi pi]/Gain/Gain", 31, 1, 1},
      {15, "kestrun/Input/Position and velocities/Constant2/Value", 31, 1, 1},
      {18, "kestrun/Observers /Derivative filter/Delay/InitialCondition", 31, 1, 1},
      {19, "kestrun/Observers /Derivative filter/Memory3/X0", 32, 1, 3},
      {20, "kestrun/Control law/Constant/Value", 33, 3, 1},
      {24, "kestrun/Saturation1/LowerLimit", 31, 1, 1},
  };
  for (const PrmRow &r : common) expect_param(run, r);
  if (rev().revB) {
    expect_param(run, {25, "kestrun/Saturation2/UpperLimit", 31, 1, 1});
    expect_param(run, {26, "kestrun/Saturation2/LowerLimit", 31, 1, 1});
    expect_param(run, {27, "kestrun/Observers /Derivative filter/Delay/DelayLength", 34, 1, 1});
  } else {
    expect_param(run, {25, "kestrun/Observers /Derivative filter/Delay/DelayLength", 34, 1, 1});
  }
  // DelayLength is an unsigned integer: a write of 2.9 stores 2.
  run.set_param(rev().prmDelayLength, 0, 2.9);
  EXPECT_EQ(run.get_param(rev().prmDelayLength, 0), 2.0);
}

// Entries 0 and 1 are one matrix.
TEST_P(Tables, SharedInertiaMatrix) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  run.set_param(1, 4, 30.0);
  EXPECT_EQ(run.get_param(0, 4), 30.0);
  EXPECT_EQ(run.get_param(1, 4), 30.0);
  run.set_param(0, 7, -1.5);
  EXPECT_EQ(run.get_param(1, 7), -1.5);
}

struct SigRow {
  int index;
  const char *identifier;
  int port;
  int type;
};

void expect_signal(ModelRun &run, const SigRow &r) {
  int32_t index = r.index;
  char id[256] = {};
  int32_t idLen = sizeof id - 1;
  int32_t port = -5;
  int32_t type = -5;
  ASSERT_EQ(run.mod.VQRT_GetSignalSpec(&index, id, &idLen, nullptr, nullptr, &port, nullptr,
                                       nullptr, &type, nullptr, nullptr),
            0);
  EXPECT_EQ(std::string(id, static_cast<size_t>(idLen)), r.identifier) << r.index;
  EXPECT_EQ(port, r.port) << r.index;
  EXPECT_EQ(type, r.type) << r.index;
}

TEST_P(Tables, SignalRecords) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  const SigRow common[] = {
      {0, "kestrun/Input/Position and velocities/ x:1", 0, 0},
      {3, "kestrun/Input/Position and velocities/[-inf inf] to [-pi pi]/Sum:1", 0, 0},
      {6, "kestrun/Input/Position and velocities/reset:1", 0, 0},
      {12, "kestrun/s_generator/Integrator:1", 0, 0},
      {23, "kestrun/Input/Controller gains/Delta:1", 0, 0},
      {24, "kestrun/Path generation/[-inf inf] to [-pi pi]/Sum:1", 0, 0},
      {27, "kestrun/Observers /Derivative filter/Delay:1/(1,3)", 0, 17},
      {31, "kestrun/Control law/Constant:1/(1,1)", 0, 17},
      {34, "kestrun/Saturation:1", 0, 0},
      {35, "kestrun/Saturation1:1", 0, 0},
      {42, "kestrun/Path generation/MATLAB Function:1/eta_d(1,2)", 0, 17},
      {46, "kestrun/Observers /Derivative filter/MATLAB Function3:1/nu(1,3)", 0, 17},
      {52, "kestrun/Observers /Derivative filter/MATLAB Function:1/eta_filtered(1,3)", 0, 17},
      {53, "kestrun/Control law/controller:1/tau(1,1)", 0, 17},
      {58, "kestrun/Control law/controller:2/z_2(1,3)", 1, 17},
  };
  for (const SigRow &r : common) expect_signal(run, r);
  const SigRow revA[] = {
      {36, "kestrun/s_generator/Sum:1", 0, 0},
      {37, "kestrun/s_generator/Tracking update law:1/v_s", 0, 0},
      {38, "kestrun/s_generator/Tracking update law:3/u_d_t", 2, 0},
      {39, "kestrun/Thrust allocation1/Thrust allocation:1/omega_VSP", 0, 0},
      {40, "kestrun/Thrust allocation:2/u_VSP", 1, 0},
  };
  const SigRow revB[] = {
      {36, "kestrun/Saturation2:1", 0, 0},
      {37, "kestrun/s_generator/Sum:1", 0, 0},
      {38, "kestrun/s_generator/Tracking update law:1/v_s", 0, 0},
      {39, "kestrun/s_generator/Tracking update law:3/u_d_t", 2, 0},
      {40, "kestrun/Thrust allocation1/Thrust allocation:1/omega_VSP", 0, 0},
  };
  for (const SigRow &r : rev().revB ? revB : revA) expect_signal(run, r);
  // The list ends after signal 58.
  int32_t index = 59;
  EXPECT_EQ(run.mod.VQRT_GetSignalSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr),
            59);
}

struct ExtRow {
  int record;
  int index;
  const char *name;
  int rate;
  int kind;
};

TEST_P(Tables, ExternalPorts) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.mod.VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 36);
  const ExtRow rows[] = {
      {0, 0, "Input/Position and velocities/ x", 0, 0},
      {3, 3, "Input/Position and velocities/ VSP_on", 1, 0},
      {5, 5, "Input/Position and velocities/reset", 0, 0},
      {6, 6, "Input/Path generation/x_c", 0, 0},
      {20, 20, "Input/Controller gains/Delta", 0, 0},
      {21, 0, "Output/ Thruster forces/omega_VSP1", 1, 1},
      {22, 1, "Output/ Thruster forces/omega_VSP2", 1, 1},
      {23, 2, "Output/ Thruster forces/u_VSP1", 0, 1},
      {27, 6, "Output/ Thruster forces/u_BT", 0, 1},
      {28, 7, "Output/Maneuvering/s_dot", 0, 1},
      {29, 8, "Output/Maneuvering/ x_d", 0, 1},
      {32, 11, "Output/Maneuvering/ s", 0, 1},
      {33, 12, "Output/Navigation /r_hat", 0, 1},
      {35, 14, "Output/Navigation /v_hat", 0, 1},
      {36, -1, "", 0, 0},
  };
  for (const ExtRow &r : rows) {
    int32_t index = -7;
    char name[128];
    std::memset(name, 'x', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    int32_t rate = -7;
    int32_t kind = -7;
    ASSERT_EQ(run.mod.VQRT_GetExtIOSpec(r.record, &index, name, &rate, &kind, nullptr, nullptr), 0);
    EXPECT_EQ(index, r.index) << r.record;
    EXPECT_STREQ(name, r.name) << r.record;
    EXPECT_EQ(rate, r.rate) << r.record;
    EXPECT_EQ(kind, r.kind) << r.record;
  }
}

// Snapshot item counts and a few names of the model's item list.
TEST_P(Tables, SnapshotItems) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  int32_t nc = -1, nd = -1, nk = -1;
  run.mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
  EXPECT_EQ(nc, 4);
  EXPECT_EQ(nd, 761);
  EXPECT_EQ(nk, 1);
  static char dn[761 * 100];
  char cn[400], kn[100];
  double cv[4], dv[761];
  int32_t kv[1];
  nc = nd = nk = 0;
  run.mod.VQRT_GetSimState(&nc, cn, cv, &nd, dn, dv, &nk, kn, kv);
  EXPECT_STREQ(cn + 0, "Integrator_CSTATE");
  EXPECT_STREQ(cn + 300, "Integrator_CSTATE_a");
  const std::pair<int, const char *> names[] = {
      {0, "&kestrun_DW.Delay_DSTATE"},
      {2, "&kestrun_DW.Delay_DSTATE"},
      {3, "&kestrun_DW.x_DWORK1"},
      {23, "&kestrun_DW.Delta_DWORK1"},
      {26, "&kestrun_DW.Memory3_PreviousInput"},
      {41, "&kestrun_DW.v_hat_DWORK1"},
      {42, "&kestrun_DW.ToFile_PWORK"},
      {50, "&kestrun_DW.nu_hat_PWORK"},
      {51, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK2"},
      {53, "&kestrun_DW.Integrator_IWORK_p.IcNeedsLoading"},
      {54, "&kestrun_DW.ToFile_IWORK.Count"},
      {71, "&kestrun_DW.nu_hat_IWORK.Decimation"},
      {72, "&kestrun_DW.x_DWORK2"},
      {88, "&kestrun_DW.x_DWORK2"},
      {89, "&kestrun_DW.y_DWORK2"},
      {683, "&kestrun_DW.v_hat_DWORK2"},
      {700, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK1"},
      {760, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK3"},
  };
  for (const auto &[k, name] : names) EXPECT_STREQ(dn + 100 * k, name) << k;
  // After start: the files are open (handles read as NaN), both integrators
  // must load their initial conditions, the ToFile counters are 0 and -1.
  for (int k = 42; k <= 50; k++) EXPECT_TRUE(std::isnan(dv[k])) << k;
  EXPECT_EQ(dv[52], 1.0);
  EXPECT_EQ(dv[53], 1.0);
  for (int b = 0; b < 9; b++) {
    EXPECT_EQ(dv[54 + 2 * b], 0.0);
    EXPECT_EQ(dv[55 + 2 * b], -1.0);
  }
  // After one step the counters show one column per file.
  run.step();
  nc = nd = nk = 0;
  run.mod.VQRT_GetSimState(&nc, cn, cv, &nd, dn, dv, &nk, kn, kv);
  EXPECT_EQ(dv[52], 0.0);
  EXPECT_EQ(dv[53], 0.0);
  for (int b = 0; b < 9; b++) {
    EXPECT_EQ(dv[54 + 2 * b], 1.0);
    EXPECT_EQ(dv[55 + 2 * b], 0.0);
  }
  EXPECT_EQ(kv[0], 1);
}

// Identity texts.
TEST_P(Tables, ModelIdentity) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  char name[32] = {};
  int32_t len = sizeof name - 1;
  double step = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  EXPECT_EQ(run.mod.VQRT_GetModelSpec(name, &len, &step, &nin, &nout, &ntasks), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "kestrun");
  EXPECT_EQ(step, 0.01);
  EXPECT_EQ(nin, 21);
  EXPECT_EQ(nout, 15);
  EXPECT_EQ(ntasks, 1);
}

// The build-information banner names the revision's version and date.
TEST_P(Tables, VersionTexts) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  std::fflush(stdout);
  const int saved = dup(1);
  FILE *capture = std::fopen("banner.txt", "w+");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 1);
  char detail[128];
  int32_t len = sizeof detail;
  run.mod.VQRT_GetBuildInfo(detail, &len);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::rewind(capture);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
  std::fclose(capture);
  EXPECT_NE(text.find("Model Name: kestrun\n"), std::string::npos) << text;
  if (rev().revB) {
    EXPECT_NE(text.find("Model Version: 1.65\nCompiled On: Wed Jun 03 16:18:39 2015"),
              std::string::npos)
        << text;
  } else {
    EXPECT_NE(text.find("Model Version: 1.54\nCompiled On: Sat May 23 20:17:32 2015"),
              std::string::npos)
        << text;
  }
}

KT_BOTH_REVISIONS(Tables);

}  // namespace
}  // namespace kt
