"""Where the modules and vqhost are ($VQ_MODULE_DIR and $VQHOST first, else the build that made
this package), and the paths vqmod is given, made absolute at the call.

While a vqmod.sim runs, the process's current directory is the run's work directory: the run moves
it there (the module opens its MAT-files by name) and back when it ends. A relative path that
another thread gives vqmod meanwhile is meant against the directory the process had before the
run, and vqmod resolves it so (`absolute`); what other code does with a relative path meanwhile
(open(), pandas, matplotlib, imports from the current directory) vqmod cannot change."""
import errno
import os
import threading

from .errors import UsageError

try:
    from . import _build_paths
except ImportError:  # a package directory not written by the build
    _build_paths = None

# Held while the current directory is read and while a run is entered or left (module.py's
# condition on the MAT-file writers is built on it), so that no run moves the directory between.
lock = threading.RLock()
_moved = None  # while a vqmod.sim runs: (its thread, the directory it moved the process from)


def run_begins(thread):
    """Called under `lock` as a vqmod.sim of `thread` begins, before it moves the current directory."""
    global _moved
    try:
        here = os.getcwd()
    except FileNotFoundError:  # removed: relative paths have nothing to go by, as without the run
        here = None
    _moved = (thread, here)


def run_ends():
    """Called under `lock` once the run has put the current directory back."""
    global _moved
    _moved = None


def caller_directory():
    """The current directory as the calling thread means it: the one before a vqmod.sim of another
    thread moved it to its work directory."""
    with lock:
        m = _moved
        if m is None or m[0] == threading.get_ident():
            return os.getcwd()
        if m[1] is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT))
        return m[1]


def absolute(path, what="the path"):
    """A path given to vqmod, made absolute against the caller's current directory (above), so that
    it names the same file however the current directory moves later. An empty one (which would name
    the current directory itself) is refused, `what` naming it, as vqhost refuses an empty option."""
    p = os.fsdecode(os.fspath(path))
    if not p:
        raise UsageError(f"{what}: expected the name of a file or directory, got an empty text")
    if os.path.isabs(p):
        return os.path.normpath(p)
    try:
        return os.path.normpath(os.path.join(caller_directory(), p))
    except FileNotFoundError:
        raise UsageError(f"{p}: a relative path, and the current directory has been removed; give an absolute "
                         "path") from None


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


def is_module_name(p):
    """Whether `p` is a built module's name ("kestrun_b"): no directory and no suffix. A name with a
    suffix ("kestrun_b.o", "engine.dll") is a file's, taken as it is given."""
    return os.sep not in p and not os.path.splitext(p)[1]


def module_path(name_or_path):
    """A module file, as an absolute path: a path as it is, or a built module by name ("kestrun_b"), unless
    a file of that name is in the current directory (a directory of that name is not: a workdir or a
    sweep's results named after the module, say)."""
    p = os.fsdecode(os.fspath(name_or_path))
    if not p:
        raise UsageError("the module is empty: give a built module's name (\"kestrun_b\") or a module file's path")
    if not is_module_name(p):
        return absolute(p)
    try:
        here = absolute(p)
    except UsageError:  # no current directory: no such file in it
        here = None
    if here is not None and os.path.isfile(here):
        return here
    return absolute(os.path.join(module_dir(), p + ".so"))


def vqhost():
    return _configured("VQHOST", "VQHOST", "vqhost")
