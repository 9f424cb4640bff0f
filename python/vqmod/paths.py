"""Where the modules and vqhost are ($VQ_MODULE_DIR and $VQHOST first, else the build that made
this package), and the paths vqmod is given, made absolute at the call.

While a vqmod.sim runs, the process's current directory is the run's work directory: the run moves
it there (the module opens its MAT-files by name) and back when it ends. A relative path that
another thread gives vqmod meanwhile is meant against the directory the process had before the
run, and vqmod resolves it so (`absolute`); what other code does with a relative path meanwhile
(open(), pandas, matplotlib, imports from the current directory) vqmod cannot change."""
import os
import threading

try:
    from . import _build_paths
except ImportError:  # a package directory not written by the build
    _build_paths = None

# Held while the current directory is read and while a run is entered or left (module.py's
# condition on the MAT-file writers is built on it), so that no run moves the directory between.
lock = threading.RLock()
_moved = None  # while a vqmod.sim runs: (its thread, the directory it moved the process from)


def run_moves_directory(thread, directory):
    """Called under `lock` as a vqmod.sim of `thread` begins (directory: the current directory then)
    and ends (directory None)."""
    global _moved
    _moved = None if directory is None else (thread, directory)


def caller_directory():
    """The current directory as the calling thread means it: the one before a vqmod.sim of another
    thread moved it to its work directory."""
    with lock:
        m = _moved
        if m is not None and m[0] != threading.get_ident():
            return m[1]
        return os.getcwd()


def absolute(path):
    """A path given to vqmod, made absolute against the caller's current directory (above), so that
    it names the same file however the current directory moves later."""
    p = os.fsdecode(os.fspath(path))
    return os.path.normpath(os.path.join(caller_directory(), p))


def _configured(variable, built, fallback):
    """The environment variable when set, else what the build wrote, else `fallback`."""
    value = os.environ.get(variable)
    if value:
        return value
    if _build_paths is not None:
        return getattr(_build_paths, built)
    return fallback


def module_dir():
    return _configured("VQ_MODULE_DIR", "MODULE_DIR", os.path.join("build", "native", "modules"))


def module_path(name_or_path):
    """A module file, as an absolute path: a path as it is, or a built module by name ("kestrun_b")."""
    p = os.fsdecode(os.fspath(name_or_path))
    if os.sep in p or p.endswith(".so") or os.path.exists(absolute(p)):
        return absolute(p)
    return absolute(os.path.join(module_dir(), p + ".so"))


def vqhost():
    return _configured("VQHOST", "VQHOST", "vqhost")
