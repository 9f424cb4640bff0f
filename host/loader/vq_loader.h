// Host-side module loader: dlopens a module file, resolves the model-interface
// exports and offers them as typed function pointers. Used by the tests and by
// vqhost. A controller module exports every call; the engine module a subset.
#ifndef VQ_HOST_LOADER_H
#define VQ_HOST_LOADER_H

#include <cstdint>
#include <string>

#define VQ_API extern "C"
#include "framework/vqrt_api.h"

// Every call of the model-interface API: X(name).
#define VQ_LOADER_CALLS(X)                                                                   \
  X(VQRT_InitializeModel) X(VQRT_ModelStart) X(VQRT_Schedule) X(VQRT_ModelUpdate)           \
  X(VQRT_TakeOneStep) X(VQRT_TaskTakeOneStep) X(VQRT_StepBaseTask) X(VQRT_FinalizeModel)    \
  X(VQRT_GetErrorMessageLength) X(VQRT_ModelError) X(VQRT_TaskRunTimeInfo)                  \
  X(VQRT_GetTaskSpec) X(VQRT_GetModelSpec) X(VQRT_GetModelFrameworkVersion)                 \
  X(VQRT_GetBuildInfo) X(VQRT_SetParameter) X(VQRT_SetVectorParameter)                      \
  X(VQRT_SetScalarParameterInline) X(VQRT_GetParameter) X(VQRT_GetVectorParameter)          \
  X(VQRT_GetParameterIndices) X(VQRT_GetParameterSpec) X(VQRT_GetParameterExpression)       \
  X(VQRT_GetVariableName) X(VQRT_GetSignalSpec) X(VQRT_ProbeSignals) X(VQRT_GetExtIOSpec)   \
  X(VQRT_GetSimState) X(VQRT_SetSimState) X(VQRT_GetValueByDataType)                        \
  X(VQRT_SetValueByDataType)

namespace vq {

class Module {
 public:
  Module() = default;
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  // Loads the module file (RTLD_NOW | RTLD_LOCAL). On failure returns false and
  // error() says why.
  bool load(const std::string &path);
  // Loads a private copy of the module file, so that this instance's static
  // state is its own: two instances of one module can then live in one
  // process. The copy is made in $TMPDIR (else /tmp) and removed once loaded.
  bool load_private_copy(const std::string &path);
  void unload();
  bool loaded() const { return handle_ != nullptr; }
  const std::string &error() const { return error_; }
  // error() as a reason that does not name the file loaded ("cannot dynamically
  // load ...", "it does not export ..."), for a message that names it already.
  std::string error_reason() const;
  const std::string &path() const { return path_; }

  // Address of an exported symbol (function or global), null when absent.
  void *symbol(const char *name) const;
  template <typename T>
  T *global(const char *name) const { return static_cast<T *>(symbol(name)); }

  // True when every call of the API was resolved (a controller module).
  bool complete() const;

#define VQ_LOADER_MEMBER(name) decltype(&::name) name = nullptr;
  VQ_LOADER_CALLS(VQ_LOADER_MEMBER)
#undef VQ_LOADER_MEMBER

 private:
  void *handle_ = nullptr;
  std::string path_;
  std::string error_;
};

// Directory of the built modules: $VQ_MODULE_DIR, else "build/native/modules".
std::string module_dir();
// Full path of a module by its name ("kestrun_a" -> <module_dir>/kestrun_a.so).
std::string module_path(const std::string &name);

}  // namespace vq

#endif
