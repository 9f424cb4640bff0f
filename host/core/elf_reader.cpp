/*
 * Reads a module file's ELF structure through libelf, without loading the module, and turns its
 * .VQCO. descriptor sections into a ModuleInfo. read_module_file drives the work: ElfFile takes in
 * the bytes, load() checks them and collects sections, symbols and relocations, and TableReader
 * then decodes one table after another from that state. Pointers inside the tables are followed
 * through relocations or section addresses, never dereferenced as host pointers. Damage is thrown
 * as MalformedFile, which module_file_problem and module_file_reason turn into text, an empty text
 * meaning no objection. ElfFile must be loaded before it is queried, and the layout table must be
 * read before the parameters.
 */
#include "host/core/elf_reader.h"

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <map>
#include <optional>

#include "host/core/file_io.h"
#include "host/core/run_plan.h"
#include "host/core/segment_check.h"

namespace vqhost {
namespace {

// What the reader throws for a damaged module file: the message names the
// file; the reason alone is kept for a message that names it already.
struct MalformedFile : UsageError {
  MalformedFile(const std::string &path, const std::string &why)
      : UsageError(path + ": malformed module file: " + why), reason(why) {}
  std::string reason;
};

// data stays null for a section that takes no bytes in the file, such as zero-initialised data or
// an empty section. The bytes are borrowed from the libelf descriptor, so a Section is usable only
// while its ElfFile lives.
struct Section {
  size_t index = 0;
  std::string name;
  GElf_Shdr shdr{};
  const uint8_t *data = nullptr;
  size_t size = 0;
};

// One relocation entry. hasAddend is false for the REL form, whose addend sits in the relocated
// field itself and has to be read from there. symtab is the section index of the symbol table that
// sym counts in.
struct Reloc {
  uint64_t sym = 0;
  int64_t addend = 0;
  bool hasAddend = false;
  size_t symtab = 0;
};

// Where a pointer points: a section and an offset within it.
struct Target {
  // Section index as ELF numbers it, which is also the position in ElfFile::sections_.
  size_t section = 0;
  uint64_t offset = 0;
};

// Owns the file's bytes and the libelf descriptor over them. The order of use is: construct, ask
// is_elf(), call load(), then query. After load() nothing changes the collected tables, so
// pointers and references handed out by find() and symbol() stay valid for the object's lifetime.
class ElfFile {
 public:
  // The whole file is read into memory first and every offset is checked
  // against its real size: a file mapped into memory could shrink under the
  // reader (a signal instead of an error).
  explicit ElfFile(const std::string &path)
      : path_(path), bytes_(read_regular_file(path, "module file", kModuleFileLimit)) {
    // libelf requires this call before its other functions.
    if (elf_version(EV_CURRENT) == EV_NONE) throw UsageError("libelf is unusable");
    // elf_memory works on the buffer in place, so bytes_ must not be changed or moved while elf_
    // is open. An empty file leaves elf_ null, which is_elf() reports as not ELF.
    if (!bytes_.empty()) elf_ = elf_memory(bytes_.data(), bytes_.size());
  }
  // The destructor body runs before the members are destroyed, so the descriptor is closed while
  // bytes_ still exists.
  ~ElfFile() {
    if (elf_) elf_end(elf_);
  }
  // A copy would close the same descriptor a second time and point into the other object's buffer.
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  // An archive also opens without error but has another kind, so a non-null descriptor alone is
  // not enough.
  bool is_elf() const { return elf_ != nullptr && elf_kind(elf_) == ELF_K_ELF; }
  // Starts as an ELF file does, whether or not libelf could read it.
  bool has_elf_magic() const { return bytes_.size() >= 4 && bytes_.compare(0, 4, "\x7f" "ELF") == 0; }

