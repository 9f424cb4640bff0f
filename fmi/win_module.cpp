// vq::Module on Windows, for the FMU wrapper's DLL: LoadLibrary in place of
// dlopen. A private copy is a copy of the module file in the temporary
// folder, loaded under its own name so that its static state is its own; the
// file cannot be removed while it is mapped, so it goes when it is unloaded,
// together with the temporary name reserved for it. Paths are UTF-8, as the
// interface's strings are, and reach the system as wide strings.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"

namespace vq {

namespace {

std::mutex g_copiesMutex;

// A private copy's files: the name GetTempFileName reserved (an empty file,
// kept while the copy is loaded, so that no other caller is given it) and
// the copy beside it, the reserved name with the library extension.
struct PrivateFiles {
  std::wstring reserved, copy;
};

std::map<void *, PrivateFiles> &copy_files() {
  static std::map<void *, PrivateFiles> m;
  return m;
}

std::wstring wide(const std::string &utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring &w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t buf[512] = {0};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512, nullptr);
  std::string s = utf8(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s + " (error " + std::to_string(code) + ")";
}

// Copies `path` under a new reserved name; false with `error` set when no
// name can be had or the copy fails. A copy name taken by a file that is
// not ours (left by a process that ended) moves on to the next name.
bool make_private_copy(const std::string &path, PrivateFiles &files, std::string &error) {
  wchar_t dir[MAX_PATH + 1] = {0};
  if (GetTempPathW(MAX_PATH + 1, dir) == 0) {
    error = "no temporary folder for a private copy of " + path + ": " + last_error_text();
    return false;
  }
  std::vector<std::wstring> skipped;
  bool ok = false;
  for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
    wchar_t name[MAX_PATH + 1] = {0};
    if (GetTempFileNameW(dir, L"vq", 0, name) == 0) {
      error = "cannot name a private copy of " + path + ": " + last_error_text();
      break;
    }
    files.reserved = name;
    files.copy = files.reserved + L".dll";
    if (CopyFileW(wide(path).c_str(), files.copy.c_str(), TRUE)) {
      ok = true;
    } else if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
      skipped.push_back(files.reserved);
    } else {
      error = "cannot make a private copy of " + path + " as " + utf8(files.copy) + ": " + last_error_text();
      DeleteFileW(files.reserved.c_str());
      break;
    }
  }
  for (const auto &s : skipped) DeleteFileW(s.c_str());
  if (!ok && error.empty()) error = "cannot make a private copy of " + path + ": every temporary name tried was taken";
  return ok;
}

}  // namespace

Module::~Module() { unload(); }

bool Module::load_private_copy(const std::string &path) {
  unload();
  PrivateFiles files;
  if (!make_private_copy(path, files, error_)) return false;
  const bool ok = load(utf8(files.copy));
  if (ok) {
    std::lock_guard<std::mutex> lk(g_copiesMutex);
    copy_files()[handle_] = files;
  } else {
    DeleteFileW(files.copy.c_str());
    DeleteFileW(files.reserved.c_str());
    error_ += " (private copy of " + path + ")";
  }
  path_ = path;
  return ok;
}

bool Module::load(const std::string &path) {
  unload();
  path_ = path;
  HMODULE h = LoadLibraryW(wide(path).c_str());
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
    auto it = copy_files().find(handle_);
    if (it != copy_files().end()) {
      DeleteFileW(it->second.copy.c_str());
      DeleteFileW(it->second.reserved.c_str());
      copy_files().erase(it);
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
