// The synchronisation shims and the step semaphore.
#include "framework/vq_sync.h"

#include "framework/vq_framework.h"
#include "platform/vxworks.h"

VQ_EXPORTED VQ_ExportGlobals PELexportglobals;

VQ_Handle CreateSemaphore(void *, int32_t, int32_t, const char *) {
  return semBCreate(SEM_Q_PRIORITY, SEM_FULL);
}

int32_t WaitForSingleObject(VQ_Handle id, int32_t timeoutMs) {
  int32_t ticks = WAIT_FOREVER;
  if (timeoutMs != -1) {
    // 32-bit integer arithmetic, wrapping as the target's does; the division truncates.
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(timeoutMs) *
                                                 static_cast<uint32_t>(sysClkRateGet()));
    // At 100 ticks a second, 5 ms gives 500 / 1000 + 1 = 1 tick and 25 ms gives 2500 / 1000 + 1 =
    // 3. Without the added tick the 5 ms wait would become 0 ticks, which semTake treats as no
    // wait at all.
    ticks = product / 1000 + 1;
  }
  return semTake(static_cast<SEM_ID>(id), ticks);
}

int32_t ReleaseSemaphore(VQ_Handle id, int32_t, int32_t *) {
  return semGive(static_cast<SEM_ID>(id));
}

int32_t CloseHandle(VQ_Handle id) {
  // The flush has to come first, because the id is no longer valid once semDelete has run.
  semFlush(static_cast<SEM_ID>(id));
  return semDelete(static_cast<SEM_ID>(id));
}

void InitializeCriticalSection(VQ_Handle *section) {
  *section = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
}

void DeleteCriticalSection(VQ_Handle *section) {
  semFlush(static_cast<SEM_ID>(*section));
  semDelete(static_cast<SEM_ID>(*section));
}

// The -1 skips the tick conversion and reaches semTake as WAIT_FOREVER.
void VQ_TakeStepSemaphore(void) { WaitForSingleObject(PELexportglobals.stepSemaphore, -1); }

void VQ_GiveStepSemaphore(void) { ReleaseSemaphore(PELexportglobals.stepSemaphore, 1, nullptr); }
