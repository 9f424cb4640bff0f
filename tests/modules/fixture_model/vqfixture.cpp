// A small controller model used only by the module tests: it exercises every
// kind of entry the framework walks (integer-typed ports, an output read from
// the parameter copy, a parameter without storage type, a duplicate parameter
// name, byte-wide snapshot items, one ToFile block) and lets a test inject a
// model error at a chosen time through its parameter "vqfixture/Fail/Time".
//
// Behaviour, per major step at time t (inputs a, b, n8):
//   sum = a + b * Gain + x0          Vec_out(i) = Vec(i) * a
//   integ = x0                        n8_out = n8 (int8)
//   the ToFile block logs [t; sum] to "vqfixture_log.mat"
//   if FailAt >= 0 and t >= FailAt: errorText = "Fixture model failure."
// States: dx0 = a, dx1 = b, dx2 = sum, dx3 = 1 (integrated with ode4).
// Update: Delay_DSTATE = Vec_out, Counter += 1.
//
// Built with VQ_FIXTURE_CLOCK_ONLY (module vqfixture_clockonly) the snapshot
// lists no states, only the clock, and the defaults include NaN and infinities.
#include <cstddef>
#include <cstring>

#include "framework/vq_model.h"
#include "runtime/model_object.h"
#include "runtime/rt_tofile.h"

namespace {

// Block outputs, the store that the parts of the model share: the input ports land in a, b and n8,
// vqfixture_output computes the rest, and the derivative and update functions read the results.
// The tables address members by byte offset, so the layout counts: vec starts at 24, integ at 48,
// n8 at 56 and n8_out at 57.
struct B_vqfixture_T {
  double a;        // signal 0
  double b;        // signal 1
  double sum;      // signal 2
  double vec[3];   // signals 3..5
  double integ;    // signal 6
  int8_t n8;       // signal 7 (input written through type code 2)
  int8_t n8_out;   // signal 8
  uint8_t pad[6];
};

// State kept from step to step. Members are reached through the offsets in kDiscRows, so a new or
// moved member needs its row and the counts in VQ_Model checked too.
struct DW_vqfixture_T {
  double Delay_DSTATE[3];
  void *ToFile_PWORK;
  int32_t Counter;
  ToFileIWork ToFile_IWORK;
  uint8_t Bytes[5];
};

// Continuous states. Only x[0] feeds back into the outputs; x[1] to x[3] are there to be
// integrated. kContRows splits them into one state at offset 0 and three from offset 8.
struct X_vqfixture_T {
  double x[4];
};

}  // namespace

struct P_vqfixture_T {
  double Mat[9];       // 3 x 3, code 30
  double Gain;         // code 31
  double Vec[3];       // 1 x 3, code 32
  double FailAt;       // code 31; negative: never fail
  double Spare;        // behind the record with a code without storage type
  double Gain2;        // a second record named like Gain
  uint32_t Count;      // code 34
  uint32_t pad;
};
// 16 doubles (9 + 1 + 3 + 1 + 1 + 1) take 128 bytes and the two uint32 members 8 more. The same
// 136 stands as a literal in P_vqfixture_T_sizes, so a changed record must be updated there as
// well.
static_assert(sizeof(P_vqfixture_T) == 136, "parameter record size");

// ---------------------------------------------------------------------------
// Exported records.

#define VQ_FIXTURE_EXPORTED __attribute__((visibility("default")))

