// vqhost inspect: describe a module from its file, or, with --load, from the
// answers of the loaded module to its API.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "host/core/api_info.h"
#include "host/core/file_io.h"
#include "host/core/model_info.h"
#include "host/core/runner.h"
#include "host/core/segment_check.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

namespace {

// Describes one module either from the tables in its file, which runs none of its code, or from a
// live session when --load is given. Both ways fill the same ModuleInfo, which is printed as text
// or JSON at the very end, so a refused file leaves no partial description behind. A build without
// ELF support can only check the file's first bytes and therefore insists on --load.
const char kInspectUsage[] =
    "usage: vqhost inspect MODULE [--json] [--load]\n"
    "  Describe a model module from its file's descriptor sections (.VQCO.*) without\n"
    "  loading it: identity, tasks, ports, parameters with their defaults, signals.\n"
    "  The file is read with every table checked against its section; a damaged\n"
    "  file is refused (exit 2).\n"
    "  --json   the description as JSON\n"
    "  --load   load the module, run its initialisation and describe it from its\n"
    "           answers to the API (this runs the module's code); needed for a\n"
    "           module without descriptor sections, such as the engine\n"
    "  --help   this text\n";

// The description from the module's own answers; runs its code. A file that
// cannot be loaded (another machine's build, a file cut short) is refused with
// the reason a run gives, before the loader is asked: its text would say little
// ("cannot open shared object file" of a file that is there).
ModuleInfo describe_loaded(const std::string &path, const std::string &format, const std::string &why) {
#ifdef VQHOST_HAVE_ELF
  const std::string unloadable = module_file_reason(path);
#else
  const std::string unloadable = segment_problem(path);
#endif
  if (!unloadable.empty()) throw UsageError(path + ": not a loadable model module: " + unloadable);
  std::unique_ptr<Session> sp;
  try {
    sp = std::make_unique<Session>(fs::absolute(path).string());
  } catch (const UsageError &e) {
    throw UsageError(path + (format.empty() ? "" : " (" + format + ")") + " cannot be loaded to ask its API: " +
                     e.what());
  }
  sp->initialize(-1.0);
  ModuleInfo info = sp->info();
  info.path = path;
  info.fileFormat = format;
  // `why` says more than the API's own first note, which says the same.
  if (info.notes.empty()) info.notes.push_back(why);
  else info.notes.front() = why;
  return info;
}

}  // namespace

int cmd_inspect(Args &a) {
  std::string path;
  bool json = false, load = false;
  while (a.more()) {
    std::string s = a.next("");
    if (is_help(s)) return print_help(kInspectUsage);
    if (s == "--json") json = true;
    else if (s == "--load") load = true;
    else if (s.rfind("--", 0) == 0)
      throw UsageError("unknown option for inspect: " + s + " (valid: --json, --load, --help)");
    else if (path.empty()) path = s;
    else throw UsageError("inspect takes one module file, got a second: " + s);
  }
  if (path.empty()) throw UsageError("inspect needs a module file (vqhost inspect --help)");
  if (!fs::exists(path)) throw UsageError("no such module file: " + path);
  check_regular_file(path, "module file", kModuleFileLimit);
  ModuleInfo info;
#ifdef VQHOST_HAVE_ELF
  FileKind kind = read_module_file(path, info);
  if (kind == FileKind::NotElf)
    throw UsageError(not_elf_message(path, read_regular_file(path, "module file", kModuleFileLimit).substr(0, 2)));
  if (load) {
    info = describe_loaded(path, info.fileFormat, "described from its API (--load): the module was loaded");
  } else if (kind == FileKind::ElfWithoutTables) {
    // --load is no way out for another machine's build (the engine's ppc .so).
    if (!info.kindProblem.empty())
      throw UsageError(path + " has no .VQCO. descriptor sections to read, and this vqhost cannot load it to ask "
                       "its API: it is " + info.kindProblem);
    // Another ELF file (a library, a program): --load would run its code to no end.
    if (const std::string missing = missing_model_exports(path); !missing.empty())
      throw UsageError(path + " (" + info.fileFormat + ") is not a model module: it has no .VQCO. descriptor " +
                       "sections and does not export " + missing);
    throw UsageError(path + " (" + info.fileFormat + ") has no .VQCO. descriptor sections to read; " +
                     "pass --load to load it and describe it from its API (this runs the module's code)");
  }
#else
  const std::string head = read_regular_file(path, "module file", kModuleFileLimit).substr(0, 4);
  if (head != "\x7f" "ELF") throw UsageError(not_elf_message(path, head));
  if (!load)
    throw UsageError("this vqhost was built without ELF support and cannot read " + path +
                     " without loading it; pass --load to describe it from its API (this runs the module's code)");
  info = describe_loaded(path, "", "this vqhost was built without ELF support; described from its API (--load)");
#endif
  if (json) print_json(std::cout, info);
  else print_text(std::cout, info);
  finish_stdout();
  return 0;
}

}  // namespace vqhost::cli
