// The model object: everything the framework and a controller model's step code
// share about the running model. One static instance per module, owned by the
// model (kestrun_M_, velmora_M_); the framework keeps the pointer that the
// model's registration function returns in its global S.
//
// The record owns no heap memory: every pointer points into the record itself or
// at the model's static data records. Field order is fixed; on the 32-bit target
// pointers are 4 bytes, elsewhere the order is kept and only their width differs.
#ifndef VQ_RUNTIME_MODEL_OBJECT_H
#define VQ_RUNTIME_MODEL_OBJECT_H

#include <cstdint>

#include "platform/rt_logging.h"

struct ModelObject;

// Storage of the fixed-step integrator as the integrator sees it. The storage
// itself is the model's (ModelRegistration::integratorWork), sized by the
// model's number of continuous states.
struct IntegrationData {
  double *savedStates;   // y: states at the start of the step
  double *stageSlopes[4];  // k1..k4
};

// What the ode4 integrator needs, mostly as pointers back into the model object.
struct SolverRecord {
  ModelObject *model;
  int32_t *stepKindPtr;            // -> ModelObject::stepKind
  IntegrationData *integrationDataPtr;  // -> ModelObject::integration
  const char *solverName;          // "ode4"
  double stepEndTime;              // time at the end of the current major step, s
  double *stepSizePtr;             // -> ModelObject::stepSize0
  double **derivativesPtr;         // -> ModelObject::derivatives
  double **timePtr;                // -> ModelObject::time (timeArray)
  double **contStatesPtr;          // -> ModelObject::contStates
  // The model's output and derivatives functions, called by the integrator for
  // the intermediate stages of a step. Set by registration.
  void (*outputFcn)(void);
  void (*derivativesFcn)(void);
};

// The run time's rates: a continuous one and one discrete rate of the base step.
enum { VQ_NUM_SAMPLE_TIMES = 2 };

// Doubles of integrator storage a model provides per continuous state: the
// saved state and the four stage slopes.
inline constexpr int32_t VQ_INTEGRATOR_WORK_PER_STATE = 5;

struct ModelObject {
  const char *errorText;           // null while healthy, else the latest fatal model error
  rt_DataLoggingInfo *loggingInfo;
  SolverRecord solver;
  void *blockOutputs;              // the model's block-output record
  void *parameters;                // read-side parameter copy
  double *contStates;              // continuous-state vector (numContStates doubles)
  double *derivatives;             // where the derivatives function writes
  void *extInputs;                 // stays null
  IntegrationData integration;     // -> the model's integrator storage
  void *workData;                  // the model's work record
  int32_t numContStates;           // the model's number of continuous states
  int32_t numSampleTimes;          // 2
  double baseStepSize;             // the model's base step, s
  uint32_t clockTick0;             // completed major steps of the continuous rate, low word
  uint32_t clockTick0Hi;
  double stepSize0;                // the base step, s, also the integrator's step
  uint32_t clockTick1;             // completed steps of the discrete rate, low word
  uint32_t clockTick1Hi;
  double stepSize1;                // the base step, s
  uint8_t firstInitCond;           // true until the start function completed once
  double startTime;                // 0.0
  double finalTime;                // -1.0: no end
  void *timingData;                // stays null
  int32_t stepKind;                // 1 major step, 0 minor (integrator stages)
  uint8_t stopRequested;           // never raised by these models
  double *sampleTimes;             // -> sampleTimeArray
  double *offsetTimes;             // -> offsetTimeArray
  int32_t *sampleTaskIds;          // -> sampleTaskIdArray
  int32_t *sampleHits;             // -> sampleHitArray
  double *time;                    // -> timeArray
  double sampleTimeArray[VQ_NUM_SAMPLE_TIMES];   // {0.0, base step}
  double offsetTimeArray[VQ_NUM_SAMPLE_TIMES];   // {0.0, 0.0}
  int32_t sampleTaskIdArray[VQ_NUM_SAMPLE_TIMES];  // {0, 1}
  int32_t sampleHitArray[VQ_NUM_SAMPLE_TIMES];     // {1, 1}
  double timeArray[VQ_NUM_SAMPLE_TIMES];         // [0] continuous time t, [1] discrete-rate time
  // 1 while the integrator evaluates a stage whose block outputs a later stage
  // of the same step replaces (the second and third of ode4), else 0. Nobody
  // can see those outputs: an output function may then compute only what the
  // derivatives function reads.
  int32_t stageReplaced;
};

// What a model hands to the common registration steps.
struct ModelRegistration {
  void *blockOutputs;
  uint32_t blockOutputsSize;       // bytes, cleared by registration
  void *parameters;                // read-side copy at the moment of registration
  double *contStates;              // cleared by registration (numContStates doubles)
  void *workData;
  uint32_t workDataSize;           // bytes, cleared by registration
  rt_DataLoggingInfo *loggingInfo; // filled by registration ("tout", prefix "rt_", 1000 rows)
  void (*outputFcn)(void);
  void (*derivativesFcn)(void);
  double baseStep;                 // s, the step of the discrete rate and of the integrator
  int32_t numContStates;           // doubles in contStates
  double *integratorWork;          // VQ_INTEGRATOR_WORK_PER_STATE * numContStates doubles,
                                   // cleared by registration
};

// The common registration steps, in their fixed order (non-finite constants,
// clear the object, wire the solver, sample times, logging record, records).
// Returns M. Does not touch the model's zero-crossing state bytes.
ModelObject *rt_RegisterModel(ModelObject *M, const ModelRegistration *reg);

// Time advance at the head of the model's output function: at a major step,
// computes solver.stepEndTime from clockTick0/clockTick0Hi (with the wrap branch).
void rt_OutputTimeAdvance(ModelObject *M);

// Tail of the model's update function, after its discrete-state updates:
// integrates (major step only), then advances both clocks and times.
void rt_UpdateTimeAdvance(ModelObject *M);

// Timing engine (single-rate, stateless).
const char *rt_SimInitTimingEngine(int numSampleTimes, double baseStep, double *sampleTimes,
                                   double *offsetTimes, int *sampleHits, int *sampleTaskIds,
                                   double startTime, int *stepKindPtr, void **timingDataPtr);
double rt_SimGetNextSampleHit(void);
void rt_SimUpdateDiscreteTaskSampleHits(int numSampleTimes, void *timingData, int *sampleHits,
                                        double *time);

// Integration hooks; the integration itself happens in the model's update function.
void rt_ODECreateIntegrationData(SolverRecord *si);
void rt_ODEUpdateContinuousStates(SolverRecord *si);

// The ode4 integrator: one classical fourth-order Runge-Kutta step from
// *timePtr to stepEndTime, calling the model's output and derivatives functions.
void rt_ertODEUpdateContinuousStates(SolverRecord *si);

#endif
