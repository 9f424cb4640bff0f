// What velmora's lists mean beyond their descriptor sections (whose decoded
// content tests/modules/descriptors/ holds): parameters that share a name or a
// factor, the delay length, the type-code table and the snapshot items.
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
