"""The engine FMU's binaries/win32/ as packed: the wrapper DLL and the engine
DLL unpacked from the FMU (Python's zipfile) and driven under wine by the
win32 build's FMU test program, with the guid of the FMU's modelDescription.xml.

usage: run_packed_win32.py ENGINE.fmu FMU_WIN32_TEST.exe WINEPREFIX
"""
import os
import subprocess
import sys
import tempfile
import zipfile
from xml.etree import ElementTree


def main():
    fmu, exe, prefix = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        with zipfile.ZipFile(fmu) as z:
            z.extract("binaries/win32/engine.dll", d)
            z.extract("resources/engine.dll", d)
            # The guid an importer passes at instantiation.
            guid = ElementTree.fromstring(z.read("modelDescription.xml")).get("guid")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", DISPLAY="",
                   WINEDLLOVERRIDES="mscoree,mshtml=",
                   VQ_FMI_DLL=os.path.join(d, "binaries", "win32", "engine.dll"),
                   VQ_ENGINE_DLL=os.path.join(d, "resources", "engine.dll"),
                   VQ_FMU_TOKEN=guid)
        r = subprocess.run(["wine", exe], env=env, cwd=d, timeout=600)
        return r.returncode


if __name__ == "__main__":
    sys.exit(main())
