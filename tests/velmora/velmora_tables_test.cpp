// The model's own lists as the host reads them: parameters with their
// defaults, the default parameter image and its layout table, the signal list.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/velmora/velmora_harness.h"

namespace vt {
namespace {

class Tables : public ::testing::TestWithParam<const Revision *> {
 protected:
  const Revision &rev() const { return *GetParam(); }
  TempDir dir_;
};

std::string rev_name(const ::testing::TestParamInfo<const Revision *> &info) {
  return info.param->revA ? "RevA" : "RevB";
}

struct ParamRow {
  const char *name;
  int offsetB;  // byte offset in revision B; revision A lies 48 lower from index 4 on
  int type;
  int rows, cols;
  std::vector<double> defaults;
};

const std::vector<ParamRow> &param_rows() {
  static const std::vector<ParamRow> rows = {
      {"velmora/Path controller/Heading controller/R_lim", 0, 31, 1, 1, {1.5}},
      {"velmora/Waypoint generator/WP data/Value", 8, 22, 2, 5,
       {3.0, -1.75, 7.0, -1.75, 7.0, 1.75, 3.0, 1.75, 3.0, -1.75}},
      {"velmora/Guidance velocity/omega_n2/Gain", 88, 31, 1, 1, {0.6}},
      {"velmora/Guidance velocity/omega_n2/Gain", 96, 31, 1, 1, {1.0}},
      {"velmora/Input/Observer gains/Constant2/Value", 392, 31, 1, 1, {0.1}},
      {"velmora/Input/Observer gains/Constant1/Value", 400, 31, 1, 1, {0.01}},
      {"velmora/Input/Observer gains/Constant/Value", 408, 31, 1, 1, {0.1}},
      {"velmora/Observers /Derivative filter/Delay/InitialCondition", 848, 31, 1, 1, {0.0}},
      {"velmora/Observers /Derivative filter/Memory3/X0", 856, 32, 1, 3, {0.0, 0.0, 0.0}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]1/Saturation/UpperLimit", 880, 31, 1, 1,
       {10000000000.0}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]1/Saturation/LowerLimit", 888, 31, 1, 1,
       {-10000000000.0}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]1/Gain/Gain", 896, 31, 1, 1,
       {3.141592653589793}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]1/Constant/Value", 904, 31, 1, 1,
       {6.283185307179586}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]/Saturation/UpperLimit", 912, 31, 1, 1,
       {10000000000.0}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]/Saturation/LowerLimit", 920, 31, 1, 1,
       {-10000000000.0}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]/Gain/Gain", 928, 31, 1, 1,
       {3.141592653589793}},
      {"velmora/Path controller/[-inf inf] to [-pi pi]/Constant/Value", 936, 31, 1, 1,
       {6.283185307179586}},
      {"velmora/Path controller/Constant2/Value", 944, 31, 1, 1, {0.0}},
      {"velmora/Path controller/Saturation/UpperLimit", 952, 31, 1, 1, {1.5707963267948966}},
      {"velmora/Path controller/Saturation/LowerLimit", 960, 31, 1, 1, {-1.5707963267948966}},
      {"velmora/Constant1/Value", 1160, 31, 1, 1, {0.0}},
      {"velmora/Guidance velocity/Constant1/Value", 1216, 31, 1, 1, {0.0}},
      {"velmora/Path controller/Constant/Value", 1224, 31, 1, 1, {0.0}},
      {"velmora/Guidance velocity/Constant/Value", 1328, 31, 1, 1, {0.0}},
      {"velmora/Guidance velocity/omega_n1/Gain", 1336, 31, 1, 1, {0.36}},
      {"velmora/Guidance velocity/omega_n3/Gain", 1344, 31, 1, 1, {0.36}},
      {"velmora/Output/Path controller/Gain1/Gain", 1592, 31, 1, 1, {-1.0}},
      {"velmora/Output/Path controller/Gain/Gain", 1600, 31, 1, 1, {-1.0}},
      {"velmora/Observers /Derivative filter/Delay/DelayLength", 2048, 33, 1, 1, {1.0}},
  };
  return rows;
}

