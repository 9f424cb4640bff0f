"""vqmod.Module: one model module, driven call by call as a host drives it.

Static state: a module keeps its state in static storage, so two instances
that share one loaded library would share one state. By default each Module
loads its own private copy of the library file (``private=True``), so any
number of instances of one module work side by side in one process, each with
its own state. With ``private=False`` the file itself is loaded; a second
such instance of the same file in the same process is refused with
UsageError rather than silently sharing the first one's state.

MAT-files: a module opens its MAT-files by name relative to the current
directory when it starts, and opens them again by name when it finishes, to
write their headers. Two instances writing files of the same names in one
directory would mix their logs in them, so such a start is refused; and
finalize() closes an instance's files in the directory it started in. A
started instance holds the directory's lock, as a vqhost run does, so that no
vqhost run and no vqmod of another process writes there meanwhile, and its
MAT-files' locks, so that no command replaces them while it writes them.
"""
import contextlib
import errno
import fcntl
import json
import math
import numbers
import operator
import os
import threading
import warnings

import numpy as np

from . import _vqmod
from .errors import ModuleError, RoundingWarning, UsageError
from . import paths as _paths
from .paths import absolute, module_path

_shared_lock = threading.Lock()
_shared_open = {}  # real path -> count of Module(private=False) instances

# The MAT-files each model's modules write.
_MODEL_LOGS = {
    "kestrun": ("eta.mat", "eta_d.mat", "lyap_V_s.mat", "nu_hat.mat", "s.mat", "s_dot.mat", "thrust_g.mat",
                "u_d_t.mat", "v_s.mat"),
    "velmora": ("error.mat", "error_XY.mat", "eta.mat", "nu_hat.mat", "psi_d.mat", "tau_contr.mat", "u_d.mat"),
    "engine": (),  # none: it writes no file
}

# Who writes MAT-files where in this process: the started instances (until their files are closed)
# and the vqmod.sim that runs now, whose run moves the process's current directory to its work
# directory. Starting, closing and running take turns on this condition.
_logs = threading.Condition(_paths.lock)
_log_writers = set()
_running_sim = None

# The lock vqhost takes on a work directory for a run (an flock on <dir>/.vqhost.lock), taken for the
# started instances of this process as well, so that a vqhost run or a vqmod of another process in
# the same directory is refused, and they are refused while it runs. One lock per directory, held
# while any instance of this process is started there: within the process the instances are told
# apart by their files, as above.
_directory_locks = {}  # directory id -> [the lock file's descriptor, the instances holding it]


def _directory_id(where):
    """A directory as the system knows it (a path or a descriptor): another path to it is the same."""
    st = os.stat(where)
    return st.st_dev, st.st_ino


class _LogWriter:
    """A started instance's or a running sim's MAT-files: the directory they are in, and their names
    (None: not known, so any)."""

    def __init__(self, what, model, directory, directory_id):
        self.what = what
        self.names = _MODEL_LOGS.get(model)
        self.directory = directory
        self.directory_id = directory_id
        self.thread = threading.get_ident()
        self.fd = None  # the directory's, kept open while an instance's files are

    def shared_files(self, other):
        """The files both would write, as a text ("" when they do not meet)."""
        if self.directory_id is None or self.directory_id != other.directory_id:
            return ""
        for w in (self, other):
            if w.names is None:
                return f"MAT-files of any name: which ones {w.what} writes is not known"
        return ", ".join(sorted(set(self.names) & set(other.names)))

    def refuse_beside(self, writers, refused, remedy):
        # Over a copy: an instance that the garbage collector finalises meanwhile (on this thread, which holds
        # the lock already) takes its writer out of the live set.
        for other in list(writers):
            shared = other is not self and self.shared_files(other)
            if shared:
                raise UsageError(f"{refused}: {other.what} of this process writes its MAT-files in {self.directory} "
                                 f"too ({shared}), and the two logs would be mixed in those files; {remedy}")


def _sim_of_another_thread():
    s = _running_sim
    return s if s is not None and s.thread != threading.get_ident() else None


def _file_model(path):
    """The model of a module file, from its descriptor sections (None when it has none)."""
    try:
        return inspect(path)["modelName"]
    except (ValueError, RuntimeError, OSError):
        return None


