// The FMU's modelDescription.xml (FMI 2.0 or 3.0 co-simulation) and its
// documentation page, written from the module's description and the variable
// table of variables.h; nothing in them is typed by hand.
#ifndef VQ_FMI_MODEL_DESCRIPTION_H
#define VQ_FMI_MODEL_DESCRIPTION_H

#include <string>
#include <vector>

#include "fmi/variables.h"
#include "host/core/model_info.h"

namespace vqfmi {

struct FmuIdentity {
  int fmiVersion = 2;          // 2 or 3
  std::string modelIdentifier; // the binary's name without extension: the module file's stem
  bool canGetAndSetState = true;  // the module's snapshot carries its dynamics
};

// Throws std::runtime_error when a parameter has no default value.
std::string model_description_xml(const vqhost::ModuleInfo &info, const std::vector<Variable> &vars,
                                  const FmuIdentity &id);
// documentation/index.html: the inputs, outputs and parameters with their value references.
std::string documentation_html(const vqhost::ModuleInfo &info, const std::vector<Variable> &vars,
                               const FmuIdentity &id);

std::string xml_escape(const std::string &s);
// Shortest text that reads back to the same double; "NaN", "INF" and "-INF"
// for the values that are not finite, as xs:double spells them.
std::string xml_double(double v);

}  // namespace vqfmi

#endif