  // Needs is_elf() to be true. The first pass fills sections_ and the symbol tables; the second
  // gathers the relocations. Any structural damage found on the way throws.
  void load() {
    GElf_Ehdr eh;
    if (gelf_getehdr(elf_, &eh) == nullptr) malformed("no ELF header");
    // Comes before any section is read, so a truncated file is reported by its extents and not by
    // a later libelf failure.
    check_extents(eh);
    cls_ = gelf_getclass(elf_);
    big_ = eh.e_ident[EI_DATA] == ELFDATA2MSB;
    type_ = eh.e_type;
    machine_ = eh.e_machine;
    // The pointer size of the file, not of this host; record layouts and pointer reads depend on
    // it.
    ptr_ = cls_ == ELFCLASS64 ? 8 : 4;
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf_, &shstrndx) != 0) malformed("no section name table");
    size_t nsec = 0;
    if (elf_getshdrnum(elf_, &nsec) != 0) malformed("no section table");
    // Indexed by ELF section number. elf_nextscn starts at section 1, so entry 0 keeps its
    // defaults: no name and no data.
    sections_.resize(nsec);
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
      size_t idx = elf_ndxscn(scn);
      if (idx >= nsec) continue;
      Section &s = sections_[idx];
      s.index = idx;
      if (gelf_getshdr(scn, &s.shdr) == nullptr) malformed("unreadable section header");
      const char *nm = elf_strptr(elf_, shstrndx, s.shdr.sh_name);
      s.name = nm ? nm : "";
      // An SHT_NOBITS section has a size but no bytes in the file, so its extent must not be
      // tested and its data stays null.
      if (s.shdr.sh_type != SHT_NOBITS && s.shdr.sh_size > 0) {
        if (!within_file(s.shdr.sh_offset, s.shdr.sh_size))
          malformed("section " + section_label(s) + " (bytes " + std::to_string(s.shdr.sh_offset) + " to " +
                    std::to_string(s.shdr.sh_offset + s.shdr.sh_size) + ") lies past the end of the file (" +
                    std::to_string(bytes_.size()) + " bytes): the file is truncated or damaged");
        // Raw data keeps the file's byte order, which raw() undoes using big_. The symbol and
        // relocation loaders call elf_getdata instead, because the gelf accessors expect
        // translated entries.
        Elf_Data *d = elf_rawdata(scn, nullptr);
        if (d == nullptr || d->d_buf == nullptr) malformed("section " + section_label(s) + " cannot be read");
        s.data = static_cast<const uint8_t *>(d->d_buf);
        s.size = d->d_size;
      }
      if (s.shdr.sh_type == SHT_SYMTAB || s.shdr.sh_type == SHT_DYNSYM) load_symbols(scn, s);
    }
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
      size_t idx = elf_ndxscn(scn);
      if (idx >= nsec) continue;
      const Section &s = sections_[idx];
      if (s.shdr.sh_type == SHT_RELA || s.shdr.sh_type == SHT_REL) load_relocs(scn, s);
    }
    // A relocatable object has no load addresses yet, so the comparison with segments makes sense
    // only for linked files.
    if (type_ != ET_REL) check_tables_are_loaded();
  }

  // Public so that the table helpers outside the class can refuse a record with the file's path in
  // the message.
  [[noreturn]] void malformed(const std::string &why) const {
    throw MalformedFile(path_, why);
  }

  bool x86_64_shared_object() const {
    return cls_ == ELFCLASS64 && !big_ && type_ == ET_DYN && machine_ == EM_X86_64;
  }
  // Why this program cannot load the file (another machine's); empty when it can.
  std::string kind_problem() const { return elf_kind_problem(cls_, big_, type_, machine_); }
  std::string format() const { return elf_format(cls_, big_, type_, machine_); }

  int ptr_size() const { return ptr_; }
  bool relocatable() const { return type_ == ET_REL; }

  // The first section of that name wins when there are several; null when there is none. A section
  // that is found can still have null data.
  const Section *find(const std::string &name) const {
    for (const auto &s : sections_)
      if (s.name == name) return &s;
    return nullptr;
  }

  bool has_prefix(const std::string &prefix) const {
    for (const auto &s : sections_)
      if (s.name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Builds an unsigned value from 1 to 8 bytes in the file's byte order, whatever the host's order
  // or the field's alignment. The bytes 01 02 give 0x0201 in a little-endian file and 0x0102 in a
  // big-endian one. Signed callers cast the result to the right width themselves.
  uint64_t raw(const Section &s, uint64_t off, int bytes) const {
    if (s.data == nullptr || off + bytes > s.size)
      malformed("read past the end of section " + s.name);
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      uint64_t b = s.data[off + i];
      if (big_) v = (v << 8) | b;
      else v |= b << (8 * i);
    }
    return v;
  }
  int32_t i32(const Section &s, uint64_t off) const { return static_cast<int32_t>(raw(s, off, 4)); }
  // The bits are put in order as an integer first and then copied, since reading them through a
  // double pointer would break the aliasing rules.
  double f64(const Section &s, uint64_t off) const {
    uint64_t bits = raw(s, off, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  // Decodes one element of a storage type (common type codes) at an offset.
  double element(const Section &s, uint64_t off, int32_t storage) const {
    // The narrowing cast decides the sign: the byte FF gives -1 under code 2 and 255 under codes 3
    // and 8. Each integer type here fits a double exactly. An unknown code yields 0.0, and
    // params() leaves out codes without a storage size before it gets here.
    switch (storage) {
      case 0: return f64(s, off);
      case 1: {
        uint32_t bits = static_cast<uint32_t>(raw(s, off, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      case 2: return static_cast<int8_t>(raw(s, off, 1));
      case 3: case 8: return static_cast<uint8_t>(raw(s, off, 1));
      case 4: return static_cast<int16_t>(raw(s, off, 2));
      case 5: return static_cast<uint16_t>(raw(s, off, 2));
      case 6: return static_cast<int32_t>(raw(s, off, 4));
      case 7: return static_cast<uint32_t>(raw(s, off, 4));
      default: return 0.0;
    }
  }

  // The text a pointer field points to; the empty text for a null pointer.
  std::string pointer_text(const Section &s, uint64_t off) const {
    std::optional<Target> t = resolve_pointer(s, off);
    if (!t) return "";
    return text_at(*t, s.name);
  }

  // Finds what the pointer field at this offset will point to once linked or loaded; nullopt means
  // a null pointer. In a relocatable object the relocation on the field decides. In a linked file
  // the field's address is looked up among the dynamic relocations, and the stored value counts
  // when there is none. The offset of a relocatable target is not checked here; text_at does that.
  std::optional<Target> resolve_pointer(const Section &s, uint64_t off) const {
    if (relocatable()) {
      auto rs = relocs_by_section_.find(s.index);
      if (rs != relocs_by_section_.end()) {
        auto it = rs->second.find(off);
        if (it != rs->second.end()) {
          const Reloc &r = it->second;
          const GElf_Sym &sym = symbol(r.symtab, r.sym);
          // Without an explicit addend the field's own bytes hold it. They are sign-extended
          // because a 4-byte field may hold a negative addend.
          int64_t addend = r.hasAddend ? r.addend : sign_extend(raw(s, off, ptr_));
          // Undefined symbols and reserved indexes such as SHN_ABS or SHN_COMMON name no section,
          // so there are no bytes to point at.
          if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE)
            malformed("pointer at " + s.name + "+" + std::to_string(off) +
                      " refers to a symbol outside the file");
          // In a relocatable object st_value is an offset within the symbol's section: a symbol at
          // 0x10 in section 5 with addend 4 gives section 5, offset 0x14.
          return Target{sym.st_shndx, static_cast<uint64_t>(static_cast<int64_t>(sym.st_value) + addend)};
        }
      }
      // Unrelocated zero bytes are a genuine null pointer; any other value has no meaning before
      // linking.
      if (raw(s, off, ptr_) == 0) return std::nullopt;
      malformed("pointer at " + s.name + "+" + std::to_string(off) + " has no relocation");
    }
    // Dynamic relocations are keyed by virtual address, so the field's offset is turned into one.
    // All addresses here are those of the file itself, as if it were loaded at base 0.
    uint64_t addr = s.shdr.sh_addr + off;
    uint64_t value = raw(s, off, ptr_);
    auto it = dyn_relocs_.find(addr);
    if (it != dyn_relocs_.end()) {
      const Reloc &r = it->second;
      int64_t addend = r.hasAddend ? r.addend : static_cast<int64_t>(value);
      // Symbol 0 means no symbol: the addend alone is the address, as in a relative relocation.
      if (r.sym == 0) {
        value = static_cast<uint64_t>(addend);
      } else {
        const GElf_Sym &sym = symbol(r.symtab, r.sym);
        if (sym.st_shndx == SHN_UNDEF)
          malformed("pointer at " + s.name + "+" + std::to_string(off) + " refers to an undefined symbol");
        value = sym.st_value + static_cast<uint64_t>(r.hasAddend ? r.addend : 0);
      }
    }
    if (value == 0) return std::nullopt;
    return section_of_address(value, s.name);
  }

  // Turns a virtual address into a section and offset: with a section at 0x2000 of 0x100 bytes,
  // 0x2010 becomes offset 0x10. It returns a target or throws; it does not return nullopt.
  std::optional<Target> section_of_address(uint64_t addr, const std::string &what) const {
    for (const auto &sec : sections_) {
      // Sections that are not loaded usually carry address 0 and would wrongly match low
      // addresses. Zero-initialised sections have no bytes to read.
      if (!(sec.shdr.sh_flags & SHF_ALLOC) || sec.shdr.sh_type == SHT_NOBITS || sec.data == nullptr) continue;
      if (addr >= sec.shdr.sh_addr && addr < sec.shdr.sh_addr + sec.size)
        return Target{sec.index, addr - sec.shdr.sh_addr};
    }
    malformed("pointer in " + what + " points outside the file's data");
  }

  // Reads a terminated text without leaving its section.
  std::string text_at(const Target &t, const std::string &what) const {
    if (t.section >= sections_.size() || sections_[t.section].data == nullptr)
      malformed("text pointer in " + what + " points into a section without data");
    const Section &s = sections_[t.section];
    if (t.offset >= s.size) malformed("text pointer in " + what + " points past its section");
    const char *p = reinterpret_cast<const char *>(s.data + t.offset);
    size_t n = strnlen(p, s.size - t.offset);
    // strnlen returning the whole remainder means that no terminator was found before the
    // section's end.
    if (n == s.size - t.offset) malformed("unterminated text in section " + s.name);
    return std::string(p, n);
  }

  // Searches every loaded symbol table, so a file stripped of its full table can still answer from
  // the dynamic one. An undefined entry is only a reference to something the file imports and does
  // not count.
  bool defines_symbol(const std::string &name) const {
    for (const auto &[tab, syms] : symbols_) {
      // Cannot miss: load_symbols creates both entries under the same section index and with the
      // same length.
      const auto &names = symbol_names_.at(tab);
      for (size_t i = 0; i < syms.size(); ++i)
        if (names[i] == name && syms[i].st_shndx != SHN_UNDEF) return true;
    }
    return false;
  }

  // A text reached through a named symbol: either a pointer to the text or the
  // text itself. Empty when the symbol does not exist.
  std::optional<std::string> symbol_text(const std::string &name) const {
    // A constant of internal linkage in C++ carries its mangled local name.
    const std::string local = "_ZL" + std::to_string(name.size()) + name;
    // The local form of VQ_CompiledModelVersion, 23 characters long, is
    // _ZL23VQ_CompiledModelVersion. Tables are searched in order of section index, and the first
    // match that leads to readable data decides.
    for (const auto &[tab, syms] : symbols_) {
      const auto &names = symbol_names_.at(tab);
      for (size_t i = 0; i < syms.size(); ++i) {
        if (names[i] != name && names[i] != local) continue;
        const GElf_Sym &sym = syms[i];
        if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) continue;
        Target loc;
        if (relocatable()) {
          // In a relocatable object the symbol's value is already an offset in its section; in a
          // linked file it is an address and has to be searched for.
          loc = Target{sym.st_shndx, sym.st_value};
        } else {
          try {
            auto t = section_of_address(sym.st_value, name);
            if (!t) continue;
            loc = *t;
          } catch (const UsageError &) {
            continue;  // e.g. a symbol in zero-initialised data
          }
        }
        if (loc.section >= sections_.size()) continue;
        const Section &s = sections_[loc.section];
        if (s.data == nullptr) continue;
        // Size is the only hint that the symbol is a pointer. A character array can have the same
        // size: seven characters and a terminator fill 8 bytes in a 64-bit file. Hence a failed
        // resolution is not an error here.
        if (sym.st_size == static_cast<GElf_Xword>(ptr_)) {
          try {
            auto target = resolve_pointer(s, loc.offset);
            // A null pointer gives a present but empty text, distinct from the nullopt for a
            // symbol that was not found.
            if (!target) return std::string();
            return text_at(*target, name);
          } catch (const UsageError &) {
            // not a pointer after all: fall through and read it as text
          }
        }
        // Outside the try block: when the symbol has data but no terminated text, the file is
        // refused.
        return text_at(loc, name);
      }
    }
    return std::nullopt;
  }

 private:
  bool within_file(uint64_t offset, uint64_t size) const {
    // Subtracts instead of adding, because offset + size could wrap around for a damaged header.
    // In a 100-byte file, offset 90 with size 20 fails since only 10 bytes remain.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }

  static std::string section_label(const Section &s) {
    return s.name.empty() ? "number " + std::to_string(s.index) : s.name;
  }

  // The header tables and every loadable segment lie inside the file: a
  // loader maps the segments, and a segment past the end of a truncated file
  // faults on first touch.
  void check_extents(const GElf_Ehdr &eh) const {
    const std::string size = std::to_string(bytes_.size()) + " bytes";
    if (eh.e_shoff != 0 || eh.e_shnum != 0) {
      // The count as the header gives it (0 with a table: the count is in
      // the first entry), checked before trusting what libelf made of it.
      size_t nsec = 0;
      // At least one entry must fit, because the extended count is stored in it. With 30 entries
      // of 64 bytes, 1920 bytes from e_shoff must lie in the file.
      const uint64_t declared = eh.e_shnum != 0 ? eh.e_shnum : 1;
      // The order matters: the declared table is checked first, then libelf is asked for its
      // count, and only then is nsec used for the second extent.
      if (eh.e_shentsize == 0 || !within_file(eh.e_shoff, declared * eh.e_shentsize) ||
          elf_getshdrnum(elf_, &nsec) != 0 || (eh.e_shnum != 0 && nsec != eh.e_shnum) ||
          !within_file(eh.e_shoff, static_cast<uint64_t>(nsec) * eh.e_shentsize))
        malformed("the section header table (at byte " + std::to_string(eh.e_shoff) +
                  ") does not fit in the file (" + size + "): the file is truncated or damaged");
    } else if (eh.e_type == ET_REL) {
      // Sections are the only way to find anything in a relocatable object, which has no segments
      // to fall back on.
      malformed("a relocatable object without a section header table");
    }
    size_t nph = 0;
    if (elf_getphdrnum(elf_, &nph) != 0) malformed("unreadable program header table");
    // PN_XNUM marks a count too large for the header field, with the real one kept in section
    // header 0, so a difference from libelf's count is expected then.
    if ((eh.e_phnum != 0 && nph != eh.e_phnum && eh.e_phnum != PN_XNUM) ||
        (nph > 0 && !within_file(eh.e_phoff, static_cast<uint64_t>(nph) * eh.e_phentsize)))
      malformed("the program header table (at byte " + std::to_string(eh.e_phoff) + ") does not fit in the file (" +
                size + "): the file is truncated or damaged");
    for (size_t k = 0; k < nph; ++k) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf_, static_cast<int>(k), &ph) == nullptr) malformed("unreadable program header");
      // Unused entries, and segments that take no bytes from the file, have no extent to check.
      if (ph.p_type != PT_NULL && ph.p_filesz > 0 && !within_file(ph.p_offset, ph.p_filesz))
        malformed("segment " + std::to_string(k) + " (bytes " + std::to_string(ph.p_offset) + " to " +
                  std::to_string(ph.p_offset + ph.p_filesz) + ") lies past the end of the file (" + size +
                  "): the file is truncated or damaged");
    }
    if (eh.e_type == ET_DYN && nph == 0) malformed("a shared object without program headers");
  }

  // In a file that is loaded as it is (a shared object, an executable) the
  // descriptor tables read here must be the bytes the module itself sees once
  // loaded: each lies inside a loadable segment, at the address its section
  // header gives.
  void check_tables_are_loaded() const {
    size_t nph = 0;
    // check_extents has already refused a file for which this call fails.
    if (elf_getphdrnum(elf_, &nph) != 0) return;
    for (const auto &s : sections_) {
      if (s.name.compare(0, 6, ".VQCO.") != 0 || s.data == nullptr || s.size == 0) continue;
      bool mapped = false;
      for (size_t k = 0; k < nph && !mapped; ++k) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf_, static_cast<int>(k), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
        // The section must start in the segment's file bytes, end in them, and be shifted equally
        // in file and memory. With a segment at offset 0x1000, address 0x3000 and 0x500 bytes, a
        // section at offset 0x1100 must have address 0x3100 and at most 0x400 bytes. The first
        // comparison keeps the later subtractions from wrapping.
        mapped = s.shdr.sh_offset >= ph.p_offset && s.shdr.sh_offset - ph.p_offset <= ph.p_filesz &&
                 s.size <= ph.p_filesz - (s.shdr.sh_offset - ph.p_offset) &&
                 s.shdr.sh_addr - ph.p_vaddr == s.shdr.sh_offset - ph.p_offset;
      }
      if (!mapped)
        malformed("section " + s.name + " does not lie where a loadable segment puts it: what the file says " +
                  "and what the loaded module would see differ");
    }
  }

  int64_t sign_extend(uint64_t v) const {
    // Goes through 32 bits so that 0xFFFFFFFC becomes -4 and not 4294967292.
    if (ptr_ == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }

  // tab comes from a relocation section's link field and idx from an entry, both unchecked until
  // here. A link to something other than a loaded symbol table is refused as well.
  const GElf_Sym &symbol(size_t tab, uint64_t idx) const {
    auto it = symbols_.find(tab);
    if (it == symbols_.end() || idx >= it->second.size()) malformed("relocation with a bad symbol");
    return it->second[idx];
  }

  void load_symbols(Elf_Scn *scn, const Section &s) {
    Elf_Data *d = elf_getdata(scn, nullptr);
    // An entry size of 0 would divide by zero below. The table is then left out, and symbol()
    // refuses relocations that refer to it.
    if (d == nullptr || s.shdr.sh_entsize == 0) return;
    size_t n = s.shdr.sh_size / s.shdr.sh_entsize;
    // The two maps are filled in parallel: names[i] belongs to syms[i].
    auto &syms = symbols_[s.index];
    auto &names = symbol_names_[s.index];
    syms.resize(n);
    names.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (gelf_getsym(d, static_cast<int>(i), &syms[i]) == nullptr)
        malformed("unreadable symbol " + std::to_string(i) + " in section " + section_label(s));
      // For a symbol table, sh_link is the index of its string table.
      const char *nm = elf_strptr(elf_, s.shdr.sh_link, syms[i].st_name);
      names[i] = nm ? nm : "";
    }
  }

  // Handles both forms of relocation and files each entry under the key that resolve_pointer looks
  // up.
  void load_relocs(Elf_Scn *scn, const Section &s) {
    Elf_Data *d = elf_getdata(scn, nullptr);
    if (d == nullptr || s.shdr.sh_entsize == 0) return;
    size_t n = s.shdr.sh_size / s.shdr.sh_entsize;
    bool rela = s.shdr.sh_type == SHT_RELA;
    for (size_t i = 0; i < n; ++i) {
      Reloc r;
      uint64_t offset = 0;
      if (rela) {
        GElf_Rela x;
        if (gelf_getrela(d, static_cast<int>(i), &x) == nullptr) continue;
        offset = x.r_offset;
        r.sym = GELF_R_SYM(x.r_info);  // gelf gives r_info in the 64-bit form
        r.addend = x.r_addend;
        r.hasAddend = true;
      } else {
        GElf_Rel x;
        if (gelf_getrel(d, static_cast<int>(i), &x) == nullptr) continue;
        offset = x.r_offset;
        r.sym = GELF_R_SYM(x.r_info);  // gelf gives r_info in the 64-bit form
      }
      // For a relocation section, sh_link names the symbol table its entries refer to.
      r.symtab = s.shdr.sh_link;
      // In a relocatable object the offset counts from the start of the section named by sh_info;
      // in a linked file it is a virtual address that needs no section. A later entry for the same
      // place replaces the earlier one.
      if (relocatable()) relocs_by_section_[s.shdr.sh_info][offset] = r;
      else dyn_relocs_[offset] = r;
    }
  }

  std::string path_;
  // Backing store of elf_; must stay untouched after construction.
  std::string bytes_;
  Elf *elf_ = nullptr;
  int cls_ = ELFCLASS32;
  bool big_ = false;
  int type_ = 0;
  int machine_ = 0;
  int ptr_ = 4;
  std::vector<Section> sections_;
  // Keyed by the section index of the symbol table, as is symbol_names_.
  std::map<size_t, std::vector<GElf_Sym>> symbols_;
  std::map<size_t, std::vector<std::string>> symbol_names_;
  // Relocated section index, then offset in that section; filled only for relocatable objects.
  std::map<size_t, std::map<uint64_t, Reloc>> relocs_by_section_;
  // Keyed by virtual address; filled only for linked files.
  std::map<uint64_t, Reloc> dyn_relocs_;
};

