/*
 * Copies the engine library to a scratch file, loads that copy and fills a table of typed function
 * pointers from its exports. A load first drops the previous instance, then copies, opens and
 * resolves; unloading runs the other way, library before file. The handle, the table and the
 * scratch name describe one instance and are reset together. A small thread wrapper and a yield
 * hide the difference between Win32 and POSIX.
 */
#include "tests/engine/engine_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <thread>
#endif

#ifndef VQ_ENGINE_SCRATCH_DIR
#define VQ_ENGINE_SCRATCH_DIR "."
#endif

namespace engine_test {

namespace {

// Shared by all modules of the process, so two instances loaded at once get different scratch
// names; the process id separates concurrent test processes.
std::atomic<int> copyCounter{0};

bool copyFile(const std::string &from, const std::string &to, std::string &error) {
  FILE *in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot open " + from;
    return false;
  }
  std::vector<char> data;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.insert(data.end(), buffer, buffer + n);
  std::fclose(in);
  FILE *out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    error = "cannot create " + to;
    return false;
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  // Buffered bytes may reach the disk only on closing, so a full fwrite count alone does not prove
  // the copy is complete.
  const bool closed = std::fclose(out) == 0;
  if (!ok || !closed) error = "cannot write " + to;
  return ok && closed;
}

long processId() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

std::string native_path(const std::string &path) {
#if defined(_WIN32)
  std::string p = path;
  // "/tmp/a" becomes "Z:\tmp\a"; a relative path keeps its start and only has its slashes turned.
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char &c : p) {
    if (c == '/') c = '\\';
  }
  return p;
#else
  return path;
#endif
}

std::string engine_module_path() {
  const char *d = std::getenv("VQ_MODULE_DIR");
  std::string dir = d != nullptr && *d != '\0' ? d : "build/native/modules";
#if defined(_WIN32)
  return native_path(dir + "/engine.dll");
#else
  return dir + "/engine.so";
#endif
}

EngineModule::~EngineModule() { unload(); }

bool EngineModule::loadFresh(const std::string &path) {
  unload();
  const int n = copyCounter.fetch_add(1);
  // The last four characters: ".dll" for engine.dll, "e.so" for engine.so, which gives names such
  // as engine_4711_0e.so.
  const std::string ext = path.size() > 4 ? path.substr(path.size() - 4) : std::string();
  copy_ = native_path(std::string(VQ_ENGINE_SCRATCH_DIR) + "/engine_" +
                      std::to_string(processId()) + "_" + std::to_string(n) + ext);
  if (!copyFile(path, copy_, error_)) {
    copy_.clear();
    return false;
  }
#if defined(_WIN32)
  handle_ = reinterpret_cast<void *>(LoadLibraryA(copy_.c_str()));
  if (handle_ == nullptr) {
    error_ = "LoadLibrary failed for " + copy_;
    std::remove(copy_.c_str());
    copy_.clear();
    return false;
  }
#else
  // Clears an older message, so the one read after a failed dlopen belongs to that call.
  dlerror();
  // RTLD_NOW reports unresolved symbols here instead of at a later call; RTLD_LOCAL keeps the
  // symbols of one copy from serving another.
  handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *e = dlerror();
    error_ = e != nullptr ? e : "dlopen failed for " + copy_;
    std::remove(copy_.c_str());
    copy_.clear();
    return false;
  }
#endif
#define ENGINE_API_RESOLVE(name) api.name = reinterpret_cast<decltype(api.name)>(symbol(#name));
  ENGINE_CALLS(ENGINE_API_RESOLVE)
#undef ENGINE_API_RESOLVE
  error_.clear();
  return true;
}

// May run repeatedly, as the destructor and loadFresh both call it. The table is emptied because
// its pointers lead into unmapped code, and the file goes last because Windows does not delete a
// loaded library.
void EngineModule::unload() {
  if (handle_ != nullptr) {
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
  }
  handle_ = nullptr;
  api = EngineApi();
  if (!copy_.empty()) std::remove(copy_.c_str());
  copy_.clear();
}

void *EngineModule::symbol(const char *name) const {
  if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

#if defined(_WIN32)
namespace {
struct ThreadStart {
  void (*fn)(void *);
  void *arg;
};
DWORD WINAPI threadMain(LPVOID p) {
  ThreadStart *start = static_cast<ThreadStart *>(p);
  start->fn(start->arg);
  return 0;
}
}  // namespace

Thread::Thread(void (*fn)(void *), void *arg) {
  // On the heap, because the new thread may read it after this constructor has returned; join()
  // deletes it once the thread has ended.
  ThreadStart *start = new ThreadStart{fn, arg};
  HANDLE h = CreateThread(nullptr, 0, threadMain, start, 0, nullptr);
  impl_ = new std::pair<HANDLE, ThreadStart *>(h, start);
}
Thread::~Thread() { join(); }
void Thread::join() {
  if (impl_ == nullptr) return;
  auto *p = static_cast<std::pair<HANDLE, ThreadStart *> *>(impl_);
  WaitForSingleObject(p->first, INFINITE);
  CloseHandle(p->first);
  delete p->second;
  delete p;
  impl_ = nullptr;
}
void yield_now() { Sleep(0); }
#else
Thread::Thread(void (*fn)(void *), void *arg) { impl_ = new std::thread(fn, arg); }
Thread::~Thread() { join(); }
void Thread::join() {
  if (impl_ == nullptr) return;
  auto *t = static_cast<std::thread *>(impl_);
  // Destroying a std::thread that is still joinable ends the program, so the join comes before the
  // delete.
  t->join();
  delete t;
  impl_ = nullptr;
}
void yield_now() { sched_yield(); }
#endif

}  // namespace engine_test
