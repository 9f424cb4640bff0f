// Maneuvering controller kestrun: records shared by the step functions, the
// default parameter image and the descriptor tables.
//
// Revision A is the default build; VQ_KESTRUN_REVISION_B selects revision B
// (line-of-sight desired heading, limited VSP thrust, no allocation solve).
#ifndef VQ_MODELS_KESTRUN_H
#define VQ_MODELS_KESTRUN_H

#include <cstddef>
#include <cstdint>

#include "blocks/integrator.h"
#include "framework/vq_model.h"
#include "runtime/model_object.h"
#include "runtime/rt_numeric.h"
#include "runtime/rt_tofile.h"

// External ports, in list order (inputs, then outputs). Each port owns a
// six-double settings block in the parameter record and two work items.
#define KESTRUN_INPUT_PORTS(X)                                                                 \
  X(x) X(y) X(psi) X(VSP_on) X(u_d) X(reset) X(x_c) X(y_c) X(r_x) X(r_y) X(K_d_r) X(K_d_u)     \
  X(K_d_v) X(K_p_psi) X(K_p_x) X(K_p_y) X(my) X(K_b_r) X(K_b_u) X(K_b_v) X(Delta)
#define KESTRUN_OUTPUT_PORTS(X)                                                                \
  X(omega_VSP1) X(omega_VSP2) X(u_VSP1) X(u_VSP2) X(alpha_VSP1) X(alpha_VSP2) X(u_BT) X(s_dot) \
  X(x_d) X(y_d) X(psi_d) X(s) X(r_hat) X(u_hat) X(v_hat)

enum {
  KESTRUN_NUM_INPUTS = 21,
  KESTRUN_NUM_OUTPUTS = 15,
  KESTRUN_NUM_SIGNALS = 59,
  KESTRUN_NUM_CONT_STATES = 4,  // s and the three integrals of z_2
};

// Base step, s: the step of the discrete rate, of the integrator and of the
// module's one task.
inline constexpr double KESTRUN_BASE_STEP = 0.01;

// Type codes of the descriptor rows. Codes 0 to 21 have the same storage type
// in every model; 22 to 36 are this model's own (kestrun_TypeCodes).
enum : int32_t {
  KESTRUN_TC_DOUBLE = 0,           // double: scalar signals and port work items
  KESTRUN_TC_PROBE_INT32 = 6,      // int32: the signal probe's counter
  KESTRUN_TC_IC_FLAG = 10,         // int32: an integrator's "still to load" flag
  KESTRUN_TC_POINTER = 11,         // no storage type: a ToFile file handle
  KESTRUN_TC_DOUBLE_ELEMENT = 17,  // double: element of a three-element signal or state
  KESTRUN_TC_PORT_BYTES = 18,      // uint8: port and probe work bytes
  KESTRUN_TC_PROBE_BYTES = 19,     // uint8: the signal probe's buffer
  KESTRUN_TC_MATRIX_3X3 = 30,      // double: the 3x3 inertia matrix M
  KESTRUN_TC_SCALAR = 31,          // double: a scalar parameter
  KESTRUN_TC_ROW_3 = 32,           // double: a 1x3 parameter
  KESTRUN_TC_COLUMN_3 = 33,        // double: a 3x1 parameter
  KESTRUN_TC_DELAY_LENGTH = 34,    // uint32: the observer delay's length
};

