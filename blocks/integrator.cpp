/*
 * Loads integrator states from an initial condition, at a reset crossing or while the flag raised
 * at start is still set.
 */
#include "blocks/integrator.h"

void vq_integrator_start(bool firstInitCond, double *state, int n, IntegratorIWork &iwork) {
  if (firstInitCond) {
    for (int k = 0; k < n; k++) state[k] = 0.0;
  }
  // Set on restarts too, where the old states are otherwise left as they were.
  iwork.IcNeedsLoading = 1;
}

// Step thread: no allocation, no output, no lock.
void vq_integrator_reset(bool major, ZCSigState *zc, double reset, const IntegratorIWork &iwork,
                         const double *ic0, double *icOut, double *state, int n) {
  if (!major) return;
  for (int k = 0; k < n; k++) icOut[k] = ic0[k];
  if (rt_ZCFcn(ANY_ZERO_CROSSING, zc, reset) != 0 || iwork.IcNeedsLoading != 0) {
    for (int k = 0; k < n; k++) state[k] = icOut[k];
  }
}
