// Maneuvering controller kestrun: registration and step functions.
//
// Every evaluation of the output function computes the whole controller from
// the current inputs and states: heading wrap, path-parameter integrator,
// elliptic path and desired heading, pose error, derivative-filter observer,
// speed assignment, virtual control, control-law integrator, backstepping
// control law, gradient V_s, actuator commands and the path-parameter rate.
// Blocks marked "major only" (zero-crossing checks, resets and initial-
// condition loads, constant copies, ToFile logging, the VSP speed rule) run
// only while stepKind is 1. Parameters are read from the read-side copy at
// the moment of use.
#include "models/kestrun/kestrun.h"

#include <cmath>

#include "blocks/observer.h"
#include "blocks/thrust_allocation.h"

B_kestrun_T kestrun_B;
X_kestrun_T kestrun_X;
DW_kestrun_T kestrun_DW;
PrevZCX_kestrun_T kestrun_PrevZCX;

static ModelObject kestrun_M_;
ModelObject *const kestrun_M = &kestrun_M_;
static rt_DataLoggingInfo kestrun_DataLoggingInfo;

// The read-side parameter record, looked up afresh at every use.
#define kestrun_Prm (rtParameter[READSIDE])

namespace {

// ToFile blocks in work-item order (also the open and close order).
const ToFileBlock kToFile[9] = {
    VQ_TOFILE_BLOCK("thrust_g.mat", "thrust_g", 4), VQ_TOFILE_BLOCK("u_d_t.mat", "u_d_t", 2),
    VQ_TOFILE_BLOCK("v_s.mat", "v_s", 2),           VQ_TOFILE_BLOCK("s_dot.mat", "s_dot", 2),
    VQ_TOFILE_BLOCK("eta_d.mat", "eta_d", 4),       VQ_TOFILE_BLOCK("s.mat", "s", 2),
    VQ_TOFILE_BLOCK("eta.mat", "eta", 4),           VQ_TOFILE_BLOCK("lyap_V_s.mat", "lyap_V_s", 2),
    VQ_TOFILE_BLOCK("nu_hat.mat", "nu_hat", 4),
};

struct ToFileWork {
  void **pwork;
  ToFileIWork *iwork;
};

const ToFileWork kToFileWork[9] = {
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

enum { TF_THRUST_G, TF_U_D_T, TF_V_S, TF_S_DOT, TF_ETA_D, TF_S, TF_ETA, TF_LYAP_V_S, TF_NU_HAT };

// Appends one column [t1; values] to a ToFile block. Returns true when the
// write failed (errorText is set): the output function must end at once.
bool log_failed(int block, const double *values) {
  return rt_ToFileLog(&kToFile[block], *kToFileWork[block].pwork, kToFileWork[block].iwork,
                      kestrun_M->timeArray[1], values, &kestrun_M->errorText) != 0;
}

// y = A v for a 3x3 matrix stored column by column, each element accumulated
// from 0.0 over the columns in order.
void mat_vec(const double A[9], const double v[3], double y[3]) {
  for (int i = 0; i < 3; i++) {
    double acc = 0.0;
    for (int j = 0; j < 3; j++) acc += A[i + 3 * j] * v[j];
    y[i] = acc;
  }
}

// y = A^T v: y_i = sum over j of A(j, i) v_j, accumulated from 0.0.
void mat_t_vec(const double A[9], const double v[3], double y[3]) {
  for (int i = 0; i < 3; i++) {
    double acc = 0.0;
    for (int j = 0; j < 3; j++) acc += A[j + 3 * i] * v[j];
    y[i] = acc;
  }
}

// C = A B for 3x3 matrices stored column by column, accumulated from 0.0.
void mat_mul(const double A[9], const double B[9], double C[9]) {
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 3; i++) {
      double acc = 0.0;
      for (int k = 0; k < 3; k++) acc += A[i + 3 * k] * B[k + 3 * j];
      C[i + 3 * j] = acc;
    }
  }
}

// a . b accumulated from 0.0.
double dot(const double a[3], const double b[3]) {
  double acc = 0.0;
  for (int k = 0; k < 3; k++) acc += a[k] * b[k];
  return acc;
}

// Skew matrix of the yaw-rate derivative of R^T, [0 1 0; -1 0 0; 0 0 0],
// column by column.
const int8_t kSkew[9] = {0, -1, 0, 1, 0, 0, 0, 0, 0};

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
  return rt_RegisterModel(kestrun_M, &reg);
}

