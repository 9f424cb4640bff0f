#include "fmi/packer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "fmi/instance.h"
#include "fmi/model_description.h"
#include "fmi/variables.h"
#include "host/core/elf_reader.h"
#include "host/core/file_io.h"
#include "host/core/route.h"
#include "host/core/runner.h"
#include "host/core/segment_check.h"

namespace fs = std::filesystem;

namespace vqfmi {

namespace {

// 2000-01-01 12:00:00 UTC (the same date in every time zone): every entry
// carries the same time.
constexpr time_t kFixedTime = 946728000;

std::string zip_message(zip_t *z) { return z ? zip_strerror(z) : "unknown libzip error"; }

}  // namespace

void write_zip(const std::string &path, const std::vector<ZipEntry> &entries) {
  // The archive appears only complete (temp_beside): a failure leaves no
  // partial FMU there, and an earlier file of that name stays as it was.
  const std::string tmp = vqhost::temp_beside(path);
  struct Discard {
    const std::string &tmp;
    bool keep = false;
    ~Discard() {
      if (!keep) ::unlink(tmp.c_str());
    }
  } discard{tmp};
  int err = 0;
  zip_t *z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot create " + tmp + ": " + msg);
  }
  for (const auto &e : entries) {
    zip_source_t *src = e.file.empty() ? zip_source_buffer(z, e.data.data(), e.data.size(), 0)
                                       : zip_source_file(z, e.file.c_str(), 0, -1);
    if (src == nullptr) {
      std::string msg = zip_message(z);
      zip_discard(z);
      throw std::runtime_error("cannot add " + e.name + (e.file.empty() ? "" : " from " + e.file) + ": " + msg);
    }
    const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      std::string msg = zip_message(z);
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add " + e.name + ": " + msg);
    }
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), kFixedTime, 0);
  }
  if (zip_close(z) != 0) {
    std::string msg = zip_message(z);
    zip_discard(z);
    throw std::runtime_error("cannot write " + path + ": " + msg);
  }
  vqhost::move_into_place(tmp, path);
  discard.keep = true;
}

std::string default_wrapper_dir() {
  const char *env = std::getenv("VQ_FMI_WRAPPER_DIR");
  if (env != nullptr && *env != '\0') return env;
#ifdef VQ_FMI_BUILD_DIR
  return VQ_FMI_BUILD_DIR;
#else
  return "build/native/fmi";
#endif
}

namespace {

// The module loaded and initialised, as the wrapper does: whether its
// snapshot carries its dynamics (the wrapper's rule), and its description
// from the API, which the engine and other modules without descriptor
// sections need.
vqhost::ModuleInfo describe_loaded(const std::string &path, bool &fullSnapshot) {
  vqhost::Session s(fs::absolute(path).string());
  s.initialize(-1.0);
  fullSnapshot = module_state_restorable(s.module());
  return s.info();
}

// A waypoint route the module starts from is refused as vqhost run refuses
// it: the FMU's start values would be ones it refuses, and a run that keeps
// them would start from a route that is not one.
void check_default_routes(const std::string &modulePath, const vqhost::ModuleInfo &info) {
  for (const auto &p : info.params) {
    if (!vqhost::is_route_param(p) || static_cast<int32_t>(p.defaults.size()) != p.width) continue;
    try {
      vqhost::check_start_route(p, p.defaults);
    } catch (const vqhost::UsageError &e) {
      throw vqhost::UsageError(modulePath + ": " + e.what() + "; an FMU starts from it, so it is not packed");
    }
  }
}

// The module file: missing, or not a regular file (a directory, a device, a
// FIFO, which check_regular_file names).
void check_module_file(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) throw vqhost::UsageError("no such module file: " + path);
  vqhost::check_regular_file(path, "module file", vqhost::kModuleFileLimit);
}

// Where the FMU goes: not a file that the packing reads (the same file, also
// through a link or another spelling of its path), not a directory or another
// file that is not a regular one, a file this process may write; a new one
// in a directory that exists and may be written (for a symbolic link that
// leads nowhere yet, its target's).
void check_output(const std::string &out, const std::vector<std::pair<std::string, std::string>> &reads) {
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw vqhost::UsageError("cannot write -o " + out + ": it is a directory");
    if (!S_ISREG(st.st_mode)) throw vqhost::UsageError("cannot write -o " + out + ": it exists and is not a regular file");
    for (const auto &[what, path] : reads) {
      struct stat in {};
      if (::stat(path.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
        throw vqhost::UsageError("-o " + out + " is also " + what + " " + path +
                                 ", which the packing reads; give the FMU another path");
    }
    if (::access(out.c_str(), W_OK) != 0)
      throw vqhost::UsageError("cannot write -o " + out + ": " + vqhost::system_reason(errno));
    return;
  }
  vqhost::check_output_place("-o", out, true);
}

// The place the archive is renamed into: the file `out` leads to when it is
// a symbolic link, also a dangling one (the link stays).
std::string write_place(const std::string &out) {
  std::error_code ec;
  return fs::is_symlink(out, ec) ? vqhost::place_of(out) : out;
}

}  // namespace

