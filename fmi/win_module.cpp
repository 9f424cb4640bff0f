// vq::Module on Windows, for the FMU wrapper's DLL: LoadLibrary in place of
// dlopen. A private copy is a copy of the module file in the temporary
// folder, loaded under its own name so that its static state is its own; the
// file cannot be removed while it is mapped, so it goes when it is unloaded.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "host/loader/vq_loader.h"

namespace vq {

namespace {

std::mutex g_copiesMutex;
std::map<void *, std::string> &copies() {
  static std::map<void *, std::string> m;
  return m;
}

std::string last_error_text() {
  const DWORD code = GetLastError();
  char buf[512] = {0};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, sizeof buf, nullptr);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s + " (error " + std::to_string(code) + ")";
}

}  // namespace

Module::~Module() { unload(); }

bool Module::load_private_copy(const std::string &path) {
  unload();
  char dir[MAX_PATH + 1] = {0};
  if (GetTempPathA(sizeof dir, dir) == 0) {
    error_ = "no temporary folder for a private copy of " + path + ": " + last_error_text();
    return false;
  }
  char name[MAX_PATH + 1] = {0};
  if (GetTempFileNameA(dir, "vq", 0, name) == 0) {
    error_ = "cannot name a private copy of " + path + ": " + last_error_text();
    return false;
  }
  // GetTempFileName made an empty file; the copy replaces it, with the library extension.
  DeleteFileA(name);
  const std::string copy = std::string(name) + ".dll";
  if (!CopyFileA(path.c_str(), copy.c_str(), FALSE)) {
    error_ = "cannot make a private copy of " + path + " as " + copy + ": " + last_error_text();
    return false;
  }
  const bool ok = load(copy);
  if (ok) {
    std::lock_guard<std::mutex> lk(g_copiesMutex);
    copies()[handle_] = copy;
  } else {
    DeleteFileA(copy.c_str());
    error_ += " (private copy of " + path + ")";
  }
  path_ = path;
  return ok;
}

bool Module::load(const std::string &path) {
  unload();
  path_ = path;
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr) {
    error_ = "cannot load " + path + ": " + last_error_text();
    return false;
  }
  handle_ = reinterpret_cast<void *>(h);
#define VQ_LOADER_RESOLVE(name) name = reinterpret_cast<decltype(name)>(symbol(#name));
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
  if (handle_ != nullptr) {
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    std::lock_guard<std::mutex> lk(g_copiesMutex);
    auto it = copies().find(handle_);
    if (it != copies().end()) {
      DeleteFileA(it->second.c_str());
      copies().erase(it);
    }
  }
  handle_ = nullptr;
#define VQ_LOADER_CLEAR(name) name = nullptr;
  VQ_LOADER_CALLS(VQ_LOADER_CLEAR)
#undef VQ_LOADER_CLEAR
}

void *Module::symbol(const char *name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

bool Module::complete() const {
  bool all = true;
#define VQ_LOADER_CHECK(name) all = all && name != nullptr;
  VQ_LOADER_CALLS(VQ_LOADER_CHECK)
#undef VQ_LOADER_CHECK
  return all;
}

std::string module_dir() {
  const char *d = std::getenv("VQ_MODULE_DIR");
  return d != nullptr && *d != '\0' ? d : "build/win32/modules";
}

std::string module_path(const std::string &name) { return module_dir() + "/" + name + ".dll"; }

}  // namespace vq
