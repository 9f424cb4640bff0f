// Waypoint heading and surge controller velmora: records shared by the step
// functions, the default parameter image and the descriptor tables.
//
// Revision B is the default build (line-of-sight guidance along the active
// route segment, look-ahead distance input Delta). VQ_VELMORA_REVISION_A
// selects revision A: pure pursuit of the target waypoint, no Delta input,
// acceptance threshold 1.0, and the error outputs named WP_x1 and WP_y1.
#ifndef VQ_MODELS_VELMORA_H
#define VQ_MODELS_VELMORA_H

#include <cstddef>
#include <cstdint>

#include "blocks/integrator.h"
#include "framework/vq_model.h"
#include "runtime/model_object.h"
#include "runtime/rt_numeric.h"
#include "runtime/rt_tofile.h"

// ---------------------------------------------------------------------------
// External ports, in the order of their work items and settings blocks. The
// first group holds the inputs and the three pose echoes, the second group the
// remaining outputs.
#ifdef VQ_VELMORA_REVISION_A
#define VELMORA_GAIN_PORTS(X) X(Kp_u) X(Kp_psi) X(Ki_psi) X(Ki_u) X(Kd_psi)
#define VELMORA_XY_PORTS(X) X(WP_x1) X(WP_y1)
#else
#define VELMORA_GAIN_PORTS(X) X(Kp_u) X(Kp_psi) X(Ki_psi) X(Ki_u) X(Kd_psi) X(Delta)
#define VELMORA_XY_PORTS(X) X(error_X) X(error_Y)
#endif
#define VELMORA_FIRST_PORTS(X)                                                                   \
  VELMORA_GAIN_PORTS(X) X(reset) X(u_r) X(x) X(pos_x) X(y) X(pos_y) X(psi) X(pos_psi) X(VSP_on)
#define VELMORA_SECOND_PORTS(X)                                                                  \
  X(alpha_VSP1) X(alpha_VSP2) X(omega_VSP1) X(omega_VSP2) X(u_BT) X(u_VSP1) X(u_VSP2) X(u_d)     \
  X(r_hat) X(u_hat) X(v_hat) X(u_vsp) X(delta) X(i_path) X(error_u) X(error_psi) X(psi_d)        \
  X(WP_x) X(WP_y) VELMORA_XY_PORTS(X)

enum : int32_t {
#ifdef VQ_VELMORA_REVISION_A
  VELMORA_NUM_INPUTS = 11,
  VELMORA_NUM_SIGNALS = 49,
  VELMORA_NUM_PORTS = 35,
#else
  VELMORA_NUM_INPUTS = 12,
  VELMORA_NUM_SIGNALS = 50,
  VELMORA_NUM_PORTS = 36,
#endif
  VELMORA_NUM_OUTPUTS = 24,
  VELMORA_NUM_PARAMS = 29,
  VELMORA_NUM_CONT_STATES = 4,  // heading integral, u_d, surge integral, rate of u_d
};

// Base step, s: the step of the discrete rate, of the integrator and of the
// module's one task.
inline constexpr double VELMORA_BASE_STEP = 0.01;

// Type codes of the descriptor rows. Codes 0 to 21 have the same storage type
// in every model; 22 to 36 are this model's own (velmora_TypeCodes), and mean
// other things than kestrun's.
enum : int32_t {
  VELMORA_TC_DOUBLE = 0,           // double: scalar signals and port work items
  VELMORA_TC_PROBE_INT32 = 6,      // int32: the signal probe's counter
  VELMORA_TC_IC_FLAG = 10,         // int32: an integrator's "still to load" flag
  VELMORA_TC_POINTER = 11,         // no storage type: a ToFile file handle
  VELMORA_TC_DOUBLE_ELEMENT = 17,  // double: element of a three-element signal or state
  VELMORA_TC_PAIR_ELEMENT = 21,    // double: element of the two-element command signal
  VELMORA_TC_PORT_BYTES = 18,      // uint8: port and probe work bytes
  VELMORA_TC_PROBE_BYTES = 19,     // uint8: the signal probe's buffer
  VELMORA_TC_WAYPOINTS = 22,       // double: the 2x5 waypoint table
  VELMORA_TC_SCALAR = 31,          // double: a scalar parameter
  VELMORA_TC_ROW_3 = 32,           // double: the 1x3 observer memory start value
  VELMORA_TC_DELAY_LENGTH = 33,    // uint32: the observer delay's length
};

