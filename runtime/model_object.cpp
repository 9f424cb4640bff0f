// Registration's common steps, and the time advance at the head of a model's
// output function and at the tail of its update function.
#include <cstring>

#include "runtime/model_object.h"
#include "runtime/rt_numeric.h"

ModelObject *rt_RegisterModel(ModelObject *M, const ModelRegistration *reg) {
  // 1. Non-finite constants.
  rt_InitInfAndNaN(sizeof(double));

  // 2. A clean object.
  std::memset(static_cast<void *>(M), 0, sizeof(*M));

  // 3. Solver record and integration storage.
  SolverRecord &si = M->solver;
  si.stepKindPtr = &M->stepKind;
  si.timePtr = &M->time;
  si.stepSizePtr = &M->stepSize0;
  si.derivativesPtr = &M->derivatives;
  si.contStatesPtr = &M->contStates;
  si.model = M;
  *si.stepKindPtr = 1;
  const int32_t n = reg->numContStates;
  M->integration.savedStates = reg->integratorWork;
  for (int k = 0; k < 4; ++k) M->integration.stageSlopes[k] = reg->integratorWork + (k + 1) * n;
  M->contStates = reg->contStates;
  si.integrationDataPtr = &M->integration;
  si.solverName = "ode4";
  si.outputFcn = reg->outputFcn;
  si.derivativesFcn = reg->derivativesFcn;

  // 4. Sample times: a continuous rate and the discrete rate of the base step,
  // both hit every step.
  M->sampleTaskIdArray[0] = 0;
  M->sampleTaskIdArray[1] = 1;
  M->sampleTaskIds = M->sampleTaskIdArray;
  M->sampleTimes = M->sampleTimeArray;
  M->offsetTimes = M->offsetTimeArray;
  M->sampleTimeArray[0] = 0.0;
  M->sampleTimeArray[1] = reg->baseStep;
  M->offsetTimeArray[0] = 0.0;
  M->offsetTimeArray[1] = 0.0;
  M->time = M->timeArray;
  M->sampleHitArray[0] = 1;
  M->sampleHitArray[1] = 1;
  M->sampleHits = M->sampleHitArray;

  // 5. No end of run, step sizes, initial conditions still to load.
  M->finalTime = -1.0;
  M->stepSize0 = reg->baseStep;
  M->stepSize1 = reg->baseStep;
  M->firstInitCond = 1;

  // 6. The logging kit's record: only the time vector is named.
  M->loggingInfo = reg->loggingInfo;
  if (rt_DataLoggingInfo *li = reg->loggingInfo) {
    std::memset(static_cast<void *>(li), 0, sizeof(*li));
    li->timeVariableName = "tout";
    li->statesName = "";
    li->finalStatesName = "";
    li->outputsName = "";
    li->signalLoggingName = "";
    li->variablePrefix = "rt_";
    li->maxRows = 1000;
    li->decimation = 1;
    li->format = 0;
    li->signalDescriptions = nullptr;
  }

  // 7. Base step.
  M->baseStepSize = reg->baseStep;

  // 8. The model's records, cleared.
  M->blockOutputs = reg->blockOutputs;
  if (reg->blockOutputs != nullptr) std::memset(reg->blockOutputs, 0, reg->blockOutputsSize);
  M->parameters = reg->parameters;
  M->contStates = reg->contStates;
  if (reg->contStates != nullptr) {
    std::memset(reg->contStates, 0, static_cast<size_t>(n) * sizeof(double));
  }
  if (reg->integratorWork != nullptr) {
    std::memset(reg->integratorWork, 0,
                static_cast<size_t>(VQ_INTEGRATOR_WORK_PER_STATE * n) * sizeof(double));
  }
  M->workData = reg->workData;
  if (reg->workData != nullptr) std::memset(reg->workData, 0, reg->workDataSize);

  // 9. Sizes.
  M->numContStates = n;
  M->numSampleTimes = VQ_NUM_SAMPLE_TIMES;

  return M;
}

// Step thread (this and the next): no allocation, no output, no lock.
void rt_OutputTimeAdvance(ModelObject *M) {
  if (M->stepKind != 1) return;  // minor step: the integrator has set the time
  if (M->clockTick0 == 0xFFFFFFFFu) {
    M->solver.stepEndTime =
        (static_cast<double>(M->clockTick0Hi + 1u) * M->stepSize0) * 4294967296.0;
  } else {
    M->solver.stepEndTime =
        static_cast<double>(M->clockTick0 + 1u) * M->stepSize0 +
        (static_cast<double>(M->clockTick0Hi) * M->stepSize0) * 4294967296.0;
  }
}

void rt_UpdateTimeAdvance(ModelObject *M) {
  if (M->stepKind == 1) rt_ertODEUpdateContinuousStates(&M->solver);
  if (++M->clockTick0 == 0u) ++M->clockTick0Hi;
  M->timeArray[0] = M->solver.stepEndTime;
  if (++M->clockTick1 == 0u) ++M->clockTick1Hi;
  M->timeArray[1] = static_cast<double>(M->clockTick1) * M->stepSize1 +
                    (static_cast<double>(M->clockTick1Hi) * M->stepSize1) * 4294967296.0;
}