// Offsets of a record's fields laid out as the compiler lays out the record:
// 'i' a 32-bit integer, 'p' a pointer.
struct Layout {
  std::vector<uint64_t> offsets;
  uint64_t size = 0;
};

// Aligns each field to its own size and pads the end to the largest alignment. For "ipiiiii" with
// 8-byte pointers the offsets are 0, 8, 16, 20, 24, 28 and 32, and the size is 40; with 4-byte
// pointers the size is 28.
Layout record_layout(const char *fields, int ptr) {
  Layout l;
  uint64_t off = 0;
  uint64_t maxAlign = 4;
  for (const char *f = fields; *f; ++f) {
    uint64_t sz = *f == 'p' ? ptr : 4;
    off = (off + sz - 1) / sz * sz;
    l.offsets.push_back(off);
    off += sz;
    if (sz > maxAlign) maxAlign = sz;
  }
  // The tail padding makes size the distance between records in an array.
  l.size = (off + maxAlign - 1) / maxAlign * maxAlign;
  return l;
}

// The dimensions of a record: `nd` entries from position `dlo` of a
// dimension list. Refuses a record whose entries lie outside the list (the
// module itself reads them from there).
std::vector<int32_t> record_dims(const ElfFile &f, const Section *dl, const char *listName, int32_t nd, int32_t dlo,
                                 const std::string &what) {
  std::vector<int32_t> dims;
  // A record without dimensions is accepted whatever its position says, even when the file has no
  // dimension list.
  if (nd == 0) return dims;
  if (nd < 0 || dlo < 0) f.malformed(what + " has " + std::to_string(nd) + " dimensions at position " +
                                     std::to_string(dlo) + " of " + listName);
  // A missing list counts as empty, so a record that claims dimensions is refused below and dl is
  // not dereferenced.
  uint64_t listSize = dl == nullptr ? 0 : dl->size / 4;
  // Widened before adding so the sum cannot overflow. Two dimensions at position 3 use entries 3
  // and 4 and need a list of at least 5.
  if (static_cast<uint64_t>(dlo) + static_cast<uint64_t>(nd) > listSize)
    f.malformed(what + ": its " + std::to_string(nd) + " dimensions at position " + std::to_string(dlo) +
                " lie outside " + listName + " (" + std::to_string(listSize) + " entries)");
  for (int32_t d = 0; d < nd; ++d) dims.push_back(f.i32(*dl, 4u * (static_cast<uint64_t>(dlo) + d)));
  return dims;
}