TEST_P(Tables, ParameterListAndDefaults) {
  ModelRun r(rev(), false);
  ASSERT_TRUE(r.ok());
  const auto &rows = param_rows();
  ASSERT_EQ(rows.size(), 29u);
  int32_t indices[64];
  int32_t count = 64;
  r.mod.VQRT_GetParameterIndices(indices, &count);
  ASSERT_EQ(count, 29);
  for (int k = 0; k < 29; k++) {
    const ParamRow &p = rows[static_cast<size_t>(k)];
    int32_t index = k;
    char name[128] = {};
    int32_t len = sizeof name - 1;
    int32_t type = -1;
    int32_t dims[4] = {};
    int32_t ndims = 4;
    ASSERT_EQ(r.mod.VQRT_GetParameterSpec(&index, nullptr, nullptr, name, &len, &type, dims, &ndims),
              0);
    EXPECT_EQ(std::string(name, static_cast<size_t>(len)), p.name) << "parameter " << k;
    EXPECT_EQ(type, p.type) << p.name;
    ASSERT_EQ(ndims, 2);
    EXPECT_EQ(dims[0], p.rows) << p.name;
    EXPECT_EQ(dims[1], p.cols) << p.name;
    for (size_t e = 0; e < p.defaults.size(); e++) {
      double v = -12345.0;
      ASSERT_EQ(r.mod.VQRT_GetParameter(k, static_cast<int32_t>(e), &v), 0);
      const double want = k == 0 && rev().revA ? 1.0 : p.defaults[e];
      EXPECT_EQ(v, want) << p.name << " element " << e;
    }
  }
}

// The two entries named ".../omega_n2/Gain" are two values: a lookup by name
// finds index 2, and writing index 3 leaves index 2 alone.
TEST_P(Tables, SameNamedParametersAreSeparate) {
  ModelRun r(rev(), false);
  ASSERT_TRUE(r.ok());
  char id[] = "velmora/Guidance velocity/omega_n2/Gain";
  int32_t index = -1;
  int32_t idLen = static_cast<int32_t>(std::strlen(id));
  ASSERT_EQ(r.mod.VQRT_GetParameterSpec(&index, id, &idLen, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
            0);
  EXPECT_EQ(index, 2);
  r.set_param(P_OMEGA_N2_B, 0, 2.5);
  double a = 0.0, b = 0.0;
  r.mod.VQRT_GetParameter(P_OMEGA_N2_A, 0, &a);
  r.mod.VQRT_GetParameter(P_OMEGA_N2_B, 0, &b);
  EXPECT_EQ(a, 0.6);
  EXPECT_EQ(b, 2.5);
}

// The rate-feedback gain is (p3 + p3) * p2: moving the damping from p3 to p2
// with the same product leaves u_d unchanged, changing the product changes it.
TEST_P(Tables, RateFeedbackGainUsesBothFactors) {
  auto u_d_after = [&](double p2, double p3) {
    ModelRun r(rev());
    r.set_param(P_OMEGA_N2_A, 0, p2);
    r.set_param(P_OMEGA_N2_B, 0, p3);
    r.in.u_r = 1.0;
    return r.steps(301).out[U_D];
  };
  const double base = u_d_after(0.6, 1.0);
  EXPECT_NEAR(u_d_after(1.2, 0.5), base, 1e-15);
  EXPECT_GT(u_d_after(0.6, 0.5), base);  // less damping: faster rise
}

// DelayLength is tunable but the delay stays one step.
TEST_P(Tables, DelayLengthChangesNothing) {
  std::vector<double> ref;
  for (const double length : {1.0, 2.0, 5.0}) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    r.set_param(P_DELAY_LENGTH, 0, length);
    double back = 0.0;
    r.mod.VQRT_GetParameter(P_DELAY_LENGTH, 0, &back);
    EXPECT_EQ(back, length);
    std::vector<double> got;
    for (int n = 0; n < 20; n++) {
      r.in.x = 0.1 * n;
      r.in.psi = 0.05 * n;
      const Step s = r.step();
      got.insert(got.end(), {s.out[U_HAT], s.out[V_HAT], s.out[R_HAT]});
    }
    if (ref.empty()) ref = got;
    EXPECT_EQ(got, ref) << "DelayLength " << length;
  }
}

