// The parts of the vqmod extension, each binding one concern of host/core.
#ifndef VQMOD_BINDING_H
#define VQMOD_BINDING_H

#include <pybind11/pybind11.h>

namespace vqmod {

void bind_module(pybind11::module_ &m);  // vqmod.Module's call-by-call access
void bind_sim(pybind11::module_ &m);     // the closed loop of vqhost sim
void bind_files(pybind11::module_ &m);   // MAT-files, plant parameters, scenarios

}  // namespace vqmod

#endif