void check_width(const ElfFile &f, int32_t width, const std::string &what) {
  // Zero is allowed; params() then reads no defaults for the record.
  if (width < 0) f.malformed(what + " has a negative width (" + std::to_string(width) + ")");
}

}  // namespace

namespace {

// Reads the descriptor tables of a module file into its description, one
// table at a time, refusing what does not fit its section.
struct TableReader {
  // Both are borrowed and must outlive the reader. f comes first and must already be loaded,
  // because the initialisers of ptr and image query it.
  ElfFile &f;
  ModuleInfo &m;
  const int ptr = f.ptr_size();
  const Section *image = f.find(".VQCO.defaultparams");  // the default parameter image

  // For sections the caller cannot do without. One that is present but holds no bytes is reported
  // as missing too.
  const Section &need(const char *name) {
    const Section *s = f.find(name);
    if (s == nullptr || s->data == nullptr) f.malformed(std::string("section ") + name + " is missing");
    return *s;
  }
  // The count is the 32-bit integer at the start of its section.
  int32_t count(const char *name) {
    int32_t n = f.i32(need(name), 0);
    if (n < 0) f.malformed(std::string("negative count in ") + name);
    return n;
  }

  // The model's name, builder, version, date and API versions.
  void identity() {
    // Each of these sections holds one pointer to a text. They are optional: without the section
    // the field is left as it was.
    if (const Section *s = f.find(".VQCO.compiledmodelname")) m.modelName = f.pointer_text(*s, 0);
    if (const Section *s = f.find(".VQCO.builder")) m.builder = f.pointer_text(*s, 0);
    if (const Section *s = f.find(".VQCO.builderversion")) m.builderVersion = f.pointer_text(*s, 0);
    // Version and date are found by symbol name, not by section, and stay without a value when the
    // symbol is not there.
    m.version = f.symbol_text("VQ_CompiledModelVersion");
    m.buildDate = f.symbol_text("VQ_CompiledModelDateTime");
    if (const Section *s = f.find(".VQCO.APIVersion")) {
      // Records of four 32-bit integers; an incomplete one at the end is ignored, so 40 bytes give
      // two records.
      for (uint64_t off = 0; off + 16 <= s->size; off += 16)
        m.apiVersions.push_back({f.i32(*s, off), f.i32(*s, off + 4), f.i32(*s, off + 8), f.i32(*s, off + 12)});
    }
  }