// ---------------------------------------------------------------------------
// Parameter record. The fields in record order, as an X-list:
//   D(name, default)           one double
//   V(name, count, defaults)   count doubles
//   U(name, default)           one unsigned 32-bit integer
// Port settings blocks (never read by the step): -1, 1, port number within
// its group, -1, 1, then 1 for an input port and 0 for an output port.
#define KESTRUN_PORT_BLOCK(D, p, num, in)                                                      \
  D(p##_P1, -1.0) D(p##_P2, 1.0) D(p##_P3, num) D(p##_P4, -1.0) D(p##_P5, 1.0) D(p##_P6, in)

#ifdef VQ_KESTRUN_REVISION_B
#define KESTRUN_VSP_ANGLE_LIMIT 0.5235987755982988  // pi / 6
#define KESTRUN_REVB_FIELDS(D, V, U)                                                           \
  D(Saturation2_UpperSat, 1.0)                                                                 \
  D(Saturation2_LowerSat, 0.8)
#else
#define KESTRUN_VSP_ANGLE_LIMIT 1.2566370614359172  // 0.4 pi
#define KESTRUN_REVB_FIELDS(D, V, U)
#endif

#define KESTRUN_PARAM_FIELDS(D, V, U)                                                          \
  V(M, 9, 16.79, 0.0, 0.0, 0.0, 24.79, 0.5546249999999999, 0.0, 0.5546249999999999, 2.76)      \
  KESTRUN_PORT_BLOCK(D, x, 1.0, 1.0)                                                           \
  KESTRUN_PORT_BLOCK(D, y, 2.0, 1.0)                                                           \
  KESTRUN_PORT_BLOCK(D, psi, 3.0, 1.0)                                                         \
  D(HeadingWrap_UpperSat, 10000000000.0)                                                       \
  D(HeadingWrap_LowerSat, -10000000000.0)                                                      \
  D(HeadingWrap_Gain, 3.141592653589793)                                                       \
  D(HeadingWrap_Period, 6.283185307179586)                                                     \
  KESTRUN_PORT_BLOCK(D, VSP_on, 4.0, 1.0)                                                      \
  KESTRUN_PORT_BLOCK(D, u_d, 5.0, 1.0)                                                         \
  KESTRUN_PORT_BLOCK(D, reset, 6.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, x_c, 1.0, 1.0)                                                         \
  KESTRUN_PORT_BLOCK(D, y_c, 2.0, 1.0)                                                         \
  KESTRUN_PORT_BLOCK(D, r_x, 3.0, 1.0)                                                         \
  KESTRUN_PORT_BLOCK(D, r_y, 4.0, 1.0)                                                         \
  D(s_Constant_Value, 0.0)                                                                     \
  KESTRUN_PORT_BLOCK(D, K_d_r, 1.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, K_d_u, 2.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, K_d_v, 3.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, K_p_psi, 4.0, 1.0)                                                     \
  KESTRUN_PORT_BLOCK(D, K_p_x, 5.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, K_p_y, 6.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, my, 7.0, 1.0)                                                          \
  KESTRUN_PORT_BLOCK(D, K_b_r, 8.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, K_b_u, 9.0, 1.0)                                                       \
  KESTRUN_PORT_BLOCK(D, K_b_v, 10.0, 1.0)                                                      \
  KESTRUN_PORT_BLOCK(D, Delta, 11.0, 1.0)                                                      \
  D(DesiredWrap_UpperSat, 10000000000.0)                                                       \
  D(DesiredWrap_LowerSat, -10000000000.0)                                                      \
  D(DesiredWrap_Gain, 3.141592653589793)                                                       \
  D(DesiredWrap_Period, 6.283185307179586)                                                     \
  D(ErrorWrap_UpperSat, 10000000000.0)                                                         \
  D(ErrorWrap_LowerSat, -10000000000.0)                                                        \
  D(ErrorWrap_Gain, 3.141592653589793)                                                         \
  D(ErrorWrap_Period, 6.283185307179586)                                                       \
  D(ObsRateWeight_b, 0.1)                                                                      \
  D(ObsDiffStep_h, KESTRUN_BASE_STEP)                                                          \
  D(ObsPoseWeight_a, 0.1)                                                                      \
  D(Delay_InitialCondition, 0.0)                                                               \
  V(Memory3_X0, 3, 0.0, 0.0, 0.0)                                                              \
  V(ControlLaw_Constant_Value, 3, 0.0, 0.0, 0.0)                                               \
  D(Saturation_UpperSat, KESTRUN_VSP_ANGLE_LIMIT)                                              \
  D(Saturation_LowerSat, -KESTRUN_VSP_ANGLE_LIMIT)                                             \
  D(Saturation1_UpperSat, 0.6)                                                                 \
  D(Saturation1_LowerSat, -0.6)                                                                \
  KESTRUN_REVB_FIELDS(D, V, U)                                                                 \
  KESTRUN_PORT_BLOCK(D, omega_VSP1, 1.0, 0.0)                                                  \
  KESTRUN_PORT_BLOCK(D, omega_VSP2, 2.0, 0.0)                                                  \
  KESTRUN_PORT_BLOCK(D, u_VSP1, 3.0, 0.0)                                                      \
  KESTRUN_PORT_BLOCK(D, u_VSP2, 4.0, 0.0)                                                      \
  KESTRUN_PORT_BLOCK(D, alpha_VSP1, 5.0, 0.0)                                                  \
  KESTRUN_PORT_BLOCK(D, alpha_VSP2, 6.0, 0.0)                                                  \
  KESTRUN_PORT_BLOCK(D, u_BT, 7.0, 0.0)                                                        \
  KESTRUN_PORT_BLOCK(D, s_dot, 1.0, 0.0)                                                       \
  KESTRUN_PORT_BLOCK(D, x_d, 2.0, 0.0)                                                         \
  KESTRUN_PORT_BLOCK(D, y_d, 3.0, 0.0)                                                         \
  KESTRUN_PORT_BLOCK(D, psi_d, 4.0, 0.0)                                                       \
  KESTRUN_PORT_BLOCK(D, s, 5.0, 0.0)                                                           \
  KESTRUN_PORT_BLOCK(D, r_hat, 1.0, 0.0)                                                       \
  KESTRUN_PORT_BLOCK(D, u_hat, 2.0, 0.0)                                                       \
  KESTRUN_PORT_BLOCK(D, v_hat, 3.0, 0.0)                                                       \
  D(Final_Value, 1.0)                                                                          \
  U(Delay_DelayLength, 1U)

struct P_kestrun_T {
#define KESTRUN_FIELD_D(name, value) double name;
#define KESTRUN_FIELD_V(name, count, ...) double name[count];
#define KESTRUN_FIELD_U(name, value) uint32_t name;
  KESTRUN_PARAM_FIELDS(KESTRUN_FIELD_D, KESTRUN_FIELD_V, KESTRUN_FIELD_U)
#undef KESTRUN_FIELD_D
#undef KESTRUN_FIELD_V
#undef KESTRUN_FIELD_U
};

// Number of fields of the parameter record (one layout triple each).
#define KESTRUN_COUNT_FIELD(...) +1
enum {
  KESTRUN_NUM_PARAM_FIELDS =
      0 KESTRUN_PARAM_FIELDS(KESTRUN_COUNT_FIELD, KESTRUN_COUNT_FIELD, KESTRUN_COUNT_FIELD)
};
#undef KESTRUN_COUNT_FIELD

// Offsets of the listed parameters.
static_assert(offsetof(P_kestrun_T, M) == 0);
static_assert(offsetof(P_kestrun_T, x_P1) == 72, "first port block at 72");
static_assert(offsetof(P_kestrun_T, HeadingWrap_UpperSat) == 216);
static_assert(offsetof(P_kestrun_T, HeadingWrap_LowerSat) == 224);
static_assert(offsetof(P_kestrun_T, HeadingWrap_Gain) == 232);
static_assert(offsetof(P_kestrun_T, HeadingWrap_Period) == 240);
static_assert(offsetof(P_kestrun_T, s_Constant_Value) == 584);
static_assert(offsetof(P_kestrun_T, DesiredWrap_UpperSat) == 1120);
static_assert(offsetof(P_kestrun_T, DesiredWrap_LowerSat) == 1128);
static_assert(offsetof(P_kestrun_T, DesiredWrap_Gain) == 1136);
static_assert(offsetof(P_kestrun_T, DesiredWrap_Period) == 1144);
static_assert(offsetof(P_kestrun_T, ErrorWrap_UpperSat) == 1152);
static_assert(offsetof(P_kestrun_T, ErrorWrap_LowerSat) == 1160);
static_assert(offsetof(P_kestrun_T, ErrorWrap_Gain) == 1168);
static_assert(offsetof(P_kestrun_T, ErrorWrap_Period) == 1176);
static_assert(offsetof(P_kestrun_T, ObsRateWeight_b) == 1184);
static_assert(offsetof(P_kestrun_T, ObsDiffStep_h) == 1192);
static_assert(offsetof(P_kestrun_T, ObsPoseWeight_a) == 1200);
static_assert(offsetof(P_kestrun_T, Delay_InitialCondition) == 1208);
static_assert(offsetof(P_kestrun_T, Memory3_X0) == 1216);
static_assert(offsetof(P_kestrun_T, ControlLaw_Constant_Value) == 1240);
static_assert(offsetof(P_kestrun_T, Saturation_UpperSat) == 1264);
static_assert(offsetof(P_kestrun_T, Saturation_LowerSat) == 1272);
static_assert(offsetof(P_kestrun_T, Saturation1_UpperSat) == 1280);
static_assert(offsetof(P_kestrun_T, Saturation1_LowerSat) == 1288);
#ifdef VQ_KESTRUN_REVISION_B
static_assert(offsetof(P_kestrun_T, Saturation2_UpperSat) == 1296);
static_assert(offsetof(P_kestrun_T, Saturation2_LowerSat) == 1304);
static_assert(offsetof(P_kestrun_T, omega_VSP1_P1) == 1312, "output port blocks move up by 16");
static_assert(offsetof(P_kestrun_T, Final_Value) == 2032);
static_assert(offsetof(P_kestrun_T, Delay_DelayLength) == 2040);
static_assert(sizeof(P_kestrun_T) == 2048);
static_assert(KESTRUN_NUM_PARAM_FIELDS + 1 == 245, "245 layout triples");
#else
static_assert(offsetof(P_kestrun_T, omega_VSP1_P1) == 1296);
static_assert(offsetof(P_kestrun_T, Final_Value) == 2016);
static_assert(offsetof(P_kestrun_T, Delay_DelayLength) == 2024);
static_assert(sizeof(P_kestrun_T) == 2032);
static_assert(KESTRUN_NUM_PARAM_FIELDS + 1 == 243, "243 layout triples");
#endif

// ---------------------------------------------------------------------------
// Block outputs: one double per signal, signal n at element n.
struct B_kestrun_T {
  double x;                    // 0  measured position, first coordinate
  double y;                    // 1  measured position, second coordinate
  double psi;                  // 2  measured heading input, any range, rad
  double psi_m;                // 3  wrapped measured heading, rad
  double VSP_on;               // 4
  double u_d;                  // 5  commanded speed along the path
  double reset;                // 6
  double x_c;                  // 7  path centre
  double y_c;                  // 8
  double r_x;                  // 9  path semi-axes
  double r_y;                  // 10
  double s_Constant;           // 11 initial and reset value of s
  double s;                    // 12 path parameter
  double K_d_r;                // 13
  double K_d_u;                // 14
  double K_d_v;                // 15
  double K_p_psi;              // 16
  double K_p_x;                // 17
  double K_p_y;                // 18
  double my;                   // 19
  double K_b_r;                // 20
  double K_b_u;                // 21
  double K_b_v;                // 22
  double Delta;                // 23 look-ahead distance (read by revision B only)
  double psi_d_wrapped;        // 24 desired heading after the wrap, rad
  double Delay[3];             // 25-27 observer delay output
  double Memory3[3];           // 28-30 observer memory output
  double xi0[3];               // 31-33 initial and reset value of the control-law integrator
  double alpha_VSP;            // 34 VSP angle command, rad
  double u_BT;                 // 35 bow-thruster command
#ifdef VQ_KESTRUN_REVISION_B
  double u_VSP;                // 36 limited VSP thrust command
  double s_dot;                // 37 rate of s
  double v_s;                  // 38 speed assignment
  double u_d_t;                // 39 speed along the path produced by v_s
  double omega_VSP;            // 40 VSP speed command
#else
  double s_dot;                // 36 rate of s
  double v_s;                  // 37 speed assignment
  double u_d_t;                // 38 speed along the path produced by v_s
  double omega_VSP;            // 39 VSP speed command
  double u_VSP;                // 40 VSP thrust command
#endif
  double eta_d[3];             // 41-43 desired pose (x_d, y_d, psi_d unwrapped)
  double nu[3];                // 44-46 estimated body velocity (u, v, r)
  double eta_dot_filtered[3];  // 47-49
  double eta_filtered[3];      // 50-52
  double tau[3];               // 53-55 commanded (X, Y, N), body axes
  double z_2[3];               // 56-58 velocity error
};
static_assert(sizeof(B_kestrun_T) == KESTRUN_NUM_SIGNALS * sizeof(double));

// Continuous states.
struct X_kestrun_T {
  double Integrator_CSTATE;       // s
  double Integrator_CSTATE_a[3];  // integral of z_2
};
static_assert(sizeof(X_kestrun_T) == KESTRUN_NUM_CONT_STATES * sizeof(double));

// Work record.
struct DW_kestrun_T {
  double Delay_DSTATE[3];
#define KESTRUN_DWORK1(p) double p##_DWORK1;
  KESTRUN_INPUT_PORTS(KESTRUN_DWORK1)
  double Memory3_PreviousInput[3];
  KESTRUN_OUTPUT_PORTS(KESTRUN_DWORK1)
#undef KESTRUN_DWORK1
  void *ToFile_PWORK;
  void *ToFile_PWORK_a;
  void *ToFile1_PWORK;
  void *ToFile2_PWORK;
  void *ToFile_PWORK_b;
  void *ToFile3_PWORK;
  void *ToFile1_PWORK_b;
  void *ToFile4_PWORK;
  void *nu_hat_PWORK;
  int32_t VQCorvaneSignalProbe1_DWORK2;
  IntegratorIWork Integrator_IWORK;
  IntegratorIWork Integrator_IWORK_p;
  ToFileIWork ToFile_IWORK;
  ToFileIWork ToFile_IWORK_d;
  ToFileIWork ToFile1_IWORK;
  ToFileIWork ToFile2_IWORK;
  ToFileIWork ToFile_IWORK_g;
  ToFileIWork ToFile3_IWORK;
  ToFileIWork ToFile1_IWORK_c;
  ToFileIWork ToFile4_IWORK;
  ToFileIWork nu_hat_IWORK;
#define KESTRUN_DWORK2(p) uint8_t p##_DWORK2[17];
  KESTRUN_INPUT_PORTS(KESTRUN_DWORK2)
  KESTRUN_OUTPUT_PORTS(KESTRUN_DWORK2)
#undef KESTRUN_DWORK2
  uint8_t VQCorvaneSignalProbe1_DWORK1[17];
  uint8_t VQCorvaneSignalProbe1_DWORK3[60];
};

// Zero-crossing state bytes, all watching the reset input.
struct PrevZCX_kestrun_T {
  ZCSigState Integrator_Reset_ZCE;    // path-parameter integrator
  ZCSigState Delay_Reset_ZCE;         // observer delay
  ZCSigState Integrator_Reset_ZCE_p;  // control-law integrator
};
static_assert(sizeof(PrevZCX_kestrun_T) == 3);

#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(offsetof(DW_kestrun_T, ToFile_PWORK) == 42 * 8);
static_assert(offsetof(DW_kestrun_T, x_DWORK2) == 42 * 8 + 9 * 4 + 4 + 2 * 4 + 9 * 8);
static_assert(offsetof(DW_kestrun_T, VQCorvaneSignalProbe1_DWORK3) + 60 == 1145,
              "work record as laid out on the 32-bit target");
#endif

// ---------------------------------------------------------------------------
// Records, defined in kestrun.cpp and kestrun_data.cpp.
VQ_EXPORT const P_kestrun_T kestrun_P;         // default parameter image
VQ_EXPORT const int32_t P_kestrun_T_sizes[][3];  // its layout table
VQ_EXPORT P_kestrun_T rtParameter[2];          // the two parameter copies
VQ_EXPORT double vq_extout[KESTRUN_NUM_OUTPUTS];  // output staging record

extern B_kestrun_T kestrun_B;
extern X_kestrun_T kestrun_X;
extern DW_kestrun_T kestrun_DW;
extern PrevZCX_kestrun_T kestrun_PrevZCX;
extern ModelObject *const kestrun_M;

// Registration and step functions.
ModelObject *kestrun(void);
void kestrun_initialize(void);
void kestrun_output(void);
void kestrun_update(void);
void kestrun_derivatives(void);
void kestrun_terminate(void);

#endif
