// Top layer: the lifecycle of a controller module (initialisation, start, the
// stepping handshake, finalisation) and the model, task, version and build
// queries, generic over the model bound through VQ_Model.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/vq_errors.h"
#include "framework/vq_extio.h"
#include "framework/vq_framework.h"
#include "framework/vq_model.h"
#include "framework/vq_params.h"
#include "framework/vq_sync.h"
#include "platform/rt_logging.h"
#include "runtime/rt_numeric.h"

// ---------------------------------------------------------------------------
// The descriptor data common to every controller module.

const char *const VQ_builder VQ_SECTION(".VQCO.builder") =
    "VQ Corvane 2014.0.0.82 (2014) RTW Build";
const char *const VQ_BuilderVersion VQ_SECTION(".VQCO.builderversion") = "2014.0.0.82";

// This unit's copy of the API version record (the one reported by
// VQRT_GetModelFrameworkVersion).
const VQ_APIVersionRecord VQCO_APIversion VQ_SECTION(".VQCO.APIVersion") = VQ_API_VERSION_INIT;

namespace {

const char kMsgScheduleTwice[] =
    "Each call to Schedule() MUST be followed by a call to ModelUpdate() before Schedule() is "
    "called again.";
const char kMsgStepBaseTask[] =
    "Called StepBaseTask() for a single-rate model.  Use Schedule() instead.";
const char kMsgSemaphore[] = "Failed to create semaphore.";

// Relative tolerance of the final-time test: the double-precision machine epsilon.
const double kTimeEpsilon = 2.220446049250313e-16;

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle.

int32_t VQRT_InitializeModel(double finalTime, double *baseStep, int32_t *numInputPorts,
                             int32_t *numOutputPorts, int32_t *numTasks) {
  std::memset(&PELglobals, 0, sizeof PELglobals);
  std::memset(&PELexportglobals, 0, sizeof PELexportglobals);
  rt_InitInfAndNaN(sizeof(double));
  VQ_LoadDefaultParams();

  S = VQ_Model.registerModel();
  if (S->errorText != nullptr) {
    std::fprintf(stderr, "Error during model registration: %s\n", S->errorText);
    return 5;
  }

  if (finalTime >= 0.0 || finalTime == -1.0) S->finalTime = finalTime;

  const char *timingError = rt_SimInitTimingEngine(
      S->numSampleTimes, S->baseStepSize, S->sampleTimes, S->offsetTimes, S->sampleHits,
      S->sampleTaskIds, S->startTime, &S->stepKind, &S->timingData);
  if (timingError != nullptr) {
    std::fprintf(stderr, "Failed to initialize sample time engine: %s\n", timingError);
    std::exit(1);
  }

  rt_ODECreateIntegrationData(&S->solver);

  PELglobals.errmsg =
      rt_StartDataLogging(S->loggingInfo, S->finalTime, S->baseStepSize, &S->errorText);
  if (PELglobals.errmsg != nullptr) {
    std::fprintf(stderr, "Error starting data logging: %s\n", PELglobals.errmsg);
    return 3;
  }

  VQ_CopyDefaultsToSecondCopy();

  if (S->errorText != nullptr) PELglobals.stopExecutionFlag = 1;

  VQRT_GetModelSpec(nullptr, nullptr, baseStep, numInputPorts, numOutputPorts, numTasks);

  InitializeCriticalSection(&PELglobals.criticalSection);
  PELexportglobals.stepSemaphore = CreateSemaphore(nullptr, 1, 1, nullptr);
  if (PELexportglobals.stepSemaphore == nullptr) SetPELErrorMessage(kMsgSemaphore, 1);
  return 0;
}

int32_t VQRT_ModelStart(void) {
  VQ_Model.start();
  VQ_StageAllOutputs();
  PELglobals.modelStarted = 1;
  return 0;
}

// Output half of a step. 0 when the step ran, -1 when it was refused (a step
// already in progress or refused before, or a model error pending).
static int32_t run_output_half(ModelObject *M, const double *inputValues) {
  PELglobals.overrunFlag += 1;
  if (PELglobals.overrunFlag != 1) {
    PELglobals.stopExecutionFlag = 1;
    return -1;
  }
  if (M->errorText != nullptr) {
    PELglobals.stopExecutionFlag = 1;
    return -1;
  }
  VQ_WriteExternalInputs(inputValues, M->sampleHits);
  M->solver.stepEndTime = rt_SimGetNextSampleHit();
  VQ_Model.output();
  PELglobals.overrunFlag -= 1;
  return 0;
}

int32_t VQRT_Schedule(const double *inputs, double *outputs, double *time, void *) {
  int32_t result = 1;
  if (time != nullptr) *time = S->time[0];

  if (PELexportglobals.pendingUpdate != 0) {
    SetPELErrorMessage(kMsgScheduleTwice, 1);
    return 1;
  }

  VQ_TakeStepSemaphore();

  if (PELglobals.stopExecutionFlag == 0) {
    const double t = S->time[0];
    const double tF = S->finalTime;
    if (tF == -1.0 || (tF - t) > t * kTimeEpsilon) {
      // A refused step stops the run at once: the host must not see "continue"
      // for a step whose outputs were not computed.
      if (run_output_half(S, inputs) == 0) {
        result = S->stopRequested != 0 ? 1 : 0;
      }
    } else if (S->stopRequested == 0) {
      run_output_half(S, inputs);  // the outputs at the final time; the result stays 1
    }
  }

  VQ_ReadExternalOutputs(outputs, S->sampleHits);
  PELexportglobals.pendingUpdate += 1;
  return result;
}

int32_t VQRT_ModelUpdate(void) {
  if (PELexportglobals.pendingUpdate == 0) return 0;
  PELexportglobals.pendingUpdate -= 1;
  VQ_Model.update();
  rt_SimUpdateDiscreteTaskSampleHits(S->numSampleTimes, S->timingData, S->sampleHits, S->time);
  if (S->sampleTimeArray[0] == 0.0) rt_ODEUpdateContinuousStates(&S->solver);
  VQ_GiveStepSemaphore();
  return PELexportglobals.pendingUpdate;
}

int32_t VQRT_TakeOneStep(const double *inputs, double *outputs, double *time) {
  return VQRT_Schedule(inputs, outputs, time, nullptr);
}

int32_t VQRT_TaskTakeOneStep(int32_t) { return 0; }

int32_t VQRT_StepBaseTask(void *, void *, void *) {
  SetPELErrorMessage(kMsgStepBaseTask, 1);
  return 1;
}

int32_t VQRT_FinalizeModel(void) {
  rt_StopDataLogging(VQ_Model.logFileName, S->loggingInfo);

  const char *pending = VQ_PendingError();
  if (pending != nullptr) {
    // The run ends in error, but the model's files must still be closed with
    // their final headers, or everything logged during the run is unreadable.
    // The semaphores stay, as on every error return.
    if (PELglobals.modelStarted != 0) {
      PELglobals.modelStarted = 0;
      const char *modelError = S->errorText;
      VQ_Model.terminate();
      // A close failure on the way out must not hide the error that ended the run.
      if (modelError != nullptr) S->errorText = modelError;
    }
    std::fprintf(stderr, "%s\n", pending);
    return 1;
  }

  if (PELglobals.modelStarted != 0) {
    PELglobals.modelStarted = 0;
    VQ_Model.terminate();
  }
  DeleteCriticalSection(&PELglobals.criticalSection);
  CloseHandle(PELexportglobals.stepSemaphore);
  return 0;
}

// ---------------------------------------------------------------------------
// Model, task, version and build queries.

int32_t VQRT_GetModelSpec(char *name, int32_t *nameLength, double *baseStep,
                          int32_t *numInputPorts, int32_t *numOutputPorts, int32_t *numTasks) {
  if (nameLength != nullptr && name != nullptr) {
    VQ_CopyText(name, nameLength, VQ_Model.name);
    for (int32_t i = 0; i < *nameLength; ++i) {
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  if (baseStep != nullptr) *baseStep = VQ_TaskList[0].stepSize;
  if (numInputPorts != nullptr) *numInputPorts = VQ_NumInputPorts();
  if (numOutputPorts != nullptr) *numOutputPorts = VQ_NumOutputPorts();
  if (numTasks != nullptr) *numTasks = 1;
  return 0;
}

int32_t VQRT_GetTaskSpec(int32_t index, int32_t *taskId, double *stepSize, double *offset) {
  if (index < 0 || index >= VQ_NumTasks) return VQ_NumTasks;
  const VQ_TaskRecord &task = VQ_TaskList[index];
  if (taskId != nullptr) *taskId = task.taskId;
  if (stepSize != nullptr) *stepSize = task.stepSize;
  if (offset != nullptr) *offset = task.offset;
  return 0;
}

// A step that would overlap another is refused and stops the run (see
// run_output_half), never run late, so the one task has no overrun to count.
int32_t VQRT_TaskRunTimeInfo(int32_t, int32_t *overruns, int32_t *numTasks) {
  const int32_t kOverruns = 0;
  if (overruns != nullptr) overruns[0] = kOverruns;
  if (numTasks != nullptr) *numTasks = 2;
  return kOverruns;
}

int32_t VQRT_GetModelFrameworkVersion(int32_t *major, int32_t *minor, int32_t *fix,
                                      int32_t *build) {
  *major = VQCO_APIversion.major;
  *minor = VQCO_APIversion.minor;
  *fix = VQCO_APIversion.fix;
  *build = VQCO_APIversion.build;
  return 0;
}

int32_t VQRT_GetBuildInfo(char *detail, int32_t *length) {
  static const char kBanner[] =
      "\n*******************************************************************************\n";
  static_assert(sizeof kBanner == 79 + 3, "a line feed, 79 asterisks, a line feed");
  std::printf("%s", kBanner);
  std::printf("%s\nModel Name: %s\nModel Version: %s\nCompiled On: %s", VQ_builder,
              VQ_CompiledModelName, VQ_CompiledModelVersion, VQ_CompiledModelDateTime);
  std::printf("%s", kBanner);

  if (detail != nullptr && length != nullptr) {
    const int32_t textLength = static_cast<int32_t>(std::strlen(VQ_builder));
    if (*length > textLength) {
      *length = textLength + 1;
      std::memcpy(detail, VQ_builder, static_cast<size_t>(textLength) + 1);
    } else if (*length > 0) {
      std::memcpy(detail, VQ_builder, static_cast<size_t>(*length));
    }
  }
  return 1;
}
