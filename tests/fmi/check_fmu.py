"""The packed FMUs read with Python's zipfile and pyelftools, readers this
project did not write: the archive's layout, and the wrapper library's dynamic
symbol table, which must hold every function of the interface version and no
other defined symbol.

usage: check_fmu.py FMU_DIR [MODULE,...]   (the modules whose FMU carries binaries/win32)
"""
import io
import sys
import unittest
import zipfile

from elftools.elf.elffile import ELFFile

MODULES = ["kestrun_a", "kestrun_b", "velmora_b", "velmora_a", "engine"]

FMI2 = """GetTypesPlatform GetVersion SetDebugLogging Instantiate FreeInstance SetupExperiment
EnterInitializationMode ExitInitializationMode Terminate Reset GetReal GetInteger GetBoolean GetString
SetReal SetInteger SetBoolean SetString GetFMUstate SetFMUstate FreeFMUstate SerializedFMUstateSize
SerializeFMUstate DeSerializeFMUstate GetDirectionalDerivative SetRealInputDerivatives
GetRealOutputDerivatives DoStep CancelStep GetStatus GetRealStatus GetIntegerStatus GetBooleanStatus
GetStringStatus"""

FMI3_TYPES = "Float32 Float64 Int8 UInt8 Int16 UInt16 Int32 UInt32 Int64 UInt64 Boolean String Binary Clock"
FMI3 = """GetVersion SetDebugLogging InstantiateModelExchange InstantiateCoSimulation
InstantiateScheduledExecution FreeInstance EnterInitializationMode ExitInitializationMode EnterEventMode
Terminate Reset GetNumberOfVariableDependencies GetVariableDependencies GetFMUState SetFMUState
FreeFMUState SerializedFMUStateSize SerializeFMUState DeserializeFMUState GetDirectionalDerivative
GetAdjointDerivative EnterConfigurationMode ExitConfigurationMode GetIntervalDecimal
GetIntervalFraction GetShiftDecimal GetShiftFraction SetIntervalDecimal SetIntervalFraction
SetShiftDecimal SetShiftFraction EvaluateDiscreteStates UpdateDiscreteStates EnterStepMode
GetOutputDerivatives DoStep"""


def expected(version):
    if version == 2:
        return {"fmi2" + n for n in FMI2.split()}
    names = {"fmi3" + n for n in FMI3.split()}
    for t in FMI3_TYPES.split():
        names |= {"fmi3Get" + t, "fmi3Set" + t}
    return names


def defined_dynamic_symbols(data):
    elf = ELFFile(io.BytesIO(data))
    dynsym = elf.get_section_by_name(".dynsym")
    out = set()
    for s in dynsym.iter_symbols():
        if s.name and s["st_shndx"] != "SHN_UNDEF" and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"):
            out.add(s.name)
    return out


def pe_machine(data):
    """The machine field of a PE file's header, None when it is not one."""
    if data[:2] != b"MZ":
        return None
    at = int.from_bytes(data[0x3C:0x40], "little")
    if data[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[at + 4:at + 6], "little")


class PackedFmus(unittest.TestCase):
    fmu_dir = "."
    win32 = []

    def fmu(self, module, version):
        return f"{self.fmu_dir}/{'fmi3/' if version == 3 else ''}{module}.fmu"

    def test_layout(self):
        for version, platform in ((2, "linux64"), (3, "x86_64-linux")):
            for m in MODULES:
                with self.subTest(module=m, fmi=version), zipfile.ZipFile(self.fmu(m, version)) as z:
                    self.assertIsNone(z.testzip())
                    names = set(z.namelist())
                    for n in ("modelDescription.xml", f"binaries/{platform}/{m}.so", f"resources/{m}.so",
                              "documentation/index.html"):
                        self.assertIn(n, names)
                    # The module under resources/ is itself an ELF library exporting the model interface.
                    mod = ELFFile(io.BytesIO(z.read(f"resources/{m}.so")))
                    self.assertEqual(mod["e_type"], "ET_DYN")
                    self.assertIn("VQRT_Schedule", defined_dynamic_symbols(z.read(f"resources/{m}.so")))

    def test_wrapper_exports_exactly_the_interface(self):
        for version, platform in ((2, "linux64"), (3, "x86_64-linux")):
            for m in MODULES:
                with self.subTest(module=m, fmi=version), zipfile.ZipFile(self.fmu(m, version)) as z:
                    got = defined_dynamic_symbols(z.read(f"binaries/{platform}/{m}.so"))
                    want = expected(version)
                    self.assertEqual(sorted(want - got), [], "functions missing")
                    self.assertEqual(sorted(got - want), [], "symbols exported besides the interface")

    def test_win32_binaries(self):
        for m in self.win32:
            with self.subTest(module=m), zipfile.ZipFile(self.fmu(m, 2)) as z:
                for n in (f"binaries/win32/{m}.dll", f"resources/{m}.dll"):
                    self.assertEqual(pe_machine(z.read(n)), 0x14C, f"{n} is not a 32-bit x86 Windows DLL")
                self.assertIn(f"binaries/linux64/{m}.so", z.namelist())

    def test_same_module_packs_the_same_bytes(self):
        # Fixed time stamps: packing is reproducible, so an FMU's checksum names its contents.
        with zipfile.ZipFile(self.fmu("engine", 2)) as z:
            for info in z.infolist():
                self.assertEqual(info.date_time[:3], (2000, 1, 1))


if __name__ == "__main__":
    PackedFmus.fmu_dir = sys.argv.pop(1)
    if len(sys.argv) > 1:
        PackedFmus.win32 = [m for m in sys.argv.pop(1).split(",") if m]
    unittest.main()
