"""vqhost fmu on the command line: what it packs by default and how it refuses
bad requests (exit status 2, a message naming the culprit).

usage: fmu_cli_test.py VQHOST MODULE_DIR
"""
import filecmp
import os
import resource
import shutil
import signal
import struct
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
            # The engine's win32 build, named as what it is, as run and inspect name it.
            dll = os.path.join(d, "engine.dll")
            with open(dll, "wb") as f:
                f.write(b"MZ\x90\x00 a Windows program header\n")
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
                (("/dev/zero",), "module file /dev/zero is a character device, not a regular file"),
                ((d,), "module file " + d + " is a directory, not a regular file"),
                ((notelf,), "is not a model module: it is not an ELF file"),
                ((dll,), "engine.dll is a Windows DLL, not an ELF file: vqhost loads only modules built for this system"),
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

    def test_module_whose_default_route_is_no_route_is_refused(self):
        # As vqhost run refuses it: the FMU would start from it, and its start
        # values would be ones the FMU refuses.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
        from far_route import far_route_copy
        with tempfile.TemporaryDirectory() as d:
            far = far_route_copy(os.path.join(self.modules, "velmora_b.so"), os.path.join(d, "velmora_far.so"))
            for version in ("2", "3"):
                with self.subTest(fmi=version):
                    r = self.run_fmu(far, "-o", os.path.join(d, "out.fmu"), "--fmi", version, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(far + ": the module's default route (parameter \"velmora/Waypoint generator/WP "
                                  "data/Value\"): waypoint 2, (5e+07, -1.75), is not a position: its coordinates are "
                                  "finite metres from -1e+07 to 1e+07; an FMU starts from it, so it is not packed",
                                  r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertEqual(sorted(os.listdir(d)), ["velmora_far.so"], "a refused module packed an FMU")

    def test_output_that_the_packing_reads_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            mod = os.path.join(d, "mc.so")
            shutil.copyfile(os.path.join(self.modules, "kestrun_b.so"), mod)
            wrappers = os.path.join(d, "wrappers")
            os.mkdir(wrappers)
            real_wrappers = os.path.join(os.path.dirname(self.vqhost), "..", "..", "fmi")
            for lib in ("libvqfmi2.so", "libvqfmi3.so"):
                shutil.copyfile(os.path.join(real_wrappers, lib), os.path.join(wrappers, lib))
            os.link(mod, os.path.join(d, "hard.so"))
            os.symlink("mc.so", os.path.join(d, "link.so"))
            keep = os.path.join(d, "keep.so")
            shutil.copyfile(mod, keep)
            lib2 = os.path.join(wrappers, "libvqfmi2.so")
            keep_lib = os.path.join(d, "keep_lib.so")
            shutil.copyfile(lib2, keep_lib)
            cases = [
                ("the same spelling", "./mc.so", "./mc.so", "is also the module ./mc.so"),
                ("another spelling", "mc.so", os.path.join(d, "wrappers", "..", ".", "mc.so"), "is also the module mc.so"),
                ("a hard link", "./mc.so", "hard.so", "-o hard.so is also the module"),
                ("a symbolic link", "./mc.so", "link.so", "-o link.so is also the module"),
                ("the wrapper library", "./mc.so", lib2, "is also the wrapper library"),
            ]
            for what, module, out, message in cases:
                with self.subTest(what):
                    r = self.run_fmu(module, "-o", out, "--wrapper-dir", wrappers, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertIn("which the packing reads; give the FMU another path", r.stderr)
                    self.assertTrue(filecmp.cmp(mod, keep, shallow=False), "the module was overwritten")
                    self.assertTrue(filecmp.cmp(lib2, keep_lib, shallow=False), "the wrapper was overwritten")
                    self.assertTrue(os.path.islink(os.path.join(d, "link.so")))

    def test_output_that_is_no_regular_file_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            mod = os.path.join(self.modules, "kestrun_a.so")
            os.mkdir(os.path.join(d, "dir.fmu"))
            os.mkfifo(os.path.join(d, "pipe.fmu"))
            os.symlink("gone/out.fmu", os.path.join(d, "dangling.fmu"))
            cases = [
                ("dir.fmu", "cannot write -o dir.fmu: it is a directory"),
                ("pipe.fmu", "cannot write -o pipe.fmu: it exists and is not a regular file"),
                ("missing/out.fmu", "cannot write -o missing/out.fmu: the directory missing does not exist"),
                ("dangling.fmu", "cannot write -o dangling.fmu: the directory gone does not exist "
                                 "(dangling.fmu is a symbolic link to gone/out.fmu)"),
            ]
            for out, message in cases:
                with self.subTest(out):
                    r = self.run_fmu(mod, "-o", out, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
            self.assertTrue(os.path.isdir(os.path.join(d, "dir.fmu")))
            self.assertEqual(sorted(os.listdir(d)), ["dangling.fmu", "dir.fmu", "pipe.fmu"])
            self.assertTrue(os.path.islink(os.path.join(d, "dangling.fmu")))
            self.assertEqual(os.listdir(os.path.join(d, "dir.fmu")), [])

    def test_module_of_another_machine_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            # A 32-bit big-endian PowerPC shared object: the header and one empty loadable segment.
            ppc = os.path.join(d, "ppc_mod.so")
            with open(ppc, "wb") as f:
                f.write(b"\x7fELF" + bytes([1, 2, 1, 0]) + bytes(8))
                f.write(struct.pack(">HHIIIIIHHHHHH", 3, 20, 1, 0, 52, 0, 0, 52, 32, 1, 40, 0, 0))
                f.write(struct.pack(">IIIIIIII", 1, 0, 0, 0, 84, 84, 5, 0x10000))
            # A built module whose header says AArch64, and one that says it is an executable.
            with open(os.path.join(self.modules, "kestrun_b.so"), "rb") as f:
                module = f.read()
            arm = os.path.join(d, "arm_mod.so")
            with open(arm, "wb") as f:
                f.write(module[:18] + struct.pack("<H", 183) + module[20:])
            exe = os.path.join(d, "exe_mod.so")
            with open(exe, "wb") as f:
                f.write(module[:16] + struct.pack("<H", 2) + module[18:])
            needs = "binaries load only an ELF64 little-endian shared object (x86-64)"
            cases = [
                (ppc, "2", "is an ELF32 big-endian shared object (PowerPC); the FMU's linux64 " + needs),
                (ppc, "3", "is an ELF32 big-endian shared object (PowerPC); the FMU's x86_64-linux " + needs),
                (arm, "2", "is an ELF64 little-endian shared object (AArch64); the FMU's linux64 " + needs),
                (exe, "2", "is an ELF64 little-endian executable (x86-64); the FMU's linux64 " + needs),
            ]
            for path, version, message in cases:
                with self.subTest(path=os.path.basename(path), fmi=version):
                    r = self.run_fmu(path, "--fmi", version, "-o", "out.fmu", cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(path + " " + message, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "out.fmu")))

    def test_an_earlier_fmu_is_replaced_whole_or_not_at_all(self):
        with tempfile.TemporaryDirectory() as d:
            mod = os.path.join(self.modules, "kestrun_a.so")
            out = os.path.join(d, "out.fmu")
            # A file that happens to have the name beside the FMU that a temporary one might take.
            with open(out + ".part", "w") as f:
                f.write("someone's notes\n")
            with open(out, "w") as f:
                f.write("an earlier FMU\n")
            os.chmod(out, 0o640)
            r = self.run_fmu(mod, "-o", "out.fmu", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            with zipfile.ZipFile(out) as z:
                self.assertIsNone(z.testzip())
            self.assertEqual(os.stat(out).st_mode & 0o777, 0o640, "the earlier file's permissions are kept")
            with open(out + ".part") as f:
                self.assertEqual(f.read(), "someone's notes\n")
            self.assertEqual(sorted(os.listdir(d)), ["out.fmu", "out.fmu.part"])

            # A link to the FMU: the FMU it names is replaced, the link stays.
            os.symlink("out.fmu", os.path.join(d, "link.fmu"))
            os.remove(out)
            with open(out, "w") as f:
                f.write("an earlier FMU\n")
            r = self.run_fmu(mod, "-o", "link.fmu", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.islink(os.path.join(d, "link.fmu")))
            self.assertTrue(zipfile.is_zipfile(out))
            # A link to an FMU not made yet: the FMU is made where it leads, the link stays.
            os.remove(out)
            r = self.run_fmu(mod, "-o", "link.fmu", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.islink(os.path.join(d, "link.fmu")))
            self.assertTrue(zipfile.is_zipfile(out))

            # A write that fails (files limited to 64 kB): the earlier FMU stays, nothing is left beside it.
            with open(out, "w") as f:
                f.write("an earlier FMU\n")

            def limit_file_size():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

            r = subprocess.run([self.vqhost, "fmu", mod, "-o", "out.fmu"], capture_output=True, text=True, cwd=d,
                               timeout=120, preexec_fn=limit_file_size)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("cannot write", r.stderr)
            with open(out) as f:
                self.assertEqual(f.read(), "an earlier FMU\n")
            self.assertEqual(sorted(os.listdir(d)), ["link.fmu", "out.fmu", "out.fmu.part"])


if __name__ == "__main__":
    FmuCommand.vqhost = sys.argv.pop(1)
    FmuCommand.modules = sys.argv.pop(1)
    unittest.main()
