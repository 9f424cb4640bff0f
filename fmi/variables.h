// The FMU's variables of a module and their value references: one scheme,
// computed from the module description alone, so that the model description
// written from the module file and the wrapper, which describes the loaded
// module from its API, number every variable alike.
//
//   input port element    vr = 1000000 + k   (k counts input elements in port order)
//   output port element   vr = 2000000 + k
//   parameter element     vr = 3000000 + k   (parameters in list order, elements in storage order)
//   signal element        vr = 4000000 + k   (signals in list order)
//
//   the time                vr = 0, "time"
//
// Names: a port or parameter of one element is its own name; a vector
// (one dimension above 1) gets "name[i]", a matrix "name[i,j]", counted from 1,
// with the elements stored column by column. A signal is named
// "block:port" or "block:port/name" with the port counted from 1. A name that
// several entries of one list share (the tables may repeat a block path) gets
// "@<position in its list>" before the element suffix.
#ifndef VQ_FMI_VARIABLES_H
#define VQ_FMI_VARIABLES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/core/model_info.h"

namespace vqfmi {

enum class VarKind : uint8_t { Time = 0, Input = 1, Output = 2, Parameter = 3, Signal = 4 };

constexpr uint32_t kKindStride = 1000000;

struct Variable {
  uint32_t vr = 0;
  VarKind kind = VarKind::Input;
  std::string name;
  int32_t index = 0;    // port, parameter or signal position in its list
  int32_t element = 0;  // element within it (storage order)
  int32_t offset = 0;   // first value of the port or signal among the probed/exchanged values
  std::optional<double> start;  // parameters: the default; inputs: 0
  size_t suffixLength = 0;      // the element suffix ("[i]", "[i,j]") at the end of the name
};

// Every variable in value-reference order. Throws std::runtime_error when
// two variables would share a name or a kind holds more than the stride.
std::vector<Variable> make_variables(const vqhost::ModuleInfo &info);

// A fingerprint of the variable table (value references, kinds, names):
// the FMU's GUID / instantiation token, "{8-4-4-4-12 hex}".
std::string variables_token(const std::vector<Variable> &vars);

// The names under the structured naming convention, one per variable: the
// name without its element suffix in single quotes unless it is an
// identifier (letters, digits and '_', not starting with a digit), then the
// suffix as array indices: 'kestrun/Control law/V_s/M'[2,3], time. Empty when
// a name holds a character the convention has no spelling for.
std::vector<std::string> structured_names(const std::vector<Variable> &vars);

// The value reference's variable, or null.
const Variable *find_variable(const std::vector<Variable> &vars, uint32_t vr);

const char *kind_name(VarKind k);
std::string element_suffix(const std::vector<int32_t> &dims, int32_t element);
std::string signal_name(const vqhost::SignalInfo &s);

}  // namespace vqfmi

#endif
