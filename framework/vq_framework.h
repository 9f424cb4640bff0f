// What every source unit of the model-interface framework shares: the exported
// API declarations (with default visibility) and the API version record.
//
// The framework is layered; each unit includes only the layers below it:
//   1. the model binding (vq_model.h, S) and the error store (vq_errors.h,
//      PELglobals) with the synchronisation shims (vq_sync.h,
//      PELexportglobals);
//   2. the services: parameters (vq_params.h), external I/O (vq_extio.h),
//      signals and the simulation-state snapshot (their exported calls only),
//      value conversion (vq_convert.h);
//   3. the lifecycle on top (VQCorvane_main.cpp): initialisation, stepping
//      handshake, finalisation and the model queries.
#ifndef VQ_FRAMEWORK_INTERNAL_H
#define VQ_FRAMEWORK_INTERNAL_H

#include <cstdint>

#include "framework/vq_tables.h"

// Every call of the model-interface API is exported by name.
#undef VQ_API
#define VQ_API VQ_EXPORT
#include "framework/vqrt_api.h"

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

#endif
