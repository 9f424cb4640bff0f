// Ports, parameters and signals named as a user names them: by the full name,
// by the position, or by any unique trailing part of the name (`K_p_x` for
// "Input/Controller gains/K_p_x"), blanks ignored when that leaves one match.
// A name that fits more than one entry (two parameters may share a full name)
// is refused with their positions; a miss names the closest candidates and
// lists the valid choices. Values
// written into a parameter are checked against its storage type.
#ifndef VQHOST_NAMES_H
#define VQHOST_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/core/model_info.h"

namespace vq {
class Module;
}

namespace vqhost {

// A parameter write as the user gave it: NAME=VALUE, NAME[k]=VALUE or
// NAME=v1,v2,... (all elements).
struct ParamWrite {
  int32_t param = 0;
  int32_t element = -1;  // -1: all elements, values.size() == width
  std::vector<double> values;
  std::string text;
  std::vector<std::string> warnings;  // values the storage type rounds
};

// Name resolution against a module's description. All throw UsageError with a
// message that names the culprit, the closest names and the valid choices.
int32_t find_port(const ModuleInfo &info, bool output, const std::string &name);
ParamWrite parse_param_write(const ModuleInfo &info, const std::string &assignment);
int32_t find_signal(const ModuleInfo &info, const std::string &idOrPosition);
int32_t find_param(const ModuleInfo &info, const std::string &nameOrPosition);
// PORT=VALUE for an input port; the value checked with check_input_value.
std::pair<int32_t, double> parse_input_assignment(const ModuleInfo &info, const std::string &assignment,
                                                   const std::string &option);
// Every PORT=VALUE of `assignments`; a port given twice (by name or by
// position) is refused.
std::vector<std::pair<int32_t, double>> parse_input_assignments(const ModuleInfo &info,
                                                                const std::vector<std::string> &assignments,
                                                                const std::string &option);
// The storage type of an input port: that of the signal its Inport block
// gives, "double" when the module does not say.
std::string input_storage(const ModuleInfo &info, int32_t port);
// Throws UsageError (starting with `what`) when an input port of storage
// type `storage` cannot take `v`: for a whole-number type, a value outside
// its range or not whole. (The module would convert it silently.)
void check_input_value(const std::string &storage, const PortInfo &port, double v, const std::string &what);
double parse_number(const std::string &text, const std::string &what);

// The storage type of a parameter: from the module file's layout when known,
// else from the type codes every model shares; empty when unknown.
std::string param_storage(const ParamInfo &p);
// Fills the storage type of each parameter of `info` that has none from the
// loaded module's own conversion of its type code (VQRT_SetValueByDataType
// and VQRT_GetValueByDataType), which also knows the model's own codes.
void probe_param_storage(const vq::Module &mod, ModuleInfo &info);
// True when the loaded module converts values of type code `code` (a value
// of a code it has no conversion for reads back as NaN).
bool module_converts(const vq::Module &mod, int32_t code);
// Checks that `value` fits the storage type `storage`. Returns the empty
// string when it is stored as given, a warning when it is stored rounded
// (single precision); throws UsageError naming the type and its range when
// the type cannot hold it, and for a value that is not a finite number.
std::string check_storable(const std::string &storage, double value, const std::string &what);

// Up to `n` of `candidates` closest to `name` (edit distance of the whole
// name and of its last part).
std::vector<std::string> closest_names(const std::string &name, const std::vector<std::string> &candidates,
                                       size_t n = 3);

}  // namespace vqhost

#endif
