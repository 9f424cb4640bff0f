"""vqhost fmu on the command line: what it packs by default and how it refuses
bad requests (exit status 2, a message naming the culprit).

usage: fmu_cli_test.py VQHOST MODULE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile


class FmuCommand(unittest.TestCase):
    vqhost = "vqhost"
    modules = "."

    def run_fmu(self, *args, cwd=None):
        return subprocess.run([self.vqhost, "fmu", *args], capture_output=True, text=True, cwd=cwd, timeout=120)

    def test_default_output_is_the_module_name_in_the_current_directory(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.run_fmu(os.path.join(self.modules, "velmora_a.so"), cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("FMI 2.0 co-simulation, model velmora (velmora_a)", r.stdout)
            with zipfile.ZipFile(os.path.join(d, "velmora_a.fmu")) as z:
                self.assertIn("binaries/linux64/velmora_a.so", z.namelist())
            self.assertEqual(sorted(os.listdir(d)), ["velmora_a.fmu"], "packing leaves nothing else behind")

    def test_help(self):
        r = self.run_fmu("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: vqhost fmu MODULE", r.stdout)
        self.assertIn("whole multiple", r.stdout)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            notelf = os.path.join(d, "notes.so")
            with open(notelf, "w") as f:
                f.write("not a module\n")
            mod = os.path.join(self.modules, "kestrun_a.so")
            # Module files whose names are no C identifier, which a model identifier must be.
            badnames = []
            for n in ("2kestrun.so", "kestrun-a.so"):
                badnames.append(os.path.join(d, n))
                shutil.copyfile(mod, badnames[-1])
            cases = [
                ((badnames[0],), "\"2kestrun\" is not a C identifier"),
                ((badnames[1],), "\"kestrun-a\" is not a C identifier"),
                ((), "fmu needs a module file"),
                ((mod, "--fmi", "4"), "--fmi must be 2 or 3, got \"4\""),
                ((mod, "--fmi"), "--fmi needs a value"),
                ((os.path.join(d, "missing.so"),), "no such module file"),
                ((notelf,), "is not a model module: it is not an ELF file"),
                ((mod, "--bogus"), "unknown option for fmu: --bogus"),
                ((mod, mod), "fmu takes one module file, got a second"),
                ((mod, "--wrapper-dir", d), "the FMI wrapper library"),
                ((mod, "--win32", d), "the win32 build has no fmi/vqfmi2.dll"),
                ((mod, "--fmi", "3", "--win32", d), "--win32 is for FMI 2 FMUs"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = self.run_fmu("-o", os.path.join(d, "out.fmu"), *args, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "out.fmu")), "a refused request wrote an FMU")


if __name__ == "__main__":
    FmuCommand.vqhost = sys.argv.pop(1)
    FmuCommand.modules = sys.argv.pop(1)
    unittest.main()