  // A count whose list is missing: the module would walk a table that is not there.
  void counts_have_lists() {
    for (const auto &[list, size] : {std::pair{".VQCO.tasklist", ".VQCO.numtasks"},
                                     std::pair{".VQCO.extlist", ".VQCO.extlistsize"},
                                     std::pair{".VQCO.paramlist", ".VQCO.paramlistsize"},
                                     std::pair{".VQCO.siglist", ".VQCO.siglistsize"}}) {
      // The table methods quietly do nothing when their list is missing, so this is where such a
      // file is refused. A count of 0 without a list is fine.
      if (f.find(list) == nullptr && f.find(size) != nullptr && count(size) > 0)
        f.malformed(std::string("section ") + size + " counts records but section " + list + " is missing");
    }
  }

  // The task list.
  void tasks() {
    if (f.find(".VQCO.tasklist")) {
      const Section &tl = need(".VQCO.tasklist");
      int32_t n = count(".VQCO.numtasks");
      // Records are 32 bytes apart whatever the pointer size. Record 2 has its integer at byte 64
      // and its doubles at 72 and 80.
      if (static_cast<uint64_t>(n) * 32 > tl.size) f.malformed(".VQCO.tasklist is shorter than its count");
      for (int32_t k = 0; k < n; ++k)
        m.tasks.push_back({f.i32(tl, 32u * k), f.f64(tl, 32u * k + 8), f.f64(tl, 32u * k + 16)});
    }
  }