// The default image and its layout table, field by field. Fields that are not
// listed parameters are the six-double settings blocks of the ports, in port
// order (-1, 1, the port's number, -1, 1, then 1 for an input or 0 for an
// output), and a final 1.0 before DelayLength.
TEST_P(Tables, DefaultImageLayout) {
  ModelRun r(rev(), false);
  ASSERT_TRUE(r.ok());
  const auto *image = r.mod.global<unsigned char>("velmora_P");
  const auto *sizes = r.mod.global<int32_t>("P_velmora_T_sizes");
  ASSERT_NE(image, nullptr);
  ASSERT_NE(sizes, nullptr);
  const int recordSize = rev().revA ? 2008 : 2056;
  const int numTriples = rev().revA ? 241 : 247;
  EXPECT_EQ(sizes[0], recordSize);
  EXPECT_EQ(sizes[1], 1);
  EXPECT_EQ(sizes[2], 0);
  const int32_t *last = sizes + 3 * (numTriples - 1);
  EXPECT_EQ(last[0], 4);
  EXPECT_EQ(last[1], 1);
  EXPECT_EQ(last[2], 7);

  // Offsets of the listed parameters in this revision.
  std::vector<int> listed;
  for (size_t k = 0; k < param_rows().size(); k++) {
    const int off = param_rows()[k].offsetB;
    listed.push_back(rev().revA && k >= 4 ? off - 48 : off);
  }

  std::vector<double> port_values;
  int offset = 0;
  for (int t = 1; t < numTriples; t++) {
    const int32_t *f = sizes + 3 * t;
    const bool isListed = std::find(listed.begin(), listed.end(), offset) != listed.end();
    if (t < numTriples - 1) {
      EXPECT_EQ(f[0], 8) << "field " << t;
      EXPECT_EQ(f[2], 0) << "field " << t;
      EXPECT_EQ(f[1], offset == 8 ? 10 : offset == listed[8] ? 3 : 1) << "field " << t;
      if (!isListed) {
        double v;
        std::memcpy(&v, image + offset, sizeof v);
        port_values.push_back(v);
      }
    } else {
      EXPECT_TRUE(isListed);
      EXPECT_EQ(offset, recordSize - 8);
      uint32_t length;
      std::memcpy(&length, image + offset, sizeof length);
      EXPECT_EQ(length, 1u);
    }
    offset += f[0] * f[1];
  }
  EXPECT_EQ(offset, recordSize - 4);

  std::vector<double> numbers = {1, 2, 3, 4, 5};
  if (!rev().revA) numbers.push_back(6);
  for (double v : {1, 1, 4, 1, 2, 2, 3, 3, 5, 1, 2, 3, 4, 5, 6, 7, 1, 1, 2, 3, 1, 2, 3, 4, 5, 6,
                   7, 8, 9, 10}) {
    numbers.push_back(v);
  }
  // Output ports: pos_x, pos_y, pos_psi and everything after VSP_on.
  const size_t gains = rev().revA ? 5 : 6;
  auto is_output = [&](size_t port) {
    const size_t q = port - gains;  // reset, u_r, x, pos_x, y, pos_y, psi, pos_psi, VSP_on, ...
    return port >= gains && (q == 3 || q == 5 || q == 7 || q >= 9);
  };
  ASSERT_EQ(numbers.size(), static_cast<size_t>(rev().revA ? 35 : 36));
  ASSERT_EQ(port_values.size(), 6 * numbers.size() + 1);
  for (size_t p = 0; p < numbers.size(); p++) {
    const double *b = &port_values[6 * p];
    const std::vector<double> got(b, b + 6);
    const std::vector<double> want = {-1.0, 1.0, numbers[p], -1.0, 1.0, is_output(p) ? 0.0 : 1.0};
    EXPECT_EQ(got, want) << "port block " << p;
  }
  EXPECT_EQ(port_values.back(), 1.0);
}

