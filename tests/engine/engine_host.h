// Loads the engine module the way a host does (dlopen or LoadLibrary) and
// offers its sixteen calls as typed function pointers. Every load can be a
// fresh instance of its own: the module file is copied to a scratch file of a
// unique name first, so the instance starts from the state of a newly loaded
// module (no recorded error, first parameter copy live, no step pending).
#ifndef TESTS_ENGINE_ENGINE_HOST_H
#define TESTS_ENGINE_ENGINE_HOST_H

#include <string>

#include "engine/engine_api.h"

#define ENGINE_CALLS(X)                                                                    \
  X(VQRT_InitializeModel) X(VQRT_FinalizeModel) X(VQRT_Schedule) X(VQRT_ModelUpdate)       \
  X(VQRT_ModelError) X(VQRT_GetModelSpec) X(VQRT_GetBuildInfo) X(VQRT_GetParameterIndices) \
  X(VQRT_GetParameterSpec) X(VQRT_GetParameter) X(VQRT_SetParameter) X(VQRT_GetSignalSpec) \
  X(VQRT_ProbeSignals) X(VQRT_GetExtIOSpec) X(VQRT_GetSimState) X(VQRT_SetSimState)

namespace engine_test {

struct EngineApi {
#define ENGINE_API_MEMBER(name) decltype(&::name) name = nullptr;
  ENGINE_CALLS(ENGINE_API_MEMBER)
#undef ENGINE_API_MEMBER
};

class EngineModule {
 public:
  EngineModule() = default;
  ~EngineModule();
  EngineModule(const EngineModule &) = delete;
  EngineModule &operator=(const EngineModule &) = delete;

  // Loads a fresh instance of the module file at `path`. On failure returns
  // false and error() says why.
  bool loadFresh(const std::string &path);
  void unload();
  const std::string &error() const { return error_; }
  // Address of any exported symbol, null when the module does not export it.
  void *symbol(const char *name) const;

  EngineApi api;

 private:
  void *handle_ = nullptr;
  std::string copy_;
  std::string error_;
};

// The built module: $VQ_MODULE_DIR/engine.so (engine.dll on Windows).
std::string engine_module_path();
// A path as the platform's file calls take it (a Unix path under wine is
// reached through drive Z:).
std::string native_path(const std::string &path);

// Runs fn(arg) on a thread of its own until join().
class Thread {
 public:
  Thread(void (*fn)(void *), void *arg);
  ~Thread();
  void join();

 private:
  void *impl_ = nullptr;
};

// Gives up the processor for a moment.
void yield_now();

}  // namespace engine_test

#endif
