// Fixed-step classical fourth-order Runge-Kutta ("ode4"): one step from the
// current continuous time to the step end, with the operations in a fixed
// order so that every target gives the same bits. Runs on the step thread;
// allocates nothing.
#include <cstring>

#include "runtime/model_object.h"

void rt_ertODEUpdateContinuousStates(SolverRecord *si) {
  const int n = si->model->numContStates;
  double *const t = *si->timePtr;  // t[0]: the continuous time
  const double t0 = t[0];
  const double tEnd = si->stepEndTime;
  const double h = *si->stepSizePtr;
  double *const x = *si->contStatesPtr;
  IntegrationData *const id = si->integrationDataPtr;
  double *const y = id->savedStates;
  double *const k1 = id->stageSlopes[0];
  double *const k2 = id->stageSlopes[1];
  double *const k3 = id->stageSlopes[2];
  double *const k4 = id->stageSlopes[3];

  *si->stepKindPtr = 0;
  std::memcpy(y, x, static_cast<size_t>(n) * sizeof(double));

  // Stage 1: the outputs of the preceding major step are still current.
  *si->derivativesPtr = k1;
  si->derivativesFcn();

  double hB = h * 0.5;
  for (int i = 0; i < n; ++i) x[i] = y[i] + k1[i] * hB;
  t[0] = t0 + hB;

  // The block outputs of the second and third stages are replaced by the
  // fourth's before the step ends.
  si->model->stageReplaced = 1;
  *si->derivativesPtr = k2;
  si->outputFcn();
  si->derivativesFcn();

  for (int i = 0; i < n; ++i) x[i] = y[i] + k2[i] * hB;

  *si->derivativesPtr = k3;
  si->outputFcn();
  si->derivativesFcn();

  for (int i = 0; i < n; ++i) x[i] = y[i] + k3[i] * h;
  t[0] = tEnd;  // the step end from the step counter, not t0 + h
  si->model->stageReplaced = 0;

  *si->derivativesPtr = k4;
  si->outputFcn();
  si->derivativesFcn();

  hB = h / 6.0;
  for (int i = 0; i < n; ++i) {
    x[i] = y[i] + ((((k2[i] + k2[i]) + k1[i]) + (k3[i] + k3[i])) + k4[i]) * hB;
  }

  *si->stepKindPtr = 1;
}