  // The external inputs and outputs.
  void ports() {
    if (f.find(".VQCO.extlist")) {
      const Section &el = need(".VQCO.extlist");
      int32_t n = count(".VQCO.extlistsize");
      Layout L = record_layout("ipiiiii", ptr);
      // One record more than the count is required, as the loop also reads the terminator: 3 ports
      // in a 64-bit file need 4 * 40 = 160 bytes.
      if ((static_cast<uint64_t>(n) + 1) * L.size > el.size)
        f.malformed(".VQCO.extlist is shorter than its count and terminator");
      for (int32_t k = 0; k <= n; ++k) {
        uint64_t b = L.size * k;
        PortInfo p;
        p.recordIndex = f.i32(el, b + L.offsets[0]);
        // Read for the terminator as well, so its name pointer must be null or resolvable.
        p.name = f.pointer_text(el, b + L.offsets[1]);
        p.sampleTimeIndex = f.i32(el, b + L.offsets[2]);
        p.kind = f.i32(el, b + L.offsets[3]);
        p.width = f.i32(el, b + L.offsets[4]);
        p.dims = {f.i32(el, b + L.offsets[5]), f.i32(el, b + L.offsets[6])};
        // The terminator is exempt from these checks, since its other fields describe no port.
        if (k < n) {
          const std::string what = ".VQCO.extlist record " + std::to_string(k);
          check_width(f, p.width, what);
          if (p.kind != 0 && p.kind != 1)
            f.malformed(what + " is of kind " + std::to_string(p.kind) + ", neither input (0) nor output (1)");
        }
        if (k == n) {
          // A missing terminator is only noted; the count has already bounded the loop.
          if (p.recordIndex != -1) m.notes.push_back("the external I/O list has no terminator record");
          break;
        }
        // Inputs and outputs are numbered separately from 0: kinds 0, 1, 0 get the indexes 0, 0,
        // 1.
        p.index = static_cast<int32_t>(p.kind == 0 ? m.inputs.size() : m.outputs.size());
        (p.kind == 0 ? m.inputs : m.outputs).push_back(p);
      }
    }
  }

