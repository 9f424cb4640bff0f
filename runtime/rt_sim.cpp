// The run time's timing engine for single-rate models with fixed sample hits
// (it keeps no state), and the integration hooks the framework calls.
#include "runtime/model_object.h"

const char *rt_SimInitTimingEngine(int numSampleTimes, double baseStep, double *sampleTimes,
                                   double *offsetTimes, int *sampleHits, int *sampleTaskIds,
                                   double startTime, int *stepKindPtr, void **timingDataPtr) {
  (void)numSampleTimes;
  (void)baseStep;
  (void)sampleTimes;
  (void)offsetTimes;
  (void)sampleHits;
  (void)sampleTaskIds;
  (void)stepKindPtr;
  (void)timingDataPtr;
  if (startTime != 0.0) return "Start time must be zero for real-time systems";
  return nullptr;
}

double rt_SimGetNextSampleHit(void) { return -1.0; }

void rt_SimUpdateDiscreteTaskSampleHits(int numSampleTimes, void *timingData, int *sampleHits,
                                        double *time) {
  (void)numSampleTimes;
  (void)timingData;
  (void)sampleHits;
  (void)time;
}

// The integration storage is the model's, wired by registration.
void rt_ODECreateIntegrationData(SolverRecord *si) { (void)si; }

// The integration itself happens inside the model's update function.
void rt_ODEUpdateContinuousStates(SolverRecord *si) { (void)si; }
