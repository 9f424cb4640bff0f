// The C interface of an FMI 2.0 co-simulation FMU: the platform types, the
// callback record, the status codes and the signature of every function the
// interface defines. Written for this project; the FMU library defines each
// function with exactly these parameters.
#ifndef VQ_FMI_FMI2_TYPES_H
#define VQ_FMI_FMI2_TYPES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives host and library one shared binary contract: plain C types for handles and values,
// numbered enums for results, a record of host callbacks, and a macro list that holds each
// function signature once. Code that needs something per function passes a three-argument macro to
// that list; here the list is expanded into function pointer types. The handles are untyped
// pointers, so the compiler cannot tell a component from a state or an environment. Changing an
// alias, the order of an enum or the order of the record's fields breaks binaries built against
// the old layout.
typedef void *fmi2Component;
typedef void *fmi2ComponentEnvironment;
typedef void *fmi2FMUstate;
// A number that names a variable, not a position in the caller's arrays: with nvr = 2, vr[0] and
// vr[1] name two variables and value[0] and value[1] hold their values.
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
// An int, not a C++ bool, so an array of these cannot be cast to a bool array: where int takes
// four bytes, three values take twelve.
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char *fmi2String;
// Plain char, whose sign depends on the platform: the byte 0xFF may read as -1, so convert to
// unsigned char before comparing or computing with it.
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

// The numbers cross the binary interface, so the order is fixed: fmi2OK is 0, fmi2Error is 3 and
// fmi2Pending is 5. Up to fmi2Fatal a higher number is a worse result; fmi2Pending stands outside
// that scale and means the step is still running.
typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;
// Selects what the fmi2Get...Status calls ask about. The kind also decides which of them fits:
// fmi2LastSuccessfulTime is a real and fmi2Terminated a boolean.
typedef enum { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated } fmi2StatusKind;

// The message is a printf format followed by its arguments. Text that may hold a percent sign has
// to go in as an argument to "%s", or "50% done" would be read as a conversion.
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment, fmi2String instanceName, fmi2Status,
                                   fmi2String category, fmi2String message, ...);
// Takes a count and an element size as calloc does: (10, 8) asks for 80 bytes. Memory obtained
// here goes back through fmi2CallbackFreeMemory, not through free or delete.
typedef void *(*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void *obj);
// Reports the end of a step for which fmi2DoStep had answered fmi2Pending; the status is the final
// result of that step.
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment, fmi2Status);

// Host and library read this record by offset, so the fields must keep their order and number.
// componentEnvironment belongs to the host and is handed back as the first argument of logger and
// stepFinished.
typedef struct {
  fmi2CallbackLogger logger;
  fmi2CallbackAllocateMemory allocateMemory;
  fmi2CallbackFreeMemory freeMemory;
  fmi2StepFinished stepFinished;
  fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

// X(return type, name, parameter list): every function of the interface,
// the common ones and those of co-simulation.
#define VQ_FMI2_FUNCTIONS(X)                                                                              \
  X(const char *, fmi2GetTypesPlatform, (void))                                                           \
  X(const char *, fmi2GetVersion, (void))                                                                 \
  X(fmi2Status, fmi2SetDebugLogging,                                                                      \
    (fmi2Component c, fmi2Boolean loggingOn, size_t nCategories, const fmi2String categories[]))          \
  X(fmi2Component, fmi2Instantiate,                                                                       \
    (fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID, fmi2String fmuResourceLocation,        \
     const fmi2CallbackFunctions *functions, fmi2Boolean visible, fmi2Boolean loggingOn))                 \
  X(void, fmi2FreeInstance, (fmi2Component c))                                                            \
  X(fmi2Status, fmi2SetupExperiment,                                                                      \
    (fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real startTime,               \
     fmi2Boolean stopTimeDefined, fmi2Real stopTime))                                                     \
  X(fmi2Status, fmi2EnterInitializationMode, (fmi2Component c))                                           \
  X(fmi2Status, fmi2ExitInitializationMode, (fmi2Component c))                                            \
  X(fmi2Status, fmi2Terminate, (fmi2Component c))                                                         \
  X(fmi2Status, fmi2Reset, (fmi2Component c))                                                             \
  X(fmi2Status, fmi2GetReal, (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[])) \
  X(fmi2Status, fmi2GetInteger,                                                                           \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]))                    \
  X(fmi2Status, fmi2GetBoolean,                                                                           \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[]))                    \
  X(fmi2Status, fmi2GetString, (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[])) \
  X(fmi2Status, fmi2SetReal,                                                                              \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]))                 \
  X(fmi2Status, fmi2SetInteger,                                                                           \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer value[]))              \
  X(fmi2Status, fmi2SetBoolean,                                                                           \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean value[]))              \
  X(fmi2Status, fmi2SetString,                                                                            \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String value[]))               \
  X(fmi2Status, fmi2GetFMUstate, (fmi2Component c, fmi2FMUstate * state))                                 \
  X(fmi2Status, fmi2SetFMUstate, (fmi2Component c, fmi2FMUstate state))                                   \
  X(fmi2Status, fmi2FreeFMUstate, (fmi2Component c, fmi2FMUstate * state))                                \
  X(fmi2Status, fmi2SerializedFMUstateSize, (fmi2Component c, fmi2FMUstate state, size_t * size))         \
  X(fmi2Status, fmi2SerializeFMUstate,                                                                    \
    (fmi2Component c, fmi2FMUstate state, fmi2Byte serializedState[], size_t size))                       \
  X(fmi2Status, fmi2DeSerializeFMUstate,                                                                  \
    (fmi2Component c, const fmi2Byte serializedState[], size_t size, fmi2FMUstate * state))               \
  X(fmi2Status, fmi2GetDirectionalDerivative,                                                             \
    (fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,                           \
     const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[], fmi2Real dvUnknown[]))   \
  X(fmi2Status, fmi2SetRealInputDerivatives,                                                              \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer order[],               \
     const fmi2Real value[]))                                                                             \
  X(fmi2Status, fmi2GetRealOutputDerivatives,                                                             \
    (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer order[], fmi2Real value[])) \
  X(fmi2Status, fmi2DoStep,                                                                               \
    (fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,                 \
     fmi2Boolean noSetFMUStatePriorToCurrentPoint))                                                       \
  X(fmi2Status, fmi2CancelStep, (fmi2Component c))                                                        \
  X(fmi2Status, fmi2GetStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Status * value))             \
  X(fmi2Status, fmi2GetRealStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Real * value))           \
  X(fmi2Status, fmi2GetIntegerStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Integer * value))     \
  X(fmi2Status, fmi2GetBooleanStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Boolean * value))     \
  X(fmi2Status, fmi2GetStringStatus, (fmi2Component c, const fmi2StatusKind s, fmi2String * value))

// Turns an entry into a prototype: X(fmi2Status, fmi2Reset, (fmi2Component c)) becomes fmi2Status
// fmi2Reset(fmi2Component c);. The parameter list carries its own parentheses so that its commas
// do not split the macro argument.
#define VQ_FMI2_DECLARE(ret, name, params) ret name params;
// Turns the same entry into a pointer type with TYPE pasted to the name, so fmi2Reset gives
// fmi2ResetTYPE.
#define VQ_FMI2_TYPEDEF(ret, name, params) typedef ret(*name##TYPE) params;
// Expanded inside extern "C", so the pointer types have C linkage in C++ as well. This line
// defines types and declares no function.
VQ_FMI2_FUNCTIONS(VQ_FMI2_TYPEDEF)

#ifdef __cplusplus
}
#endif

#endif
