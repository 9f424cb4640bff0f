// Maneuvering controller kestrun: registration and step functions.
//
// Every evaluation of the output function computes the whole controller from
// the current inputs and states: heading wrap, path-parameter integrator,
// elliptic path and desired heading, pose error, derivative-filter observer,
// speed assignment, virtual control, control-law integrator, backstepping
// control law, gradient V_s, actuator commands and the path-parameter rate.
// Blocks marked "major only" (zero-crossing checks, resets and initial-
// condition loads, constant copies, ToFile logging, the VSP speed rule) run
// only while stepKind is 1. In the integrator stages whose block outputs a
// later stage replaces (stageReplaced), only what the derivatives read is
// computed: the wrapped heading error, the command tau and the actuator
// commands wait for the stage whose outputs stay. Parameters are read from the
// read-side copy at the moment of use.
#include "models/kestrun/kestrun.h"

#include <cmath>

#include "blocks/actuators.h"
#include "blocks/integrator.h"
#include "blocks/observer.h"
#include "blocks/path_following.h"
#include "blocks/thrust_allocation.h"
#include "runtime/rt_memo.h"
#include "runtime/rt_tofile_set.h"

B_kestrun_T kestrun_B;
X_kestrun_T kestrun_X;
DW_kestrun_T kestrun_DW;
PrevZCX_kestrun_T kestrun_PrevZCX;

static ModelObject kestrun_M_;
ModelObject *const kestrun_M = &kestrun_M_;
static rt_DataLoggingInfo kestrun_DataLoggingInfo;
// The integrator's saved states and stage slopes.
static double kestrun_IntegratorWork[VQ_INTEGRATOR_WORK_PER_STATE * KESTRUN_NUM_CONT_STATES];

// The read-side parameter record, looked up afresh at every use.
#define kestrun_Prm (rtParameter[READSIDE])

