// Layout of the framework globals that a controller module exports by name, as
// the host (and the host-side tests) read them from a loaded module.
#ifndef VQ_FRAMEWORK_GLOBALS_H
#define VQ_FRAMEWORK_GLOBALS_H

#include <cstdint>

// A semaphore id as the synchronisation shims hand it out (0 on failure). It is
// the VxWorks SEM_ID of the stand-in semaphores: one machine word.
typedef void *VQ_Handle;

// PELexportglobals: the part of the framework's run record that the host reads
// ("PEL" names the framework's layer, see framework/vq_errors.h); defined in
// vq_sync.cpp, cleared at every initialisation.
struct VQ_ExportGlobals {
  VQ_Handle stepSemaphore;   // held from a successful Schedule to its ModelUpdate
  int32_t paramCommitFlag;   // -1 after every successful background commit
  int32_t pendingUpdate;     // Schedule calls not yet followed by ModelUpdate (0 or 1)
};

#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(sizeof(VQ_ExportGlobals) == 12, "three 32-bit fields on the target");
#endif

// Exported names of the framework's globals (the model exports rtParameter and
// vq_extout, the default parameter record and its layout table).
#define VQ_SYM_EXPORT_GLOBALS "PELexportglobals"
#define VQ_SYM_READSIDE "READSIDE"
#define VQ_SYM_READ_DIRTY "ReadSideDirtyFlag"
#define VQ_SYM_WRITE_DIRTY "WriteSideDirtyFlag"

#endif