// ---------------------------------------------------------------------------
// Parameter record, field by field in record order:
//   D(name, default)           one double
//   V(name, count, defaults)   count doubles
//   U(name, default)           one unsigned 32-bit integer
// Each external port owns a settings block of six doubles that no computation
// reads: -1, 1, the port's number within its group, -1, 1, and last 1 for an
// input port or 0 for an output port.
#define VELMORA_PORT_IN(D, p, num)                                                               \
  D(p##_P1, -1.0) D(p##_P2, 1.0) D(p##_P3, num) D(p##_P4, -1.0) D(p##_P5, 1.0) D(p##_P6, 1.0)
#define VELMORA_PORT_OUT(D, p, num)                                                              \
  D(p##_P1, -1.0) D(p##_P2, 1.0) D(p##_P3, num) D(p##_P4, -1.0) D(p##_P5, 1.0) D(p##_P6, 0.0)

#ifdef VQ_VELMORA_REVISION_A
#define VELMORA_R_LIM_DEFAULT 1.0
#define VELMORA_DELTA_PORT_BLOCK(D)
#define VELMORA_XY_PORT_BLOCKS(D) VELMORA_PORT_OUT(D, WP_x1, 9.0) VELMORA_PORT_OUT(D, WP_y1, 10.0)
#else
#define VELMORA_R_LIM_DEFAULT 1.5
#define VELMORA_DELTA_PORT_BLOCK(D) VELMORA_PORT_IN(D, Delta, 6.0)
#define VELMORA_XY_PORT_BLOCKS(D)                                                                \
  VELMORA_PORT_OUT(D, error_X, 9.0) VELMORA_PORT_OUT(D, error_Y, 10.0)
#endif

#define VELMORA_PARAM_FIELDS(D, V, U)                                                            \
  D(R_lim, VELMORA_R_LIM_DEFAULT)                                                                \
  V(WPdata_Value, 10, 3.0, -1.75, 7.0, -1.75, 7.0, 1.75, 3.0, 1.75, 3.0, -1.75)                  \
  D(omega_n2_Gain, 0.6)                                                                          \
  D(omega_n2_Gain_b, 1.0)                                                                        \
  VELMORA_PORT_IN(D, Kp_u, 1.0)                                                                  \
  VELMORA_PORT_IN(D, Kp_psi, 2.0)                                                                \
  VELMORA_PORT_IN(D, Ki_psi, 3.0)                                                                \
  VELMORA_PORT_IN(D, Ki_u, 4.0)                                                                  \
  VELMORA_PORT_IN(D, Kd_psi, 5.0)                                                                \
  VELMORA_DELTA_PORT_BLOCK(D)                                                                    \
  D(ObsRateWeight_b, 0.1)                                                                        \
  D(ObsDiffStep_h, VELMORA_BASE_STEP)                                                            \
  D(ObsPoseWeight_a, 0.1)                                                                        \
  VELMORA_PORT_IN(D, reset, 1.0)                                                                 \
  VELMORA_PORT_IN(D, u_r, 1.0)                                                                   \
  VELMORA_PORT_IN(D, x, 4.0)                                                                     \
  VELMORA_PORT_OUT(D, pos_x, 1.0)                                                                \
  VELMORA_PORT_IN(D, y, 2.0)                                                                     \
  VELMORA_PORT_OUT(D, pos_y, 2.0)                                                                \
  VELMORA_PORT_IN(D, psi, 3.0)                                                                   \
  VELMORA_PORT_OUT(D, pos_psi, 3.0)                                                              \
  VELMORA_PORT_IN(D, VSP_on, 5.0)                                                                \
  D(Delay_InitialCondition, 0.0)                                                                 \
  V(Memory3_X0, 3, 0.0, 0.0, 0.0)                                                                \
  D(HeadingWrap_UpperSat, 10000000000.0)                                                         \
  D(HeadingWrap_LowerSat, -10000000000.0)                                                        \
  D(HeadingWrap_Gain, 3.141592653589793)                                                         \
  D(HeadingWrap_Period, 6.283185307179586)                                                       \
  D(ErrorWrap_UpperSat, 10000000000.0)                                                           \
  D(ErrorWrap_LowerSat, -10000000000.0)                                                          \
  D(ErrorWrap_Gain, 3.141592653589793)                                                           \
  D(ErrorWrap_Period, 6.283185307179586)                                                         \
  D(HeadingReset_Value, 0.0)                                                                     \
  D(Saturation_UpperSat, 1.5707963267948966)                                                     \
  D(Saturation_LowerSat, -1.5707963267948966)                                                    \
  VELMORA_PORT_OUT(D, alpha_VSP1, 1.0)                                                           \
  VELMORA_PORT_OUT(D, alpha_VSP2, 2.0)                                                           \
  VELMORA_PORT_OUT(D, omega_VSP1, 3.0)                                                           \
  VELMORA_PORT_OUT(D, omega_VSP2, 4.0)                                                           \
  D(u_BT_Value, 0.0)                                                                             \
  VELMORA_PORT_OUT(D, u_BT, 5.0)                                                                 \
  D(SpeedReset_Value, 0.0)                                                                       \
  D(SurgeReset_Value, 0.0)                                                                       \
  VELMORA_PORT_OUT(D, u_VSP1, 6.0)                                                               \
  VELMORA_PORT_OUT(D, u_VSP2, 7.0)                                                               \
  D(RateReset_Value, 0.0)                                                                        \
  D(omega_n1_Gain, 0.36)                                                                         \
  D(omega_n3_Gain, 0.36)                                                                         \
  VELMORA_PORT_OUT(D, u_d, 1.0)                                                                  \
  VELMORA_PORT_OUT(D, r_hat, 1.0)                                                                \
  VELMORA_PORT_OUT(D, u_hat, 2.0)                                                                \
  VELMORA_PORT_OUT(D, v_hat, 3.0)                                                                \
  VELMORA_PORT_OUT(D, u_vsp, 1.0)                                                                \
  D(Gain1_Gain, -1.0)                                                                            \
  D(Gain_Gain, -1.0)                                                                             \
  VELMORA_PORT_OUT(D, delta, 2.0)                                                                \
  VELMORA_PORT_OUT(D, i_path, 3.0)                                                               \
  VELMORA_PORT_OUT(D, error_u, 4.0)                                                              \
  VELMORA_PORT_OUT(D, error_psi, 5.0)                                                            \
  VELMORA_PORT_OUT(D, psi_d, 6.0)                                                                \
  VELMORA_PORT_OUT(D, WP_x, 7.0)                                                                 \
  VELMORA_PORT_OUT(D, WP_y, 8.0)                                                                 \
  VELMORA_XY_PORT_BLOCKS(D)                                                                      \
  D(Final_Value, 1.0)                                                                            \
  U(Delay_DelayLength, 1U)

struct P_velmora_T {
#define VELMORA_FIELD_D(name, value) double name;
#define VELMORA_FIELD_V(name, count, ...) double name[count];
#define VELMORA_FIELD_U(name, value) uint32_t name;
  VELMORA_PARAM_FIELDS(VELMORA_FIELD_D, VELMORA_FIELD_V, VELMORA_FIELD_U)
#undef VELMORA_FIELD_D
#undef VELMORA_FIELD_V
#undef VELMORA_FIELD_U
};

// Number of fields of the parameter record: one layout triple each.
#define VELMORA_COUNT_FIELD(...) +1
enum {
  VELMORA_NUM_PARAM_FIELDS =
      0 VELMORA_PARAM_FIELDS(VELMORA_COUNT_FIELD, VELMORA_COUNT_FIELD, VELMORA_COUNT_FIELD)
};
#undef VELMORA_COUNT_FIELD

// Byte offsets of the listed parameters. Revision A's record lacks the Delta
// port block, so everything from the observer weights on lies 48 bytes lower.
#ifdef VQ_VELMORA_REVISION_A
#define VELMORA_SHIFT 48
#else
#define VELMORA_SHIFT 0
#endif
static_assert(offsetof(P_velmora_T, R_lim) == 0);
static_assert(offsetof(P_velmora_T, WPdata_Value) == 8);
static_assert(offsetof(P_velmora_T, omega_n2_Gain) == 88);
static_assert(offsetof(P_velmora_T, omega_n2_Gain_b) == 96);
static_assert(offsetof(P_velmora_T, Kp_u_P1) == 104, "first port block at 104");
static_assert(offsetof(P_velmora_T, ObsRateWeight_b) == 392 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, ObsDiffStep_h) == 400 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, ObsPoseWeight_a) == 408 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Delay_InitialCondition) == 848 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Memory3_X0) == 856 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, HeadingWrap_UpperSat) == 880 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, HeadingWrap_LowerSat) == 888 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, HeadingWrap_Gain) == 896 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, HeadingWrap_Period) == 904 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, ErrorWrap_UpperSat) == 912 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, ErrorWrap_LowerSat) == 920 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, ErrorWrap_Gain) == 928 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, ErrorWrap_Period) == 936 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, HeadingReset_Value) == 944 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Saturation_UpperSat) == 952 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Saturation_LowerSat) == 960 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, u_BT_Value) == 1160 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, SpeedReset_Value) == 1216 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, SurgeReset_Value) == 1224 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, RateReset_Value) == 1328 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, omega_n1_Gain) == 1336 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, omega_n3_Gain) == 1344 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Gain1_Gain) == 1592 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Gain_Gain) == 1600 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Final_Value) == 2040 - VELMORA_SHIFT);
static_assert(offsetof(P_velmora_T, Delay_DelayLength) == 2048 - VELMORA_SHIFT);
static_assert(sizeof(P_velmora_T) == 2056 - VELMORA_SHIFT);
static_assert(VELMORA_NUM_PARAM_FIELDS + 1 == 247 - 6 * (VELMORA_SHIFT / 48),
              "247 layout triples (241 in revision A)");
