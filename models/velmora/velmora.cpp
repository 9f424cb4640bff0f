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

#include "blocks/actuators.h"
#include "blocks/integrator.h"
#include "blocks/observer.h"
#include "blocks/waypoint_guidance.h"
#include "runtime/rt_memo.h"
#include "runtime/rt_tofile_set.h"

B_velmora_T velmora_B;
X_velmora_T velmora_X;
DW_velmora_T velmora_DW;
PrevZCX_velmora_T velmora_PrevZCX;

static ModelObject velmora_M_;
ModelObject *const velmora_M = &velmora_M_;
static rt_DataLoggingInfo velmora_DataLoggingInfo;
// The integrator's saved states and stage slopes.
static double velmora_IntegratorWork[VQ_INTEGRATOR_WORK_PER_STATE * VELMORA_NUM_CONT_STATES];

// The read-side parameter record, looked up afresh at every use.
#define velmora_Prm (rtParameter[READSIDE])

namespace {

// ToFile blocks in work-item order (also the open and close order).
enum { TF_U_D, TF_NU_HAT, TF_TAU_CONTR, TF_ERROR, TF_PSI_D, TF_ERROR_XY, TF_ETA, TF_COUNT };

const ToFileBlock kToFileBlocks[TF_COUNT] = {
    VQ_TOFILE_BLOCK("u_d.mat", "u_d", 2),
    VQ_TOFILE_BLOCK("nu_hat.mat", "nu_hat", 4),
    VQ_TOFILE_BLOCK("tau_contr.mat", "tau_contr", 3),
    VQ_TOFILE_BLOCK("error.mat", "error", 3),
    VQ_TOFILE_BLOCK("psi_d.mat", "psi_d", 2),
    VQ_TOFILE_BLOCK("error_XY.mat", "error", 3),
    VQ_TOFILE_BLOCK("eta.mat", "eta", 4),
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

// Each open block's lane (rt_ToFileSetOpenFailed).
ToFileLane *toFileLanes[TF_COUNT];

const ToFileSet kToFile = {kToFileBlocks, kToFileWork, TF_COUNT, toFileLanes};

// Appends one column [t1; values] to a ToFile block. Returns true when the
// write failed (errorText is set): the output function must end at once.
[[gnu::always_inline]] inline bool log_failed(int block, const double *values) {
  return rt_ToFileSetLogFailed(kToFile, block, velmora_M, values);
}

// Derivative-filter observer: delay with reset, pose filter, memory, rate
// filter, rotation into body axes with the measured (unwrapped) heading. The
// integrator stages find the estimate of the major evaluation kept.
void observer(bool major, B_velmora_T &B) {
  vq_observer_delay(major, &velmora_PrevZCX.Delay_Reset_ZCE, B.reset,
                    velmora_Prm.Delay_InitialCondition, velmora_DW.Delay_DSTATE, B.Delay);
  const double eta_m[3] = {B.x, B.y, B.psi};
  vq_observer_memory(major, velmora_DW.Memory3_PreviousInput, B.Memory3);
  vq_observer_estimate(B.Delay, eta_m, B.Memory3, velmora_Prm.ObsPoseWeight_a,
                       velmora_Prm.ObsDiffStep_h, velmora_Prm.ObsRateWeight_b, B.eta_filtered,
                       B.eta_dot_filtered, B.nu);
}

// Waypoint selection and desired heading: revision B steers along the line of
// sight of the active segment, revision A pursues the target waypoint.
void waypoint_guidance(B_velmora_T &B) {
#ifdef VQ_VELMORA_REVISION_A
  const WaypointGuidanceLaw law = VQ_PURE_PURSUIT;
  const double Delta = 0.0;
#else
  const WaypointGuidanceLaw law = VQ_LINE_OF_SIGHT;
  const double Delta = B.Delta;
#endif
  const WaypointGuidanceInput in = {
      B.x, B.y, B.reset, Delta, velmora_Prm.R_lim, velmora_Prm.WPdata_Value};
  WaypointGuidanceOutput out;
  vq_waypoint_guidance(law, in, velmora_DW.i, out);
  B.k = out.k;
  B.psi_d = out.psi_d;
  B.WP_x = out.WP_x;
  B.WP_y = out.WP_y;
  B.error_X = out.error_X;
  B.error_Y = out.error_Y;
}

// Heading error and the PID heading command with its limits. D is the yaw-rate
// term Kd_psi r, psi_w the wrapped measured heading.
void heading_command(bool major, B_velmora_T &B, double D, double psi_w) {
  // Heading and desired heading are the same in every evaluation of a step.
  static rt_Memo<5, 1> wrap;
  const double args[5] = {psi_w - B.psi_d, velmora_Prm.ErrorWrap_UpperSat,
                          velmora_Prm.ErrorWrap_LowerSat, velmora_Prm.ErrorWrap_Gain,
                          velmora_Prm.ErrorWrap_Period};
  B.e_psi =
      rt_Kept(wrap, args, [&] { return vq_angle_wrap(args[0], args[1], args[2], args[3], args[4]); });
  const double P = B.Kp_psi * B.e_psi;
  vq_integrator_reset(major, &velmora_PrevZCX.Integrator_Reset_ZCE, B.reset,
                      velmora_DW.Integrator_IWORK, &velmora_Prm.HeadingReset_Value, &B.HeadingReset,
                      &velmora_X.Integrator_CSTATE, 1);
  B.Saturation = vq_saturation(velmora_X.Integrator_CSTATE + (D + P),
                               velmora_Prm.Saturation_UpperSat, velmora_Prm.Saturation_LowerSat);
}

// Guidance-velocity reference model, first half: the desired surge speed u_d.
void desired_surge_speed(bool major, B_velmora_T &B) {
  vq_integrator_reset(major, &velmora_PrevZCX.Integrator_pos_gui_Reset_ZCE, B.reset,
                      velmora_DW.Integrator_pos_gui_IWORK, &velmora_Prm.SpeedReset_Value,
                      &B.SpeedReset, &velmora_X.Integrator_pos_gui_CSTATE, 1);
  B.Integrator_pos_gui = velmora_X.Integrator_pos_gui_CSTATE;
}

// Surge error and the PI surge command.
void surge_command(bool major, B_velmora_T &B) {
  B.e_u = B.nu[0] - B.Integrator_pos_gui;
  const double U = B.Kp_u * B.e_u;
  vq_integrator_reset(major, &velmora_PrevZCX.Integrator2_Reset_ZCE, B.reset,
                      velmora_DW.Integrator2_IWORK, &velmora_Prm.SurgeReset_Value, &B.SurgeReset,
                      &velmora_X.Integrator2_CSTATE, 1);
  B.u_vsp = (0.0 - U) - velmora_X.Integrator2_CSTATE;
}

// Guidance-velocity reference model, second half: the rate of u_d and the
// model's acceleration from the commanded surge speed u_r.
void reference_model(bool major, B_velmora_T &B) {
  vq_integrator_reset(major, &velmora_PrevZCX.Integrator_vel_gui_Reset_ZCE, B.reset,
                      velmora_DW.Integrator_vel_gui_IWORK, &velmora_Prm.RateReset_Value,
                      &B.RateReset, &velmora_X.Integrator_vel_gui_CSTATE, 1);
  B.Integrator_vel_gui = velmora_X.Integrator_vel_gui_CSTATE;
  B.accel =
      (velmora_Prm.omega_n1_Gain * B.u_r - velmora_Prm.omega_n3_Gain * B.Integrator_pos_gui) -
      ((velmora_Prm.omega_n2_Gain_b + velmora_Prm.omega_n2_Gain_b) * velmora_Prm.omega_n2_Gain) *
          B.Integrator_vel_gui;
}

// Major steps only: the logs of the error pair, the desired heading, the
// waypoint error and the measured pose. Returns true when a write failed: the
// logs after it are not written.
bool error_and_pose_logs(const B_velmora_T &B) {
  const double error[2] = {B.e_u, B.e_psi};
  if (log_failed(TF_ERROR, error)) return true;
  const double psi_d[1] = {B.psi_d};
  if (log_failed(TF_PSI_D, psi_d)) return true;
  const double error_xy[2] = {B.error_X, B.error_Y};
  if (log_failed(TF_ERROR_XY, error_xy)) return true;
  const double eta[3] = {B.x, B.y, B.psi};
  return log_failed(TF_ETA, eta);
}

}  // namespace

ModelObject *velmora(void) {
  ModelRegistration reg = {};
  reg.blockOutputs = &velmora_B;
  reg.blockOutputsSize = sizeof(velmora_B);
  reg.parameters = &rtParameter[READSIDE];
  reg.contStates = &velmora_X.Integrator_CSTATE;
  reg.workData = &velmora_DW;
  reg.workDataSize = sizeof(velmora_DW);
  reg.loggingInfo = &velmora_DataLoggingInfo;
  reg.outputFcn = velmora_output;
  reg.derivativesFcn = velmora_derivatives;
  reg.baseStep = VELMORA_BASE_STEP;
  reg.numContStates = VELMORA_NUM_CONT_STATES;
  reg.integratorWork = velmora_IntegratorWork;
  return rt_RegisterModel(velmora_M, &reg);
}

void velmora_initialize(void) {
  velmora_B.HeadingReset = velmora_Prm.HeadingReset_Value;
  velmora_B.SpeedReset = velmora_Prm.SpeedReset_Value;
  velmora_B.SurgeReset = velmora_Prm.SurgeReset_Value;
  velmora_B.RateReset = velmora_Prm.RateReset_Value;

  if (rt_ToFileSetOpenFailed(kToFile, velmora_M)) return;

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

  const bool first = velmora_M->firstInitCond != 0;
  vq_integrator_start(first, &velmora_X.Integrator_CSTATE, 1, velmora_DW.Integrator_IWORK);
  vq_integrator_start(first, &velmora_X.Integrator_pos_gui_CSTATE, 1,
                      velmora_DW.Integrator_pos_gui_IWORK);
  vq_integrator_start(first, &velmora_X.Integrator2_CSTATE, 1, velmora_DW.Integrator2_IWORK);
  vq_integrator_start(first, &velmora_X.Integrator_vel_gui_CSTATE, 1,
                      velmora_DW.Integrator_vel_gui_IWORK);

  if (velmora_M->firstInitCond) velmora_M->firstInitCond = 0;
}

// Step thread: no allocation, no lock; the only output is a ToFile block's
// element-limit notice. The blocks in block order; a failed ToFile write ends
// the evaluation there.
void velmora_output(void) {
  rt_OutputTimeAdvance(velmora_M);
  const bool major = velmora_M->stepKind == 1;
  B_velmora_T &B = velmora_B;

  observer(major, B);
  // Yaw-rate term and wrapped heading.
  const double D = B.Kd_psi * B.nu[2];
  // The same in every evaluation of a step: the last result is kept.
  static rt_Memo<5, 1> wrap;
  const double wrapArgs[5] = {B.psi, velmora_Prm.HeadingWrap_UpperSat,
                              velmora_Prm.HeadingWrap_LowerSat, velmora_Prm.HeadingWrap_Gain,
                              velmora_Prm.HeadingWrap_Period};
  const double psi_w = rt_Kept(wrap, wrapArgs, [&] {
    return vq_angle_wrap(wrapArgs[0], wrapArgs[1], wrapArgs[2], wrapArgs[3], wrapArgs[4]);
  });
  waypoint_guidance(B);
  heading_command(major, B, D, psi_w);
  if (major) B.omega_VSP = vq_vsp_speed(B.VSP_on);
  desired_surge_speed(major, B);
  surge_command(major, B);
  reference_model(major, B);

  // Integrands of the surge and heading integrators.
  B.Product1 = B.Ki_u * B.e_u;
  B.Product6 = B.Ki_psi * B.e_psi;

  if (major) {
    const double u_d[1] = {B.Integrator_pos_gui};
    if (log_failed(TF_U_D, u_d)) return;
    if (log_failed(TF_NU_HAT, B.nu)) return;
  }

  // Output gains: the logged command pair and delta.
  B.Gain1[0] = velmora_Prm.Gain1_Gain * B.u_vsp;
  B.Gain1[1] = velmora_Prm.Gain1_Gain * B.Saturation;
  if (major && log_failed(TF_TAU_CONTR, B.Gain1)) return;
  B.Gain = velmora_Prm.Gain_Gain * B.Saturation;
  if (major && error_and_pose_logs(B)) return;
}

void velmora_update(void) {
  if (velmora_M->stepKind == 1) {
    vq_observer_update(velmora_B.eta_filtered, velmora_B.eta_dot_filtered, velmora_DW.Delay_DSTATE,
                       velmora_DW.Memory3_PreviousInput);
  }
  vq_integrator_loaded(velmora_DW.Integrator_IWORK);
  vq_integrator_loaded(velmora_DW.Integrator_pos_gui_IWORK);
  vq_integrator_loaded(velmora_DW.Integrator2_IWORK);
  vq_integrator_loaded(velmora_DW.Integrator_vel_gui_IWORK);
  rt_UpdateTimeAdvance(velmora_M);
}

void velmora_derivatives(void) {
  double *dx = velmora_M->derivatives;
  dx[0] = velmora_B.Product6;
  dx[1] = velmora_B.Integrator_vel_gui;
  dx[2] = velmora_B.Product1;
  dx[3] = velmora_B.accel;
}

void velmora_terminate(void) { rt_ToFileSetClose(kToFile, velmora_M); }