extern "C" {
// Two copies of the parameter record. The model computes with the one at index READSIDE, see P().
VQ_FIXTURE_EXPORTED P_vqfixture_T rtParameter[2] __attribute__((aligned(8)));
// One staging slot for each row of kOutputs, in the same order.
VQ_FIXTURE_EXPORTED double vq_extout[4];

VQ_FIXTURE_EXPORTED extern const P_vqfixture_T vqfixture_P;
#ifndef VQ_FIXTURE_CLOCK_ONLY
const P_vqfixture_T vqfixture_P VQ_SECTION(".VQCO.defaultparams") __attribute__((aligned(8))) = {
    {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0}, 2.0, {1.0, -1.0, 0.5}, -1.0, 0.0, 3.0, 1u, 0u};
#else
// The clock-only variant's defaults: not finite, or finite with the longest
// texts a double needs (the smallest subnormal, the largest double, 1e23,
// which the nearest 16 digits miss, a negative zero).
const P_vqfixture_T vqfixture_P VQ_SECTION(".VQCO.defaultparams") __attribute__((aligned(8))) = {
    {1.0 / 3.0, 1.7976931348623157e308, 2.2250738585072014e-308, 4.9406564584124654e-324, 1e23, -0.0, 0.1,
     -2.0 / 3.0, 123456789.125},
    __builtin_inf(),
    {__builtin_nan(""), -__builtin_inf(), 0.1},
    -1.0,
    0.0,
    3.0,
    1u,
    0u};
#endif

// Row 0 describes the whole record, the others its members in order without pad: element size,
// element count, type code. The members add up to 132 bytes, and pad brings them to 136.
VQ_FIXTURE_EXPORTED extern const int32_t P_vqfixture_T_sizes[8][3];
const int32_t P_vqfixture_T_sizes[8][3] VQ_SECTION(".VQCO.defaultparamsizes") = {
    {136, 1, 0}, {8, 9, 0}, {8, 1, 0}, {8, 3, 0}, {8, 1, 0}, {8, 1, 0}, {8, 1, 0}, {4, 1, 7}};
}

// ---------------------------------------------------------------------------
// Descriptor tables.

#define PARAM_OFF(field) static_cast<int32_t>(offsetof(P_vqfixture_T, field))
// Offsets are relative to the start of each struct, not addresses, so these tables stay constant
// data.
#define SIG_OFF(field) static_cast<int32_t>(offsetof(B_vqfixture_T, field))
#define DW_OFF(field) static_cast<int32_t>(offsetof(DW_vqfixture_T, field))

// The seventh column is the start of the record's dimensions in VQ_ParamDimList and grows by 2
// because each record has two. Vec starts at 4 and finds 1, 3 there, which matches its 3 elements.
// Code 24 of the Bad record maps to VQ_ST_NONE in kTypeTable.
const VQ_ParamRecord VQ_ParamList[] VQ_SECTION(".VQCO.paramlist") = {
    {0, "vqfixture/Mat/Value", PARAM_OFF(Mat), 30, 9, 2, 0, 0},
    {1, "vqfixture/Gain/Gain", PARAM_OFF(Gain), 31, 1, 2, 2, 0},
    {2, "vqfixture/Vec/Value", PARAM_OFF(Vec), 32, 3, 2, 4, 0},
    {3, "vqfixture/Fail/Time", PARAM_OFF(FailAt), 31, 1, 2, 6, 0},
    {4, "vqfixture/Delay/DelayLength", PARAM_OFF(Count), 34, 1, 2, 8, 0},
    {5, "vqfixture/Bad/Value", PARAM_OFF(Spare), 24, 1, 2, 10, 0},
    {6, "vqfixture/Gain/Gain", PARAM_OFF(Gain2), 31, 1, 2, 12, 0},
};
const int32_t VQ_ParamListSize VQ_SECTION(".VQCO.paramlistsize") = 7;
const int32_t VQ_ParamDimList[] VQ_SECTION(".VQCO.paramdimlist") = {3, 3, 1, 1, 1, 3, 1, 1,
                                                                     1, 1, 1, 1, 1, 1};

