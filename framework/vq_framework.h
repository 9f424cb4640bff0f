// Internal interface of the model-interface framework: the module-wide records,
// the error store, the synchronisation shims and the services the exported
// calls share. Included only by the framework's own source files.
#ifndef VQ_FRAMEWORK_INTERNAL_H
#define VQ_FRAMEWORK_INTERNAL_H

#include <cstdint>

#include "framework/vq_tables.h"

// Every call of the model-interface API is exported by name.
#undef VQ_API
#define VQ_API VQ_EXPORT
#include "framework/vqrt_api.h"

#include "framework/vq_globals.h"
#include "framework/vq_model.h"

// Visibility of a definition whose extern "C" declaration is already in scope.
#define VQ_EXPORTED __attribute__((visibility("default")))

// Copies of the API version record in .VQCO.APIVersion: one per framework source
// unit that declares it (three in all, identical).
#define VQ_API_VERSION_MAJOR 2014
#define VQ_API_VERSION_MINOR 0
#define VQ_API_VERSION_FIX 0
#define VQ_API_VERSION_BUILD 0
#define VQ_API_VERSION_INIT \
  { VQ_API_VERSION_MAJOR, VQ_API_VERSION_MINOR, VQ_API_VERSION_FIX, VQ_API_VERSION_BUILD }

// Module-private framework record, cleared at every initialisation.
struct VQ_PrivateGlobals {
  int32_t stopExecutionFlag;   // nonzero once the run may take no further step
  int32_t overrunFlag;         // re-entry guard of the output half of a step
  int32_t taskOverruns[1];     // never incremented
  VQ_Handle criticalSection;   // created and deleted, never entered
  const char *errmsg;          // first message stored, null while there is none
  uint8_t modelStarted;        // VQRT_ModelStart has run
};

extern VQ_PrivateGlobals PELglobals;
VQ_EXPORT VQ_ExportGlobals PELexportglobals;

// Parameter double buffer state (the copies themselves are the model's rtParameter).
VQ_EXPORT int32_t READSIDE;
VQ_EXPORT uint8_t ReadSideDirtyFlag;
VQ_EXPORT uint8_t WriteSideDirtyFlag;
extern int32_t VQ_SetParamTxStatus;

// Error store: keeps the first message; a fatal one stops the run. The text is
// not copied, so only texts that live for the whole run may be passed.
void SetPELErrorMessage(const char *message, int32_t isFatal);

// Synchronisation shims over the VxWorks semaphores.
VQ_Handle CreateSemaphore(void *attributes, int32_t initialCount, int32_t maximumCount,
                          const char *name);
int32_t WaitForSingleObject(VQ_Handle id, int32_t timeoutMs);
int32_t ReleaseSemaphore(VQ_Handle id, int32_t releaseCount, int32_t *previousCount);
int32_t CloseHandle(VQ_Handle id);
void InitializeCriticalSection(VQ_Handle *section);
void EnterCriticalSection(VQ_Handle *section);
void LeaveCriticalSection(VQ_Handle *section);
void DeleteCriticalSection(VQ_Handle *section);

// Model entry points, through the model binding.
void MdlInitializeSizes(void);
void MdlInitializeSampleTimes(void);
void MdlStart(void);
void MdlOutputs(int32_t tid);
void MdlUpdate(int32_t tid);
void MdlTerminate(void);

// Parameter copies.
int32_t VQ_InitializeParamStruct(void);
int32_t VQ_InitParamDoubleBuf(void);
uint8_t *VQ_ReadSideParams(void);
uint8_t *VQ_WriteSideParams(void);

// External I/O exchange.
int32_t NumInputPorts(void);
int32_t NumOutputPorts(void);
void SetExternalInputs(const double *inputValues, const int32_t *sampleHits);
void SetExternalOutputs(double *outputValues, const int32_t *sampleHits);
int32_t VQ_InitExternalOutputs(void);

// Signal probing: appends values of one signal, returns the running count.
int32_t VQ_ProbeOneSignal(int32_t signalIndex, double *values, int32_t space, int32_t *written,
                          int32_t elementOffset, int32_t elementCount);

// Virtual-signal segment tables (no model here has a virtual signal).
enum { VQ_NUM_VIRTUAL_ENTRIES = 1 };
extern const int32_t VQ_VirtualBlockSources[VQ_NUM_VIRTUAL_ENTRIES];
extern const int32_t VQ_VirtualBlockOffsets[VQ_NUM_VIRTUAL_ENTRIES];
extern const int32_t VQ_VirtualBlockLengths[VQ_NUM_VIRTUAL_ENTRIES];

// Copies min(space, length of text) characters of text into buffer (no
// terminator) and stores that count in *space; a space of 0 or less copies
// nothing and stays unchanged. Skipped when buffer or space is null.
void VQ_CopyText(char *buffer, int32_t *space, const char *text);

#endif
