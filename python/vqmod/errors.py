"""The exceptions of vqmod: UsageError for what the caller got wrong (an
unknown name, a bad value or file), ModuleError for a failure the module or
the run reported, with the module's own message; RoundingWarning for a
parameter value stored rounded."""
from ._vqmod import ModuleError, UsageError


class RoundingWarning(UserWarning):
    """A parameter value that the parameter's storage type holds rounded (single precision), as
    vqhost warns of it."""


__all__ = ["ModuleError", "RoundingWarning", "UsageError"]