  // The default parameter image and its layout table.
  void layout() {
    // Must run before params(), which looks up storage types in m.layout.
    if (image) m.defaultImageSize = static_cast<int32_t>(image->size);
    if (const Section *lt = f.find(".VQCO.defaultparamsizes")) {
      uint64_t n = lt->size / 12;
      int32_t off = 0;
      for (uint64_t k = 0; k < n; ++k) {
        int32_t a = f.i32(*lt, 12 * k), b = f.i32(*lt, 12 * k + 4), c = f.i32(*lt, 12 * k + 8);
        // The first triple describes the whole record and takes no part in the offsets.
        if (k == 0) {
          m.layoutHeader = std::array<int32_t, 3>{a, b, c};
          continue;
        }
        LayoutField fld{a, b, c, 0};
        // The product is taken in 64 bits, so two large factors cannot wrap to a small value and
        // pass.
        if (a < 0 || b < 0 || a > 16 || static_cast<int64_t>(a) * b > (int64_t{1} << 30))
          f.malformed(".VQCO.defaultparamsizes entry " + std::to_string(k) + " has " + std::to_string(b) +
                      " elements of " + std::to_string(a) + " bytes");
        // The table gives no offsets, so they are rebuilt by aligning each field to its element
        // size, capped at 8. Three 1-byte elements followed by two 8-byte ones land at offsets 0
        // and 8, ending at 24.
        int32_t align = a > 8 ? 8 : (a > 0 ? a : 1);
        off = (off + align - 1) / align * align;
        fld.offset = off;
        off += a * b;
        if (off > (int32_t{1} << 30)) f.malformed(".VQCO.defaultparamsizes describes more than 1 GiB of parameters");
        m.layout.push_back(fld);
      }
      // The first triple gives the record's size, which is the default image's;
      // the fields fit in it.
      if (image && m.layoutHeader && (*m.layoutHeader)[0] != static_cast<int64_t>(image->size))
        f.malformed(".VQCO.defaultparamsizes describes a parameter record of " + std::to_string((*m.layoutHeader)[0]) +
                    " bytes, but .VQCO.defaultparams holds " + std::to_string(image->size));
      // Fewer bytes than the image are accepted, because off does not include padding after the
      // last field.
      if (image && static_cast<uint64_t>(off) > image->size)
        f.malformed("the fields of .VQCO.defaultparamsizes take " + std::to_string(off) + " bytes, more than the " +
                    std::to_string(image->size) + " of .VQCO.defaultparams");
    }
  }

  // The parameters, with their defaults from the image.
  void params() {
    if (f.find(".VQCO.paramlist")) {
      const Section &pl = need(".VQCO.paramlist");
      int32_t n = count(".VQCO.paramlistsize");
      const Section *dl = f.find(".VQCO.paramdimlist");
      Layout L = record_layout("ipiiiiii", ptr);
      // Unlike the port and signal lists, this one is read without a terminator record.
      if (static_cast<uint64_t>(n) * L.size > pl.size) f.malformed(".VQCO.paramlist is shorter than its count");
      for (int32_t k = 0; k < n; ++k) {
        uint64_t b = L.size * k;
        ParamInfo p;
        p.index = k;
        p.recordIndex = f.i32(pl, b + L.offsets[0]);
        p.name = f.pointer_text(pl, b + L.offsets[1]);
        p.byteOffset = f.i32(pl, b + L.offsets[2]);
        p.dataType = f.i32(pl, b + L.offsets[3]);
        p.width = f.i32(pl, b + L.offsets[4]);
        int32_t nd = f.i32(pl, b + L.offsets[5]);
        int32_t dlo = f.i32(pl, b + L.offsets[6]);
        p.isComplex = f.i32(pl, b + L.offsets[7]);
        const std::string what = ".VQCO.paramlist record " + std::to_string(k) + " (\"" + p.name + "\")";
        p.dims = record_dims(f, dl, ".VQCO.paramdimlist", nd, dlo, what);
        // Has to come before the width is converted to an unsigned type below, where a negative
        // one would become huge.
        check_width(f, p.width, what);
        // The module writes a parameter's elements at its byte offset in the
        // parameter record, which is as large as the default image.
        if (p.width > 0 && (*p.byteOffset < 0 || image == nullptr ||
                            static_cast<uint64_t>(*p.byteOffset) >= image->size))
          f.malformed(what + ": byte offset " + std::to_string(*p.byteOffset) +
                      " lies outside the default parameter image (" + std::to_string(image ? image->size : 0) +
                      " bytes)");
        // Defaults: the storage type is that of the layout field holding the first element.
        if (image && p.width > 0) {
          // The first field whose bytes contain the offset decides. A field of three 8-byte
          // elements at offset 8 covers bytes 8 to 31, so a parameter at byte 16 starts at its
          // second element.
          for (const auto &fld : m.layout) {
            int64_t end = static_cast<int64_t>(fld.offset) + static_cast<int64_t>(fld.elementSize) * fld.count;
            if (*p.byteOffset < fld.offset || *p.byteOffset >= end) continue;
            int32_t es = storage_size(fld.storageType);
            // When the storage code is unknown or disagrees with the table's element size, the
            // parameter is kept without storage name or defaults, as it is when no field matches.
            if (es == 0 || es != fld.elementSize) break;
            if (static_cast<uint64_t>(*p.byteOffset) + static_cast<uint64_t>(es) * p.width > image->size)
              f.malformed(what + ": its " + std::to_string(p.width) + " elements of " + std::to_string(es) +
                          " bytes from byte offset " + std::to_string(*p.byteOffset) +
                          " run past the end of the default parameter image (" + std::to_string(image->size) +
                          " bytes)");
            p.storage = storage_name(fld.storageType);
            for (int32_t e = 0; e < p.width; ++e)
              p.defaults.push_back(f.element(*image, static_cast<uint64_t>(*p.byteOffset) + es * e, fld.storageType));
            break;
          }
        }
        m.params.push_back(std::move(p));
      }
    }
  }

