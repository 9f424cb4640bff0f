#!/usr/bin/python3
"""Damaged module files: copies of the real modules cut short or with their
descriptor tables broken (counts, section sizes and offsets, record fields,
text pointers). Each is read by `vqhost inspect` (with and without --load)
and by the check the run path makes before it loads a module: never a crash,
always exit 2 with a one-line message naming the file. The damage is placed
with pyelftools, a reader nobody here wrote.

usage: damaged_files_test.py VQHOST MODULE_CHECK MODULE_DIR
"""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from elftools.elf.elffile import ELFFile

VQHOST, CHECK, MODULE_DIR = sys.argv[1:4]
del sys.argv[1:4]
EMULATOR = os.environ.get("VQHOST_EMULATOR", "").split()
CONTROLLERS = [n for n in ("kestrun_a", "velmora_b") if os.path.exists(os.path.join(MODULE_DIR, n + ".so"))]
COUNTS = [".VQCO.numtasks", ".VQCO.extlistsize", ".VQCO.paramlistsize", ".VQCO.siglistsize"]


def run(*args):
    p = subprocess.run([*EMULATOR, *args], capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")


class Image:
    """A module file's bytes with the places to damage, found by pyelftools."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        with open(path, "rb") as f:
            elf = ELFFile(f)
            self.order = "<" if elf.little_endian else ">"
            self.ptr = elf.elfclass // 8
            self.header = dict(elf.header)
            self.sections = {}
            for k, s in enumerate(elf.iter_sections()):
                self.sections[s.name] = (k, s["sh_offset"], s["sh_size"], s["sh_addr"])
            self.relocs = {}
            for s in elf.iter_sections():
                if s["sh_type"] in ("SHT_RELA", "SHT_REL") and s.name.endswith(".dyn"):
                    ent = s["sh_entsize"]
                    for k, r in enumerate(s.iter_relocations()):
                        self.relocs[r["r_offset"]] = (s["sh_offset"] + k * ent, r.is_RELA())
            self.loads = [(k, p["p_offset"]) for k, p in enumerate(elf.iter_segments()) if p["p_type"] == "PT_LOAD"]

    def i32(self, off):
        return struct.unpack_from(self.order + "i", self.data, off)[0]

    def patch(self, off, fmt, value):
        d = bytearray(self.data)
        struct.pack_into(self.order + fmt, d, off, value)
        return bytes(d)

    def word(self):
        return "Q" if self.ptr == 8 else "I"

    def shdr_field(self, name, field):
        """File offset of a field (sh_offset, sh_size) of a section's header."""
        k = self.sections[name][0]
        at = {"sh_offset": 24 if self.ptr == 8 else 16, "sh_size": 32 if self.ptr == 8 else 20}[field]
        return self.header["e_shoff"] + k * self.header["e_shentsize"] + at

    def set_section(self, name, field, value):
        return self.patch(self.shdr_field(name, field), self.word(), value)

    def record_field(self, list_name, fields, record, field):
        """File offset of field `field` of record `record` ('i' 32-bit, 'p' pointer fields)."""
        off, offsets, align = 0, [], 4
        for c in fields:
            sz = self.ptr if c == "p" else 4
            off = (off + sz - 1) // sz * sz
            offsets.append(off)
            off += sz
            align = max(align, sz)
        size = (off + align - 1) // align * align
        return self.sections[list_name][1] + record * size + offsets[field]

    def pointer_target(self, name):
        """Where the pointer stored at the start of section `name` says its text is: the
        relocation's addend (a position-independent module) or the pointer itself."""
        _, off, _, addr = self.sections[name]
        if addr in self.relocs:
            roff, rela = self.relocs[addr]
            if rela:
                return roff + 2 * self.ptr, self.word()
        return off, self.word()

    def text_section(self, address):
        for name, (_, off, size, addr) in self.sections.items():
            if addr and addr <= address < addr + size and name != ".bss":
                return off - addr, off + size
        raise LookupError(hex(address))


def damaged(img):
    """(case name, bytes) for every kind of damage."""
    n = len(img.data)
    cases = [(f"cut at {k} bytes", img.data[:k])
             for k in (0, 1, 4, 16, 52, 64, 1000, 4096, n // 2, img.header["e_shoff"], n - 1)]
    cases.append(("section header table past the end",
                  img.patch(0x28 if img.ptr == 8 else 0x20, img.word(), n + 64)))
    if "kestrun" in img.name or "velmora" in img.name:
        for c in COUNTS:
            off = img.sections[c][1]
            for v in (0x7FFFFFFF, -1, img.i32(off) + 1):
                cases.append((f"{c} = {v}", img.patch(off, "i", v)))
        for name, size in ((".VQCO.paramlist", None), (".VQCO.siglist", None), (".VQCO.extlist", 8),
                           (".VQCO.tasklist", 16), (".VQCO.defaultparams", 8), (".VQCO.paramdimlist", 0),
                           (".VQCO.paramlistsize", 2)):
            size = img.sections[name][2] // 2 if size is None else size
            cases.append((f"{name} shrunk to {size} bytes", img.set_section(name, "sh_size", size)))
        cases.append((".VQCO.siglist past the end", img.set_section(".VQCO.siglist", "sh_offset", n)))
        # The section header points at other bytes than those the loaded module sees.
        cases.append((".VQCO.paramlistsize read from elsewhere",
                      img.set_section(".VQCO.paramlistsize", "sh_offset", img.sections[".VQCO.paramlistsize"][1] + 4)))
        par = "ipiiiiii"
        cases.append(("parameter 0 with its dimensions outside the list",
                      img.patch(img.record_field(".VQCO.paramlist", par, 0, 6), "i", 1000000)))
        cases.append(("parameter 0 with a negative dimension count",
                      img.patch(img.record_field(".VQCO.paramlist", par, 0, 5), "i", -3)))
        cases.append(("parameter 0 outside the default image",
                      img.patch(img.record_field(".VQCO.paramlist", par, 0, 2), "i", img.sections[".VQCO.defaultparams"][2] + 8)))
        last = img.i32(img.sections[".VQCO.paramlistsize"][1]) - 1
        cases.append(("last parameter running past the default image",
                      img.patch(img.record_field(".VQCO.paramlist", par, last, 4), "i", 1 << 20)))
        cases.append(("parameter 0 of negative width",
                      img.patch(img.record_field(".VQCO.paramlist", par, 0, 4), "i", -5)))
        cases.append(("signal 0 with its dimensions outside the list",
                      img.patch(img.record_field(".VQCO.siglist", "ipipiiiiiii", 0, 9), "i", 1 << 24)))
        lt = img.sections[".VQCO.defaultparamsizes"][1]
        cases.append(("layout table for another record size", img.patch(lt, "i", img.i32(lt) + 8)))
        cases.append(("layout field larger than the record", img.patch(lt + 16, "i", 1 << 20)))
        cases.append(("port 0 of kind 7", img.patch(img.record_field(".VQCO.extlist", "ipiiiii", 0, 3), "i", 7)))
        at, fmt = img.pointer_target(".VQCO.compiledmodelname")
        cases.append(("model name pointing outside the file", img.patch(at, fmt, 0x7FFF0000)))
        text = struct.unpack_from(img.order + fmt, img.data, at)[0]
        base, end = img.text_section(text)
        d = bytearray(img.data)
        d[base + text:end] = d[base + text:end].replace(b"\0", b"A")
        cases.append(("model name not terminated inside its section", bytes(d)))
    for k, ph_off in img.loads:
        at = img.header["e_phoff"] + k * img.header["e_phentsize"] + (32 if img.ptr == 8 else 16)
        cases.append((f"segment {k} longer than the file", img.patch(at, img.word(), n + 4096)))
    return cases


class DamagedModules(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vqhost_damaged_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def expect_refused(self, path, what):
        for args in ((VQHOST, "inspect", path), (VQHOST, "inspect", path, "--json"),
                     (VQHOST, "inspect", path, "--load"), (CHECK, path)):
            rc, out, err = run(*args)
            self.assertEqual(rc, 2, f"{what}: {args[1:]}: exit {rc}\n{out}\n{err}")
            lines = err.strip().splitlines()
            self.assertEqual(len(lines), 1, f"{what}: {args[1:]}: {err!r}")
            self.assertIn(os.path.basename(path), lines[0], what)
            self.assertEqual(out, "", what)

    def test_sound_modules_pass(self):
        names = CONTROLLERS + (["engine"] if os.path.exists(os.path.join(MODULE_DIR, "engine.so")) else [])
        if not names:
            self.skipTest("no module built")
        for name in names:
            rc, out, err = run(CHECK, os.path.join(MODULE_DIR, name + ".so"))
            self.assertEqual(rc, 0, err)

    def test_damaged_copies_are_refused(self):
        names = CONTROLLERS + (["engine"] if os.path.exists(os.path.join(MODULE_DIR, "engine.so")) else [])
        if not names:
            self.skipTest("no module built")
        for name in names:
            img = Image(os.path.join(MODULE_DIR, name + ".so"))
            img.name = name
            for k, (what, data) in enumerate(damaged(img)):
                with self.subTest(module=name, damage=what):
                    path = os.path.join(self.dir, f"{name}_{k}.so")
                    with open(path, "wb") as f:
                        f.write(data)
                    self.expect_refused(path, f"{name}: {what}")

    def test_random_damage(self):
        """Bytes overwritten at random (fixed seed) in the headers, the header
        tables and the descriptor sections: the file is read or refused, never
        a crash (inspect without --load runs no module code)."""
        if not CONTROLLERS:
            self.skipTest("no controller module built")
        img = Image(os.path.join(MODULE_DIR, CONTROLLERS[0] + ".so"))
        h = img.header
        spans = [(0, 64), (h["e_phoff"], h["e_phnum"] * h["e_phentsize"]),
                 (h["e_shoff"], h["e_shnum"] * h["e_shentsize"])]
        spans += [(off, size) for name, (_, off, size, _) in img.sections.items()
                  if name.startswith(".VQCO.") and size > 0]
        rng = random.Random(7)
        refused = 0
        for n in range(120):
            d = bytearray(img.data)
            for _ in range(rng.randrange(1, 8)):
                off, size = rng.choice(spans)
                at = off + rng.randrange(size)
                d[at] = rng.choice((0, 0xFF, 0x7F, 0x80, rng.randrange(256)))
            path = os.path.join(self.dir, f"random{n % 4}.so")
            with open(path, "wb") as f:
                f.write(bytes(d))
            rc, out, err = run(VQHOST, "inspect", path, "--json")
            self.assertIn(rc, (0, 2), f"case {n}: exit {rc}\n{err}")
            if rc == 0:
                json.loads(out)  # whatever the texts hold, the description is valid JSON
            if rc == 2:
                refused += 1
                self.assertEqual(len(err.strip().splitlines()), 1, err)
            rc2, _, err2 = run(CHECK, path)
            if "pass --load" in err:
                continue  # read as a file without tables (as the engine is): loading it is the user's call
            self.assertEqual(rc2, rc, f"case {n}: inspect and the load check disagree\n{err}\n{err2}")
        self.assertGreater(refused, 0)

    def test_texts_that_are_not_utf8(self):
        """A name with bytes that are not UTF-8 still gives valid JSON (U+FFFD in their place)."""
        if not CONTROLLERS:
            self.skipTest("no controller module built")
        img = Image(os.path.join(MODULE_DIR, CONTROLLERS[0] + ".so"))
        at, fmt = img.pointer_target(".VQCO.compiledmodelname")
        text = struct.unpack_from(img.order + fmt, img.data, at)[0]
        base, _ = img.text_section(text)
        d = bytearray(img.data)
        d[base + text:base + text + 3] = b"\xe9\xff\xc3"
        path = os.path.join(self.dir, "latin.so")
        with open(path, "wb") as f:
            f.write(bytes(d))
        rc, out, err = run(VQHOST, "inspect", path, "--json")
        self.assertEqual(rc, 0, err)
        name = json.loads(out)["modelName"]
        self.assertTrue(name.startswith("\ufffd\ufffd\ufffd"), name)

    def test_files_that_are_not_regular(self):
        fifo = os.path.join(self.dir, "fifo.so")
        os.mkfifo(fifo)
        for path, kind in (("/dev/zero", "character device"), (fifo, "FIFO"), (self.dir, "directory")):
            for args in ((VQHOST, "inspect", path), (CHECK, path)):
                rc, out, err = run(*args)
                self.assertEqual(rc, 2, f"{args}: {err}")
                self.assertIn(kind, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
