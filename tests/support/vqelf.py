"""The one reader of module files for the tests, built on pyelftools.

  vqelf.py raw FILE           what the file tests check, byte for byte:
      class <32|64> / endian <big|little> / type <ET_...>
      section <name> <alignment> <size> <hex of the contents or ->   (every .VQCO. section)
      dynsym <name> <size> <type>    (defined global symbols of the dynamic table)
  vqelf.py descriptors FILE   the descriptor tables decoded, the same text for
      every target: pointers followed through the file's relocations to their
      texts, numbers in the file's byte order, doubles as exact hex floats, the
      default image field by field along its layout table. Each record's size
      is checked against the section size for the file's word width.
  vqelf.py check FILE EXPECTED   descriptors of FILE against the text in
      EXPECTED; prints the differences, exit status 1 when there are any.
"""
import difflib
import struct
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection


class DescriptorError(Exception):
    pass


def raw(path, out):
    with open(path, "rb") as fh:
        elf = ELFFile(fh)
        out("class %d" % elf.elfclass)
        out("endian " + ("little" if elf.little_endian else "big"))
        out("type " + elf["e_type"])
        for sec in elf.iter_sections():
            if not sec.name.startswith(".VQCO."):
                continue
            data = b"" if sec["sh_type"] == "SHT_NOBITS" else sec.data()
            out("section %s %d %d %s" % (sec.name, sec["sh_addralign"], sec["sh_size"],
                                         data.hex() or "-"))
        dynsym = elf.get_section_by_name(".dynsym")
        if dynsym is not None:
            for sym in dynsym.iter_symbols():
                if not sym.name or sym["st_shndx"] == "SHN_UNDEF":
                    continue
                if sym["st_info"]["bind"] not in ("STB_GLOBAL", "STB_WEAK"):
                    continue
                out("dynsym %s %d %s" % (sym.name, sym["st_size"], sym["st_info"]["type"]))


class ModuleFile:
    """Sections by name, with the pointer stored at each address."""

    def __init__(self, elf):
        self.elf = elf
        self.order = "<" if elf.little_endian else ">"
        self.word = elf.elfclass // 8
        self.targets = {}  # address of a pointer -> address it points to
        for sec in elf.iter_sections():
            if not isinstance(sec, RelocationSection):
                continue
            symtab = None
            if sec["sh_link"]:
                symtab = elf.get_section(sec["sh_link"])
            for rel in sec.iter_relocations():
                base = 0
                if rel["r_info_sym"] and symtab is not None:
                    base = symtab.get_symbol(rel["r_info_sym"])["st_value"]
                addend = rel["r_addend"] if rel.is_RELA() else None
                self.targets[rel["r_offset"]] = (base, addend)

    def section(self, name):
        sec = self.elf.get_section_by_name(name)
        return sec, (sec.data() if sec is not None else None)

    def pointer(self, address, stored):
        if address in self.targets:
            base, addend = self.targets[address]
            return base + (addend if addend is not None else stored)
        return stored

    def text(self, address):
        if address == 0:
            return None
        for sec in self.elf.iter_sections():
            start = sec["sh_addr"]
            if sec["sh_type"] != "SHT_NOBITS" and start <= address < start + sec["sh_size"] and start:
                data = sec.data()
                end = data.index(b"\0", address - start)
                return data[address - start:end].decode("latin-1")
        raise DescriptorError("pointer 0x%x leads outside the file's sections" % address)


# Record layouts: i int32, p pointer to text, d double.
RECORDS = {
    ".VQCO.paramlist": ("i p i i i i i i", "index name byteOffset dataType width numDims dimListOffset isComplex"),
    ".VQCO.siglist": ("i p i p i i i i i i i", "index blockName portNumber signalName byteOffset "
                      "baseKind dataType width numDims dimListOffset isComplex"),
    ".VQCO.extlist": ("i p i i i i i", "index name sampleTimeIndex kind width dim0 dim1"),
    ".VQCO.tasklist": ("i i d d d", "taskId reserved0 stepSize offset reserved1"),
    ".VQCO.APIVersion": ("i i i i", "major minor fix build"),
    ".VQCO.defaultparamsizes": ("i i i", "elementSize count storage"),
}
TEXTS = (".VQCO.builder", ".VQCO.builderversion", ".VQCO.compiledmodelname",
         ".VQCO.compiledmodelversion", ".VQCO.compiledmodeldatetime")
NUMBERS = ("size", "numtasks", "dimlist")


