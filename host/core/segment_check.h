// The check a run makes before it loads a module file when it has no ELF
// reader (cross builds): the file must be an ELF file whose loadable segments
// lie within it, so the dynamic loader never maps a page past the end of a
// truncated file (which would end the process with SIGBUS on first touch).
#ifndef VQHOST_SEGMENT_CHECK_H
#define VQHOST_SEGMENT_CHECK_H

#include <string>

namespace vqhost {

// Why `path` must not be loaded, as a reason that does not name it ("it is
// not an ELF file"); empty when its segments fit the file.
std::string segment_problem(const std::string &path);

// Why the file `path`, whose first bytes are `head` and which is not an ELF
// file, is no module vqhost can load, as one line naming it: a Windows DLL
// (the engine's win32 build) is told apart from any other file.
std::string not_elf_message(const std::string &path, const std::string &head);
// The same as a reason that does not name the file: "it is not an ELF file",
// "it is a Windows DLL, not an ELF file: ...", as segment_problem gives it.
std::string not_elf_reason(const std::string &head);

// "ELF32 big-endian shared object (PowerPC)": the kind of an ELF file from its
// header's class, byte order, type and machine.
std::string elf_format(int cls, bool big, int type, int machine);
// Why an ELF file of that kind cannot be loaded by this program (built for
// another machine, class or byte order, or not a shared object), as the words
// after "it is " / "PATH is " ("an ELF32 ..., and this vqhost loads only ...");
// empty when it can.
std::string elf_kind_problem(int cls, bool big, int type, int machine);

}  // namespace vqhost

#endif