static_assert(sizeof(P_velmora_T) ==
                  8 * (VELMORA_NUM_PARAM_FIELDS - 1 + 9 + 2) + 4 + 4,
              "every field is a double except the matrix, the vector and the last integer");

// ---------------------------------------------------------------------------
// Block outputs: one double per signal, signal n at element n.
struct B_velmora_T {
  double Kp_u;                 // 0  surge proportional gain
  double Kp_psi;               // 1  heading proportional gain
  double Ki_psi;               // 2  heading integral gain
  double Ki_u;                 // 3  surge integral gain
  double Kd_psi;               // 4  yaw-rate gain
#ifndef VQ_VELMORA_REVISION_A
  double Delta;                // 5  look-ahead distance, m
#endif
  double reset;                // reset command
  double u_r;                  // commanded surge speed, m/s
  double x;                    // measured position, first coordinate, m
  double y;                    // measured position, second coordinate, m
  double psi;                  // measured heading, rad (not wrapped)
  double VSP_on;               // VSP enable
  double Delay[3];             // observer delay output
  double Memory3[3];           // observer memory output
  double e_psi;                // wrapped heading error, rad
  double HeadingReset;         // reset value of the heading integrator
  double Saturation;           // limited heading command, rad
  double SpeedReset;           // reset value of u_d
  double Integrator_pos_gui;   // desired surge speed u_d, m/s
  double e_u;                  // surge-speed error u_hat - u_d, m/s
  double SurgeReset;           // reset value of the surge integrator
  double u_vsp;                // surge command
  double RateReset;            // reset value of the rate of u_d
  double Integrator_vel_gui;   // rate of u_d, m/s^2
  double accel;                // reference-model acceleration, m/s^3
  double Product1;             // surge integrand Ki_u * e_u
  double Product6;             // heading integrand Ki_psi * e_psi
  double Gain1[2];             // logged commands
  double Gain;                 // delta
  double omega_VSP;            // VSP speed command
  double k;                    // waypoint index
  double psi_d;                // desired heading, rad (not wrapped)
  double WP_x;                 // target waypoint, first coordinate
  double WP_y;                 // target waypoint, second coordinate
  double error_X;              // target minus position, first coordinate
  double error_Y;              // target minus position, second coordinate
  double nu[3];                // estimated body velocity (u, v, r)
  double eta_dot_filtered[3];  // filtered pose rate
  double eta_filtered[3];      // filtered pose
};
static_assert(sizeof(B_velmora_T) == VELMORA_NUM_SIGNALS * sizeof(double));
#ifdef VQ_VELMORA_REVISION_A
static_assert(offsetof(B_velmora_T, reset) == 8 * 5);
static_assert(offsetof(B_velmora_T, k) == 8 * 34);
static_assert(offsetof(B_velmora_T, nu) == 8 * 40);
#else
static_assert(offsetof(B_velmora_T, reset) == 8 * 6);
static_assert(offsetof(B_velmora_T, e_psi) == 8 * 18);
static_assert(offsetof(B_velmora_T, omega_VSP) == 8 * 34);
static_assert(offsetof(B_velmora_T, k) == 8 * 35);
static_assert(offsetof(B_velmora_T, nu) == 8 * 41);
static_assert(offsetof(B_velmora_T, eta_filtered) == 8 * 47);
#endif

