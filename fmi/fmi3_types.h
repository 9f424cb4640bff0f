// The C interface of an FMI 3.0 co-simulation FMU: the platform types, the
// callbacks, the status codes and the signature of every function of the
// common part and of co-simulation (with the two other instantiation calls,
// which this FMU refuses). Written for this project.
#ifndef VQ_FMI_FMI3_TYPES_H
#define VQ_FMI_FMI3_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixes the binary contract for FMI 3.0: types of set width, numbered enums, callback types and
// macro lists that hold each signature once. Two helper lists feed the main one: VQ_FMI3_GETSET
// makes a getter and a setter per type, and VQ_FMI3_CLOCKS groups calls that are refused alike.
// The main list is expanded here into pointer types and in fmi3_face.cpp into exported
// declarations, so both follow one source. Names matter as well as types, because the macros paste
// the part after "fmi3" into function names.
typedef void *fmi3Instance;
// Opaque host data. The library stores it at instantiation and returns it with each log message,
// which lets one host callback tell several instances apart.
typedef void *fmi3InstanceEnvironment;
// Points to a StateBox in fmi3_face.cpp. Calls that may create or clear the box take a pointer to
// this handle; calls that only use its content take the handle itself.
typedef void *fmi3FMUState;
// Names a variable, not an array position. The fixed width keeps arrays of references alike on all
// platforms; where unsigned int has 32 bits the layout equals that of fmi2ValueReference.
typedef uint32_t fmi3ValueReference;
// The spelling after "fmi3" must match the name given to VQ_FMI3_GETSET: Float32 is pasted into
// fmi3Float32, fmi3GetFloat32 and fmi3SetFloat32.
typedef float fmi3Float32;
// The one value type whose getter and setter reach variables in this FMU. It also carries times
// and step sizes, so a communication point is a rounded binary number: ten steps of 0.1 do not add
// up to exactly 1.0.
typedef double fmi3Float64;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
// Used for clock intervals and shifts given as a fraction, counter over resolution: counter 1 with
// resolution 3 is exactly one third of a second, which an fmi3Float64 can only approximate.
typedef uint64_t fmi3UInt64;
// A real bool, unlike the int of fmi2Boolean, so an array of one cannot be passed as an array of
// the other. Code serving both interfaces has to convert element by element.
typedef bool fmi3Boolean;
typedef char fmi3Char;
// Ends at the first zero character and is read-only for the receiver. Data that may contain zero
// bytes needs fmi3Binary.
typedef const fmi3Char *fmi3String;
// Unsigned, with values 0 to 255, where fmi2Byte is a plain char. It is the element type of the
// vector in StateBox, so state bytes are copied without conversion.
typedef uint8_t fmi3Byte;
// Has no terminator, so the length travels in a separate valueSizes array: the bytes 1, 0, 2 need
// a size of 3, and a string function would stop after the first. This is why the Binary functions
// do not fit VQ_FMI3_GETSET.
typedef const fmi3Byte *fmi3Binary;
// The same C type as fmi3Boolean under its own name; true means that the clock is active. The
// clock functions take no value count, so the values array has one element per reference.
typedef bool fmi3Clock;

// fmi3OK is 0 and fmi3Fatal is 4, with the result getting worse as the number rises. The first
// five codes of fmi2Status have the same numbers, but there is no pending code here. The casts
// from vqfmi::Status in fmi3_face.cpp depend on this order.
typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;
// Tells the host how to read the interval returned beside it: not known yet, same as before, or
// new. The interval getters return one qualifier per clock reference.
typedef enum { fmi3IntervalNotYetKnown, fmi3IntervalUnchanged, fmi3IntervalChanged } fmi3IntervalQualifier;
// Numbered 0 to 5 in this order. fmi3GetVariableDependencies would return one per dependency; this
// FMU refuses that call and leaves the array unwritten.
typedef enum {
  fmi3Independent, fmi3Constant, fmi3Fixed, fmi3Tunable, fmi3Discrete, fmi3Dependent
} fmi3DependencyKind;

// The message is finished text, not a printf format as in FMI 2.0, so "50% done" can be passed as
// it stands. No instance name is passed either; the host has the environment pointer to find the
// source of a message.
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment, fmi3Status status, fmi3String category,
                                       fmi3String message);
// The two pointers at the end are outputs through which the host may ask the step to stop early;
// the time counts only if the request is set to true. fmi3InstantiateCoSimulation takes this
// callback but ignores it, and refuses a host that lists required intermediate variables.
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment, fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetAllowed,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean *earlyReturnRequested, fmi3Float64 *earlyReturnTime);
// Part of scheduled execution, where a model partition reports that a clock ticked or its interval
// changed. Here it serves just to complete the signature of an instantiation call that is refused.
typedef void (*fmi3ClockUpdateCallback)(fmi3InstanceEnvironment);
// Taken together with the unlock callback: code between the two calls must not be interrupted by
// another model partition. Neither has a parameter, so they cannot tell which instance called.
typedef void (*fmi3LockPreemptionCallback)(void);
typedef void (*fmi3UnlockPreemptionCallback)(void);

