"""Plotting helpers: the same figures as `vqhost plot` (scripts/plot_run.py, shipped inside the
package as vqmod/plot_run.py), drawn from a SimResult, a DataFrame or a run's CSV."""
import os

from . import plot_run as _fig


def _columns(run):
    if isinstance(run, (str, os.PathLike)):
        return _fig.read_run(os.fspath(run))[1], os.path.splitext(os.path.basename(os.fspath(run)))[0]
    if hasattr(run, "to_dict") and hasattr(run, "columns") and hasattr(run, "data"):  # SimResult
        return {c: list(v) for c, v in run.to_dict().items()}, "run"
    if hasattr(run, "columns"):  # DataFrame
        return {c: list(run[c]) for c in run.columns}, "run"
    return {c: list(v) for c, v in dict(run).items()}, "run"


def plot_run(run, out, model=None, stem=None, waypoints=None):
    """Writes the run's PNG figures into `out` (path, commands, errors, vessel); returns their paths.
    model: "kestrun", "velmora" or "engine" (default: told from the columns)."""
    cols, default_stem = _columns(run)
    model = model or _fig.guess_model(cols)
    if model is None:
        raise ValueError("cannot tell the model from the columns; give model=")
    os.makedirs(out, exist_ok=True)
    stem = stem or default_stem
    written = []
    if model == "kestrun":
        _fig.plot_kestrun(cols, out, stem, written)
    elif model == "velmora":
        _fig.plot_velmora(cols, out, stem, written, waypoints or _fig.VELMORA_ROUTE)
    else:
        _fig.plot_engine(cols, out, stem, written)
    return written
