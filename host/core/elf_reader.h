// Reads a model module's descriptor sections (.VQCO.*) straight from the module
// file, without loading it: ELF of either class and byte order, shared objects
// and relocatable objects alike.
#ifndef VQHOST_ELF_READER_H
#define VQHOST_ELF_READER_H

#include <string>

#include "host/core/model_info.h"

namespace vqhost {

enum class FileKind {
  NotElf,          // not an ELF file at all
  ElfWithoutTables,  // an ELF file without descriptor sections (e.g. the engine)
  ControllerModule,  // descriptor sections present and read into the description
};

// Reads `path`: a regular file, whole, into memory (never mapped, so a file
// that shrinks cannot fault the reader), every offset checked against its
// real size. Throws UsageError when the file cannot be read or is damaged:
// header tables, segments or sections past the end of the file, descriptor
// tables that do not fit their sections, records whose dimensions, widths,
// kinds or byte offsets are impossible, texts not terminated inside their
// section, pointers outside the file's data, descriptor sections elsewhere
// than where the module's segments put them.
FileKind read_module_file(const std::string &path, ModuleInfo &info);

// Why a module file must not be loaded; the one check a host makes before it
// loads a module. Covers everything read_module_file checks, so a file cut
// short or with damaged tables is refused before the loader maps it. Empty
// when the file may be loaded (a controller module whose tables are sound, or
// a sound ELF file without descriptor sections such as the engine).
std::string module_file_problem(const std::string &path);

// The same as a reason that does not name the file ("it is not an ELF file",
// "malformed module file: ...", as segment_problem gives its own), for a
// message that names it; empty when the file may be loaded. A file that
// cannot be read throws UsageError naming it.
std::string module_file_reason(const std::string &path);

// The functions of the module API that every module exports and the ELF file
// `path` does not define ("VQRT_InitializeModel and VQRT_Schedule"), from its
// symbol tables, without loading it; empty when it defines them.
std::string missing_model_exports(const std::string &path);

// Makes the plan check the module file with module_file_reason before it is
// loaded and take the parameters' storage classes from the file's tables.
struct RunPlan;
void use_module_file_tables(RunPlan &plan);

}  // namespace vqhost

#endif