// Continuous states.
struct X_velmora_T {
  double Integrator_CSTATE;          // heading integral term
  double Integrator_pos_gui_CSTATE;  // u_d
  double Integrator2_CSTATE;         // surge integral term
  double Integrator_vel_gui_CSTATE;  // rate of u_d
};
static_assert(sizeof(X_velmora_T) == VELMORA_NUM_CONT_STATES * sizeof(double));

// Work record.
struct DW_velmora_T {
  double Delay_DSTATE[3];
#define VELMORA_DWORK1(p) double p##_DWORK1;
  VELMORA_FIRST_PORTS(VELMORA_DWORK1)
  double Memory3_PreviousInput[3];
  VELMORA_SECOND_PORTS(VELMORA_DWORK1)
#undef VELMORA_DWORK1
  double i;  // waypoint index
  void *ToFile_PWORK;
  void *nu_hat_PWORK;
  void *ToFile1_PWORK;
  void *ToFile3_PWORK;
  void *ToFile2_PWORK;
  void *ToFile5_PWORK;
  void *ToFile4_PWORK;
  int32_t VQCorvaneSignalProbe_DWORK2;
  IntegratorIWork Integrator_IWORK;
  IntegratorIWork Integrator_pos_gui_IWORK;
  IntegratorIWork Integrator2_IWORK;
  IntegratorIWork Integrator_vel_gui_IWORK;
  ToFileIWork ToFile_IWORK;
  ToFileIWork nu_hat_IWORK;
  ToFileIWork ToFile1_IWORK;
  ToFileIWork ToFile3_IWORK;
  ToFileIWork ToFile2_IWORK;
  ToFileIWork ToFile5_IWORK;
  ToFileIWork ToFile4_IWORK;
#define VELMORA_DWORK2(p) uint8_t p##_DWORK2[13];
  VELMORA_FIRST_PORTS(VELMORA_DWORK2)
  VELMORA_SECOND_PORTS(VELMORA_DWORK2)
#undef VELMORA_DWORK2
  uint8_t VQCorvaneSignalProbe_DWORK1[13];
  uint8_t VQCorvaneSignalProbe_DWORK3[56];
};

