"""vqmod: the VQ model modules from Python.

    import vqmod
    m = vqmod.Module("kestrun_b")            # a built module by name, or a path
    m.describe()                             # as `vqhost inspect --json`
    r = vqmod.sim("kestrun_b", 60, params={...}, plant={"X_max": 8})
    r.frame()                                # the columns of `vqhost sim --csv` as a DataFrame
    vqmod.read_mat("out/kestrun_b/s.mat")    # {name: array}

Sweeps: vqmod.sweep (python3 -m vqmod.sweep SWEEP.toml)."""
from .errors import ModuleError, RoundingWarning, UsageError
from .matfile import MatMatrix, read_mat
from .module import Module, inspect
from .paths import module_dir, module_path, vqhost
from .sim import SimError, SimResult, default_start_pose, plant_params, scenario_inputs, sim

__all__ = ["Module", "inspect", "ModuleError", "RoundingWarning", "UsageError", "SimError", "SimResult", "sim", "read_mat", "MatMatrix",
           "plant_params", "scenario_inputs", "default_start_pose", "module_dir", "module_path", "vqhost"]


def __getattr__(name):
    # vqmod.sweep, vqmod.metrics, vqmod.sweepfile and vqmod.plot on first use (so that
    # `python3 -m vqmod.sweep` does not find its module imported already).
    if name in ("sweep", "metrics", "sweepfile", "plot"):
        import importlib
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'vqmod' has no attribute {name!r}")