// Makes two list entries from one type name. With Int8 it gives fmi3GetInt8 with fmi3Int8 values[]
// and fmi3SetInt8 with const fmi3Int8 values[]. X is handed in as an argument, so the entries go
// to whatever macro the outer list was called with. The twelve uses in VQ_FMI3_FUNCTIONS yield 24
// functions. nValues is separate from nValueReferences because an FMI 3.0 variable may be an
// array: one reference to a vector of three has nValues = 3.
#define VQ_FMI3_GETSET(X, T)                                                                              \
  X(fmi3Status, fmi3Get##T,                                                                               \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     fmi3##T values[], size_t nValues))                                                                   \
  X(fmi3Status, fmi3Set##T,                                                                               \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3##T values[], size_t nValues))

// The clock, interval and discrete-state calls: none of them applies here.
#define VQ_FMI3_CLOCKS(X)                                                                                 \
  X(fmi3Status, fmi3GetIntervalDecimal,                                                                   \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     fmi3Float64 intervals[], fmi3IntervalQualifier qualifiers[]))                                        \
  X(fmi3Status, fmi3GetIntervalFraction,                                                                  \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     fmi3UInt64 counters[], fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]))                \
  X(fmi3Status, fmi3GetShiftDecimal,                                                                      \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     fmi3Float64 shifts[]))                                                                               \
  X(fmi3Status, fmi3GetShiftFraction,                                                                     \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     fmi3UInt64 counters[], fmi3UInt64 resolutions[]))                                                    \
  X(fmi3Status, fmi3SetIntervalDecimal,                                                                   \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3Float64 intervals[]))                                                                      \
  X(fmi3Status, fmi3SetIntervalFraction,                                                                  \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]))                                        \
  X(fmi3Status, fmi3SetShiftDecimal,                                                                      \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3Float64 shifts[]))                                                                         \
  X(fmi3Status, fmi3SetShiftFraction,                                                                     \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]))                                        \
  X(fmi3Status, fmi3EvaluateDiscreteStates, (fmi3Instance instance))                                      \
  X(fmi3Status, fmi3UpdateDiscreteStates,                                                                 \
    (fmi3Instance instance, fmi3Boolean * discreteStatesNeedUpdate, fmi3Boolean * terminateSimulation,    \
     fmi3Boolean * nominalsOfContinuousStatesChanged, fmi3Boolean * valuesOfContinuousStatesChanged,      \
     fmi3Boolean * nextEventTimeDefined, fmi3Float64 * nextEventTime))