namespace {

// ToFile blocks in work-item order (also the open and close order).
enum {
  TF_THRUST_G, TF_U_D_T, TF_V_S, TF_S_DOT, TF_ETA_D, TF_S, TF_ETA, TF_LYAP_V_S, TF_NU_HAT,
  TF_COUNT
};

const ToFileBlock kToFileBlocks[TF_COUNT] = {
    VQ_TOFILE_BLOCK("thrust_g.mat", "thrust_g", 4), VQ_TOFILE_BLOCK("u_d_t.mat", "u_d_t", 2),
    VQ_TOFILE_BLOCK("v_s.mat", "v_s", 2),           VQ_TOFILE_BLOCK("s_dot.mat", "s_dot", 2),
    VQ_TOFILE_BLOCK("eta_d.mat", "eta_d", 4),       VQ_TOFILE_BLOCK("s.mat", "s", 2),
    VQ_TOFILE_BLOCK("eta.mat", "eta", 4),           VQ_TOFILE_BLOCK("lyap_V_s.mat", "lyap_V_s", 2),
    VQ_TOFILE_BLOCK("nu_hat.mat", "nu_hat", 4),
};

const ToFileWork kToFileWork[TF_COUNT] = {
    {&kestrun_DW.ToFile_PWORK, &kestrun_DW.ToFile_IWORK},
    {&kestrun_DW.ToFile_PWORK_a, &kestrun_DW.ToFile_IWORK_d},
    {&kestrun_DW.ToFile1_PWORK, &kestrun_DW.ToFile1_IWORK},
    {&kestrun_DW.ToFile2_PWORK, &kestrun_DW.ToFile2_IWORK},
    {&kestrun_DW.ToFile_PWORK_b, &kestrun_DW.ToFile_IWORK_g},
    {&kestrun_DW.ToFile3_PWORK, &kestrun_DW.ToFile3_IWORK},
    {&kestrun_DW.ToFile1_PWORK_b, &kestrun_DW.ToFile1_IWORK_c},
    {&kestrun_DW.ToFile4_PWORK, &kestrun_DW.ToFile4_IWORK},
    {&kestrun_DW.nu_hat_PWORK, &kestrun_DW.nu_hat_IWORK},
};

// Each open block's lane (rt_ToFileSetOpenFailed).
ToFileLane *toFileLanes[TF_COUNT];

const ToFileSet kToFile = {kToFileBlocks, kToFileWork, TF_COUNT, toFileLanes};

// Appends one column [t1; values] to a ToFile block. Returns true when the
// write failed (errorText is set): the output function must end at once.
[[gnu::always_inline]] inline bool log_failed(int block, const double *values) {
  return rt_ToFileSetLogFailed(kToFile, block, kestrun_M, values);
}

// Revision B steers along the line of sight toward the path.
#ifdef VQ_KESTRUN_REVISION_B
constexpr bool kLineOfSight = true;
#else
constexpr bool kLineOfSight = false;
#endif

// Values of one evaluation of the output function that are not signals.
struct StepValues {
  PathPoint path;
  PoseError error;
  double z1[3];  // pose error with the wrapped heading error
  SpeedAssignment speed;
  BacksteppingGains gains;
  double Rt_eta_ds[3];  // R^T eta_d^s
  double alpha1[3];     // virtual control
  double alpha1s[3];    // derivative of alpha_1 with respect to s
};

// Heading wrap of the measured heading into [-pi, pi].
// The same in every evaluation of a step: the last result is kept.
void measured_heading(B_kestrun_T &B) {
  static rt_Memo<5, 1> wrap;
  const double args[5] = {B.psi, kestrun_Prm.HeadingWrap_UpperSat, kestrun_Prm.HeadingWrap_LowerSat,
                          kestrun_Prm.HeadingWrap_Gain, kestrun_Prm.HeadingWrap_Period};
  B.psi_m = rt_Kept(wrap, args,
                    [&] { return vq_angle_wrap(args[0], args[1], args[2], args[3], args[4]); });
}

// Path-parameter integrator s: reset on any zero crossing of the reset input,
// initial load at the first major step after start.
void path_parameter(bool major, B_kestrun_T &B) {
  vq_integrator_reset(major, &kestrun_PrevZCX.Integrator_Reset_ZCE, B.reset,
                      kestrun_DW.Integrator_IWORK, &kestrun_Prm.s_Constant_Value, &B.s_Constant,
                      &kestrun_X.Integrator_CSTATE, 1);
  B.s = kestrun_X.Integrator_CSTATE;
}

// Elliptic path at s and the desired pose eta_d, then the desired-heading wrap.
void desired_pose(B_kestrun_T &B, PathPoint &path) {
  vq_path_point(B.s, B.r_x, B.r_y, B.x_c, B.y_c, path);
  const double psi_d = vq_path_heading(path, kLineOfSight, B.x, B.y, B.Delta);
  vq_path_curvature(B.r_x, B.r_y, path);
  B.eta_d[0] = path.x_d;
  B.eta_d[1] = path.y_d;
  B.eta_d[2] = psi_d;
  B.psi_d_wrapped =
      vq_angle_wrap(B.eta_d[2], kestrun_Prm.DesiredWrap_UpperSat, kestrun_Prm.DesiredWrap_LowerSat,
                    kestrun_Prm.DesiredWrap_Gain, kestrun_Prm.DesiredWrap_Period);
}

// Pose error in body axes; only z_1 carries the wrapped heading error, the
// virtual control and V_s use the unwrapped one. z_1 feeds only the command
// tau: without it (withZ1 false) the wrap is not computed.
void pose_error(const B_kestrun_T &B, StepValues &v, bool withZ1) {
  vq_pose_error(B.x, B.y, B.psi_m, B.eta_d[0], B.eta_d[1], B.psi_d_wrapped, v.error);
  if (!withZ1) return;
  const double w =
      vq_angle_wrap(v.error.e[2], kestrun_Prm.ErrorWrap_UpperSat, kestrun_Prm.ErrorWrap_LowerSat,
                    kestrun_Prm.ErrorWrap_Gain, kestrun_Prm.ErrorWrap_Period);
  v.z1[0] = v.error.z1r[0];
  v.z1[1] = v.error.z1r[1];
  v.z1[2] = w;
}

// Derivative-filter observer of the body velocity nu from the wrapped pose.
// The integrator stages find the estimate of the major evaluation kept.
void observer(bool major, B_kestrun_T &B) {
  const double eta_m[3] = {B.x, B.y, B.psi_m};
  vq_observer_delay(major, &kestrun_PrevZCX.Delay_Reset_ZCE, B.reset,
                    kestrun_Prm.Delay_InitialCondition, kestrun_DW.Delay_DSTATE, B.Delay);
  vq_observer_memory(major, kestrun_DW.Memory3_PreviousInput, B.Memory3);
  vq_observer_estimate(B.Delay, eta_m, B.Memory3, kestrun_Prm.ObsPoseWeight_a,
                       kestrun_Prm.ObsDiffStep_h, kestrun_Prm.ObsRateWeight_b, B.eta_filtered,
                       B.eta_dot_filtered, B.nu);
}

// Speed assignment ("Tracking update law"): v_s and the speed along the path u_d_t.
void speed_assignment(B_kestrun_T &B, StepValues &v) {
  vq_speed_assignment(v.path, B.r_x, B.r_y, B.u_d, v.speed);
  B.u_d_t = v.speed.u_d_t;
  B.v_s = v.speed.v_s;
}

// Virtual control alpha_1 from the gain inputs.
void virtual_control(const B_kestrun_T &B, StepValues &v) {
  v.gains = {
      {B.K_p_x, B.K_p_y, B.K_p_psi}, {B.K_d_u, B.K_d_v, B.K_d_r}, {B.K_b_u, B.K_b_v, B.K_b_r}};
  vq_virtual_control(v.gains, v.error, v.path, v.speed.v_s, v.Rt_eta_ds, v.alpha1);
}

// Control-law integrator (the integral of z_2): reset on any zero crossing of
// the reset input, initial load at the first major step after start.
void control_law_integrator(bool major, B_kestrun_T &B) {
  vq_integrator_reset(major, &kestrun_PrevZCX.Integrator_Reset_ZCE_p, B.reset,
                      kestrun_DW.Integrator_IWORK_p, kestrun_Prm.ControlLaw_Constant_Value, B.xi0,
                      kestrun_X.Integrator_CSTATE_a, 3);
}

// Backstepping control law: z_2 and, withTau, the command tau.
void control_law(B_kestrun_T &B, StepValues &v, bool withTau) {
  if (!withTau) {
    vq_backstepping_rates(B.nu, v.error, v.path, v.speed, v.alpha1, v.gains, B.z_2, v.alpha1s);
    return;
  }
  vq_backstepping_law(B.nu, v.error, v.z1, v.path, v.speed, v.alpha1, v.gains,
                      kestrun_X.Integrator_CSTATE_a, kestrun_Prm.M, B.z_2, v.alpha1s, B.tau);
}

// Actuator commands from tau. Revision A limits the VSP angle and the
// bow-thruster demand of the thrust allocation and passes the surge force on;
// revision B limits the VSP angle and thrust and keeps the bow thruster at 0.
void actuators(B_kestrun_T &B) {
#ifdef VQ_KESTRUN_REVISION_B
  B.alpha_VSP =
      vq_saturation(-B.tau[2], kestrun_Prm.Saturation_UpperSat, kestrun_Prm.Saturation_LowerSat);
  B.u_BT = vq_saturation(0.0, kestrun_Prm.Saturation1_UpperSat, kestrun_Prm.Saturation1_LowerSat);
  B.u_VSP =
      vq_saturation(B.tau[0], kestrun_Prm.Saturation2_UpperSat, kestrun_Prm.Saturation2_LowerSat);
#else
  B.u_VSP = B.tau[0];
  B.alpha_VSP =
      vq_saturation(-B.tau[2], kestrun_Prm.Saturation_UpperSat, kestrun_Prm.Saturation_LowerSat);
  B.u_BT = vq_saturation(vq_bow_thruster_demand(B.tau[0], B.tau[2]),
                         kestrun_Prm.Saturation1_UpperSat, kestrun_Prm.Saturation1_LowerSat);
#endif
}

// Major steps only: the VSP speed rule, then the logs of s_dot, eta_d (with
// the wrapped desired heading), s, the measured pose, the Lyapunov value
// (logged as 0.0) and nu. Returns true when a write failed: the logs after it
// are not written.
bool speed_rule_and_logs(B_kestrun_T &B) {
  B.omega_VSP = vq_vsp_speed(B.VSP_on);
  if (log_failed(TF_S_DOT, &B.s_dot)) return true;
  const double etad_col[3] = {B.eta_d[0], B.eta_d[1], B.psi_d_wrapped};
  if (log_failed(TF_ETA_D, etad_col)) return true;
  if (log_failed(TF_S, &B.s)) return true;
  const double eta_col[3] = {B.x, B.y, B.psi_m};
  if (log_failed(TF_ETA, eta_col)) return true;
  const double zero = 0.0;
  if (log_failed(TF_LYAP_V_S, &zero)) return true;
  return log_failed(TF_NU_HAT, B.nu);
}

}  // namespace

