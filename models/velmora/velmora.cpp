// Waypoint heading and surge controller velmora: registration and step
// functions.
//
// Each evaluation of the output function runs the derivative-filter observer,
// the waypoint selection and desired heading, the heading PID command, the
// VSP speed rule, the guidance-velocity reference model and the surge PI
// command, the output gains and the ToFile logs, in that order. Blocks marked
// "major only" (zero-crossing checks, resets and initial-condition loads,
// constant copies, ToFile logging, the VSP speed rule) run only while stepKind
// is 1. Parameters are read from the read-side copy at the moment of use.
#include "models/velmora/velmora.h"

#include <cmath>

#include "blocks/observer.h"

B_velmora_T velmora_B;
X_velmora_T velmora_X;
DW_velmora_T velmora_DW;
PrevZCX_velmora_T velmora_PrevZCX;

static ModelObject velmora_M_;
ModelObject *const velmora_M = &velmora_M_;
static rt_DataLoggingInfo velmora_DataLoggingInfo;

// The read-side parameter record, looked up afresh at every use.
#define velmora_Prm (rtParameter[READSIDE])

namespace {

// ToFile blocks in work-item order (also the open and close order).
enum { TF_U_D, TF_NU_HAT, TF_TAU_CONTR, TF_ERROR, TF_PSI_D, TF_ERROR_XY, TF_ETA, TF_COUNT };

const ToFileBlock kToFile[TF_COUNT] = {
    VQ_TOFILE_BLOCK("u_d.mat", "u_d", 2),
    VQ_TOFILE_BLOCK("nu_hat.mat", "nu_hat", 4),
    VQ_TOFILE_BLOCK("tau_contr.mat", "tau_contr", 3),
    VQ_TOFILE_BLOCK("error.mat", "error", 3),
    VQ_TOFILE_BLOCK("psi_d.mat", "psi_d", 2),
    VQ_TOFILE_BLOCK("error_XY.mat", "error", 3),
    VQ_TOFILE_BLOCK("eta.mat", "eta", 4),
};

struct ToFileWork {
  void **pwork;
  ToFileIWork *iwork;
};

const ToFileWork kToFileWork[TF_COUNT] = {
    {&velmora_DW.ToFile_PWORK, &velmora_DW.ToFile_IWORK},
    {&velmora_DW.nu_hat_PWORK, &velmora_DW.nu_hat_IWORK},
    {&velmora_DW.ToFile1_PWORK, &velmora_DW.ToFile1_IWORK},
    {&velmora_DW.ToFile3_PWORK, &velmora_DW.ToFile3_IWORK},
    {&velmora_DW.ToFile2_PWORK, &velmora_DW.ToFile2_IWORK},
    {&velmora_DW.ToFile5_PWORK, &velmora_DW.ToFile5_IWORK},
    {&velmora_DW.ToFile4_PWORK, &velmora_DW.ToFile4_IWORK},
};

// Appends one column [t1; values] to a ToFile block. Returns true when the
// write failed (errorText is set): the output function must end at once.
bool log_failed(int block, const double *values) {
  return rt_ToFileLog(&kToFile[block], *kToFileWork[block].pwork, kToFileWork[block].iwork,
                      velmora_M->timeArray[1], values, &velmora_M->errorText) != 0;
}

// Waypoint table element (row, column), both counted from 1; the table is
// stored column by column, one waypoint per column.
double wp(int row, int col) { return velmora_Prm.WPdata_Value[2 * (col - 1) + (row - 1)]; }

// Column number of an index already truncated toward zero; the callers pass
// only values from 1.0 to 5.0.
int wp_col(double v) { return static_cast<int>(v); }

// The waypoint index addresses the table only from 1.0 on. A smaller value or
// not-a-number (only a restored snapshot can hold one) restarts the route at 1.0.
void restart_if_outside_table(double &i) {
  if (!(i >= 1.0)) i = 1.0;
}

#ifdef VQ_VELMORA_REVISION_A

// Pure waypoint pursuit: i is the number of the target waypoint, 1 to 5.
void heading_controller(B_velmora_T &B) {
  double &i = velmora_DW.i;
  if (B.reset != 0.0) i = 1.0;
  restart_if_outside_table(i);

  double eX;
  double eY;
  if (i > 5.0) {
    eX = 0.0;
    eY = 0.0;
  } else {
    const int k = wp_col(std::trunc(i));
    eX = wp(1, k) - B.x;
    eY = wp(2, k) - B.y;
  }

  if (std::sqrt((eX * eX) * (eX * eX) + (eY * eY) * (eY * eY)) < velmora_Prm.R_lim) i += 1.0;

  double WP_x;
  double WP_y;
  if (i > 5.0) {
    WP_x = 4.0;
    WP_y = 0.0;
    i = 1.0;
  } else {
    WP_x = wp(1, wp_col(std::trunc(i)));
    WP_y = wp(2, wp_col(std::trunc(i)));
  }

  const int t = wp_col(std::trunc(i));
  const double psi_d = rt_atan2d_snf(wp(2, t) - B.y, wp(1, t) - B.x);

  B.k = i;
  B.psi_d = psi_d;
  B.WP_x = WP_x;
  B.WP_y = WP_y;
  B.error_X = eX;
  B.error_Y = eY;
}

#else

// Line-of-sight guidance along the active segment: i is the number of the
// waypoint at which the segment starts, its target is waypoint i + 1.
void heading_controller(B_velmora_T &B) {
  double &i = velmora_DW.i;
  if (B.reset != 0.0) i = 1.0;
  restart_if_outside_table(i);

  double eX;
  double eY;
  if (std::trunc(i + 1.0) > 5.0) {
    eX = 0.0;
    eY = 0.0;
  } else {
    const int k = wp_col(std::trunc(i + 1.0));
    eX = wp(1, k) - B.x;
    eY = wp(2, k) - B.y;
  }

  // Arrival: square root of the sum of the fourth powers of the differences.
  if (std::sqrt((eX * eX) * (eX * eX) + (eY * eY) * (eY * eY)) < velmora_Prm.R_lim) i += 1.0;

  // End of route: continue with segment 2.
  double WP_x;
  double WP_y;
  if (std::trunc(i + 1.0) > 5.0) {
    WP_x = 0.0;
    WP_y = 0.0;
    i = 2.0;
  } else {
    WP_x = wp(1, wp_col(std::trunc(i + 1.0)));
    WP_y = wp(2, wp_col(std::trunc(i + 1.0)));
  }

  const int j = wp_col(std::trunc(i));
  const int k = wp_col(std::trunc(i + 1.0));
  const double alpha = rt_atan2d_snf(wp(2, k) - wp(2, j), wp(1, k) - wp(1, j));
  const double e = (B.y - wp(2, j)) * std::cos(alpha) - (B.x - wp(1, j)) * std::sin(alpha);
  const double psi_d = std::atan(-e / B.Delta) + alpha;

  B.k = i;
  B.psi_d = psi_d;
  B.WP_x = WP_x;
  B.WP_y = WP_y;
  B.error_X = eX;
  B.error_Y = eY;
}

#endif

}  // namespace

