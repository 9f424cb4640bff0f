// vqhost fmu: pack a module as an FMI co-simulation FMU.
#include <filesystem>
#include <iostream>
#include <string>

#include "fmi/packer.h"
#include "host/core/file_io.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

namespace {

const char kFmuHelp[] =
    "usage: vqhost fmu MODULE [-o OUT.fmu] [--fmi 2|3] [--wrapper-dir DIR] [--win32 DIR]\n"
    "  Pack MODULE as an FMI co-simulation FMU (a zip): modelDescription.xml written from\n"
    "  the module's descriptor tables (a module without them, such as the engine, is\n"
    "  described from its API), the wrapper library under binaries/linux64/ (FMI 3:\n"
    "  binaries/x86_64-linux/), the module under resources/, documentation/index.html.\n"
    "  -o OUT.fmu          where to write (default: <module>.fmu in the current directory)\n"
    "  --fmi 2|3           the interface version (default 2)\n"
    "  --wrapper-dir DIR   where libvqfmi2.so / libvqfmi3.so are (default: $VQ_FMI_WRAPPER_DIR,\n"
    "                      else the build's fmi/ directory)\n"
    "  --win32 DIR         also carry binaries/win32/ (FMI 2): DIR is the win32 build folder\n"
    "                      (build/win32) with fmi/vqfmi2.dll and modules/<module>.dll\n"
    "  Every communication step must be a whole multiple of the module's base step (0.01 s).\n"
    "  The module writes its MAT-files into the importing tool's working directory.\n"
    "  Variables and value references: docs/fmi.md.\n";

}  // namespace

// Fills one request from the arguments, lets build_fmu do the packing, then prints a line from its
// report. Options and the module may come in any order, and a repeated option silently replaces
// the earlier value. A lone argument that begins with '-' is taken for an option, so a module file
// named "-m.so" has to be given as "./-m.so".
int cmd_fmu(Args &a) {
  vqfmi::FmuRequest req;
  // Set before the loop so that --wrapper-dir replaces it.
  req.wrapperDir = vqfmi::default_wrapper_dir();
  while (a.more()) {
    // The empty option name never reaches a message: more() has just shown that an argument is
    // left.
    std::string s = a.next("");
    if (is_help(s)) return print_help(kFmuHelp);
    // The value is taken as it stands, even if it looks like an option: "-o --fmi" names the
    // output "--fmi".
    if (s == "-o" || s == "--output") req.outPath = a.next(s);
    else if (s == "--fmi") {
      std::string v = a.next(s);
      // Compared as text, so "2.0" and "03" are refused too.
      if (v != "2" && v != "3") throw UsageError("--fmi must be 2 or 3, got \"" + v + "\"");
      req.fmiVersion = v == "2" ? 2 : 3;
    } else if (s == "--wrapper-dir") req.wrapperDir = a.next(s);
    else if (s == "--win32") req.win32Dir = a.next(s);
    else if (s.rfind("-", 0) == 0)
      throw UsageError("unknown option for fmu: " + s + " (valid: -o, --fmi, --wrapper-dir, --win32, --help)");
    else if (req.modulePath.empty()) req.modulePath = s;
    else throw UsageError("fmu takes one module file, got a second: " + s);
  }
  if (req.modulePath.empty()) throw UsageError("fmu needs a module file (vqhost fmu --help)");
  // Also reached by -o with an empty value. The default name is relative, hence the look at the
  // current directory first.
  if (req.outPath.empty()) {
    (void)current_directory("give -o OUT.fmu with an absolute path");
    // stem() drops the directories and the last extension only: "build/modules/kestrun.so" gives
    // "kestrun.fmu", "a.b.so" gives "a.b.fmu".
    req.outPath = fs::path(req.modulePath).stem().string() + ".fmu";
  }
  // The archive replaces what is there: not a CSV a run is writing.
  check_not_locked("-o", req.outPath);
  vqfmi::FmuReport r = vqfmi::build_fmu(req);
  // Reached only when build_fmu returns; if it throws, no summary is printed.
  std::cout << "vqhost fmu: " << req.outPath << ": FMI " << req.fmiVersion << ".0 co-simulation, model "
            << r.modelName << " (" << r.modelIdentifier << "), " << r.inputs << " inputs, " << r.outputs
            << " outputs, " << r.parameters << " parameter elements, " << r.signals << " signal elements"
            << (r.described_from_file ? "" : "; described from the module's API (no descriptor sections)")
            << (r.canGetAndSetState ? "" : "; no FMU state (the module's snapshot holds only its clock)")
            << (r.win32 ? "; with binaries/win32" : "") << "\n";
  finish_stdout();
  return 0;
}

}  // namespace vqhost::cli