ModelObject *kestrun(void) {
  ModelRegistration reg = {};
  reg.blockOutputs = &kestrun_B;
  reg.blockOutputsSize = sizeof(kestrun_B);
  reg.parameters = &rtParameter[READSIDE];
  reg.contStates = &kestrun_X.Integrator_CSTATE;
  reg.workData = &kestrun_DW;
  reg.workDataSize = sizeof(kestrun_DW);
  reg.loggingInfo = &kestrun_DataLoggingInfo;
  reg.outputFcn = kestrun_output;
  reg.derivativesFcn = kestrun_derivatives;
  reg.baseStep = KESTRUN_BASE_STEP;
  reg.numContStates = KESTRUN_NUM_CONT_STATES;
  reg.integratorWork = kestrun_IntegratorWork;
  return rt_RegisterModel(kestrun_M, &reg);
}

void kestrun_initialize(void) {
  kestrun_B.s_Constant = kestrun_Prm.s_Constant_Value;
  kestrun_B.xi0[0] = kestrun_Prm.ControlLaw_Constant_Value[0];
  kestrun_B.xi0[1] = kestrun_Prm.ControlLaw_Constant_Value[1];
  kestrun_B.xi0[2] = kestrun_Prm.ControlLaw_Constant_Value[2];

  if (rt_ToFileSetOpenFailed(kToFile, kestrun_M)) return;

  kestrun_PrevZCX.Integrator_Reset_ZCE = UNINITIALIZED_ZCSIG;
  kestrun_PrevZCX.Delay_Reset_ZCE = UNINITIALIZED_ZCSIG;
  kestrun_PrevZCX.Integrator_Reset_ZCE_p = UNINITIALIZED_ZCSIG;

  vq_integrator_start(kestrun_M->firstInitCond != 0, &kestrun_X.Integrator_CSTATE, 1,
                      kestrun_DW.Integrator_IWORK);

  kestrun_DW.Delay_DSTATE[0] = kestrun_Prm.Delay_InitialCondition;
  kestrun_DW.Delay_DSTATE[1] = kestrun_Prm.Delay_InitialCondition;
  kestrun_DW.Delay_DSTATE[2] = kestrun_Prm.Delay_InitialCondition;
  kestrun_DW.Memory3_PreviousInput[0] = kestrun_Prm.Memory3_X0[0];
  kestrun_DW.Memory3_PreviousInput[1] = kestrun_Prm.Memory3_X0[1];
  kestrun_DW.Memory3_PreviousInput[2] = kestrun_Prm.Memory3_X0[2];

  vq_integrator_start(kestrun_M->firstInitCond != 0, kestrun_X.Integrator_CSTATE_a, 3,
                      kestrun_DW.Integrator_IWORK_p);

  if (kestrun_M->firstInitCond) kestrun_M->firstInitCond = 0;
}

