// Bottom layer: the framework's private run record and the error store.
//
// "PEL" is the name the framework's records and calls carry from the
// programming-environment layer it belongs to: the layer between the
// controller model and the host that loads the module. PELglobals is its
// module-private record; PELexportglobals (vq_sync.h) the part the host reads.
#ifndef VQ_FRAMEWORK_ERRORS_H
#define VQ_FRAMEWORK_ERRORS_H

#include <cstdint>

#include "framework/vq_globals.h"

// Module-private framework record (PELglobals), cleared at every initialisation.
struct VQ_PrivateGlobals {
  int32_t stopExecutionFlag;   // nonzero once the run may take no further step
  int32_t overrunFlag;         // re-entry guard of the output half of a step
  // A semaphore created at initialisation and deleted at a clean finalisation.
  // No call takes it (the step semaphore is the only lock), but it holds its
  // slot of the semaphore pool: the step semaphore's id, which the host reads
  // in PELexportglobals, and the point where the pool runs out depend on it.
  VQ_Handle criticalSection;
  const char *errmsg;          // first message stored, null while there is none
  uint8_t modelStarted;        // VQRT_ModelStart has run
};

extern VQ_PrivateGlobals PELglobals;

// The error store: keeps the first message; a fatal one stops the run. The
// text is not copied, so only texts that live for the whole run may be passed.
void SetPELErrorMessage(const char *message, int32_t isFatal);

// The message a host reads: the stored one, else the model's own error text
// (null while there is neither).
const char *VQ_PendingError(void);

// Copies min(space, length of text) characters of text into buffer (no
// terminator) and stores that count in *space; a space of 0 or less copies
// nothing and stays unchanged. Skipped when buffer or space is null.
void VQ_CopyText(char *buffer, int32_t *space, const char *text);

#endif