#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(offsetof(DW_velmora_T, i) == 8 * (3 + VELMORA_NUM_PORTS + 3));
static_assert(offsetof(DW_velmora_T, ToFile_PWORK) == 8 * (3 + VELMORA_NUM_PORTS + 3) + 8);
static_assert(offsetof(DW_velmora_T, Kp_u_DWORK2) ==
              offsetof(DW_velmora_T, ToFile_PWORK) + 7 * 4 + 4 + 4 * 4 + 7 * 8);
static_assert(offsetof(DW_velmora_T, VQCorvaneSignalProbe_DWORK3) + 56 ==
                  offsetof(DW_velmora_T, ToFile_PWORK) + 7 * 4 + 4 + 4 * 4 + 7 * 8 +
                      13 * VELMORA_NUM_PORTS + 13 + 56,
              "work record as laid out on the 32-bit target");
#ifdef VQ_VELMORA_REVISION_A
static_assert(offsetof(DW_velmora_T, VQCorvaneSignalProbe_DWORK3) + 56 == 964);
#else
static_assert(offsetof(DW_velmora_T, VQCorvaneSignalProbe_DWORK3) + 56 == 985);
#endif
#endif

// Zero-crossing state bytes, all watching the reset input.
struct PrevZCX_velmora_T {
  ZCSigState Delay_Reset_ZCE;               // observer delay
  ZCSigState Integrator_Reset_ZCE;          // heading integrator
  ZCSigState Integrator_pos_gui_Reset_ZCE;  // u_d
  ZCSigState Integrator2_Reset_ZCE;         // surge integrator
  ZCSigState Integrator_vel_gui_Reset_ZCE;  // rate of u_d
};
static_assert(sizeof(PrevZCX_velmora_T) == 5);

// ---------------------------------------------------------------------------
// Records. The parameter image, its layout table and the copies are defined in
// velmora_data.cpp, the block outputs, states and work data in velmora.cpp.
VQ_EXPORT const P_velmora_T velmora_P;
VQ_EXPORT const int32_t P_velmora_T_sizes[][3];
VQ_EXPORT P_velmora_T rtParameter[2];
VQ_EXPORT double vq_extout[VELMORA_NUM_OUTPUTS];

extern B_velmora_T velmora_B;
extern X_velmora_T velmora_X;
extern DW_velmora_T velmora_DW;
extern PrevZCX_velmora_T velmora_PrevZCX;
extern ModelObject *const velmora_M;

// Registration and step functions.
ModelObject *velmora(void);
void velmora_initialize(void);
void velmora_output(void);
void velmora_update(void);
void velmora_derivatives(void);
void velmora_terminate(void);

#endif