// Every function the library serves as a real implementation or as a refusal.
#define VQ_FMI3_FUNCTIONS(X)                                                                              \
  X(const char *, fmi3GetVersion, (void))                                                                 \
  X(fmi3Status, fmi3SetDebugLogging,                                                                      \
    (fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories, const fmi3String categories[]))    \
  X(fmi3Instance, fmi3InstantiateModelExchange,                                                           \
    (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible, \
     fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage)) \
  X(fmi3Instance, fmi3InstantiateCoSimulation,                                                            \
    (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible, \
     fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,                    \
     const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,     \
     fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,                      \
     fmi3IntermediateUpdateCallback intermediateUpdate))                                                  \
  X(fmi3Instance, fmi3InstantiateScheduledExecution,                                                      \
    (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible, \
     fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage, \
     fmi3ClockUpdateCallback clockUpdate, fmi3LockPreemptionCallback lockPreemption,                      \
     fmi3UnlockPreemptionCallback unlockPreemption))                                                      \
  X(void, fmi3FreeInstance, (fmi3Instance instance))                                                      \
  X(fmi3Status, fmi3EnterInitializationMode,                                                              \
    (fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance, fmi3Float64 startTime,   \
     fmi3Boolean stopTimeDefined, fmi3Float64 stopTime))                                                  \
  X(fmi3Status, fmi3ExitInitializationMode, (fmi3Instance instance))                                      \
  X(fmi3Status, fmi3EnterEventMode, (fmi3Instance instance))                                              \
  X(fmi3Status, fmi3Terminate, (fmi3Instance instance))                                                   \
  X(fmi3Status, fmi3Reset, (fmi3Instance instance))                                                       \
  VQ_FMI3_GETSET(X, Float32)                                                                              \
  VQ_FMI3_GETSET(X, Float64)                                                                              \
  VQ_FMI3_GETSET(X, Int8)                                                                                 \
  VQ_FMI3_GETSET(X, UInt8)                                                                                \
  VQ_FMI3_GETSET(X, Int16)                                                                                \
  VQ_FMI3_GETSET(X, UInt16)                                                                               \
  VQ_FMI3_GETSET(X, Int32)                                                                                \
  VQ_FMI3_GETSET(X, UInt32)                                                                               \
  VQ_FMI3_GETSET(X, Int64)                                                                                \
  VQ_FMI3_GETSET(X, UInt64)                                                                               \
  VQ_FMI3_GETSET(X, Boolean)                                                                              \
  VQ_FMI3_GETSET(X, String)                                                                               \
  X(fmi3Status, fmi3GetBinary,                                                                            \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     size_t valueSizes[], fmi3Binary values[], size_t nValues))                                           \
  X(fmi3Status, fmi3SetBinary,                                                                            \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const size_t valueSizes[], const fmi3Binary values[], size_t nValues))                               \
  X(fmi3Status, fmi3GetNumberOfVariableDependencies,                                                      \
    (fmi3Instance instance, fmi3ValueReference valueReference, size_t * nDependencies))                   \
  X(fmi3Status, fmi3GetVariableDependencies,                                                              \
    (fmi3Instance instance, fmi3ValueReference dependent, size_t elementIndicesOfDependent[],             \
     fmi3ValueReference independents[], size_t elementIndicesOfIndependents[],                           \
     fmi3DependencyKind dependencyKinds[], size_t nDependencies))                                         \
  X(fmi3Status, fmi3GetFMUState, (fmi3Instance instance, fmi3FMUState * FMUState))                        \
  X(fmi3Status, fmi3SetFMUState, (fmi3Instance instance, fmi3FMUState FMUState))                          \
  X(fmi3Status, fmi3FreeFMUState, (fmi3Instance instance, fmi3FMUState * FMUState))                       \
  X(fmi3Status, fmi3SerializedFMUStateSize, (fmi3Instance instance, fmi3FMUState FMUState, size_t * size)) \
  X(fmi3Status, fmi3SerializeFMUState,                                                                    \
    (fmi3Instance instance, fmi3FMUState FMUState, fmi3Byte serializedState[], size_t size))              \
  X(fmi3Status, fmi3DeserializeFMUState,                                                                  \
    (fmi3Instance instance, const fmi3Byte serializedState[], size_t size, fmi3FMUState * FMUState))      \
  X(fmi3Status, fmi3GetDirectionalDerivative,                                                             \
    (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,                        \
     const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,           \
     fmi3Float64 sensitivity[], size_t nSensitivity))                                                     \
  X(fmi3Status, fmi3GetAdjointDerivative,                                                                 \
    (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,                        \
     const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,           \
     fmi3Float64 sensitivity[], size_t nSensitivity))                                                     \
  X(fmi3Status, fmi3EnterConfigurationMode, (fmi3Instance instance))                                      \
  X(fmi3Status, fmi3ExitConfigurationMode, (fmi3Instance instance))                                       \
  X(fmi3Status, fmi3GetClock,                                                                             \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     fmi3Clock values[]))                                                                                 \
  X(fmi3Status, fmi3SetClock,                                                                             \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3Clock values[]))                                                                           \
  VQ_FMI3_CLOCKS(X)                                                                                       \
  X(fmi3Status, fmi3EnterStepMode, (fmi3Instance instance))                                               \
  X(fmi3Status, fmi3GetOutputDerivatives,                                                                 \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,          \
     const fmi3Int32 orders[], fmi3Float64 values[], size_t nValues))                                     \
  X(fmi3Status, fmi3DoStep,                                                                               \
    (fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,     \
     fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean * eventHandlingNeeded,                     \
     fmi3Boolean * terminateSimulation, fmi3Boolean * earlyReturn, fmi3Float64 * lastSuccessfulTime))

// Pastes TYPE to the function name: fmi3Reset becomes typedef
// fmi3Status(*fmi3ResetTYPE)(fmi3Instance instance);. The semicolon belongs to the macro because
// the list puts nothing between its entries. Parameter names have no effect in these types, but
// VQ_FMI3_NO_CLOCK in fmi3_face.cpp uses the name "instance", so renaming it in the clock list
// breaks that file.
#define VQ_FMI3_TYPEDEF(ret, name, params) typedef ret(*name##TYPE) params;
// Expanded inside extern "C" to give the pointer types C linkage. It declares no functions, which
// leaves a source file free to declare them with its own export attribute, as fmi3_face.cpp does.
// A function added to the list gets its pointer type here and its exported declaration there, but
// still needs a definition.
VQ_FMI3_FUNCTIONS(VQ_FMI3_TYPEDEF)

#ifdef __cplusplus
}
#endif

#endif
