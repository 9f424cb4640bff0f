// The one binding between the generic framework and the controller model built
// into the module. A model defines every table named here (in its tables file,
// each in its .VQCO. section where it has one) and the binding record VQ_Model;
// the framework reaches the model only through these.
#ifndef VQ_FRAMEWORK_MODEL_H
#define VQ_FRAMEWORK_MODEL_H

#include <cstdint>

#include "framework/vq_convert.h"
#include "framework/vq_tables.h"
#include "runtime/model_object.h"

// Descriptor tables (sections .VQCO.paramlist ... .VQCO.defaultparamsizes).
extern const VQ_ParamRecord VQ_ParamList[];
extern const int32_t VQ_ParamListSize;
extern const int32_t VQ_ParamDimList[];
extern const VQ_SignalRecord VQ_SigList[];   // VQ_SigListSize records + terminator
extern const int32_t VQ_SigListSize;
extern const int32_t VQ_SigDimList[];
extern const VQ_ExtIORecord VQ_ExtList[];    // inputs, outputs, terminator
extern const int32_t VQ_ExtListSize;
extern const char *const VQ_CompiledModelName;
extern const char *const VQ_CompiledModelVersion;
extern const char *const VQ_CompiledModelDateTime;

// The task list (.VQCO.tasklist, .VQCO.numtasks): the module's one task, whose
// step is the model's base step.
VQ_EXPORT const VQ_TaskRecord VQ_TaskList[];
VQ_EXPORT const int32_t VQ_NumTasks;

// Common to every controller module; defined by the framework.
extern const char *const VQ_builder;
extern const char *const VQ_BuilderVersion;
extern const VQ_APIVersionRecord VQCO_APIversion;

struct VQ_ModelBinding {
  const char *name;                 // model name as registered, e.g. "kestrun"
  const char *logFileName;          // "<name>.mat", passed to the logging kit at finalisation

  ModelObject *(*registerModel)(void);  // kestrun(), velmora()
  void (*start)(void);              // model start function (opens ToFile files)
  void (*output)(void);             // model output function
  void (*update)(void);             // model update function (integrates, advances clocks)
  void (*terminate)(void);          // model terminate function (closes ToFile files)

  // The parameter record (the model's P_<model>_T, paramRecordSize bytes) in
  // its one storage: paramCopies is the model's rtParameter, two records, of
  // which rtParameter[READSIDE] is the read side. The framework reaches the
  // record only through the parameter service (vq_params.h); the model object's
  // `parameters` pointer follows the read side for a host that follows S.
  uint8_t *paramCopies;
  const uint8_t *defaultParams;     // the default image (.VQCO.defaultparams)
  uint32_t paramRecordSize;

  // Type-code table: storage type of each code 0 .. VQ_TYPE_CODE_COUNT - 1.
  const VQ_StorageType *typeTable;

  // External I/O port entries, in list order.
  const VQ_InputPort *inputs;
  int32_t numInputs;
  const VQ_OutputPort *outputs;
  int32_t numOutputs;
  double *extout;                   // vq_extout, numOutputs doubles

  // Snapshot item lists; the counts are of items (rows expanded by their count).
  const VQ_SnapshotRow *contRows;
  int32_t numContRows;
  int32_t numContItems;
  const VQ_SnapshotRow *discRows;
  int32_t numDiscRows;
  int32_t numDiscItems;
};

extern const VQ_ModelBinding VQ_Model;

// S: the model object of the running model, as the model's registration
// function returned it at initialisation (null before). Exported, so a host
// may follow it; every framework service reaches the model's records through it.
VQ_EXPORT ModelObject *S;

// READSIDE: number (0 or 1) of the parameter copy the model reads. The model
// code reads every parameter from rtParameter[READSIDE] at the moment it uses
// it; the parameter service (vq_params.h) switches it at a commit. Exported.
VQ_EXPORT int32_t READSIDE;

#endif