void kestrun_initialize(void) {
  kestrun_B.s_Constant = kestrun_Prm.s_Constant_Value;
  kestrun_B.xi0[0] = kestrun_Prm.ControlLaw_Constant_Value[0];
  kestrun_B.xi0[1] = kestrun_Prm.ControlLaw_Constant_Value[1];
  kestrun_B.xi0[2] = kestrun_Prm.ControlLaw_Constant_Value[2];

  for (int k = 0; k < 9; k++) {
    if (rt_ToFileOpen(&kToFile[k], kToFileWork[k].pwork, kToFileWork[k].iwork,
                      &kestrun_M->errorText) != 0) {
      return;
    }
  }

  kestrun_PrevZCX.Integrator_Reset_ZCE = UNINITIALIZED_ZCSIG;
  kestrun_PrevZCX.Delay_Reset_ZCE = UNINITIALIZED_ZCSIG;
  kestrun_PrevZCX.Integrator_Reset_ZCE_p = UNINITIALIZED_ZCSIG;

  if (kestrun_M->firstInitCond) kestrun_X.Integrator_CSTATE = 0.0;
  kestrun_DW.Integrator_IWORK.IcNeedsLoading = 1;

  kestrun_DW.Delay_DSTATE[0] = kestrun_Prm.Delay_InitialCondition;
  kestrun_DW.Delay_DSTATE[1] = kestrun_Prm.Delay_InitialCondition;
  kestrun_DW.Delay_DSTATE[2] = kestrun_Prm.Delay_InitialCondition;
  kestrun_DW.Memory3_PreviousInput[0] = kestrun_Prm.Memory3_X0[0];
  kestrun_DW.Memory3_PreviousInput[1] = kestrun_Prm.Memory3_X0[1];
  kestrun_DW.Memory3_PreviousInput[2] = kestrun_Prm.Memory3_X0[2];

  if (kestrun_M->firstInitCond) {
    kestrun_X.Integrator_CSTATE_a[0] = 0.0;
    kestrun_X.Integrator_CSTATE_a[1] = 0.0;
    kestrun_X.Integrator_CSTATE_a[2] = 0.0;
  }
  kestrun_DW.Integrator_IWORK_p.IcNeedsLoading = 1;

  if (kestrun_M->firstInitCond) kestrun_M->firstInitCond = 0;
}

