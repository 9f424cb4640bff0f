// A small FMI importer for the tests: unpacks an FMU, reads its
// modelDescription.xml with libxml2 (and checks it against a schema), loads
// the binary for this platform and drives it through its exported functions
// only, as an FMI tool does.
#ifndef VQ_TESTS_FMI_FMU_IMPORTER_H
#define VQ_TESTS_FMI_FMU_IMPORTER_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fmi/fmi2_types.h"
#include "fmi/fmi3_types.h"

namespace fmutest {

struct XmlVariable {
  std::string name;     // the flat name: under the structured convention, the quotes and escapes undone
  std::string rawName;  // as the model description writes it
  std::string initial;  // empty when not given
  uint32_t vr = 0;
  std::string causality, variability;
  std::optional<double> start;
};

struct Description {
  int version = 0;
  std::string modelName, modelIdentifier, token;
  std::string namingConvention = "flat";
  double stepSize = 0;
  std::map<std::string, std::string> interfaceAttrs;  // attributes of <CoSimulation>
  std::vector<XmlVariable> variables;                 // in document order
  std::vector<uint32_t> outputs;                      // ModelStructure outputs as value references
  std::vector<uint32_t> initialUnknowns;
  std::vector<std::string> categories;

  const XmlVariable *by_name(const std::string &name) const;
  uint32_t vr(const std::string &name) const;  // aborts the test through an exception when absent
  std::vector<const XmlVariable *> with_causality(const std::string &c) const;
};

// A name under the structured convention read by its grammar (identifiers
// and quoted names joined by '.', each with optional array indices, or
// der(...)): the same name with the quotes and escapes undone, or nullopt
// when the name does not follow the grammar.
std::optional<std::string> structured_to_flat(const std::string &name);

// Parses a model description (either version). Throws std::runtime_error.
Description parse_description(const std::string &xmlPath);
// The schema validator's messages, empty when the file is valid.
std::string validate_against(const std::string &xmlPath, const std::string &xsdPath);

// An unpacked FMU in its own temporary folder (removed at destruction).
struct Unpacked {
  explicit Unpacked(const std::string &fmuPath);
  ~Unpacked();
  Unpacked(const Unpacked &) = delete;
  Unpacked &operator=(const Unpacked &) = delete;
  std::string dir;
  std::vector<std::string> entries;  // names in the archive
  Description md;
  std::string binary() const;        // the library for this platform
  std::string resources() const;     // the resources folder
};

// Messages the FMU gave through the logger, with their status.
struct LogLine {
  int status;
  std::string category, message;
};
std::vector<LogLine> &log_lines();
std::string log_text();  // every message, one per line

class Library {
 public:
  explicit Library(const std::string &path);
  ~Library();
  void *symbol(const char *name) const;
  template <typename F>
  F get(const char *name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void *handle_ = nullptr;
};

struct Fmi2 {
  explicit Fmi2(const std::string &binary);
  Library lib;
#define VQ_FMI2_MEMBER(ret, name, params) name##TYPE name = nullptr;
  VQ_FMI2_FUNCTIONS(VQ_FMI2_MEMBER)
#undef VQ_FMI2_MEMBER
  fmi2CallbackFunctions callbacks{};
};

struct Fmi3 {
  explicit Fmi3(const std::string &binary);
  Library lib;
#define VQ_FMI3_MEMBER(ret, name, params) name##TYPE name = nullptr;
  VQ_FMI3_FUNCTIONS(VQ_FMI3_MEMBER)
#undef VQ_FMI3_MEMBER
};

void fmi3_logger(fmi3InstanceEnvironment, fmi3Status status, fmi3String category, fmi3String message);

// "file:///abs/path" of a folder.
std::string file_uri(const std::string &dir);

// Paths of the build given by the test's environment.
std::string fmu_path(const std::string &module, int version);  // $VQ_FMU_DIR/<module>.fmu or fmi3/<module>.fmu
std::string source_dir();                                        // $VQ_SOURCE_DIR

// A temporary folder that becomes the working directory for the scope.
struct TempCwd {
  TempCwd();
  ~TempCwd();
  std::string dir, saved;
};

}  // namespace fmutest

#endif
