"""The exceptions of vqmod: UsageError for what the caller got wrong (an
unknown name, a bad value or file), ModuleError for a failure the module or
the run reported, with the module's own message."""
from ._vqmod import ModuleError, UsageError

__all__ = ["ModuleError", "UsageError"]
