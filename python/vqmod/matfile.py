"""vqmod.read_mat: the MAT-files (Level 4) the modules write, either byte order."""
import collections

from . import _vqmod
from .errors import UsageError
from .paths import absolute


def _name(raw):
    """A matrix's name: UTF-8 text, else one character per byte (Latin-1, as scipy reads it), so that
    every name reads."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


class MatMatrix:
    """One matrix of a MAT-file: `name`, `data` (rows x columns; complex when stored so), and how it
    was stored (`big_endian`, `precision`, `type`, `text`)."""

    def __init__(self, d):
        self.name = _name(d["name"])
        self.type = d["type"]
        self.big_endian = d["big_endian"]
        self.precision = d["precision"]
        self.text = d["text"]
        self.data = d["re"] if d["im"] is None else d["re"] + 1j * d["im"]

    @property
    def shape(self):
        return self.data.shape

    def __repr__(self):
        order = "big-endian" if self.big_endian else "little-endian"
        return f"MatMatrix({self.name!r}, {self.shape[0]} x {self.shape[1]} {self.precision}, {order})"


def read_mat(path, details=False):
    """The matrices of a MAT-file as {name: numpy array (rows x columns)}; with details=True a list
    of MatMatrix in file order. A malformed file raises UsageError naming the file and the matrix, and
    so does a file of two matrices of one name without details=True (the dict would keep one of them), and one
    that a run or a started Module still writes (it holds the file locked; the module completes it at its end),
    as `vqhost mat` refuses it."""
    path = absolute(path, "read_mat")
    ms = [MatMatrix(d) for d in _vqmod.read_mat(path)]
    if details:
        return ms
    count = collections.Counter(m.name for m in ms)
    twice = sorted(n for n, k in count.items() if k > 1)
    if twice:
        raise UsageError(f"{path}: {sum(count[n] for n in twice)} matrices share the name(s) "
                         f"{', '.join(repr(n) for n in twice)}; read_mat(path, details=True) gives each of them")
    return {m.name: m.data for m in ms}