void kestrun_output(void) {
  rt_OutputTimeAdvance(kestrun_M);
  const bool major = kestrun_M->stepKind == 1;
  B_kestrun_T &B = kestrun_B;

  // Heading wrap of the measured heading.
  B.psi_m = vq_angle_wrap(B.psi, kestrun_Prm.HeadingWrap_UpperSat, kestrun_Prm.HeadingWrap_LowerSat,
                          kestrun_Prm.HeadingWrap_Gain, kestrun_Prm.HeadingWrap_Period);

  // Path-parameter integrator: reset on any zero crossing of the reset input,
  // initial load at the first major step after start.
  if (major) {
    B.s_Constant = kestrun_Prm.s_Constant_Value;
    if (rt_ZCFcn(ANY_ZERO_CROSSING, &kestrun_PrevZCX.Integrator_Reset_ZCE, B.reset) != 0 ||
        kestrun_DW.Integrator_IWORK.IcNeedsLoading != 0) {
      kestrun_X.Integrator_CSTATE = B.s_Constant;
    }
  }
  B.s = kestrun_X.Integrator_CSTATE;

  // Elliptic path, one lap per unit of s, and its derivatives with respect to
  // s. The heading elements of the derivatives are the arc tangents of the
  // second and third position derivatives.
  const double theta = B.s * 6.283185307179586;
  const double S = std::sin(theta);
  const double C = std::cos(theta);
  double eta_ds[3];
  double eta_dss[3];
  eta_ds[0] = (B.r_x * -6.283185307179586) * S;
  eta_ds[1] = (B.r_y * 6.283185307179586) * C;
  const double x_d = C * B.r_x + B.x_c;
  const double y_d = S * B.r_y + B.y_c;
#ifdef VQ_KESTRUN_REVISION_B
  // Line-of-sight heading toward the path, with Delta as look-ahead distance.
  const double gamma = rt_atan2d_snf(eta_ds[1], eta_ds[0]);
  const double e_ct = -(B.x - x_d) * std::sin(gamma) + (B.y - y_d) * std::cos(gamma);
  const double psi_d = std::atan(-e_ct / (B.Delta + 0.0001)) + gamma;
#else
  // Direction of the path tangent.
  const double psi_d = rt_atan2d_snf(eta_ds[1], eta_ds[0]);
#endif
  eta_dss[0] = (B.r_x * -39.47841760435743) * C;
  eta_dss[1] = (B.r_y * -39.47841760435743) * S;
  eta_ds[2] = rt_atan2d_snf(eta_dss[1], eta_dss[0]);
  eta_dss[2] = rt_atan2d_snf((B.r_y * -248.05021344239853) * C, (B.r_x * 248.05021344239853) * S);
  B.eta_d[0] = x_d;
  B.eta_d[1] = y_d;
  B.eta_d[2] = psi_d;

  // Desired-heading wrap.
  B.psi_d_wrapped =
      vq_angle_wrap(B.eta_d[2], kestrun_Prm.DesiredWrap_UpperSat, kestrun_Prm.DesiredWrap_LowerSat,
                    kestrun_Prm.DesiredWrap_Gain, kestrun_Prm.DesiredWrap_Period);

  // Pose error in body axes, z_1r = R(psi_m)^T e; only z_1 carries the
  // wrapped heading error, the virtual control and V_s use e3 unwrapped.
  const double cpsi = std::cos(B.psi_m);
  const double spsi = std::sin(B.psi_m);
  const double Rt[9] = {cpsi, -spsi, 0.0, spsi, cpsi, 0.0, 0.0, 0.0, 1.0};
  const double e[3] = {B.x - B.eta_d[0], B.y - B.eta_d[1], B.psi_m - B.psi_d_wrapped};
  double z1r[3];
  mat_vec(Rt, e, z1r);
  const double w = vq_angle_wrap(e[2], kestrun_Prm.ErrorWrap_UpperSat, kestrun_Prm.ErrorWrap_LowerSat,
                                 kestrun_Prm.ErrorWrap_Gain, kestrun_Prm.ErrorWrap_Period);
  const double z1[3] = {z1r[0], z1r[1], w};

  // Derivative-filter observer.
  const double eta_m[3] = {B.x, B.y, B.psi_m};
  vq_observer_delay(major, &kestrun_PrevZCX.Delay_Reset_ZCE, B.reset,
                    kestrun_Prm.Delay_InitialCondition, kestrun_DW.Delay_DSTATE, B.Delay);
  vq_observer_filter(B.Delay, eta_m, kestrun_Prm.ObsPoseWeight_a, B.eta_filtered);
  vq_observer_memory(major, kestrun_DW.Memory3_PreviousInput, B.Memory3);
  vq_observer_rate(B.eta_filtered, B.Delay, B.Memory3, kestrun_Prm.ObsDiffStep_h,
                   kestrun_Prm.ObsRateWeight_b, B.eta_dot_filtered);
  vq_observer_body(B.eta_dot_filtered, B.psi_m, B.nu);

  // Speed assignment ("Tracking update law"): v_s, the resulting speed along
  // the path u_d_t, and the derivative term v_s^s.
  const double Npath = std::sqrt(B.r_x * B.r_x * S * S + B.r_y * B.r_y * C * C);
  const double v_s = B.u_d / (Npath * 6.283185307179586 + 0.0001);
  B.u_d_t = (Npath * 6.283185307179586) * v_s;
  const double v_ss =
      -((B.r_y * B.r_y * 12.566370614359172 * S * C - B.r_x * B.r_x * 12.566370614359172 * S * C) *
        B.u_d) /
      (rt_powd_snf(B.r_x * B.r_x * S * S + B.r_y * B.r_y * S * S, 1.5) * 12.566370614359172 +
       0.0001);
  B.v_s = v_s;

  // Virtual control alpha_1 = -K_p z_1' + (R^T eta_d^s) v_s, z_1' = z_1r.
  const double Kp[3] = {B.K_p_x, B.K_p_y, B.K_p_psi};
  double Rt_eta_ds[3];
  mat_vec(Rt, eta_ds, Rt_eta_ds);
  double alpha1[3];
  for (int k = 0; k < 3; k++) alpha1[k] = -Kp[k] * z1r[k] + Rt_eta_ds[k] * v_s;

  // Control-law integrator: reset on any zero crossing of the reset input,
  // initial load at the first major step after start.
  if (major) {
    B.xi0[0] = kestrun_Prm.ControlLaw_Constant_Value[0];
    B.xi0[1] = kestrun_Prm.ControlLaw_Constant_Value[1];
    B.xi0[2] = kestrun_Prm.ControlLaw_Constant_Value[2];
    if (rt_ZCFcn(ANY_ZERO_CROSSING, &kestrun_PrevZCX.Integrator_Reset_ZCE_p, B.reset) != 0 ||
        kestrun_DW.Integrator_IWORK_p.IcNeedsLoading != 0) {
      kestrun_X.Integrator_CSTATE_a[0] = B.xi0[0];
      kestrun_X.Integrator_CSTATE_a[1] = B.xi0[1];
      kestrun_X.Integrator_CSTATE_a[2] = B.xi0[2];
    }
  }
  const double *xi = kestrun_X.Integrator_CSTATE_a;

  // Backstepping control law.
  for (int k = 0; k < 3; k++) B.z_2[k] = B.nu[k] - alpha1[k];

  const double r = B.nu[2];
  const double q[3] = {B.nu[0] - r * z1r[1], B.nu[1] + r * z1r[0], r};
  double rSkew[9];
  for (int k = 0; k < 9; k++) rSkew[k] = r * static_cast<double>(kSkew[k]);
  double RdotT[9];
  mat_mul(rSkew, Rt, RdotT);
  double p[3];
  mat_vec(RdotT, eta_ds, p);
  const double sigma[3] = {-B.K_p_x * q[0] - p[0] * v_s, -B.K_p_y * q[1] - p[1] * v_s,
                           -B.K_p_psi * q[2]};

  const double f[3] = {-z1[0] - B.K_d_u * B.z_2[0], -z1[1] - B.K_d_v * B.z_2[1],
                       -w - B.K_d_r * B.z_2[2]};

  double g[3];
  for (int k = 0; k < 3; k++) g[k] = v_s * eta_dss[k] + eta_ds[k] * v_ss;
  double KpRt[9];
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 3; i++) KpRt[i + 3 * j] = Kp[i] * Rt[i + 3 * j];
  }
  double alpha1s_a[3];
  double alpha1s_b[3];
  mat_vec(KpRt, eta_ds, alpha1s_a);
  mat_vec(Rt, g, alpha1s_b);
  double alpha1s[3];
  for (int k = 0; k < 3; k++) alpha1s[k] = alpha1s_a[k] + alpha1s_b[k];

  double Msigma[3];
  double Malpha1s[3];
  mat_vec(kestrun_Prm.M, sigma, Msigma);
  mat_vec(kestrun_Prm.M, alpha1s, Malpha1s);
  const double Kb[3] = {B.K_b_u, B.K_b_v, B.K_b_r};
  for (int k = 0; k < 3; k++) B.tau[k] = f[k] + Msigma[k] + Malpha1s[k] * v_s - Kb[k] * xi[k];

  if (major && log_failed(TF_THRUST_G, B.tau)) return;

  // Gradient V_s of the update law, from the same inputs (unwrapped e3).
  double c1[3];
  for (int k = 0; k < 3; k++) c1[k] = -Rt_eta_ds[k];
  double c2[3];
  mat_t_vec(kestrun_Prm.M, alpha1s, c2);
  const double V_s = dot(c1, z1r) - dot(B.z_2, c2);

  // Actuator commands.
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

  if (major) {
    if (log_failed(TF_U_D_T, &B.u_d_t)) return;
    if (log_failed(TF_V_S, &B.v_s)) return;
  }

  // Path-parameter rate.
  B.s_dot = B.v_s - V_s * B.my;

  if (major) {
    B.omega_VSP = vq_vsp_speed(B.VSP_on);
    if (log_failed(TF_S_DOT, &B.s_dot)) return;
    const double etad_col[3] = {B.eta_d[0], B.eta_d[1], B.psi_d_wrapped};
    if (log_failed(TF_ETA_D, etad_col)) return;
    if (log_failed(TF_S, &B.s)) return;
    const double eta_col[3] = {B.x, B.y, B.psi_m};
    if (log_failed(TF_ETA, eta_col)) return;
    const double zero = 0.0;
    if (log_failed(TF_LYAP_V_S, &zero)) return;
    if (log_failed(TF_NU_HAT, B.nu)) return;
  }
}

void kestrun_update(void) {
  kestrun_DW.Integrator_IWORK.IcNeedsLoading = 0;
  if (kestrun_M->stepKind == 1) {
    vq_observer_update(kestrun_B.eta_filtered, kestrun_B.eta_dot_filtered, kestrun_DW.Delay_DSTATE,
                       kestrun_DW.Memory3_PreviousInput);
  }
  kestrun_DW.Integrator_IWORK_p.IcNeedsLoading = 0;
  rt_UpdateTimeAdvance(kestrun_M);
}

void kestrun_derivatives(void) {
  double *dx = kestrun_M->derivatives;
  dx[0] = kestrun_B.s_dot;
  dx[1] = kestrun_B.z_2[0];
  dx[2] = kestrun_B.z_2[1];
  dx[3] = kestrun_B.z_2[2];
}

void kestrun_terminate(void) {
  for (int k = 0; k < 9; k++) {
    rt_ToFileClose(&kToFile[k], kToFileWork[k].pwork, kToFileWork[k].iwork,
                   &kestrun_M->errorText);
  }
}
