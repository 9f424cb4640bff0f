// Bottom layer: the synchronisation shims over the VxWorks semaphores, with
// the names and arguments of the operating-system calls the framework was
// written against, and the record the host shares with the module for the
// stepping handshake (PELexportglobals, layout in vq_globals.h).
#ifndef VQ_FRAMEWORK_SYNC_H
#define VQ_FRAMEWORK_SYNC_H

#include <cstdint>

#include "framework/vq_globals.h"
#include "framework/vq_tables.h"

VQ_EXPORT VQ_ExportGlobals PELexportglobals;

// A binary semaphore, initially available; the arguments are ignored.
VQ_Handle CreateSemaphore(void *attributes, int32_t initialCount, int32_t maximumCount,
                          const char *name);
// Takes the semaphore; a timeout of -1 waits forever, any other is rounded to
// system ticks as the target computes it.
int32_t WaitForSingleObject(VQ_Handle id, int32_t timeoutMs);
int32_t ReleaseSemaphore(VQ_Handle id, int32_t releaseCount, int32_t *previousCount);
// Releases every waiter, then deletes the semaphore.
int32_t CloseHandle(VQ_Handle id);
void InitializeCriticalSection(VQ_Handle *section);
void DeleteCriticalSection(VQ_Handle *section);

// The step semaphore: held from a successful Schedule to its ModelUpdate, and
// by a background parameter commit while it switches or restores the copies.
void VQ_TakeStepSemaphore(void);
void VQ_GiveStepSemaphore(void);

#endif
