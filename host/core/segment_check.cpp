/*
 * Decides from a module file's bytes, without mapping it, whether this program can load it, and
 * words the reason when it can't. segment_problem reads the file once and goes from coarse to
 * fine: magic, identification bytes, header length, kind of file, program header table, loadable
 * segments. Each check makes the reads of the next one valid, so their order matters. The first
 * failing check supplies the text, and an empty string means no objection.
 */
#include "host/core/segment_check.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

namespace {

// Refers to the file's bytes without owning them, so the string must outlive it. get does not
// check bounds: call fits for the range first.
struct Reader {
  const std::string &d;
  bool big;
  // Subtracts instead of adding, because at + n could wrap around with 64-bit offsets from a
  // damaged file. With 100 bytes, at = 90 and n = 20 compares 20 <= 10 and fails.
  bool fits(uint64_t at, uint64_t n) const { return at <= d.size() && n <= d.size() - at; }
  uint64_t get(uint64_t at, int bytes) const {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      const uint64_t b = static_cast<unsigned char>(d[at + static_cast<uint64_t>(k)]);
      // The bytes 01 02 give 0x0102 when big is set and 0x0201 when it isn't.
      v |= big ? b << (8 * (bytes - 1 - k)) : b << (8 * k);
    }
    return v;
  }
};

// The kind of ELF file this program is itself, the only kind it can load.
#if defined(__x86_64__)
constexpr int kOwnMachine = EM_X86_64;
#elif defined(__powerpc__) && !defined(__powerpc64__)
constexpr int kOwnMachine = EM_PPC;
#elif defined(__i386__)
constexpr int kOwnMachine = EM_386;
#else
constexpr int kOwnMachine = EM_NONE;  // not checked
#endif
constexpr int kOwnClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr bool kOwnBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

}  // namespace

std::string elf_format(int cls, bool big, int type, int machine) {
  std::string s = cls == ELFCLASS64 ? "ELF64" : "ELF32";
  s += big ? " big-endian " : " little-endian ";
  switch (type) {
    case ET_REL: s += "relocatable object"; break;
    case ET_DYN: s += "shared object"; break;
    case ET_EXEC: s += "executable"; break;
    default: s += "file of type " + std::to_string(type);
  }
  switch (machine) {
    case EM_X86_64: s += " (x86-64)"; break;
    case EM_386: s += " (i386)"; break;
    case EM_PPC: s += " (PowerPC)"; break;
    case EM_PPC64: s += " (PowerPC 64)"; break;
    case EM_ARM: s += " (ARM)"; break;
    case EM_AARCH64: s += " (AArch64)"; break;
    default: s += " (machine " + std::to_string(machine) + ")";
  }
  return s;
}

std::string elf_kind_problem(int cls, bool big, int type, int machine) {
  // With EM_NONE as the own machine there is nothing to compare with, so every kind passes.
  if (kOwnMachine == EM_NONE || (type == ET_DYN && machine == kOwnMachine && cls == kOwnClass && big == kOwnBig))
    return {};
  return "an " + elf_format(cls, big, type, machine) + ", and this vqhost loads only an " +
         elf_format(kOwnClass, kOwnBig, ET_DYN, kOwnMachine) +
         ": give the .so of a build for this machine (the ppc build's .so runs with that build's vqhost under "
         "qemu-ppc)";
}

std::string not_elf_reason(const std::string &head) {
  if (head.rfind("MZ", 0) == 0)
    return "it is a Windows DLL, not an ELF file: vqhost loads only modules built for this system (the win32 "
           "preset's DLL runs under wine, in its own test programs)";
  return "it is not an ELF file";
}

std::string not_elf_message(const std::string &path, const std::string &head) {
  // Cuts the leading "it" so that the rest continues the path; the Windows reason must therefore
  // keep starting with that word.
  if (head.rfind("MZ", 0) == 0) return path + not_elf_reason(head).substr(2);  // "PATH is a Windows DLL, ..."
  return path + " is not a model module: " + not_elf_reason(head);
}

std::string segment_problem(const std::string &path) {
  const std::string d = read_regular_file(path, "module file", kModuleFileLimit);
  // The size test comes first so that memcmp and the reads of d[4] and d[5] stay inside the
  // string.
  if (d.size() < 16 || std::memcmp(d.data(), "\x7f" "ELF", 4) != 0) return not_elf_reason(d.substr(0, 2));
  const bool is64 = d[4] == 2;
  if ((d[4] != 1 && d[4] != 2) || (d[5] != 1 && d[5] != 2)) return "its ELF identification is damaged";
  Reader r{d, d[5] == 2};
  // Once this many bytes are known to exist, the fixed header reads below need no check of their
  // own: the last ends at byte 58 of 64, or 46 of 52.
  const uint64_t ehsize = is64 ? 64 : 52;
  if (!r.fits(0, ehsize)) return "the file ends inside its ELF header (" + std::to_string(d.size()) + " bytes)";
  const std::string kind = elf_kind_problem(is64 ? ELFCLASS64 : ELFCLASS32, r.big, static_cast<int>(r.get(16, 2)),
                                            static_cast<int>(r.get(18, 2)));
  if (!kind.empty()) return "it is " + kind;
  const uint64_t phoff = is64 ? r.get(32, 8) : r.get(28, 4);
  const uint64_t phentsize = r.get(is64 ? 54 : 42, 2), phnum = r.get(is64 ? 56 : 44, 2);
  const uint64_t want = is64 ? 56 : 32;
  if (phnum == 0) return {};
  // Both factors are 16-bit fields, so the product can't overflow. Entries larger than `want` are
  // accepted, since the loop steps by phentsize; smaller ones would put field reads outside the
  // table.
  if (phentsize < want || !r.fits(phoff, phentsize * phnum))
    return "its program header table (at byte " + std::to_string(phoff) + ") does not fit in the file (" +
           std::to_string(d.size()) + " bytes): the file is truncated or damaged";
  for (uint64_t k = 0; k < phnum; ++k) {
    const uint64_t at = phoff + k * phentsize;
    const uint64_t type = r.get(at, 4);
    if (type != 1) continue;  // PT_LOAD
    const uint64_t offset = is64 ? r.get(at + 8, 8) : r.get(at + 4, 4);
    const uint64_t filesz = is64 ? r.get(at + 32, 8) : r.get(at + 16, 4);
    // Tests the size in the file, not in memory, as the remainder of a segment is zero-filled and
    // needs no file bytes. Offset 4096 with 1000 bytes needs a file of at least 5096.
    if (!r.fits(offset, filesz))
      return "loadable segment " + std::to_string(k) + " (bytes " + std::to_string(offset) + " to " +
             std::to_string(offset + filesz) + ") does not fit in the file (" + std::to_string(d.size()) +
             " bytes): the file is truncated or damaged";
  }
  return {};
}

}  // namespace vqhost