@contextlib.contextmanager
def _sim_writing(module_file, workdir):
    """A vqmod.sim of module_file whose module writes its MAT-files in workdir: runs take turns; one is
    refused where a started instance writes files of the same names; while it runs, no instance of
    another thread starts or closes its files (they would go to the run's work directory)."""
    global _running_sim
    ident = _directory_id(workdir) if os.path.isdir(workdir) else None
    w = _LogWriter(f"a vqmod.sim of {module_file}", _file_model(module_file), workdir, ident)
    with _logs:
        while _running_sim is not None:
            _logs.wait()
        w.refuse_beside(_log_writers, f"sim of {module_file} in {workdir}",
                        "finalize() that instance first, or give the run another workdir")
        _running_sim = w
        _paths.run_begins(w.thread)
    try:
        yield
    finally:
        with _logs:
            _running_sim = None
            _paths.run_ends()
            _logs.notify_all()


def _strip(s):
    return s.replace(" ", "").replace("\t", "")


def _find(names, name, what, model):
    exact = [k for k, n in enumerate(names) if n == name]
    if len(exact) == 1:
        return exact[0]
    if len(exact) > 1:
        # Two entries of one name: only the position tells them apart.
        places = " or ".join(str(k) for k in exact)
        raise UsageError(f"ambiguous {what} \"{name}\": {len(exact)} {what}s of {model} share this name; "
                         f"give the position ({places})")
    loose = [k for k, n in enumerate(names) if _strip(n) == _strip(name)]
    if len(loose) == 1:
        return loose[0]
    listing = "".join(f"\n  {k}  \"{n}\"" for k, n in enumerate(names))
    raise UsageError(f"{'ambiguous' if loose else 'unknown'} {what} \"{name}\"; the {what}s of {model} are:{listing}")


def _position(k, count, what, model):
    """A position given as a whole number: checked against the count (negative ones are refused, not
    taken from the end)."""
    if k < 0 or k >= count:
        valid = f"0 to {count - 1}" if count else "none"
        raise UsageError(f"{what} position {k} does not exist: {model} has {count} {what}s (positions {valid})")
    return int(k)


def _whole(v):
    return isinstance(v, numbers.Integral) and not isinstance(v, bool)


def _given_position(k, count, what, model):
    """What is not a name must be a position: a whole number (True or 1.5 is neither)."""
    if not _whole(k):
        raise UsageError(f"{what} {k!r}: give its name or its position (a whole number from 0), not a {type(k).__name__}")
    return _position(k, count, what, model)


def _element(element, name):
    """An element index: a whole number from 0 (True is none)."""
    try:
        if isinstance(element, bool):
            raise TypeError
        e = operator.index(element)
    except TypeError:
        raise UsageError(f"element {element!r} of \"{name}\": expected a whole number from 0") from None
    if e < 0:
        raise UsageError(f"element {e} of \"{name}\": elements count from 0")
    if e > 2**31 - 1:
        raise UsageError(f"element {e} of \"{name}\" does not exist")
    return e


def _shape_text(shape):
    return " x ".join(str(int(n)) for n in shape)


def storage_order(value, dims, name):
    """A whole parameter value in the module's storage order, flat (an object array): a number, a flat
    list or a 1-D array as given (already in storage order); an array of two or more dimensions of the
    parameter's own shape (dims: rows, columns), element (i, j) at row i, column j, taken column after
    column as the module stores a parameter's elements. One of any other shape is refused."""
    a = np.asarray(value, dtype=object)
    if a.ndim < 2:
        return a.ravel()
    if tuple(a.shape) != tuple(int(n) for n in dims):
        size = int(np.prod(dims)) if len(dims) else 0
        raise UsageError(f"parameter \"{name}\" is {_shape_text(dims)}, got an array of {_shape_text(a.shape)} (give "
                         f"a {_shape_text(dims)} array, or its {size} values as a flat list, column after column)")
    return a.ravel(order="F")


def _warn(texts):
    for t in texts:
        warnings.warn(t, RoundingWarning, stacklevel=3)


def refuse_windows_dll(path):
    """A Windows DLL (the engine's win32 build) is refused in one line, as vqhost names such a file:
    this process loads only modules built for this system."""
    try:
        with open(path, "rb") as f:
            head = f.read(2)
    except OSError:  # said by whatever reads it next
        return
    if head == b"MZ":
        raise UsageError(f"{path} is a Windows DLL, not an ELF file: vqmod loads only modules built for this system "
                         "(the win32 preset's DLL runs under wine, in its own test programs)")


