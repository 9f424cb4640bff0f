"""Prints what the module tests check in a module file, read with pyelftools:
  class <32|64> / endian <big|little> / type <ET_...>
  section <name> <alignment> <size> <hex of the contents>   (every .VQCO. section)
  dynsym <name> <size> <type>     (defined global symbols of the dynamic table)"""
import sys

from elftools.elf.elffile import ELFFile


def main(path):
    with open(path, "rb") as fh:
        elf = ELFFile(fh)
        print("class", elf.elfclass)
        print("endian", "little" if elf.little_endian else "big")
        print("type", elf["e_type"])
        for sec in elf.iter_sections():
            if not sec.name.startswith(".VQCO."):
                continue
            data = b"" if sec["sh_type"] == "SHT_NOBITS" else sec.data()
            print("section", sec.name, sec["sh_addralign"], sec["sh_size"], data.hex() or "-")
        dynsym = elf.get_section_by_name(".dynsym")
        if dynsym is not None:
            for sym in dynsym.iter_symbols():
                if not sym.name or sym["st_shndx"] == "SHN_UNDEF":
                    continue
                if sym["st_info"]["bind"] not in ("STB_GLOBAL", "STB_WEAK"):
                    continue
                print("dynsym", sym.name, sym["st_size"], sym["st_info"]["type"])


if __name__ == "__main__":
    main(sys.argv[1])
