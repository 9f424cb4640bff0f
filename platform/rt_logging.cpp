// The data-logging kit as the modules use it: started once, stopped once, never
// fed samples. Nothing is recorded, so the stop call has nothing to write and
// leaves every file as it found it (a model-level file of the same name that
// someone else made is not removed).
#include "platform/rt_logging.h"

const char *rt_StartDataLogging(rt_DataLoggingInfo *info, double finalTime, double stepSize,
                                const char **errorStatus) {
  (void)finalTime;
  (void)stepSize;
  if (errorStatus != nullptr) *errorStatus = nullptr;
  if (info != nullptr) info->started = 1;
  return nullptr;
}

void rt_StopDataLogging(const char *fileName, rt_DataLoggingInfo *info) {
  (void)fileName;
  if (info != nullptr) info->started = 0;
}