FmuReport build_fmu(const FmuRequest &req) {
  if (req.fmiVersion != 2 && req.fmiVersion != 3)
    throw vqhost::UsageError("--fmi must be 2 or 3, got " + std::to_string(req.fmiVersion));
  check_module_file(req.modulePath);
  FmuReport rep;
  vqhost::ModuleInfo info;
  const vqhost::FileKind kind = vqhost::read_module_file(req.modulePath, info);
  if (kind == vqhost::FileKind::NotElf)
    throw vqhost::UsageError(vqhost::not_elf_message(
        req.modulePath, vqhost::read_regular_file(req.modulePath, "module file", vqhost::kModuleFileLimit).substr(0, 2)));
  const std::string platform = req.fmiVersion == 3 ? "x86_64-linux" : "linux64";
  // The FMU's binaries are for one platform, x86-64 Linux.
  if (!info.x86_64SharedObject)
    throw vqhost::UsageError(req.modulePath + " is an " + info.fileFormat + "; the FMU's " + platform +
                             " binaries load only an ELF64 little-endian shared object (x86-64)");
  // A controller is described from its file; its snapshot (and whether the
  // FMU can get and set its state) is known only from the loaded module.
  const vqhost::ModuleInfo loaded = describe_loaded(req.modulePath, rep.canGetAndSetState);
  if (kind == vqhost::FileKind::ControllerModule) rep.described_from_file = true;
  else info = loaded;
  const std::vector<Variable> vars = [&] {
    try {
      return make_variables(info);
    } catch (const std::exception &e) {
      throw vqhost::UsageError(req.modulePath + ": " + e.what());
    }
  }();
  check_default_routes(req.modulePath, info);
  FmuIdentity id;
  id.fmiVersion = req.fmiVersion;
  id.modelIdentifier = fs::path(req.modulePath).stem().string();
  id.canGetAndSetState = rep.canGetAndSetState;
  bool identifier = !id.modelIdentifier.empty() && !std::isdigit(static_cast<unsigned char>(id.modelIdentifier[0]));
  for (char c : id.modelIdentifier)
    identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!identifier)
    throw vqhost::UsageError("the module file's name \"" + id.modelIdentifier +
                             "\" is not a C identifier, which the FMU's model identifier must be");

  const std::string lib = req.wrapperDir + "/libvqfmi" + std::to_string(req.fmiVersion) + ".so";
  if (!fs::is_regular_file(lib)) throw vqhost::UsageError("the FMI wrapper library " + lib + " is missing (build it first)");
  std::vector<ZipEntry> entries;
  std::vector<std::pair<std::string, std::string>> reads{{"the module", req.modulePath}, {"the wrapper library", lib}};
  std::string description;
  try {
    description = model_description_xml(info, vars, id);
  } catch (const std::exception &e) {
    throw vqhost::UsageError(req.modulePath + ": " + e.what());
  }
  entries.push_back({"modelDescription.xml", description, ""});
  entries.push_back({"binaries/" + platform + "/" + id.modelIdentifier + ".so", "", lib});
  entries.push_back({"resources/" + id.modelIdentifier + ".so", "", req.modulePath});
  if (!req.win32Dir.empty()) {
    const std::string dll = req.win32Dir + "/fmi/vqfmi2.dll",
                      mod = req.win32Dir + "/modules/" + id.modelIdentifier + ".dll";
    if (req.fmiVersion != 2) throw vqhost::UsageError("--win32 is for FMI 2 FMUs");
    if (!fs::is_regular_file(dll) || !fs::is_regular_file(mod))
      throw vqhost::UsageError("--win32 " + req.win32Dir + ": the win32 build has no fmi/vqfmi2.dll and modules/" +
                               id.modelIdentifier + ".dll");
    reads.insert(reads.end(), {{"the win32 wrapper", dll}, {"the win32 module", mod}});
    entries.push_back({"binaries/win32/" + id.modelIdentifier + ".dll", "", dll});
    entries.push_back({"resources/" + id.modelIdentifier + ".dll", "", mod});
    rep.win32 = true;
  }
  entries.push_back({"documentation/index.html", documentation_html(info, vars, id), ""});
  check_output(req.outPath, reads);
  write_zip(write_place(req.outPath), entries);

  rep.modelName = info.modelName;
  rep.modelIdentifier = id.modelIdentifier;
  for (const auto &v : vars) {
    rep.inputs += v.kind == VarKind::Input;
    rep.outputs += v.kind == VarKind::Output;
    rep.parameters += v.kind == VarKind::Parameter;
    rep.signals += v.kind == VarKind::Signal;
  }
  return rep;
}

}  // namespace vqfmi
