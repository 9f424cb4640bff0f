/*
 * Turns a module's description and its variable table into two texts, the FMI 2 or FMI 3 model
 * description and an HTML page about the same variables. Both pick the variable names through one
 * helper, take the module sentence from another and pass text through the same escaping, so the
 * XML and the page agree. The functions keep no state between calls and build their result in a
 * local stream. The order of the variable table carries meaning: names are matched to variables by
 * position, and FMI 2 refers to variables by that position.
 */
#include "fmi/model_description.h"

#include "fmi/instance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vqfmi {

std::string xml_escape(const std::string &s) {
  std::string o;
  // The unsigned type matters: with a signed char, the bytes of a UTF-8 sequence above 0x7F would
  // be negative, fall under 0x20 and become blanks. As it is they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      // A reader turns a literal tab or line break in an attribute into a
      // blank; the character reference keeps it.
      case '\t': o += "&#9;"; break;
      case '\n': o += "&#10;"; break;
      case '\r': o += "&#13;"; break;
      default:
        // Control characters cannot stand in XML 1.0; they become blanks.
        if (c < 0x20) o += ' ';
        else o += static_cast<char>(c);
    }
  }
  return o;
}

// Tries 1 to 17 significant digits and stops at the first text that reads back equal. 0.25 gives
// "0.2" at one digit, which fails, then "0.25"; 1000 already succeeds as "1e+03". Seventeen digits
// identify every double, so the last attempt suffices for a finite value. The values that are not
// finite must be handled first, since a NaN never compares equal and printf spells them
// differently from XML.
std::string xml_double(double v) {
  // The spellings of xs:double for the values that are not finite.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

namespace {

// The result is plain text, so callers escape it before writing it. With version 1.2 and a base
// step of 0.01 it reads "model M version 1.2, stepped every 0.01 s"; without a version that part
// drops out.
std::string description_of(const vqhost::ModuleInfo &info) {
  return "model " + info.modelName + (info.version ? " version " + *info.version : std::string()) +
         ", stepped every " + xml_double(info.baseStep()) + " s";
}

const char *causality(VarKind k) {
  switch (k) {
    case VarKind::Time: return "independent";
    case VarKind::Input: return "input";
    case VarKind::Output: return "output";
    case VarKind::Parameter: return "parameter";
    case VarKind::Signal: return "local";
  }
  return "local";
}

// FMI requires the independent variable to be continuous. Tunable lets an importer change a
// parameter between steps, while ports and signals take new values only at steps and so are
// discrete.
const char *variability(VarKind k) {
  switch (k) {
    case VarKind::Time: return "continuous";
    case VarKind::Parameter: return "tunable";
    default: return "discrete";
  }
}

// The numbers are the table's own index and element, printed without conversion, whereas the
// suffix in a variable's name counts from 1.
std::string var_description(const Variable &v) {
  switch (v.kind) {
    case VarKind::Time: return "simulation time (s)";
    case VarKind::Input: return "input port " + std::to_string(v.index) + ", element " + std::to_string(v.element);
    case VarKind::Output: return "output port " + std::to_string(v.index) + ", element " + std::to_string(v.element);
    case VarKind::Parameter: return "parameter " + std::to_string(v.index) + ", element " + std::to_string(v.element);
    case VarKind::Signal: return "signal " + std::to_string(v.index) + ", element " + std::to_string(v.element);
  }
  return {};
}

const char *flag(bool b) { return b ? "true" : "false"; }

void log_categories(std::ostringstream &o) {
  o << "  <LogCategories>\n";
  // The qualification is needed: inside this unnamed namespace the plain name finds the function
  // being defined here, which hides the one without arguments. Category names are written
  // unescaped, so they must hold no XML special characters.
  for (const auto &c : vqfmi::log_categories())
    o << "    <Category name=\"" << c.name << "\" description=\"" << xml_escape(c.description) << "\"/>\n";
  o << "  </LogCategories>\n";
}

// The two FMI versions differ here only in the name of the token attribute. The text starts with a
// blank because it directly follows the fmiVersion attribute.
std::string header_attributes(const vqhost::ModuleInfo &info, const std::string &tokenName,
                              const std::vector<Variable> &vars, const char *namingConvention) {
  std::string s = " modelName=\"" + xml_escape(info.modelName) + "\" " + tokenName + "=\"" +
                  variables_token(vars) + "\" description=\"" + xml_escape(description_of(info)) + "\"";
  if (info.version) s += " version=\"" + xml_escape(*info.version) + "\"";
  s += std::string(" generationTool=\"vqhost fmu\" variableNamingConvention=\"") + namingConvention + "\"";
  return s;
}

// The variables' names in the model description. FMI 2 marks the elements
// of vectors and matrices as array elements, which only the structured
// convention does ('M'[2,3]); FMI 3 keeps the flat names. A module whose
// names the structured convention cannot spell keeps flat names in FMI 2 too.
std::vector<std::string> names_for(const std::vector<Variable> &vars, int fmiVersion, const char *&convention) {
  convention = "flat";
  if (fmiVersion == 2) {
    std::vector<std::string> s = structured_names(vars);
    // The choice is made for the whole table: an empty result means at least one name cannot be
    // spelled, and then all names stay flat, because the file declares a single convention.
    if (!s.empty()) {
      convention = "structured";
      return s;
    }
  }
  std::vector<std::string> flat;
  for (const auto &v : vars) flat.push_back(v.name);
  return flat;
}

}  // namespace

std::string model_description_xml(const vqhost::ModuleInfo &info, const std::vector<Variable> &vars,
                                  const FmuIdentity &id) {
  std::ostringstream o;
  // A parameter takes its start value from the module's default: without
  // one the description cannot be written.
  for (const auto &v : vars)
    if (v.kind == VarKind::Parameter && !v.start)
      throw std::runtime_error("parameter \"" + v.name + "\" has no default value, which its start value must be");
  const std::string step = xml_double(info.baseStep());
  const char *convention = nullptr;
  // This call also sets the convention, so it must come before the header is written. names[k]
  // belongs to vars[k] in the loops below.
  const std::vector<std::string> names = names_for(vars, id.fmiVersion, convention);
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Only 3 selects this branch; any other number falls through to the FMI 2 text, so callers must
  // check the version first, as build_fmu does.
  if (id.fmiVersion == 3) {
    o << "<fmiModelDescription fmiVersion=\"3.0\"" << header_attributes(info, "instantiationToken", vars, convention) << ">\n";
    o << "  <CoSimulation modelIdentifier=\"" << xml_escape(id.modelIdentifier)
      << "\" needsExecutionTool=\"false\" canBeInstantiatedOnlyOncePerProcess=\"false\""
         " canGetAndSetFMUState=\""
      << flag(id.canGetAndSetState) << "\" canSerializeFMUState=\"" << flag(id.canGetAndSetState)
      << "\" providesDirectionalDerivatives=\"false\""
         " providesAdjointDerivatives=\"false\" canHandleVariableCommunicationStepSize=\"false\""
         " fixedInternalStepSize=\""
      << step << "\" hasEventMode=\"false\" providesIntermediateUpdate=\"false\"/>\n";
    log_categories(o);
    o << "  <DefaultExperiment startTime=\"0\" stepSize=\"" << step << "\"/>\n";
    o << "  <ModelVariables>\n";
    for (size_t k = 0; k < vars.size(); ++k) {
      const Variable &v = vars[k];
      o << "    <Float64 name=\"" << xml_escape(names[k]) << "\" valueReference=\"" << v.vr << "\" description=\""
        << xml_escape(var_description(v)) << "\" causality=\"" << causality(v.kind) << "\" variability=\""
        << variability(v.kind) << "\"";
      // The attribute is left out when the table holds no start value, as opposed to writing a
      // zero.
      if (v.start) o << " start=\"" << xml_double(*v.start) << "\"";
      o << "/>\n";
    }
    o << "  </ModelVariables>\n  <ModelStructure>\n";
    // FMI 3 names its outputs by value reference, so these entries do not depend on the position
    // of a variable. Each output appears both as an output and as an initial unknown.
    for (const auto &v : vars)
      if (v.kind == VarKind::Output) o << "    <Output valueReference=\"" << v.vr << "\"/>\n";
    for (const auto &v : vars)
      if (v.kind == VarKind::Output) o << "    <InitialUnknown valueReference=\"" << v.vr << "\"/>\n";
    o << "  </ModelStructure>\n</fmiModelDescription>\n";
    return o.str();
  }
  o << "<fmiModelDescription fmiVersion=\"2.0\"" << header_attributes(info, "guid", vars, convention)
    << " numberOfEventIndicators=\"0\">\n";
  // The attribute names must match the FMI 2 schema letter for letter, including its spelling
  // "canRunAsynchronuously" and the small s in "FMUstate", where FMI 3 has a capital.
  o << "  <CoSimulation modelIdentifier=\"" << xml_escape(id.modelIdentifier)
    << "\" needsExecutionTool=\"false\" canHandleVariableCommunicationStepSize=\"false\""
       " canInterpolateInputs=\"false\" maxOutputDerivativeOrder=\"0\" canRunAsynchronuously=\"false\""
       " canBeInstantiatedOnlyOncePerProcess=\"false\" canNotUseMemoryManagementFunctions=\"true\""
       " canGetAndSetFMUstate=\""
    << flag(id.canGetAndSetState) << "\" canSerializeFMUstate=\"" << flag(id.canGetAndSetState)
    << "\" providesDirectionalDerivative=\"false\"/>\n";
  log_categories(o);
  o << "  <DefaultExperiment startTime=\"0\" stepSize=\"" << step << "\"/>\n";
  o << "  <ModelVariables>\n";
  for (size_t k = 0; k < vars.size(); ++k) {
    const Variable &v = vars[k];
    // Shows a reader the number by which the model structure below refers to this variable;
    // importers count the elements themselves.
    o << "    <!-- index " << k + 1 << " -->\n";
    o << "    <ScalarVariable name=\"" << xml_escape(names[k]) << "\" valueReference=\"" << v.vr
      << "\" description=\"" << xml_escape(var_description(v)) << "\" causality=\"" << causality(v.kind)
      << "\" variability=\"" << variability(v.kind) << "\"";
    o << ">\n      <Real";
    if (v.start) o << " start=\"" << xml_double(*v.start) << "\"";
    o << "/>\n    </ScalarVariable>\n";
  }
  o << "  </ModelVariables>\n  <ModelStructure>\n    <Outputs>\n";
  // The index is the position in ModelVariables counted from 1, not the value reference. With
  // time, one input and one output in that order, the output is at k = 2 and is written as index
  // 3. Skipping or reordering variables in the loop above would make these entries point to the
  // wrong ones.
  for (size_t k = 0; k < vars.size(); ++k)
    if (vars[k].kind == VarKind::Output) o << "      <Unknown index=\"" << k + 1 << "\"/>\n";
  o << "    </Outputs>\n    <InitialUnknowns>\n";
  for (size_t k = 0; k < vars.size(); ++k)
    if (vars[k].kind == VarKind::Output) o << "      <Unknown index=\"" << k + 1 << "\"/>\n";
  o << "    </InitialUnknowns>\n  </ModelStructure>\n</fmiModelDescription>\n";
  return o.str();
}

// Unlike the XML, the page does not refuse a parameter without a default; its start cell stays
// empty.
std::string documentation_html(const vqhost::ModuleInfo &info, const std::vector<Variable> &vars,
                               const FmuIdentity &id) {
  std::ostringstream o;
  const char *convention = nullptr;
  const std::vector<std::string> names = names_for(vars, id.fmiVersion, convention);
  o << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << xml_escape(id.modelIdentifier)
    << "</title></head><body>\n<h1>" << xml_escape(id.modelIdentifier) << " (FMI " << id.fmiVersion
    << ".0 co-simulation)</h1>\n<p>" << xml_escape(description_of(info))
    << ". Every communication step must be a whole multiple of " << xml_double(info.baseStep())
    << " s; each base step is one scheduling call and one update of the module. Outputs and signals read "
       "after a step are those the module computed in the last base step of it. The module writes its "
       "MAT-files into the working directory of the importing process.</p>\n";
  // Appends one section to the page by scanning the whole table for one kind. A kind without
  // variables still gets its heading and an empty table.
  auto table = [&](VarKind kind, const char *title) {
    o << "<h2>" << title << "</h2>\n<table border=\"1\"><tr><th>value reference</th><th>name</th><th>start</th></tr>\n";
    for (size_t k = 0; k < vars.size(); ++k)
      if (const Variable &v = vars[k]; v.kind == kind)
        o << "<tr><td>" << v.vr << "</td><td>" << xml_escape(names[k]) << "</td><td>"
          << (v.start ? xml_double(*v.start) : std::string()) << "</td></tr>\n";
    o << "</table>\n";
  };
  // The calls fix the order of the sections. Time has no call and therefore no table on the page.
  table(VarKind::Input, "Inputs");
  table(VarKind::Output, "Outputs");
  table(VarKind::Parameter, "Parameters (tunable between steps)");
  table(VarKind::Signal, "Signals (local, read only)");
  o << "</body></html>\n";
  return o.str();
}

}  // namespace vqfmi
