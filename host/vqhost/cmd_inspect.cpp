// vqhost inspect: describe a module from its file.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "host/core/api_info.h"
#include "host/core/model_info.h"
#include "host/core/runner.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif
#include "host/vqhost/cli.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

int cmd_inspect(Args &a) {
  std::string path;
  bool json = false;
  while (a.more()) {
    std::string s = a.next("");
    if (s == "--json") json = true;
    else if (s.rfind("--", 0) == 0) throw UsageError("unknown option for inspect: " + s + " (valid: --json)");
    else if (path.empty()) path = s;
    else throw UsageError("inspect takes one module file, got a second: " + s);
  }
  if (path.empty()) throw UsageError("inspect needs a module file");
  if (!fs::exists(path)) throw UsageError("no such module file: " + path);
  if (fs::is_directory(path)) throw UsageError(path + " is a directory, not a module file");
  ModuleInfo info;
  bool fromApi = true;
  std::string why;
#ifdef VQHOST_HAVE_ELF
  FileKind kind = read_module_file(path, info);
  if (kind == FileKind::NotElf) throw UsageError(path + " is not a model module: it is not an ELF file");
  if (kind == FileKind::ControllerModule) fromApi = false;
  else why = "the module file has no .VQCO. descriptor sections; described from its API instead";
#else
  why = "this vqhost was built without ELF support; the module is described from its API instead";
#endif
  if (fromApi) {
    std::string format = info.fileFormat;
    std::unique_ptr<Session> sp;
    try {
      sp = std::make_unique<Session>(fs::absolute(path).string());
    } catch (const UsageError &e) {
#ifdef VQHOST_HAVE_ELF
      throw UsageError(path + " (" + format + ") has no .VQCO. descriptor sections to read and cannot be " +
                       "loaded here to ask its API: " + e.what());
#else
      throw UsageError(path + " is not a model module that this vqhost can load: " + e.what());
#endif
    }
    Session &s = *sp;
    s.initialize(-1.0);
    info = s.info();
    info.path = path;
    info.fileFormat = format;
    info.notes.insert(info.notes.begin(), why);
  }
  if (json) print_json(std::cout, info);
  else print_text(std::cout, info);
  return 0;
}

}  // namespace vqhost::cli
