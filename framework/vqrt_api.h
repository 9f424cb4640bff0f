// The model-interface API every controller module exports with plain C names.
// The host drives a module only through these calls (and reads the .VQCO.
// descriptor sections from the module file). All results are int32 status codes
// unless stated: 0 success or "continue", 1 failure or "stop"; lookups that find
// nothing return the size of the list searched.
#ifndef VQ_FRAMEWORK_VQRT_API_H
#define VQ_FRAMEWORK_VQRT_API_H

#include <cstdint>

#ifndef VQ_API
// Defined here only when the includer has not already done so, which lets another marking be set
// before the include. The C linkage keeps the names unmangled, so they can be looked up as plain
// text.
#define VQ_API extern "C"
#endif

// Lifecycle, stepping and errors.
VQ_API int32_t VQRT_InitializeModel(double finalTime, double *baseStep, int32_t *numInputPorts,
                                    int32_t *numOutputPorts, int32_t *numTasks);
VQ_API int32_t VQRT_ModelStart(void);
// A successful call leaves the step semaphore held until VQRT_ModelUpdate, so the two calls must
// be paired; a background parameter commit that needs the semaphore waits in between.
VQ_API int32_t VQRT_Schedule(const double *inputs, double *outputs, double *time, void *unused);
// Closes the step that a successful VQRT_Schedule opened; the step semaphore is held up to this
// call.
VQ_API int32_t VQRT_ModelUpdate(void);
VQ_API int32_t VQRT_TakeOneStep(const double *inputs, double *outputs, double *time);
VQ_API int32_t VQRT_TaskTakeOneStep(int32_t task);
VQ_API int32_t VQRT_StepBaseTask(void *a, void *b, void *c);
VQ_API int32_t VQRT_FinalizeModel(void);
VQ_API int32_t VQRT_GetErrorMessageLength(void);
// `length` carries the buffer's capacity in and the text's length out. The host takes a result of
// 0 to mean that there is no message.
VQ_API int32_t VQRT_ModelError(char *buffer, int32_t *length);
VQ_API int32_t VQRT_TaskRunTimeInfo(int32_t halt, int32_t *overruns, int32_t *numTasks);
// The host asks for positions 0 to numTasks - 1 and keeps just the tasks answered with 0.
VQ_API int32_t VQRT_GetTaskSpec(int32_t index, int32_t *taskId, double *stepSize, double *offset);
VQ_API int32_t VQRT_GetModelSpec(char *name, int32_t *nameLength, double *baseStep,
                                 int32_t *numInputPorts, int32_t *numOutputPorts,
                                 int32_t *numTasks);
VQ_API int32_t VQRT_GetModelFrameworkVersion(int32_t *major, int32_t *minor, int32_t *fix,
                                             int32_t *build);
// Besides filling `detail`, the call prints a banner, from which the host picks the model version
// and the compile date.
VQ_API int32_t VQRT_GetBuildInfo(char *detail, int32_t *length);

// Parameters.
VQ_API int32_t VQRT_SetParameter(int32_t index, int32_t element, double value);
VQ_API int32_t VQRT_SetVectorParameter(uint32_t index, const double *values, uint32_t count);
VQ_API int32_t VQRT_SetScalarParameterInline(uint32_t index, uint32_t element, double value);
VQ_API int32_t VQRT_GetParameter(int32_t index, int32_t element, double *value);
VQ_API int32_t VQRT_GetVectorParameter(uint32_t index, double *values, uint32_t count);
// `count` holds the room in `indices` on entry and the number of parameters on return.
VQ_API int32_t VQRT_GetParameterIndices(int32_t *indices, int32_t *count);
// The lengths and `numDims` are capacities on entry and actual sizes on return, so a caller must
// set them again before each call.
VQ_API int32_t VQRT_GetParameterSpec(int32_t *index, char *identifier, int32_t *identifierLength,
                                     char *name, int32_t *nameLength, int32_t *dataType,
                                     int32_t *dims, int32_t *numDims);
VQ_API int32_t VQRT_GetParameterExpression(void *a, void *b, void *c);
VQ_API int32_t VQRT_GetVariableName(void *a, void *b, void *c);

// Signals.
VQ_API int32_t VQRT_GetSignalSpec(int32_t *index, char *identifier, int32_t *identifierLength,
                                  char *blockName, int32_t *blockNameLength, int32_t *portNumber,
                                  char *signalName, int32_t *signalNameLength, int32_t *dataType,
                                  int32_t *dims, int32_t *numDims);
// `indices` is read only, and `count` says how many entries it has.
VQ_API int32_t VQRT_ProbeSignals(const int32_t *indices, int32_t count, double *values,
                                 int32_t *length);

// External I/O.
VQ_API int32_t VQRT_GetExtIOSpec(int32_t index, int32_t *outIndex, char *name,
                                 int32_t *sampleTimeIndex, int32_t *kind, int32_t *dims,
                                 int32_t *numDims);

// Simulation state.
VQ_API int32_t VQRT_GetSimState(int32_t *numContStates, char *contNames, double *contValues,
                                int32_t *numDiscStates, char *discNames, double *discValues,
                                int32_t *numClockTicks, char *clockNames, int32_t *clockValues);
VQ_API int32_t VQRT_SetSimState(const double *contValues, const double *discValues,
                                const int32_t *clockValues);

// Value conversion by type code.
VQ_API double VQRT_GetValueByDataType(const void *address, int32_t element, int32_t dataType,
                                      int32_t isComplex);
// Returns 1 and writes nothing when the type code has no storage type, as with a negative code or
// one above the table.
VQ_API int32_t VQRT_SetValueByDataType(void *address, int32_t element, double value,
                                       int32_t dataType, int32_t isComplex);

#endif