ModelObject *velmora(void) {
  ModelRegistration reg;
  reg.blockOutputs = &velmora_B;
  reg.blockOutputsSize = sizeof(velmora_B);
  reg.parameters = &rtParameter[READSIDE];
  reg.contStates = &velmora_X.Integrator_CSTATE;
  reg.workData = &velmora_DW;
  reg.workDataSize = sizeof(velmora_DW);
  reg.loggingInfo = &velmora_DataLoggingInfo;
  reg.outputFcn = velmora_output;
  reg.derivativesFcn = velmora_derivatives;
  return rt_RegisterModel(velmora_M, &reg);
}

void velmora_initialize(void) {
  velmora_B.HeadingReset = velmora_Prm.HeadingReset_Value;
  velmora_B.SpeedReset = velmora_Prm.SpeedReset_Value;
  velmora_B.SurgeReset = velmora_Prm.SurgeReset_Value;
  velmora_B.RateReset = velmora_Prm.RateReset_Value;

  for (int b = 0; b < TF_COUNT; b++) {
    if (rt_ToFileOpen(&kToFile[b], kToFileWork[b].pwork, kToFileWork[b].iwork,
                      &velmora_M->errorText) != 0) {
      return;
    }
  }

  velmora_PrevZCX.Delay_Reset_ZCE = UNINITIALIZED_ZCSIG;
  velmora_PrevZCX.Integrator_Reset_ZCE = UNINITIALIZED_ZCSIG;
  velmora_PrevZCX.Integrator_pos_gui_Reset_ZCE = UNINITIALIZED_ZCSIG;
  velmora_PrevZCX.Integrator2_Reset_ZCE = UNINITIALIZED_ZCSIG;
  velmora_PrevZCX.Integrator_vel_gui_Reset_ZCE = UNINITIALIZED_ZCSIG;

  velmora_DW.Delay_DSTATE[0] = velmora_Prm.Delay_InitialCondition;
  velmora_DW.Delay_DSTATE[1] = velmora_Prm.Delay_InitialCondition;
  velmora_DW.Delay_DSTATE[2] = velmora_Prm.Delay_InitialCondition;
  velmora_DW.Memory3_PreviousInput[0] = velmora_Prm.Memory3_X0[0];
  velmora_DW.Memory3_PreviousInput[1] = velmora_Prm.Memory3_X0[1];
  velmora_DW.Memory3_PreviousInput[2] = velmora_Prm.Memory3_X0[2];

  velmora_DW.i = 1.0;

  if (velmora_M->firstInitCond) velmora_X.Integrator_CSTATE = 0.0;
  velmora_DW.Integrator_IWORK.IcNeedsLoading = 1;
  if (velmora_M->firstInitCond) velmora_X.Integrator_pos_gui_CSTATE = 0.0;
  velmora_DW.Integrator_pos_gui_IWORK.IcNeedsLoading = 1;
  if (velmora_M->firstInitCond) velmora_X.Integrator2_CSTATE = 0.0;
  velmora_DW.Integrator2_IWORK.IcNeedsLoading = 1;
  if (velmora_M->firstInitCond) velmora_X.Integrator_vel_gui_CSTATE = 0.0;
  velmora_DW.Integrator_vel_gui_IWORK.IcNeedsLoading = 1;

  if (velmora_M->firstInitCond) velmora_M->firstInitCond = 0;
}

