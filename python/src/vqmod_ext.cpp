// The C++ side of the vqmod package: host/core and host/loader for Python.
// Failures the user caused (bad names, values, files) raise vqmod.UsageError;
// failures of the module or of the run raise vqmod.ModuleError with the
// module's own message.
#include <pybind11/pybind11.h>

#include "host/core/model_info.h"
#include "python/src/binding.h"

namespace py = pybind11;

PYBIND11_MODULE(_vqmod, m) {
  m.doc() = "host/core and host/loader of the VQ model modules";
  auto usage = py::register_exception<vqhost::UsageError>(m, "UsageError", PyExc_ValueError);
  py::register_exception<vqhost::RunError>(m, "ModuleError", PyExc_RuntimeError);
  (void)usage;
  vqmod::bind_module(m);
  vqmod::bind_sim(m);
  vqmod::bind_files(m);
}