def layout(kinds, word):
    """Offsets of the fields and the record size under the C alignment rules."""
    sizes = {"i": 4, "p": word, "d": 8}
    offset, offsets, align = 0, [], 1
    for k in kinds:
        size = sizes[k]
        offset = (offset + size - 1) // size * size
        offsets.append(offset)
        offset += size
        align = max(align, size)
    return offsets, (offset + align - 1) // align * align


def decode_records(mf, name, out):
    kinds, fields = RECORDS[name][0].split(), RECORDS[name][1].split()
    sec, data = mf.section(name)
    offsets, size = layout(kinds, mf.word)
    if len(data) % size:
        raise DescriptorError("%s: %d bytes are not whole %d-byte records" % (name, len(data), size))
    rows = []
    for r in range(len(data) // size):
        parts = []
        for kind, field, off in zip(kinds, fields, offsets):
            at = r * size + off
            if kind == "i":
                value = str(struct.unpack_from(mf.order + "i", data, at)[0])
            elif kind == "d":
                value = struct.unpack_from(mf.order + "d", data, at)[0].hex()
            else:
                stored = struct.unpack_from(mf.order + ("I" if mf.word == 4 else "Q"), data, at)[0]
                text = mf.text(mf.pointer(sec["sh_addr"] + at, stored))
                value = "null" if text is None else repr(text)
            parts.append("%s=%s" % (field, value))
        out("%s[%d] %s" % (name, r, " ".join(parts)))
        rows.append(parts)
    return rows


def decode_image(mf, out):
    _, sizes = mf.section(".VQCO.defaultparamsizes")
    _, image = mf.section(".VQCO.defaultparams")
    triples = [struct.unpack_from(mf.order + "3i", sizes, 12 * k) for k in range(len(sizes) // 12)]
    if not triples or triples[0][0] != len(image):
        raise DescriptorError("the layout table's first entry does not give the image size %d" % len(image))
    formats = {(8, 0): "d", (4, 7): "I"}
    offset = 0
    for k, (elem, count, storage) in enumerate(triples[1:]):
        if (elem, storage) not in formats:
            raise DescriptorError("layout entry %d: element size %d, storage %d" % (k + 1, elem, storage))
        offset = (offset + elem - 1) // elem * elem
        values = struct.unpack_from(mf.order + "%d%s" % (count, formats[elem, storage]), image, offset)
        shown = [v.hex() if isinstance(v, float) else str(v) for v in values]
        out(".VQCO.defaultparams @%d %s" % (offset, " ".join(shown)))
        offset += elem * count
    rest = image[offset:]
    if rest.strip(b"\0"):
        raise DescriptorError("the image holds %d bytes after its last field that are not zero" % len(rest))
    out(".VQCO.defaultparams end %d padding %d" % (offset, len(rest)))


def descriptors(path, out):
    with open(path, "rb") as fh:
        mf = ModuleFile(ELFFile(fh))
        names = sorted(s.name for s in mf.elf.iter_sections() if s.name.startswith(".VQCO."))
        for name in names:
            sec, data = mf.section(name)
            if name in RECORDS:
                decode_records(mf, name, out)
            elif name in TEXTS:
                stored = struct.unpack_from(mf.order + ("I" if mf.word == 4 else "Q"), data, 0)[0]
                if len(data) != mf.word:
                    raise DescriptorError("%s: %d bytes, not one pointer" % (name, len(data)))
                out("%s %r" % (name, mf.text(mf.pointer(sec["sh_addr"], stored))))
            elif name == ".VQCO.defaultparams":
                decode_image(mf, out)
            elif name.endswith(NUMBERS):
                if len(data) % 4:
                    raise DescriptorError("%s: %d bytes are not whole int32" % (name, len(data)))
                values = struct.unpack(mf.order + "%di" % (len(data) // 4), data)
                out("%s %s" % (name, " ".join(str(v) for v in values)))
            else:
                raise DescriptorError("%s: a section this reader does not know" % name)


def check(path, expected):
    got = []
    descriptors(path, got.append)
    with open(expected) as fh:
        want = fh.read().splitlines()
    diff = list(difflib.unified_diff(want, got, expected, path, lineterm="", n=1))
    for line in diff:
        print(line)
    if not diff:
        print("%s: %d descriptor lines as recorded" % (path, len(got)))
    return 1 if diff else 0


def main(argv):
    if len(argv) < 3 or argv[1] not in ("raw", "descriptors", "check") or len(argv) != (4 if argv[1] == "check" else 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[1] == "check":
            return check(argv[2], argv[3])
        (raw if argv[1] == "raw" else descriptors)(argv[2], print)
    except DescriptorError as e:
        print("ERROR", e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
