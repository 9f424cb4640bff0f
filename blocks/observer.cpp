/*
 * Estimates body-axis velocity from a measured pose by low-pass filtering and differencing, and
 * wraps angles. In a major step the delay and memory outputs are refreshed first,
 * vq_observer_estimate works from them, and vq_observer_update then stores the new pose and rate
 * as the states for the next step. The caller owns those states.
 */
#include "blocks/observer.h"

#include <cmath>

#include "runtime/rt_memo.h"

void vq_observer_delay(bool major, ZCSigState *zc, double reset, double d0, double delayState[3],
                       double delayOut[3]) {
  if (!major) return;
  // The reset comes before the copy, so the output already shows d0 in the step of the event.
  if (rt_ZCFcn(ANY_ZERO_CROSSING, zc, reset) != 0) {
    delayState[0] = d0;
    delayState[1] = d0;
    delayState[2] = d0;
  }
  delayOut[0] = delayState[0];
  delayOut[1] = delayState[1];
  delayOut[2] = delayState[2];
}

void vq_observer_filter(const double delay[3], const double etaM[3], double a, double etaF[3]) {
  for (int k = 0; k < 3; k++) etaF[k] = (1.0 - a) * delay[k] + a * etaM[k];
}

void vq_observer_memory(bool major, const double memoryState[3], double memoryOut[3]) {
  if (!major) return;
  for (int k = 0; k < 3; k++) memoryOut[k] = memoryState[k];
}

void vq_observer_rate(const double etaF[3], const double delay[3], const double memory[3],
                      double h, double b, double etaDotF[3]) {
  // With a pose change of 0.02, h = 0.1, b = 0.5 and memory 0.1 this gives 0.2 * 0.5 + 0.5 * 0.1 =
  // 0.15; h must not be zero.
  for (int k = 0; k < 3; k++) etaDotF[k] = (etaF[k] - delay[k]) / h * b + (1.0 - b) * memory[k];
}

void vq_observer_body(const double etaDotF[3], double psi, double nu[3]) {
  // The measured heading is the same in every evaluation of a step.
  double c;
  double s;
  rt_KeptHeadingCosSin(psi, &c, &s);
  // R(psi)^T, stored column by column.
  const double rt[9] = {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0};
  for (int i = 0; i < 3; i++) {
    double acc = 0.0;
    // At psi = pi/2 the rows give nu = (etaDotF[1], -etaDotF[0], etaDotF[2]).
    for (int j = 0; j < 3; j++) acc += rt[i + 3 * j] * etaDotF[j];
    nu[i] = acc;
  }
}

void vq_observer_estimate(const double delay[3], const double etaM[3], const double memory[3],
                          double a, double h, double b, double etaF[3], double etaDotF[3],
                          double nu[3]) {
  static rt_Memo<12, 9> kept;
  const double args[12] = {delay[0],  delay[1],  delay[2],  etaM[0], etaM[1], etaM[2],
                           memory[0], memory[1], memory[2], a,       h,       b};
  // Points into the kept record: elements 0 to 2 hold etaF, 3 to 5 etaDotF, 6 to 8 nu, so a hit
  // needs only the copy below.
  double *const r = kept.result;
  if (!kept.holds(args)) {
    vq_observer_filter(delay, etaM, a, r);
    vq_observer_rate(r, delay, memory, h, b, r + 3);
    vq_observer_body(r + 3, etaM[2], r + 6);
    kept.keep(args);
  }
  for (int k = 0; k < 3; k++) {
    etaF[k] = r[k];
    etaDotF[k] = r[3 + k];
    nu[k] = r[6 + k];
  }
}

void vq_observer_update(const double etaF[3], const double etaDotF[3], double delayState[3],
                        double memoryState[3]) {
  for (int k = 0; k < 3; k++) {
    delayState[k] = etaF[k];
    memoryState[k] = etaDotF[k];
  }
}

double vq_angle_wrap(double u, double upper, double lower, double gain, double period) {
  double s;
  if (u > upper) {
    s = upper;
  } else if (u < lower) {
    s = lower;
  } else {
    s = u;
  }
  double sign;
  if (s < 0.0) {
    sign = -1.0;
  } else if (s > 0.0) {
    sign = 1.0;
  } else if (s == 0.0) {
    sign = 0.0;
  } else {
    // Only a not-a-number value gets here, and it carries through to the result.
    sign = s;
  }
  const double g = gain * sign;
  // The offset g centres the range on zero: u = 4 with gain pi and period 2 pi gives 7.142,
  // remainder 0.858, result -2.283, which is 4 - 2 pi.
  return rt_remd_snf(s + g, period) - g;
}
