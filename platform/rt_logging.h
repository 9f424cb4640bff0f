// Stand-in for the code generator's MAT-file data-logging kit. The modules start
// it once at initialisation and stop it once at finalisation and never feed it
// samples, so this stand-in keeps only what the framework relies on: the start
// call clears the model's error text and succeeds; the stop call writes nothing
// (nothing was recorded) and removes no file it did not create.
#ifndef VQ_PLATFORM_RT_LOGGING_H
#define VQ_PLATFORM_RT_LOGGING_H

#include <cstdint>

struct rt_DataLoggingInfo {
  const char *timeVariableName;      // "tout"
  const char *statesName;            // ""
  const char *finalStatesName;       // ""
  const char *outputsName;           // ""
  const char *signalLoggingName;     // ""
  const char *variablePrefix;        // "rt_"
  int32_t maxRows;                   // 1000
  int32_t decimation;                // 1
  int32_t format;                    // 0: matrix
  const void *signalDescriptions;    // null
  int32_t started;                   // set by rt_StartDataLogging
};

// Returns null on success, else a constant error text (also stored through
// errorStatus and printed to stderr).
const char *rt_StartDataLogging(rt_DataLoggingInfo *info, double finalTime, double stepSize,
                                const char **errorStatus);
void rt_StopDataLogging(const char *fileName, rt_DataLoggingInfo *info);

#endif