def inspect(path):
    """A module file's description as `vqhost inspect --json` gives it, read from its descriptor
    sections without loading it: any target's module (ELF of either class and byte order, a shared
    object or a relocatable object)."""
    p = module_path(path)
    if not os.path.exists(p):
        raise UsageError(f"no such module file: {p}")
    refuse_windows_dll(p)
    return json.loads(_vqmod.inspect_json(p))


class Module:
    """A model module file (a path, or a built module's name such as "kestrun_b").

    Lifecycle: initialize(), start(), step() as often as wanted, finalize()
    (also on leaving a ``with`` block). Parameters: set() writes into the
    module's write side and commit() makes the writes take effect together at
    the next step; set_inline() writes one element at once. Errors raise
    UsageError (bad names, values, order of calls) or ModuleError (with the
    module's message)."""

    def __init__(self, path, private=True):
        self.path = module_path(path)
        refuse_windows_dll(self.path)
        self._shared_key = None
        if not private:
            key = os.path.realpath(self.path)
            with _shared_lock:
                if _shared_open.get(key):
                    raise UsageError(
                        f"{path}: another Module(private=False) of this file is open in this process; the module "
                        "keeps static state, so a second instance would share it. Use private=True (the default) "
                        "for instances of their own, or close the first one")
                _shared_open[key] = 1
            self._shared_key = key
        try:
            self._h = _vqmod.ModuleHandle(self.path, private)
        except BaseException:
            self._release_shared()
            raise
        self._info = None
        self.base_step = None
        self.time = None
        self.steps = 0
        self._next_step = 0  # the step the run takes next, counted from time 0
        self._restored_time = None  # the time of the first step after a restore
        self.finished = False
        self._inputs = None
        self._logs = None

    # -- description -------------------------------------------------------------------------
    def describe(self):
        """The description `vqhost inspect --json` gives: inputs, outputs, params and signals with
        their records, read from the module file's descriptor sections."""
        return json.loads(self._h.describe_json())

    @property
    def info(self):
        """The description from the running module's API (after initialize())."""
        if self._info is None:
            raise UsageError("the module is not initialised (call initialize() first)")
        return self._info

    @property
    def model(self):
        return self.info["modelName"]

    @property
    def input_names(self):
        return [p["name"] for p in self.info["inputs"]]

    @property
    def output_names(self):
        return [p["name"] for p in self.info["outputs"]]

    @property
    def param_names(self):
        return [p["name"] for p in self.info["params"]]

    @property
    def signal_names(self):
        return [s["identifier"] for s in self.info["signals"]]

    # -- lifecycle ---------------------------------------------------------------------------
    def initialize(self, final_time=None):
        """VQRT_InitializeModel; returns the base step in seconds. final_time None: run without end; else
        a time of 0 s or more (the module takes a negative one for none: refused, as vqhost refuses it)."""
        if final_time is not None and not (isinstance(final_time, numbers.Real) and not isinstance(final_time, bool)
                                           and math.isfinite(final_time) and final_time >= 0):
            raise UsageError(f"initialize: final_time must be a time of 0 s or more (or None for no end), got "
                             f"{final_time!r}")
        if self._h.initialised and self._h.error():
            # A run the module's error stopped: its files are closed first (the error was raised then).
            with contextlib.suppress(ModuleError):
                self.finalize()
        r = self._h.initialize(-1.0 if final_time is None else float(final_time))
        self._info = json.loads(self._h.describe_api_json())
        self.base_step = r["base_step"]
        self.time = None
        self.steps = 0
        self._next_step = 0
        self._restored_time = None
        self.finished = False
        self._inputs = np.zeros(len(self._info["inputs"]))
        return self.base_step

    def start(self, workdir=None):
        """VQRT_ModelStart: the module opens its MAT-files in `workdir` (made when missing), by default the
        current directory. Given, the current directory moves there for the start alone, under the lock
        that vqmod's starts, closes and runs take turns on, so that threads starting instances in
        directories of their own do not race on os.chdir(). Refused where another started instance of
        this process writes files of the same names, while a vqmod.sim runs in another thread, and where
        a vqhost run or a vqmod of another process holds the directory's lock (.vqhost.lock; held from
        here until finalize(), as a vqhost run holds it). The MAT-files are locked as a vqhost run locks
        them, from just before the start (on the names the module file gives) until finalize(), so that no
        command or run replaces one or writes over it meanwhile; where a command holds one as it writes
        over it, the start is refused (a ModuleError, vqhost's message) with nothing written, the module
        still initialised (a file its file does not name: the module finalised again)."""
        if not self._h.initialised:
            return self._h.start()  # which says why not
        if self._h.started:
            # The module would open its MAT-files anew, losing what they hold and leaving the open ones.
            where = f" (its MAT-files are open in {self._logs.directory})" if self._logs is not None else ""
            raise UsageError(f"start: the module is started already{where}; finalize() it and initialize() it "
                             "again to start anew")
        with _logs:
            self._refuse_while_a_sim_runs()
            with self._in_directory(workdir):
                self._claim_logs()
                try:
                    self._h.start()
                except BaseException:
                    # Finalised again, or refused before the module started (no error of its own): a command
                    # writes over one of its MAT-files, and none of them is open.
                    if not self._h.initialised or not self._h.error():
                        self._release_logs()
                    raise

    @contextlib.contextmanager
    def _in_directory(self, workdir):
        if workdir is None:
            yield
            return
        d = absolute(workdir, "start: workdir")
        try:
            os.makedirs(d, exist_ok=True)
        except OSError as e:
            raise UsageError(f"cannot start {self.path} in {d}: cannot make the directory: {e.strerror}") from None
        back = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.chdir(d)
            yield
        finally:
            os.fchdir(back)
            os.close(back)

    def _refuse_while_a_sim_runs(self):
        sim = _sim_of_another_thread()
        if sim is not None:
            raise UsageError(f"cannot start {self.path}: {sim.what} is running in this process, and while it runs "
                             f"the current directory is its work directory {sim.directory}, where this module's "
                             "MAT-files would go; start the module once the run has ended, or run the sim in a "
                             "process of its own")

    def _claim_logs(self):
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            try:
                here = os.getcwd()
            except OSError:  # removed
                here = "the current directory"
            w = _LogWriter(f"a vqmod.Module of {self.path} (model {self.model})", self.model, here, _directory_id(fd))
            w.refuse_beside(_log_writers - {self._logs}, f"cannot start {self.path} in {here}",
                            "finalize() that instance first, or start this one from another directory "
                            "(start(workdir=...); finalize() closes its files there, wherever the current directory "
                            "is by then)")
        except BaseException:
            os.close(fd)
            raise
        w.fd = fd
        try:
            self._lock_directory(w)
        except BaseException:
            os.close(fd)
            raise
        self._release_logs()
        # Claimed until finalisation closes the files, also when the start fails part way.
        self._logs = w
        _log_writers.add(w)

    def _lock_directory(self, w):
        held = _directory_locks.get(w.directory_id)
        if held is not None:
            held[1] += 1
            return
        path = os.path.join(w.directory, ".vqhost.lock")
        try:
            lock = os.open(".vqhost.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644, dir_fd=w.fd)
        except OSError as e:
            raise ModuleError(f"cannot start {self.path} in {w.directory}: cannot create the lock file {path}: "
                              f"{e.strerror}") from None
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(lock)
            if e.errno == errno.EWOULDBLOCK:
                raise UsageError(f"cannot start {self.path}: the directory {w.directory} is in use by another run "
                                 f"({path} is locked: a vqhost run, or a vqmod of another process); start this one "
                                 "from another directory (start(workdir=...)), or once that run has ended"
                                 ) from None
            raise ModuleError(f"cannot start {self.path} in {w.directory}: cannot lock {path}: {e.strerror}") from None
        _directory_locks[w.directory_id] = [lock, 1]

    def _release_logs(self):
        w, self._logs = self._logs, None
        if w is not None:
            _log_writers.discard(w)
            os.close(w.fd)
            held = _directory_locks[w.directory_id]
            held[1] -= 1
            if held[1] == 0:
                del _directory_locks[w.directory_id]
                os.close(held[0])  # releases the lock

    @contextlib.contextmanager
    def _closing_logs(self):
        """Around the module's closing of its MAT-files, which opens them again by name: the current
        directory is the one it started in (after a vqmod.sim of another thread, which moves it, has
        ended). Afterwards the files are no longer this instance's."""
        with _logs:
            while self._logs is not None and _sim_of_another_thread() is not None:
                _logs.wait()
            back = None
            if self._logs is not None and _directory_id(".") != self._logs.directory_id:
                back = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
                os.fchdir(self._logs.fd)
            try:
                yield
            finally:
                if back is not None:
                    os.fchdir(back)
                    os.close(back)
                self._release_logs()

    def _input_vector(self, inputs):
        if self._inputs is None:  # none to go over, nor their count
            raise UsageError("schedule: the module is not initialised (call initialize() first)")
        if inputs is None:
            return self._inputs
        if isinstance(inputs, dict):
            v = self._inputs.copy()
            for name, value in inputs.items():
                k = self.input_index(name)
                try:
                    v[k] = float(value)
                except (TypeError, ValueError):
                    raise UsageError(f"input port \"{self.input_names[k]}\": {value!r} is not a number") from None
            return v
        try:
            v = np.asarray(inputs, dtype=np.float64)
        except (TypeError, ValueError):
            raise UsageError("step: the inputs are not numbers: give one number per input port, or a dict "
                             "{port: number}") from None
        if v.shape != self._inputs.shape:
            raise UsageError(f"step: expected {self._inputs.size} input values (one per input port), got shape {v.shape}")
        return v

    def schedule(self, inputs=None):
        """VQRT_Schedule only: the outputs of this step. inputs: an array with one value per input port,
        or a dict {port name: value} over the inputs of the previous step (None: those inputs again);
        each a finite number its port holds (an integer-typed port: a whole number in its range), as
        vqhost checks --input.
        Signals probed now are those of this step; update() completes it."""
        if self.finished:
            raise UsageError("the module has reached its final time; initialise it again to run on")
        v = self._input_vector(inputs)
        rc, out, t = self._h.schedule(v)
        if self._restored_time is not None:
            # The module reports the time of its last step before the restore once more (the restore sets
            # its clock, from which its next update takes the time): the step's time is the snapshot's,
            # as vqhost counts it.
            t, self._restored_time = self._restored_time, None
        self._inputs = v
        self.time = t
        if rc != 0:
            msg = self._h.error()
            if msg:
                raise ModuleError(f"step at t = {t:g} s: {msg}")
            self.finished = True
        return out

    def update(self):
        """VQRT_ModelUpdate: completes the step that schedule() began."""
        rc = self._h.update()
        self.steps += 1
        self._next_step += 1
        if rc != 0:
            msg = self._h.error()
            if msg:
                raise ModuleError(f"update at t = {self.time:g} s: {msg}")
        return rc

    def step(self, inputs=None):
        """One whole step (schedule, then update); returns the step's outputs as a numpy array.
        After the final time `finished` is True."""
        out = self.schedule(inputs)
        self.update()
        return out

    def staged_outputs(self):
        """The outputs the module holds before its first step, when it exposes them (else None)."""
        return self._h.staged_outputs()

    def finalize(self):
        """VQRT_FinalizeModel: closes the module's MAT-files, in the directory it started in. Raises
        ModuleError when it fails."""
        with self._closing_logs():
            self._h.finalize()

    def error(self):
        """The module's current error message ("" when none)."""
        return self._h.error()

    def close(self):
        """Finalises the module if it is initialised (a failing finalisation is not raised here:
        call finalize() to see it) and releases the file: the library is unloaded, so a Module made
        after it starts from the file's own state, and this one cannot be initialised again."""
        try:
            if self._h.initialised:
                try:
                    self.finalize()
                except ModuleError:
                    pass
        finally:
            try:
                self._h.unload()
            finally:
                self._release_shared()

    def _release_shared(self):
        if self._shared_key is not None:
            with _shared_lock:
                _shared_open.pop(self._shared_key, None)
            self._shared_key = None

    def __repr__(self):
        """The file, and where the instance's run stands (as a notebook shows it): its steps from time 0 (after
        a restore, from the snapshot's time on) and the time of the last step."""
        h = getattr(self, "_h", None)
        what = [os.path.basename(getattr(self, "path", "?"))]
        if h is None or self._info is None:
            what.append("not initialised")
        elif not h.initialised:
            what.append("finalised")
        else:
            what.append(f"model {self.model}")
            error = h.error()
            if error:
                what.append(f"stopped by the module's error: {error}")
            elif self.finished:
                what.append("at its final time")
            elif h.started:
                what.append(f"started in {self._logs.directory}" if self._logs is not None else "started")
            else:
                what.append("initialised, not started")
            # Where the run stands: its steps from time 0, counted on from a snapshot's time after a restore
            # (as the time of the next step is), not every step this instance took.
            n = self._next_step
            what.append(f"{n} step{'' if n == 1 else 's'}")
            if self.time is not None:
                what.append(f"t = {self.time:g} s")
        if h is not None and not h.private_copy:
            what.append("private=False")
        return f"<vqmod.Module {', '.join(what)}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # Closed here rather than by the handle, so that the files are closed where they are.
        try:
            self.close()
        except Exception:
            pass

    # -- names -------------------------------------------------------------------------------
    def input_index(self, name):
        if not isinstance(name, str):
            return _given_position(name, len(self.input_names), "input port", self.model)
        return _find(self.input_names, name, "input port", self.model)

    def output_index(self, name):
        if not isinstance(name, str):
            return _given_position(name, len(self.output_names), "output port", self.model)
        return _find(self.output_names, name, "output port", self.model)

    def param_index(self, name):
        if not isinstance(name, str):
            return _given_position(name, len(self.param_names), "parameter", self.model)
        return _find(self.param_names, name, "parameter", self.model)

    def signal_index(self, name):
        if not isinstance(name, str):
            return _given_position(name, len(self.signal_names), "signal", self.model)
        ids = self.signal_names
        if name in ids:
            return ids.index(name)
        listing = "".join(f"\n  {k}  \"{n}\"" for k, n in enumerate(ids))
        raise UsageError(f"unknown signal \"{name}\"; the signals of {self.model} are (identifier or position):{listing}")

    # -- signals and parameters --------------------------------------------------------------
    def probe(self, *names):
        """The values of the named signals (identifiers or positions) as the module has them now;
        one value per element of each signal, in the order named."""
        if len(names) == 1 and isinstance(names[0], (list, tuple)):
            names = tuple(names[0])
        return self._h.probe([self.signal_index(n) for n in names])

    def _param_values(self, value, k, whole=True):
        # A whole write's array of the parameter's shape is taken column after column; an element's
        # one value has no order.
        name = self.param_names[k]
        flat = storage_order(value, self.info["params"][k]["dims"], name) if whole else value
        # None would become nan on the way to float64, and be refused as such.
        if any(v is None for v in np.asarray(flat, dtype=object).ravel()):
            raise UsageError(f"parameter \"{name}\": None is not a number")
        try:
            return np.atleast_1d(np.asarray(flat, dtype=np.float64)).ravel()
        except (TypeError, ValueError):
            raise UsageError(f"parameter \"{name}\": {value!r} is not a number") from None

    def set(self, name, value, element=None):
        """Writes a parameter (all elements, or one) into the write side; commit() applies it.
        A whole write is a number, a flat list or 1-D array in storage order (a matrix's elements column
        after column, as get() gives them), or an array of the parameter's shape (rows, columns), element
        (i, j) at row i, column j; an array of another shape is refused.
        Checked before it reaches the module, as vqhost checks --set: the element exists, a whole
        write has one value per element, each value fits the parameter's storage type (a value a
        single-precision parameter rounds gives a RoundingWarning). A write the module refuses all the
        same (a ModuleError) is taken back whole: none of it takes effect, and the writes before it
        since the last commit still wait for commit()."""
        k = self.param_index(name)
        vals = self._param_values(value, k, whole=element is None)
        e = -1 if element is None else _element(element, self.param_names[k])
        _warn(self._h.set_param(k, e, vals.tolist()))

    def commit(self):
        """Commits the writes since the last commit: they take effect together."""
        self._h.commit()

    def set_params(self, values):
        """Writes {name: value} and commits them as one transaction. All are checked (as set() checks
        them) before any is written: one refused leaves none of them in the write side, where the next
        commit() would apply the others; so does one that the module refuses all the same."""
        if not isinstance(values, dict):
            raise UsageError(f"set_params: expected a dict {{parameter: value}}, got {type(values).__name__}")
        writes = []
        for name, value in values.items():
            k = self.param_index(name)
            vals = self._param_values(value, k).tolist()
            self._h.check_param(k, -1, vals)
            writes.append((k, vals))
        mark = self._h.pending_writes
        try:
            for k, vals in writes:
                _warn(self._h.set_param(k, -1, vals))
        except ModuleError as e:
            self._h.take_back(mark)
            raise ModuleError(f"set_params: {e}, nor does any other of this set_params()") from None
        self.commit()

    def set_inline(self, name, value, element=0):
        """Writes one parameter element at once, without a transaction (checked as set() is)."""
        k = self.param_index(name)
        e = _element(element, self.param_names[k])
        vals = self._param_values(value, k, whole=False)
        if vals.size != 1:
            raise UsageError(f"one value expected for element {e} of \"{self.param_names[k]}\", got {vals.size}")
        _warn(self._h.set_inline(k, e, float(vals[0])))

    def get(self, name):
        """A parameter's values as the steps use them (the read side): a flat array in storage order, the
        elements of a matrix column after column (set() takes it back as it is; reshape(dims, order="F")
        with the parameter's "dims" of info gives the matrix)."""
        return self._h.get_param(self.param_index(name))

    # -- snapshots ---------------------------------------------------------------------------
    def snapshot(self):
        """The simulation state: {"model", "revision", "time", "continuous", "discrete", "clock"}, each
        group with its item names and values; "revision" is the module's build ("1.65 (built ...)", None
        for a module without build information); "time" is that of the step a restore of it continues
        with, as in a snapshot file of vqhost."""
        s = self._h.snapshot()
        s["time"] = self._next_time()
        return s

    def _next_time(self):
        # The time of the step the run takes next, as vqhost counts it (whole base steps): not the
        # time the module reported for its last step, which is one step earlier and, after a
        # restore, may be that from before the restore.
        return self._next_step * (self.base_step or 0.0)

    def restore(self, snapshot):
        """Sets the simulation state from snapshot() (or load_snapshot()). Refused, as load_snapshot()
        refuses such a file: a snapshot of another model, other item counts, values that are not
        finite, clock ticks that are not whole numbers from 0 to 2^31 - 1, a time that is not one
        (negative, not finite, not a number), and one of another build of the model (its "revision":
        kestrun_a's state is not kestrun_b's, though they share the model's name and state items; a
        snapshot without one, of an earlier vqmod, is taken by name and items). The snapshot's "time"
        (when given) is where the count of steps goes on, and the second the engine's clock is set to."""
        groups = ("continuous", "discrete", "clock")
        if not isinstance(snapshot, dict):
            raise UsageError(f"restore: expected a snapshot (a dict from snapshot() or load_snapshot()), "
                             f"got {type(snapshot).__name__}")
        missing = [g for g in groups if not isinstance(snapshot.get(g), dict) or "values" not in snapshot[g]]
        if missing:
            raise UsageError(f"restore: not a snapshot: it lacks the group(s) {', '.join(missing)} (each "
                             "{\"names\": [...], \"values\": [...]}); take one from snapshot() or load_snapshot()")
        if snapshot.get("model") not in (None, self.model):
            raise UsageError(f"the snapshot is of model \"{snapshot['model']}\", the module is \"{self.model}\"")
        revision = snapshot.get("revision")
        if revision is not None and not isinstance(revision, str):
            raise UsageError(f"restore: the snapshot's revision is not a text, got {type(revision).__name__}")
        values = []
        for g in groups:
            try:
                values.append(np.atleast_1d(np.asarray(snapshot[g]["values"], dtype=np.float64)).ravel().tolist())
            except (TypeError, ValueError):
                raise UsageError(f"restore: the {g} values are not numbers") from None
        t = snapshot.get("time")
        known = isinstance(t, numbers.Real) and not isinstance(t, bool) and np.isfinite(t) and t >= 0
        if t is not None and not known:  # as load_snapshot() refuses such a time in a file
            raise UsageError(f"restore: the snapshot time must be a finite number of seconds, 0 or more (or "
                             f"none), got {t!r}")
        self._h.restore(*values, float(t) if known else float("nan"), revision or "")
        # The time of the last step is that of a step from before the restore: none until the next one.
        self.time = None
        if known and self.base_step:
            self._next_step = int(round(float(t) / self.base_step))
            self._restored_time = self._next_time()

    def save_snapshot(self, path):
        """Writes the state to a snapshot file as `vqhost run --snapshot-at` does."""
        self._h.save_snapshot(absolute(path, "save_snapshot"), self._next_time())

    @staticmethod
    def load_snapshot(path):
        """Reads a snapshot file of vqhost (or save_snapshot())."""
        return _vqmod.read_snapshot_file(absolute(path, "load_snapshot"))
