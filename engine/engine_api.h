// The sixteen model-interface calls the engine module exports, with plain C
// names and the C calling convention. All results are 32-bit status codes:
// 0 success, 1 failure; lookups that find nothing return the size of the table
// searched.
#ifndef ENGINE_ENGINE_API_H
#define ENGINE_ENGINE_API_H

#include <cstdint>

#ifndef ENGINE_API
// C linkage keeps parameter types out of the symbol name, so a host built against a different
// parameter list would still link and then misread its arguments; a changed signature needs both
// sides rebuilt. The guard lets a build define ENGINE_API beforehand. Such a definition has to
// bring its own extern "C", because this line is then skipped.
#define ENGINE_API extern "C"
#endif

// Lifecycle, stepping and errors.
ENGINE_API int32_t VQRT_InitializeModel(double finalTime, double *baseStep, int32_t *numInputPorts,
                                        int32_t *numOutputPorts, int32_t *numTasks);
ENGINE_API int32_t VQRT_FinalizeModel(void);
ENGINE_API int32_t VQRT_Schedule(const double *inputs, double *outputs, double *time);
ENGINE_API int32_t VQRT_ModelUpdate(void);
ENGINE_API int32_t VQRT_ModelError(char *buffer, int32_t *length);
ENGINE_API int32_t VQRT_GetModelSpec(char *name, int32_t *nameLength, double *baseStep,
                                     int32_t *numInputPorts, int32_t *numOutputPorts,
                                     int32_t *numTasks);
ENGINE_API int32_t VQRT_GetBuildInfo(char *detail, int32_t *length);

// Parameters.
ENGINE_API int32_t VQRT_GetParameterIndices(int32_t *indices, int32_t *count);
// The index is passed by pointer here, while VQRT_GetParameter and VQRT_SetParameter take it by
// value.
ENGINE_API int32_t VQRT_GetParameterSpec(int32_t *index, char *identifier,
                                         int32_t *identifierLength, char *name,
                                         int32_t *nameLength, int32_t *dataType, int32_t *dims,
                                         int32_t *numDims);
// One call carries one element as a double, so a parameter with several elements takes one call
// for each.
ENGINE_API int32_t VQRT_GetParameter(int32_t index, int32_t element, double *value);
ENGINE_API int32_t VQRT_SetParameter(int32_t index, int32_t element, double value);

// Signals.
ENGINE_API int32_t VQRT_GetSignalSpec(int32_t *index, char *identifier, int32_t *identifierLength,
                                      char *blockPath, int32_t *blockPathLength, int32_t *port,
                                      char *signalName, int32_t *signalNameLength,
                                      int32_t *dataType, int32_t *dims, int32_t *numDims);
// `count` belongs to `indices` and is passed by value; `length` is a separate pointer that goes
// with `values`.
ENGINE_API int32_t VQRT_ProbeSignals(const int32_t *indices, int32_t count, double *values,
                                     int32_t *length);

// External I/O.
ENGINE_API int32_t VQRT_GetExtIOSpec(int32_t index, int32_t *outIndex, char *name,
                                     int32_t *taskId, int32_t *kind, int32_t *dims,
                                     int32_t *numDims);

// Simulation state.
ENGINE_API int32_t VQRT_GetSimState(int32_t *numContStates, char *contNames, double *contValues,
                                    int32_t *numDiscStates, char *discNames, double *discValues,
                                    int32_t *numClockTicks, char *clockNames,
                                    int32_t *clockValues);
// The three arrays come without counts, so a short array cannot be detected from the arguments.
// VQRT_GetSimState has a count pointer for each of the same three groups, in the same order.
ENGINE_API int32_t VQRT_SetSimState(const double *contValues, const double *discValues,
                                    const int32_t *clockValues);

#endif
