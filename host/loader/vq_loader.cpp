#include "host/loader/vq_loader.h"

#include <dlfcn.h>

#include <cstdlib>

namespace vq {

Module::~Module() { unload(); }

bool Module::load(const std::string &path) {
  unload();
  path_ = path;
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *e = dlerror();
    error_ = e != nullptr ? e : "cannot load " + path;
    return false;
  }
#define VQ_LOADER_RESOLVE(name) name = reinterpret_cast<decltype(name)>(dlsym(handle_, #name));
  VQ_LOADER_CALLS(VQ_LOADER_RESOLVE)
#undef VQ_LOADER_RESOLVE
  if (VQRT_InitializeModel == nullptr || VQRT_Schedule == nullptr) {
    error_ = path + " is not a model module: it does not export VQRT_InitializeModel and VQRT_Schedule";
    unload();
    return false;
  }
  error_.clear();
  return true;
}

void Module::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
#define VQ_LOADER_CLEAR(name) name = nullptr;
  VQ_LOADER_CALLS(VQ_LOADER_CLEAR)
#undef VQ_LOADER_CLEAR
}

void *Module::symbol(const char *name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

bool Module::complete() const {
  bool all = true;
#define VQ_LOADER_CHECK(name) all = all && (name != nullptr);
  VQ_LOADER_CALLS(VQ_LOADER_CHECK)
#undef VQ_LOADER_CHECK
  return all;
}

std::string module_dir() {
  const char *d = std::getenv("VQ_MODULE_DIR");
  return d != nullptr && *d != '\0' ? std::string(d) : std::string("build/native/modules");
}

std::string module_path(const std::string &name) { return module_dir() + "/" + name + ".so"; }

}  // namespace vq
