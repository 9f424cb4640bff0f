/*
 * Turns a shared library on disk into a table of typed function pointers held by a Module. Loading
 * first drops whatever the object held, then opens the file and resolves the API names; a private
 * load does the same on a temporary copy. The handle and the pointers live and die together, so a
 * caller must not keep a pointer past unload, a reload or the Module's destruction.
 */
#include "host/loader/vq_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vq {

Module::~Module() { unload(); }

namespace {

// Copies `from` into a new file made from `pattern` (mkstemp); returns its
// path, or an empty string with `error` set.
std::string copy_to_temp(const std::string &from, std::string pattern, std::string &error) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = "cannot read " + from + ": " + std::strerror(errno);
    return {};
  }
  // mkstemp overwrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int out = ::mkstemp(name.data());
  if (out < 0) {
    error = "cannot make a private copy of " + from + " in " + pattern + ": " + std::strerror(errno);
    ::close(in);
    return {};
  }
  std::string copy(name.data());
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error = "cannot read " + from + ": " + std::strerror(errno);
      break;
    }
    // A write may take only part of the block: if 40000 of 65536 bytes go out, the next round
    // starts at offset 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = "cannot write the private copy " + copy + ": " + std::strerror(errno);
        break;
      }
      done += w;
    }
    if (!error.empty()) break;
  }
  ::close(in);
  // close can report a write failure that no write call returned; an earlier error takes
  // precedence.
  if (::close(out) != 0 && error.empty()) error = "cannot write the private copy " + copy + ": " + std::strerror(errno);
  if (!error.empty()) {
    ::unlink(copy.c_str());
    return {};
  }
  return copy;
}

}  // namespace

bool Module::load_private_copy(const std::string &path) {
  unload();
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept. "/m/a.so" gives
  // "/tmp/vq-a.so-XXXXXX" when TMPDIR is unset or empty.
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string copy = copy_to_temp(path, dir + "/vq-" + base + "-XXXXXX", error_);
  if (copy.empty()) return false;
  bool ok = load(copy);
  // The mapping outlives the name: the copy leaves no file behind.
  ::unlink(copy.c_str());
  if (!ok) error_ = error_ + " (private copy of " + path + ")";
  // load() recorded the temporary name; path() must give the caller's file.
  path_ = path;
  return ok;
}

std::string Module::error_reason() const {
  // The dynamic loader's "PATH: why", this loader's "PATH is not a model module: why".
  for (const std::string &head : {path_ + ": ", path_ + " is not a model module: "})
    if (!path_.empty() && error_.rfind(head, 0) == 0) return error_.substr(head.size());
  return error_;
}

bool Module::load(const std::string &path) {
  unload();
  path_ = path;
  // Discards any stale error, so that the text read below belongs to this dlopen.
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
    // Also nulls the pointers already resolved; error_ and path_ survive for the caller.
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
  // With glibc a null handle is RTLD_DEFAULT, which would search the whole process instead of this
  // module.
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
