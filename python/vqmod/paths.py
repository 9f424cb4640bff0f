"""Where the modules and vqhost are: $VQ_MODULE_DIR and $VQHOST first, else
the build that made this package."""
import os

try:
    from . import _build_paths
except ImportError:  # a package directory not written by the build
    _build_paths = None


def module_dir():
    d = os.environ.get("VQ_MODULE_DIR")
    if d:
        return d
    if _build_paths is not None:
        return _build_paths.MODULE_DIR
    return os.path.join("build", "native", "modules")


def module_path(name_or_path):
    """A module file: a path as it is, or a built module by name ("kestrun_b")."""
    p = os.fspath(name_or_path)
    if os.sep in p or p.endswith(".so") or os.path.exists(p):
        return p
    return os.path.join(module_dir(), p + ".so")


def vqhost():
    exe = os.environ.get("VQHOST")
    if exe:
        return exe
    if _build_paths is not None:
        return _build_paths.VQHOST
    return "vqhost"
