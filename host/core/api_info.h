// The description of a loaded module from its own answers to the
// model-interface API (the description queries, parameter reads and build
// information), in the same form as the description read from the file.
#ifndef VQHOST_API_INFO_H
#define VQHOST_API_INFO_H

#include <functional>
#include <string>

#include "host/loader/vq_loader.h"
#include "host/core/model_info.h"

namespace vqhost {

// Queries an initialised module. Parameter values are read from the read side,
// so right after initialisation they are the defaults. The first note says
// that the description comes from the API.
ModuleInfo describe_from_api(const vq::Module &mod);

// Runs `fn` with the standard output redirected and returns what it printed
// (the build-information call prints its banner there). Calls from several
// threads take turns.
std::string capture_stdout(const std::function<void()> &fn);

// The module's current error message, empty when there is none.
std::string module_error(const vq::Module &mod);

}  // namespace vqhost

#endif