// The signal list: block, port, name and type code of every signal.
TEST_P(Tables, SignalList) {
  ModelRun r(rev(), false);
  ASSERT_TRUE(r.ok());
  struct Sig {
    const char *block;
    int port;
    const char *name;
    int type;
  };
  std::vector<Sig> sigs = {
      {"Input/Path controller gains/Kp_u", 0, "", 0},
      {"Input/Path controller gains/Kp_psi", 0, "", 0},
      {"Input/Path controller gains/Ki_psi", 0, "", 0},
      {"Input/Path controller gains/Ki_u", 0, "", 0},
      {"Input/Path controller gains/Kd_psi", 0, "", 0},
  };
  if (!rev().revA) sigs.push_back({"Input/Path controller gains/Delta", 0, "", 0});
  const Sig rest[] = {
      {"Input/reset", 0, "", 0},
      {"Input/Guidance system/u_r", 0, "", 0},
      {"Input/x", 0, "", 0},
      {"Input/y", 0, "", 0},
      {"Input/psi", 0, "", 0},
      {"Input/VSP_on", 0, "", 0},
      {"Observers /Derivative filter/Delay", 0, "(1,1)", 17},
      {"Observers /Derivative filter/Delay", 0, "(1,2)", 17},
      {"Observers /Derivative filter/Delay", 0, "(1,3)", 17},
      {"Observers /Derivative filter/Memory3", 0, "(1,1)", 17},
      {"Observers /Derivative filter/Memory3", 0, "(1,2)", 17},
      {"Observers /Derivative filter/Memory3", 0, "(1,3)", 17},
      {"Path controller/[-inf inf] to [-pi pi]/Sum", 0, "", 0},
      {"Path controller/Constant2", 0, "", 0},
      {"Path controller/Saturation", 0, "", 0},
      {"Guidance velocity/Constant1", 0, "", 0},
      {"Guidance velocity/Integrator_pos_gui", 0, "", 0},
      {"Path controller/Sum4", 0, "", 0},
      {"Path controller/Constant", 0, "", 0},
      {"Path controller/Sum2", 0, "", 0},
      {"Guidance velocity/Constant", 0, "", 0},
      {"Guidance velocity/Integrator_vel_gui", 0, "", 0},
      {"Guidance velocity/Sum2", 0, "", 0},
      {"Path controller/Product1", 0, "", 0},
      {"Path controller/Product6", 0, "", 0},
      {"Output/Path controller/Gain1", 0, "(1,1)", 21},
      {"Output/Path controller/Gain1", 0, "(1,2)", 21},
      {"Output/Path controller/Gain", 0, "", 0},
      {"Thrust allocation1/Thrust allocation", 0, "omega_VSP", 0},
      {"Path controller/Heading controller", 0, "k", 0},
      {"Path controller/Heading controller", 1, "psi_d", 0},
      {"Path controller/Heading controller", 2, "WP_x", 0},
      {"Path controller/Heading controller", 3, "WP_y", 0},
      {"Path controller/Heading controller", 4, "error_X", 0},
      {"Path controller/Heading controller", 5, "error_Y", 0},
      {"Observers /Derivative filter/MATLAB Function3", 0, "nu(1,1)", 17},
      {"Observers /Derivative filter/MATLAB Function3", 0, "nu(1,2)", 17},
      {"Observers /Derivative filter/MATLAB Function3", 0, "nu(1,3)", 17},
      {"Observers /Derivative filter/MATLAB Function2", 0, "eta_dot_filtered(1,1)", 17},
      {"Observers /Derivative filter/MATLAB Function2", 0, "eta_dot_filtered(1,2)", 17},
      {"Observers /Derivative filter/MATLAB Function2", 0, "eta_dot_filtered(1,3)", 17},
      {"Observers /Derivative filter/MATLAB Function", 0, "eta_filtered(1,1)", 17},
      {"Observers /Derivative filter/MATLAB Function", 0, "eta_filtered(1,2)", 17},
      {"Observers /Derivative filter/MATLAB Function", 0, "eta_filtered(1,3)", 17},
  };
  sigs.insert(sigs.end(), std::begin(rest), std::end(rest));
  ASSERT_EQ(sigs.size(), static_cast<size_t>(rev().numSig));
  for (int k = 0; k < rev().numSig; k++) {
    const Sig &want = sigs[static_cast<size_t>(k)];
    int32_t index = k;
    char block[128] = {};
    char name[64] = {};
    int32_t blockLen = sizeof block - 1, nameLen = sizeof name - 1;
    int32_t port = -1, type = -1;
    ASSERT_EQ(r.mod.VQRT_GetSignalSpec(&index, nullptr, nullptr, block, &blockLen, &port, name,
                                       &nameLen, &type, nullptr, nullptr),
              0);
    EXPECT_EQ(std::string(block, static_cast<size_t>(blockLen)),
              std::string("velmora/") + want.block)
        << "signal " << k;
    EXPECT_EQ(std::string(name, static_cast<size_t>(nameLen)), want.name) << "signal " << k;
    EXPECT_EQ(port, want.port) << "signal " << k;
    EXPECT_EQ(type, want.type) << "signal " << k;
  }
}

