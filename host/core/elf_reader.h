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

// Reads `path`. Throws UsageError when the file cannot be opened or the
// descriptor sections are present but malformed.
FileKind read_module_file(const std::string &path, ModuleInfo &info);

// Why a module file must not be loaded: its descriptor sections are present
// but damaged (tables that do not fit their sections, counts that disagree).
// Empty when the file may be loaded (a controller module whose tables are
// sound, or an ELF file without descriptor sections such as the engine).
std::string module_file_problem(const std::string &path);

}  // namespace vqhost

#endif
