"""Prints the descriptor sections of a module file, one line each: name, size
in bytes, alignment; then a line "IMAGE" with the hexadecimal bytes of the
default parameter image."""
import sys

from elftools.elf.elffile import ELFFile

with open(sys.argv[1], "rb") as f:
    elf = ELFFile(f)
    image = None
    for section in elf.iter_sections():
        if section.name.startswith(".VQCO."):
            print(section.name, section["sh_size"], section["sh_addralign"])
            if section.name == ".VQCO.defaultparams":
                image = section.data().hex()
    print("IMAGE", image)
