#include "host/core/segment_check.h"

#include <cstdint>
#include <cstring>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

namespace {

struct Reader {
  const std::string &d;
  bool big;
  bool fits(uint64_t at, uint64_t n) const { return at <= d.size() && n <= d.size() - at; }
  uint64_t get(uint64_t at, int bytes) const {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      const uint64_t b = static_cast<unsigned char>(d[at + static_cast<uint64_t>(k)]);
      v |= big ? b << (8 * (bytes - 1 - k)) : b << (8 * k);
    }
    return v;
  }
};

}  // namespace

std::string not_elf_reason(const std::string &head) {
  if (head.rfind("MZ", 0) == 0)
    return "it is a Windows DLL, not an ELF file: vqhost loads only modules built for this system (the win32 "
           "preset's DLL runs under wine, in its own test programs)";
  return "it is not an ELF file";
}

std::string not_elf_message(const std::string &path, const std::string &head) {
  if (head.rfind("MZ", 0) == 0) return path + not_elf_reason(head).substr(2);  // "PATH is a Windows DLL, ..."
  return path + " is not a model module: " + not_elf_reason(head);
}

std::string segment_problem(const std::string &path) {
  const std::string d = read_regular_file(path, "module file", kModuleFileLimit);
  if (d.size() < 16 || std::memcmp(d.data(), "\x7f" "ELF", 4) != 0) return not_elf_reason(d.substr(0, 2));
  const bool is64 = d[4] == 2;
  if ((d[4] != 1 && d[4] != 2) || (d[5] != 1 && d[5] != 2)) return "its ELF identification is damaged";
  Reader r{d, d[5] == 2};
  const uint64_t ehsize = is64 ? 64 : 52;
  if (!r.fits(0, ehsize)) return "the file ends inside its ELF header (" + std::to_string(d.size()) + " bytes)";
  const uint64_t phoff = is64 ? r.get(32, 8) : r.get(28, 4);
  const uint64_t phentsize = r.get(is64 ? 54 : 42, 2), phnum = r.get(is64 ? 56 : 44, 2);
  const uint64_t want = is64 ? 56 : 32;
  if (phnum == 0) return {};
  if (phentsize < want || !r.fits(phoff, phentsize * phnum))
    return "its program header table (at byte " + std::to_string(phoff) + ") does not fit in the file (" +
           std::to_string(d.size()) + " bytes): the file is truncated or damaged";
  for (uint64_t k = 0; k < phnum; ++k) {
    const uint64_t at = phoff + k * phentsize;
    const uint64_t type = r.get(at, 4);
    if (type != 1) continue;  // PT_LOAD
    const uint64_t offset = is64 ? r.get(at + 8, 8) : r.get(at + 4, 4);
    const uint64_t filesz = is64 ? r.get(at + 32, 8) : r.get(at + 16, 4);
    if (!r.fits(offset, filesz))
      return "loadable segment " + std::to_string(k) + " (bytes " + std::to_string(offset) + " to " +
             std::to_string(offset + filesz) + ") does not fit in the file (" + std::to_string(d.size()) +
             " bytes): the file is truncated or damaged";
  }
  return {};
}

}  // namespace vqhost
