// Resettable integrator: a continuous state whose value is loaded from an
// initial-condition input at the first major step after start, and again at
// every zero crossing (either direction) of a reset input. The integration
// itself is the integrator's (ode4) work; this block only loads the states.
//
// Each model keeps the states in its continuous-state record, the "still to
// load" flag in its work record and the zero-crossing byte in its
// zero-crossing record, and calls these steps where its step structure gives.
#ifndef VQ_BLOCKS_INTEGRATOR_H
#define VQ_BLOCKS_INTEGRATOR_H

#include <cstdint>

#include "runtime/rt_numeric.h"

// The integrator's work item: nonzero until the initial condition has been
// loaded at the first major step.
struct IntegratorIWork {
  int32_t IcNeedsLoading;
};

// Start function: at the first start after registration the n states are set
// to 0.0; at every start the initial condition is marked as still to load.
void vq_integrator_start(bool firstInitCond, double *state, int n, IntegratorIWork &iwork);

// Output function, major evaluations only (does nothing at a minor one): the
// n initial values ic0, as read from the read-side parameter copy, are copied
// to the block output icOut (the constant feeding the initial-condition port);
// then, if the reset input crossed zero (the crossing is tested first, so the
// zero-crossing byte is always brought up to date) or the initial condition is
// still to load, the n states take the values of icOut.
void vq_integrator_reset(bool major, ZCSigState *zc, double reset, const IntegratorIWork &iwork,
                         const double *ic0, double *icOut, double *state, int n);

// Update function: the initial condition counts as loaded.
inline void vq_integrator_loaded(IntegratorIWork &iwork) { iwork.IcNeedsLoading = 0; }

#endif
