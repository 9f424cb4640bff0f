"""Where the modules and vqhost are: $VQ_MODULE_DIR and $VQHOST first, else
the build that made this package."""
import os

try:
    from . import _build_paths
except ImportError:  # a package directory not written by the build
    _build_paths = None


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
    """A module file: a path as it is, or a built module by name ("kestrun_b")."""
    p = os.fspath(name_or_path)
    if os.sep in p or p.endswith(".so") or os.path.exists(p):
        return p
    return os.path.join(module_dir(), p + ".so")


def vqhost():
    return _configured("VQHOST", "VQHOST", "vqhost")