// The model's type-code table, seen through the two conversion calls. Each code
// is probed with three writes into a cleared 8-byte element, each read back
// with the same code; the storage type decides what comes back:
//   write   double  single               int8  uint8 int16 uint16 int32 uint32      boolean
//   -1.0    -1.0    -1.0                 -1    255   -1    65535  -1    4294967295  255
//   300.7   300.7   300.70001220703125   44    44    300   300    300   300         44
//   0.1     0.1     0.10000000149011612  0     0     0     0      0     0           0
// (300 keeps its low 8 bits, 44, in the byte types; -1 keeps 0xFF, read unsigned
// as 255 in uint8 and boolean.) A code without storage refuses the write with 1
// and reads not-a-number. Codes 22, 23 and 34 are doubles in this model, 30 and
// 36 have no storage, 33 and 35 are unsigned 32-bit.
TEST_P(Tables, TypeCodeTable) {
  ModelRun r(rev(), false);
  ASSERT_TRUE(r.ok());
  enum St { D, S, I8, U8, I16, U16, I32, U32, BOOL, NONE };
  const St table[] = {D,    S,    I8,   U8,   I16,  U16,  I32,  U32,  BOOL, NONE,  // 0-9
                      I32,  NONE, NONE, U32,  NONE, I32,  I32,  D,    U8,   U8,    // 10-19
                      I32,  D,    D,    D,    NONE, NONE, NONE, NONE, NONE, NONE,  // 20-29
                      NONE, D,    D,    U32,  D,    U32,  NONE, NONE};              // 30-37
  struct Want {
    double minusOne, big, tenth;
  };
  auto want = [](St st) -> Want {
    switch (st) {
      case D: return {-1.0, 300.7, 0.1};
      case S: return {-1.0, 300.70001220703125, 0.10000000149011612};
      case I8: return {-1.0, 44.0, 0.0};
      case U8: case BOOL: return {255.0, 44.0, 0.0};
      case I16: case I32: return {-1.0, 300.0, 0.0};
      case U16: return {65535.0, 300.0, 0.0};
      case U32: return {4294967295.0, 300.0, 0.0};
      case NONE: break;
    }
    return {kNaN, kNaN, kNaN};
  };
  std::vector<std::pair<int32_t, St>> codes;
  for (int32_t c = 0; c < static_cast<int32_t>(std::size(table)); c++) codes.push_back({c, table[c]});
  codes.push_back({-1, NONE});
  codes.push_back({1000, NONE});
  for (const auto &[code, st] : codes) {
    const Want w = want(st);
    const double writes[] = {-1.0, 300.7, 0.1};
    const double reads[] = {w.minusOne, w.big, w.tenth};
    for (int k = 0; k < 3; k++) {
      alignas(8) unsigned char cell[8] = {};
      const int32_t rc = r.mod.VQRT_SetValueByDataType(cell, 0, writes[k], code, 0);
      EXPECT_EQ(rc, st == NONE ? 1 : 0) << "code " << code;
      const double got = r.mod.VQRT_GetValueByDataType(cell, 0, code, 0);
      EXPECT_TRUE(same(got, reads[k])) << "code " << code << " wrote " << writes[k] << " read "
                                       << got << " want " << reads[k];
      if (st == NONE) {
        for (unsigned char b : cell) EXPECT_EQ(b, 0) << "code " << code << " wrote something";
      }
    }
  }
}

// The snapshot converts each work item through its own type code: doubles keep
// 2.7; the int32 items (probe item, initial-load flags, ToFile counters)
// truncate it to 2 and -2.9 to -2; the byte items keep the low 8 bits of 300
// (44) and of -1 (255); a file handle always reads not-a-number and a write
// leaves it alone.
TEST_P(Tables, SnapshotItemsConvertByTheirOwnType) {
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  struct Case {
    const char *item;
    double write;
    double read;
  };
  const Case cases[] = {
      {"&velmora_DW.Delay_DSTATE", 2.7, 2.7},
      {"&velmora_DW.Kp_u_DWORK1", 2.7, 2.7},
      {"&velmora_DW.Memory3_PreviousInput", -2.9, -2.9},
      {"&velmora_DW.i", 2.7, 2.7},
      {"&velmora_DW.VQCorvaneSignalProbe_DWORK2", 2.7, 2.0},
      {"&velmora_DW.Integrator_vel_gui_IWORK.IcNeedsLoading", -2.9, -2.0},
      {"&velmora_DW.ToFile4_IWORK.Decimation", 2.7, 2.0},
      {"&velmora_DW.Kp_u_DWORK2", 300.7, 44.0},
      {"&velmora_DW.VQCorvaneSignalProbe_DWORK1", -1.0, 255.0},
      {"&velmora_DW.VQCorvaneSignalProbe_DWORK3", 300.0, 44.0},
      {"&velmora_DW.ToFile_PWORK", 5.0, kNaN},
  };
  for (const Case &c : cases) {
    r.set_item(c.item, c.write);
    EXPECT_TRUE(same(r.item(c.item), c.read)) << c.item << ": " << r.item(c.item);
  }
  // The handle was not overwritten: the run still logs and closes its files.
  EXPECT_EQ(r.step().rc, 0);
  EXPECT_EQ(r.model_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Velmora, Tables, ::testing::Values(&kRevB, &kRevA), rev_name);

}  // namespace
}  // namespace vt