// Each element of vec is a scalar signal of its own, 8 bytes after the one before. The record with
// index -1 ends the list and is not counted in VQ_SigListSize.
const VQ_SignalRecord VQ_SigList[] VQ_SECTION(".VQCO.siglist") = {
    {0, "vqfixture/In/a", 0, "", SIG_OFF(a), 0, 0, 1, 2, 0, 0},
    {1, "vqfixture/In/b", 0, "", SIG_OFF(b), 0, 0, 1, 2, 2, 0},
    {2, "vqfixture/Sum", 0, "sum", SIG_OFF(sum), 0, 0, 1, 2, 4, 0},
    {3, "vqfixture/Vec", 1, "v(1,1)", SIG_OFF(vec), 0, 17, 1, 2, 6, 0},
    {4, "vqfixture/Vec", 1, "v(1,2)", SIG_OFF(vec) + 8, 0, 17, 1, 2, 8, 0},
    {5, "vqfixture/Vec", 1, "v(1,3)", SIG_OFF(vec) + 16, 0, 17, 1, 2, 10, 0},
    {6, "vqfixture/Integrator", 0, "", SIG_OFF(integ), 0, 0, 1, 2, 12, 0},
    {7, "vqfixture/In/n8", 0, "", SIG_OFF(n8), 0, 2, 1, 2, 14, 0},
    {8, "vqfixture/Copy", 2, "n8_out", SIG_OFF(n8_out), 0, 2, 1, 2, 16, 0},
    {-1, "", -1, "", 0, 0, 0, 0, 0, 0, 0},
};
const int32_t VQ_SigListSize VQ_SECTION(".VQCO.siglistsize") = 9;
const int32_t VQ_SigDimList[] VQ_SECTION(".VQCO.sigdimlist") = {1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Inputs come first, then outputs, and the index starts again at 0 for the outputs. The third
// column is the sample-time index and must agree with the last column of kInputs and kOutputs:
// In/b and Out/gain are at 1 in both places. The closing record is left out of VQ_ExtListSize.
const VQ_ExtIORecord VQ_ExtList[] VQ_SECTION(".VQCO.extlist") = {
    {0, "In/a", 0, 0, 1, 1, 1},
    {1, "In/b", 1, 0, 1, 1, 1},
    {2, "In/n8", 0, 0, 1, 1, 1},
    {0, "Out/sum", 0, 1, 1, 1, 1},
    {1, "Out/vec2", 0, 1, 1, 1, 1},
    {2, "Out/gain", 1, 1, 1, 1, 1},
    {3, "Out/n8", 0, 1, 1, 1, 1},
    {-1, "", 0, 0, 0, 0, 0},
};
const int32_t VQ_ExtListSize VQ_SECTION(".VQCO.extlistsize") = 7;

const VQ_TaskRecord VQ_TaskList[1] VQ_SECTION(".VQCO.tasklist")
    __attribute__((aligned(8))) = {{0, 0, 0.01, 0.0, 0.0}};
const int32_t VQ_NumTasks VQ_SECTION(".VQCO.numtasks") = 1;

const char *const VQ_CompiledModelName VQ_SECTION(".VQCO.compiledmodelname") = "vqfixture";
const char *const VQ_CompiledModelVersion = "0.1";
const char *const VQ_CompiledModelDateTime = "Mon Jan 05 10:00:00 2015";

// ---------------------------------------------------------------------------
// Model-side tables of the binding.

namespace {

// Indexed by type code, so the position of an entry is its meaning: code 2 gives int8, 17 double
// and 34 uint32. An entry put in the middle would shift the codes behind it.
const VQ_StorageType kTypeTable[VQ_TYPE_CODE_COUNT] = {
    VQ_ST_DOUBLE, VQ_ST_SINGLE, VQ_ST_INT8,  VQ_ST_UINT8,  VQ_ST_INT16,  VQ_ST_UINT16,
    VQ_ST_INT32,  VQ_ST_UINT32, VQ_ST_BOOLEAN, VQ_ST_NONE, VQ_ST_INT32,  VQ_ST_NONE,
    VQ_ST_NONE,   VQ_ST_UINT32, VQ_ST_NONE,  VQ_ST_INT32,  VQ_ST_INT32,  VQ_ST_DOUBLE,
    VQ_ST_UINT8,  VQ_ST_UINT8,  VQ_ST_INT32, VQ_ST_DOUBLE, VQ_ST_BOOLEAN, VQ_ST_NONE,
    VQ_ST_NONE,   VQ_ST_NONE,   VQ_ST_NONE,  VQ_ST_NONE,   VQ_ST_NONE,   VQ_ST_NONE,
    VQ_ST_DOUBLE, VQ_ST_DOUBLE, VQ_ST_DOUBLE, VQ_ST_DOUBLE, VQ_ST_UINT32, VQ_ST_DOUBLE,
    VQ_ST_UINT32};

const VQ_InputPort kInputs[] = {
    {SIG_OFF(a), 0, 0, 0},
    {SIG_OFF(b), 0, 0, 1},
    {SIG_OFF(n8), 0, 2, 0},
};

const VQ_OutputPort kOutputs[] = {
    {VQ_SRC_BLOCK_OUTPUTS, SIG_OFF(sum), 0, 0, 0},
    {VQ_SRC_BLOCK_OUTPUTS, SIG_OFF(vec), 1, 17, 0},
    {VQ_SRC_READ_PARAMS, PARAM_OFF(Gain), 0, 0, 1},
    {VQ_SRC_BLOCK_OUTPUTS, SIG_OFF(n8_out), 0, 2, 0},
};

#ifndef VQ_FIXTURE_CLOCK_ONLY
const VQ_SnapshotRow kContRows[] = {
    {"Integrator_CSTATE", 0, 1, 0},
    {"Integrator_CSTATE_a", 8, 3, 0},
};

const VQ_SnapshotRow kDiscRows[] = {
    {"&vqfixture_DW.Delay_DSTATE", DW_OFF(Delay_DSTATE), 3, 17},
    {"&vqfixture_DW.ToFile_PWORK", DW_OFF(ToFile_PWORK), 1, 11},
    {"&vqfixture_DW.Counter", DW_OFF(Counter), 1, 6},
    {"&vqfixture_DW.ToFile_IWORK.Count", DW_OFF(ToFile_IWORK.Count), 1, 20},
    {"&vqfixture_DW.ToFile_IWORK.Decimation", DW_OFF(ToFile_IWORK.Decimation), 1, 20},
    {"&vqfixture_DW.Bytes", DW_OFF(Bytes), 5, 18},
};
#endif

const ToFileBlock kToFile = VQ_TOFILE_BLOCK("vqfixture_log.mat", "fixture_sum", 2);
const char kFailure[] = "Fixture model failure.";

ModelObject vqfixture_M_;
ModelObject *const vqfixture_M = &vqfixture_M_;
B_vqfixture_T vqfixture_B;
DW_vqfixture_T vqfixture_DW;
X_vqfixture_T vqfixture_X;
double vqfixture_IntegratorWork[VQ_INTEGRATOR_WORK_PER_STATE * 4];
rt_DataLoggingInfo vqfixture_logging;

// Picks the side at the moment of the call, so the model functions use this instead of keeping a
// reference.
const P_vqfixture_T &P() { return rtParameter[READSIDE]; }

// With a = 0.5, b = 2, Gain = 2 and x0 = 0, sum is 4.5 and vec is 0.5, -0.5, 0.25. These are
// recomputed on each call, while the int8 copy, the logging and the injected error belong to calls
// with stepKind 1.
void vqfixture_output(void) {
  ModelObject *M = vqfixture_M;
  rt_OutputTimeAdvance(M);
  const double t = M->timeArray[0];
  B_vqfixture_T &B = vqfixture_B;
  B.sum = B.a + B.b * P().Gain + vqfixture_X.x[0];
  for (int i = 0; i < 3; ++i) B.vec[i] = P().Vec[i] * B.a;
  B.integ = vqfixture_X.x[0];
  if (M->stepKind == 1) {
    B.n8_out = B.n8;
    const double logged[1] = {B.sum};
    // A logging failure leaves before the injected error is considered, so kFailure cannot replace
    // its text.
    if (rt_ToFileLog(&kToFile, vqfixture_DW.ToFile_PWORK, &vqfixture_DW.ToFile_IWORK, t, logged,
                     &M->errorText) != 0) {
      return;
    }
    // Tested after logging, so the failing step is still in the file: with FailAt = 0.02 the steps
    // at 0, 0.01 and 0.02 give three columns. The default of -1 switches this off.
    if (P().FailAt >= 0.0 && t >= P().FailAt) M->errorText = kFailure;
  }
}

// Uses the block outputs of the latest vqfixture_output call, so that must run first for the same
// time and states. With a held at 0.5, x0 grows by 0.005 in a step of 0.01.
void vqfixture_derivatives(void) {
  double *dx = vqfixture_M->derivatives;
  dx[0] = vqfixture_B.a;
  dx[1] = vqfixture_B.b;
  dx[2] = vqfixture_B.sum;
  dx[3] = 1.0;
}

// The delay takes vec before time moves on, because the registered output function overwrites vec
// when it is called again.
void vqfixture_update(void) {
  for (int i = 0; i < 3; ++i) vqfixture_DW.Delay_DSTATE[i] = vqfixture_B.vec[i];
  vqfixture_DW.Counter += 1;
  rt_UpdateTimeAdvance(vqfixture_M);
}

// If the file cannot be opened, the states stay untouched and firstInitCond stays set.
void vqfixture_initialize(void) {
  ModelObject *M = vqfixture_M;
  if (rt_ToFileOpen(&kToFile, &vqfixture_DW.ToFile_PWORK, &vqfixture_DW.ToFile_IWORK,
                    &M->errorText) != 0) {
    return;
  }
  if (M->firstInitCond != 0) {
    for (double &x : vqfixture_X.x) x = 0.0;
  }
  M->firstInitCond = 0;
}

void vqfixture_terminate(void) {
  rt_ToFileClose(&kToFile, &vqfixture_DW.ToFile_PWORK, &vqfixture_DW.ToFile_IWORK,
                 &vqfixture_M->errorText);
}

ModelObject *vqfixture(void) {
  // Filled by position. The 0.01 repeats the step size in VQ_TaskList, and the 4 must match the
  // length of X_vqfixture_T and the factor in vqfixture_IntegratorWork.
  const ModelRegistration reg = {&vqfixture_B,          sizeof vqfixture_B,
                                 &rtParameter[READSIDE], vqfixture_X.x,
                                 &vqfixture_DW,         sizeof vqfixture_DW,
                                 &vqfixture_logging,    vqfixture_output,
                                 vqfixture_derivatives, 0.01,
                                 4,                     vqfixture_IntegratorWork};
  return rt_RegisterModel(vqfixture_M, &reg);
}

}  // namespace

const VQ_ModelBinding VQ_Model = {
    "VqFixture",  // reported lower-cased by VQRT_GetModelSpec
    "vqfixture.mat",
    vqfixture,
    vqfixture_initialize,
    vqfixture_output,
    vqfixture_update,
    vqfixture_terminate,
    reinterpret_cast<uint8_t *>(rtParameter),
    reinterpret_cast<const uint8_t *>(&vqfixture_P),
    sizeof(P_vqfixture_T),
    kTypeTable,
    kInputs,
    3,
    kOutputs,
    4,
    vq_extout,
#ifndef VQ_FIXTURE_CLOCK_ONLY
    kContRows,
    2,
    4,
    kDiscRows,
    6,
    12,
#else
    // The snapshot holds only the clock.
    nullptr,
    0,
    0,
    nullptr,
    0,
    0,
#endif
};
