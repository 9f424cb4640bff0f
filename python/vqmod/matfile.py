"""vqmod.read_mat: the MAT-files (Level 4) the modules write, either byte order."""
from . import _vqmod
from .paths import absolute


class MatMatrix:
    """One matrix of a MAT-file: `name`, `data` (rows x columns; complex when stored so), and how it
    was stored (`big_endian`, `precision`, `type`, `text`)."""

    def __init__(self, d):
        self.name = d["name"]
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
    of MatMatrix in file order. A malformed file raises UsageError naming the file and the matrix."""
    ms = [MatMatrix(d) for d in _vqmod.read_mat(absolute(path))]
    if details:
        return ms
    return {m.name: m.data for m in ms}