  // The signals.
  void signals() {
    if (f.find(".VQCO.siglist")) {
      const Section &sl = need(".VQCO.siglist");
      int32_t n = count(".VQCO.siglistsize");
      const Section *dl = f.find(".VQCO.sigdimlist");
      // With 8-byte pointers the offsets run 0, 8, 16, 24, then 32 to 56 in steps of 4, and the
      // record takes 64 bytes.
      Layout L = record_layout("ipipiiiiiii", ptr);
      if ((static_cast<uint64_t>(n) + 1) * L.size > sl.size)
        f.malformed(".VQCO.siglist is shorter than its count and terminator");
      for (int32_t k = 0; k <= n; ++k) {
        uint64_t b = L.size * k;
        SignalInfo s;
        s.index = k;
        s.recordIndex = f.i32(sl, b + L.offsets[0]);
        // Leaves before any pointer is resolved, so only the terminator's first field matters.
        if (k == n) {
          if (s.recordIndex != -1) m.notes.push_back("the signal list has no terminator record");
          break;
        }
        s.blockName = f.pointer_text(sl, b + L.offsets[1]);
        s.portNumber = f.i32(sl, b + L.offsets[2]);
        s.signalName = f.pointer_text(sl, b + L.offsets[3]);
        s.byteOffset = f.i32(sl, b + L.offsets[4]);
        s.baseKind = f.i32(sl, b + L.offsets[5]);
        s.dataType = f.i32(sl, b + L.offsets[6]);
        s.width = f.i32(sl, b + L.offsets[7]);
        int32_t nd = f.i32(sl, b + L.offsets[8]);
        int32_t dlo = f.i32(sl, b + L.offsets[9]);
        s.isComplex = f.i32(sl, b + L.offsets[10]);
        const std::string what = ".VQCO.siglist record " + std::to_string(k);
        s.dims = record_dims(f, dl, ".VQCO.sigdimlist", nd, dlo, what);
        check_width(f, *s.width, what);
        m.signals.push_back(std::move(s));
      }
    }
  }

};

}  // namespace

// Fills m and says what the file is. A file without tables still gets its path, format and kind
// problem, but no table data. A file that is damaged or cannot be read throws instead of returning
// a kind.
FileKind read_module_file(const std::string &path, ModuleInfo &m) {
  ElfFile f(path);
  if (!f.is_elf()) {
    // A file with the right first bytes that libelf does not accept is a damaged module, not some
    // other format, and gets the clearer message.
    if (f.has_elf_magic()) f.malformed("the ELF header is cut short or damaged");
    return FileKind::NotElf;
  }
  f.load();
  m.path = path;
  m.fileFormat = f.format();
  m.x86_64SharedObject = f.x86_64_shared_object();
  m.kindProblem = f.kind_problem();
  if (!f.has_prefix(".VQCO.")) {
    // A controller module defines its task table; without the sections that
    // hold the tables, their names were damaged and nothing here can be checked.
    for (const char *sym : {"VQ_TaskList", "VQ_NumTasks"})
      if (f.defines_symbol(sym))
        f.malformed(std::string("it defines ") + sym + " but has no .VQCO. descriptor sections (damaged section names?)");
    return FileKind::ElfWithoutTables;
  }
  m.fromFile = true;
  m.notes.push_back("read from the module file's descriptor sections; the module was not loaded");

  // Created only after load(), as its members query the file on construction.
  TableReader r{f, m};
  r.identity();
  r.counts_have_lists();
  r.tasks();
  r.ports();
  // Before params(), which depends on the offsets and storage codes collected here.
  r.layout();
  r.params();
  r.signals();
  return FileKind::ControllerModule;
}

// Reads the file afresh and names the entry points it does not define, joined as
// "VQRT_InitializeModel and VQRT_Schedule" when both are absent. A non-ELF file also gives an
// empty text, so the caller has to rule that out first.
std::string missing_model_exports(const std::string &path) {
  ElfFile f(path);
  if (!f.is_elf()) return {};
  f.load();
  std::string missing;
  for (const char *name : {"VQRT_InitializeModel", "VQRT_Schedule"})
    if (!f.defines_symbol(name)) missing += std::string(missing.empty() ? "" : " and ") + name;
  return missing;
}

namespace {

// Why an ELF file without descriptor sections is no model module at all: it
// does not define the API every module exports (a library, a program); empty
// when it does (the engine), or when it has the sections.
std::string not_a_module_reason(const std::string &path, FileKind kind) {
  if (kind != FileKind::ElfWithoutTables) return {};
  const std::string missing = missing_model_exports(path);
  return missing.empty() ? missing : "it has no .VQCO. descriptor sections and does not export " + missing;
}

}  // namespace

// The answer as a complete message for the user. The checks go from general to specific: not ELF,
// built for another machine, no model module.
std::string module_file_problem(const std::string &path) {
  ModuleInfo info;
  try {
    const FileKind kind = read_module_file(path, info);
    if (kind == FileKind::NotElf)
      return not_elf_message(path, read_regular_file(path, "module file", kModuleFileLimit).substr(0, 2));
    if (!info.kindProblem.empty()) return path + " is " + info.kindProblem;
    if (const std::string why = not_a_module_reason(path, kind); !why.empty()) return path + ": " + why;
  } catch (const UsageError &e) {
    return e.what();
  }
  return {};
}

// Makes the same checks in the same order, but leaves the path out for a caller whose message
// already names the file.
std::string module_file_reason(const std::string &path) {
  ModuleInfo info;
  try {
    const FileKind kind = read_module_file(path, info);
    if (kind == FileKind::NotElf)
      return not_elf_reason(read_regular_file(path, "module file", kModuleFileLimit).substr(0, 2));
    if (!info.kindProblem.empty()) return "it is " + info.kindProblem;
    // Only MalformedFile is caught here, as it alone carries a reason without the path; other
    // errors, such as an unreadable file, pass on to the caller.
    if (const std::string why = not_a_module_reason(path, kind); !why.empty()) return why;
  } catch (const MalformedFile &e) {
    return "malformed module file: " + e.reason;
  }
  return {};
}

// Installs the file-based checks as callbacks in the plan. They capture nothing, so the plan may
// be copied or outlive this call.
void use_module_file_tables(RunPlan &plan) {
  plan.moduleFileCheck = [](const std::string &path) { return module_file_reason(path); };
  plan.parameterStorage = [](const std::string &path) {
    std::vector<std::string> storage;
    ModuleInfo fileInfo;
    // Gives one entry per parameter in list order, so positions match parameter indexes. Other
    // kinds of file give an empty list, while a malformed one throws through the callback.
    if (read_module_file(path, fileInfo) == FileKind::ControllerModule)
      for (const auto &p : fileInfo.params) storage.push_back(p.storage);
    return storage;
  };
}

}  // namespace vqhost