void velmora_output(void) {
  rt_OutputTimeAdvance(velmora_M);
  const bool major = velmora_M->stepKind == 1;
  B_velmora_T &B = velmora_B;

  // Observer: delay with reset, pose filter, memory, rate filter, rotation
  // into body axes with the measured (unwrapped) heading.
  vq_observer_delay(major, &velmora_PrevZCX.Delay_Reset_ZCE, B.reset,
                    velmora_Prm.Delay_InitialCondition, velmora_DW.Delay_DSTATE, B.Delay);
  const double eta_m[3] = {B.x, B.y, B.psi};
  vq_observer_filter(B.Delay, eta_m, velmora_Prm.ObsPoseWeight_a, B.eta_filtered);
  vq_observer_memory(major, velmora_DW.Memory3_PreviousInput, B.Memory3);
  vq_observer_rate(B.eta_filtered, B.Delay, B.Memory3, velmora_Prm.ObsDiffStep_h,
                   velmora_Prm.ObsRateWeight_b, B.eta_dot_filtered);
  vq_observer_body(B.eta_dot_filtered, B.psi, B.nu);

  // Yaw-rate term and wrapped heading.
  const double D = B.Kd_psi * B.nu[2];
  const double psi_w = vq_angle_wrap(B.psi, velmora_Prm.HeadingWrap_UpperSat,
                                     velmora_Prm.HeadingWrap_LowerSat, velmora_Prm.HeadingWrap_Gain,
                                     velmora_Prm.HeadingWrap_Period);

  // Waypoint selection and desired heading.
  heading_controller(B);

  // Heading error, PID heading command with its limits.
  B.e_psi = vq_angle_wrap(psi_w - B.psi_d, velmora_Prm.ErrorWrap_UpperSat,
                          velmora_Prm.ErrorWrap_LowerSat, velmora_Prm.ErrorWrap_Gain,
                          velmora_Prm.ErrorWrap_Period);
  const double P = B.Kp_psi * B.e_psi;
  if (major) {
    B.HeadingReset = velmora_Prm.HeadingReset_Value;
    if (rt_ZCFcn(ANY_ZERO_CROSSING, &velmora_PrevZCX.Integrator_Reset_ZCE, B.reset) != 0 ||
        velmora_DW.Integrator_IWORK.IcNeedsLoading != 0) {
      velmora_X.Integrator_CSTATE = B.HeadingReset;
    }
  }
  const double v = velmora_X.Integrator_CSTATE + (D + P);
  if (velmora_Prm.Saturation_UpperSat < v) {
    B.Saturation = velmora_Prm.Saturation_UpperSat;
  } else if (velmora_Prm.Saturation_LowerSat > v) {
    B.Saturation = velmora_Prm.Saturation_LowerSat;
  } else {
    B.Saturation = v;
  }

  // VSP speed command.
  if (major) B.omega_VSP = B.VSP_on == 1.0 ? 0.3 : 0.0;

  // Desired surge speed.
  if (major) {
    B.SpeedReset = velmora_Prm.SpeedReset_Value;
    if (rt_ZCFcn(ANY_ZERO_CROSSING, &velmora_PrevZCX.Integrator_pos_gui_Reset_ZCE, B.reset) != 0 ||
        velmora_DW.Integrator_pos_gui_IWORK.IcNeedsLoading != 0) {
      velmora_X.Integrator_pos_gui_CSTATE = B.SpeedReset;
    }
  }
  B.Integrator_pos_gui = velmora_X.Integrator_pos_gui_CSTATE;

  // Surge error and PI surge command.
  B.e_u = B.nu[0] - B.Integrator_pos_gui;
  const double U = B.Kp_u * B.e_u;
  if (major) {
    B.SurgeReset = velmora_Prm.SurgeReset_Value;
    if (rt_ZCFcn(ANY_ZERO_CROSSING, &velmora_PrevZCX.Integrator2_Reset_ZCE, B.reset) != 0 ||
        velmora_DW.Integrator2_IWORK.IcNeedsLoading != 0) {
      velmora_X.Integrator2_CSTATE = B.SurgeReset;
    }
  }
  B.u_vsp = (0.0 - U) - velmora_X.Integrator2_CSTATE;

  // Rate of u_d and the reference model's acceleration.
  if (major) {
    B.RateReset = velmora_Prm.RateReset_Value;
    if (rt_ZCFcn(ANY_ZERO_CROSSING, &velmora_PrevZCX.Integrator_vel_gui_Reset_ZCE, B.reset) != 0 ||
        velmora_DW.Integrator_vel_gui_IWORK.IcNeedsLoading != 0) {
      velmora_X.Integrator_vel_gui_CSTATE = B.RateReset;
    }
  }
  B.Integrator_vel_gui = velmora_X.Integrator_vel_gui_CSTATE;
  B.accel = (velmora_Prm.omega_n1_Gain * B.u_r - velmora_Prm.omega_n3_Gain * B.Integrator_pos_gui) -
            ((velmora_Prm.omega_n2_Gain_b + velmora_Prm.omega_n2_Gain_b) * velmora_Prm.omega_n2_Gain) *
                B.Integrator_vel_gui;

  // Integrands of the surge and heading integrators.
  B.Product1 = B.Ki_u * B.e_u;
  B.Product6 = B.Ki_psi * B.e_psi;

  if (major) {
    const double u_d[1] = {B.Integrator_pos_gui};
    if (log_failed(TF_U_D, u_d)) return;
    if (log_failed(TF_NU_HAT, B.nu)) return;
  }

  B.Gain1[0] = velmora_Prm.Gain1_Gain * B.u_vsp;
  B.Gain1[1] = velmora_Prm.Gain1_Gain * B.Saturation;

  if (major) {
    if (log_failed(TF_TAU_CONTR, B.Gain1)) return;
  }

  B.Gain = velmora_Prm.Gain_Gain * B.Saturation;

  if (major) {
    const double error[2] = {B.e_u, B.e_psi};
    if (log_failed(TF_ERROR, error)) return;
    const double psi_d[1] = {B.psi_d};
    if (log_failed(TF_PSI_D, psi_d)) return;
    const double error_xy[2] = {B.error_X, B.error_Y};
    if (log_failed(TF_ERROR_XY, error_xy)) return;
    const double eta[3] = {B.x, B.y, B.psi};
    if (log_failed(TF_ETA, eta)) return;
  }
}

void velmora_update(void) {
  if (velmora_M->stepKind == 1) {
    vq_observer_update(velmora_B.eta_filtered, velmora_B.eta_dot_filtered, velmora_DW.Delay_DSTATE,
                       velmora_DW.Memory3_PreviousInput);
  }
  velmora_DW.Integrator_IWORK.IcNeedsLoading = 0;
  velmora_DW.Integrator_pos_gui_IWORK.IcNeedsLoading = 0;
  velmora_DW.Integrator2_IWORK.IcNeedsLoading = 0;
  velmora_DW.Integrator_vel_gui_IWORK.IcNeedsLoading = 0;
  rt_UpdateTimeAdvance(velmora_M);
}

void velmora_derivatives(void) {
  double *dx = velmora_M->derivatives;
  dx[0] = velmora_B.Product6;
  dx[1] = velmora_B.Integrator_vel_gui;
  dx[2] = velmora_B.Product1;
  dx[3] = velmora_B.accel;
}

void velmora_terminate(void) {
  for (int b = 0; b < TF_COUNT; b++) {
    rt_ToFileClose(&kToFile[b], kToFileWork[b].pwork, kToFileWork[b].iwork,
                   &velmora_M->errorText);
  }
}
