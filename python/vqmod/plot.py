"""Plotting helpers: the same figures as `vqhost plot` (scripts/plot_run.py, shipped inside the
package as vqmod/plot_run.py), drawn from a SimResult, a DataFrame or a run's CSV."""
import os

from . import plot_run as _fig
from .paths import absolute


MODELS = ("kestrun", "velmora", "engine")


def _as_run(run):
    """The run as the figure code takes it, and the stem of its figures."""
    if isinstance(run, (str, os.PathLike)):
        path = absolute(run, "plot_run: run")
        return _fig.read_run(path), os.path.splitext(os.path.basename(path))[0]
    if hasattr(run, "to_dict") and hasattr(run, "columns") and hasattr(run, "data"):  # SimResult
        cols = {c: list(v) for c, v in run.to_dict().items()}
    elif hasattr(run, "columns"):  # DataFrame
        cols = {c: list(run[c]) for c in run.columns}
    else:
        try:
            cols = {c: list(v) for c, v in dict(run).items()}
        except (TypeError, ValueError):
            raise ValueError(f"plot_run: expected a SimResult, a DataFrame, a dict {{column: values}} or a CSV "
                             f"file's path, got {type(run).__name__}") from None
    return _fig.Run("run", list(cols), cols), "run"


def _make_directory(out):
    """The figures' directory, made when missing; ValueError naming what stands in the way."""
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        # The nearest existing part of the path, when it is no directory.
        up = out
        while up != os.path.dirname(up) and not os.path.lexists(up):
            up = os.path.dirname(up)
        if os.path.lexists(up) and not os.path.isdir(up):
            why = ("it" if up == out else up) + " is a file, not a directory"
        else:
            why = e.strerror
        raise ValueError(f"cannot write the figures into {out}: {why}") from None


def plot_run(run, out, model=None, stem=None, waypoints=None):
    """Writes the run's PNG figures into `out` (path, commands, errors, vessel); returns their paths.
    model: "kestrun", "velmora" or "engine" (default: told from the columns); another name, or a model
    the columns are not of, is a ValueError, as is a run of no rows.
    waypoints: velmora's route [(x, y), ...], finite metres within 1e7 (else ValueError). `out` is made when
    missing; where it cannot be (a file stands there), a ValueError says so."""
    fig_run, default_stem = _as_run(run)
    seen = _fig.guess_model(fig_run.cols)
    if model is not None and model not in MODELS:
        raise ValueError(f"model={model!r}: give one of {', '.join(MODELS)} (the model's name, as Module.model "
                         "gives it, not the module file's), or none to tell it from the columns")
    if model is not None and seen is not None and seen != model:
        raise ValueError(f"model={model!r}: the columns are those of a {seen} run; give the right model= or none")
    model = model or seen
    if model is None:
        raise ValueError("cannot tell the model from the columns; give model=")
    if "time" not in fig_run.cols:
        raise ValueError("the run has no time column: not a run's columns")
    if not len(fig_run.cols["time"]):
        raise ValueError("the run has no rows to plot")
    out = absolute(out, "plot_run: out")
    _make_directory(out)
    stem = stem or default_stem
    written = []
    if model == "kestrun":
        _fig.plot_kestrun([fig_run], out, stem, written)
    elif model == "velmora":
        route = _fig.VELMORA_ROUTE
        given = waypoints is not None and len(waypoints) > 0  # a list, or a numpy array of rows (x, y)
        if given:
            try:
                pairs = [(float(x), float(y)) for x, y in waypoints]
            except (TypeError, ValueError):
                raise ValueError(f"waypoints=: expected the route's (x, y) positions in metres, pairs of numbers, got "
                                 f"{waypoints!r}") from None
            try:
                route = _fig.check_route(pairs, "waypoints=")
            except _fig.BadRoute as e:
                raise ValueError(str(e)) from None
        _fig.plot_velmora([fig_run], out, stem, written, route,
                          "waypoints=" if given else "the modules' built-in route")
    else:
        _fig.plot_engine([fig_run], out, stem, written)
    return written