// Step thread: no allocation, no lock; the only output is a ToFile block's
// element-limit notice. The blocks in block order; a failed ToFile write ends
// the evaluation there.
void kestrun_output(void) {
  rt_OutputTimeAdvance(kestrun_M);
  const bool major = kestrun_M->stepKind == 1;
  const bool seen = kestrun_M->stageReplaced == 0;  // outputs that stay
  B_kestrun_T &B = kestrun_B;
  StepValues v;

  measured_heading(B);
  path_parameter(major, B);
  desired_pose(B, v.path);
  pose_error(B, v, seen);
  observer(major, B);
  speed_assignment(B, v);
  virtual_control(B, v);
  control_law_integrator(major, B);
  control_law(B, v, seen);
  if (major && log_failed(TF_THRUST_G, B.tau)) return;

  const double V_s = vq_path_gradient(v.Rt_eta_ds, v.error, B.z_2, kestrun_Prm.M, v.alpha1s);
  if (seen) actuators(B);
  if (major) {
    if (log_failed(TF_U_D_T, &B.u_d_t)) return;
    if (log_failed(TF_V_S, &B.v_s)) return;
  }

  // Path-parameter rate.
  B.s_dot = B.v_s - V_s * B.my;
  if (major && speed_rule_and_logs(B)) return;
}

void kestrun_update(void) {
  vq_integrator_loaded(kestrun_DW.Integrator_IWORK);
  if (kestrun_M->stepKind == 1) {
    vq_observer_update(kestrun_B.eta_filtered, kestrun_B.eta_dot_filtered, kestrun_DW.Delay_DSTATE,
                       kestrun_DW.Memory3_PreviousInput);
  }
  vq_integrator_loaded(kestrun_DW.Integrator_IWORK_p);
  rt_UpdateTimeAdvance(kestrun_M);
}

void kestrun_derivatives(void) {
  double *dx = kestrun_M->derivatives;
  dx[0] = kestrun_B.s_dot;
  dx[1] = kestrun_B.z_2[0];
  dx[2] = kestrun_B.z_2[1];
  dx[3] = kestrun_B.z_2[2];
}

void kestrun_terminate(void) { rt_ToFileSetClose(kToFile, kestrun_M); }
