// What vqhost knows about a model module: its identity, tasks, ports,
// parameters (with their default values) and signals. Filled either from the
// module file's descriptor sections (inspect, without loading the module) or
// from the running module's answers to the model-interface API.
#ifndef VQHOST_MODEL_INFO_H
#define VQHOST_MODEL_INFO_H

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vqhost {

// A user-facing failure: bad option, unknown name, malformed file. The message
// names the culprit; the command exits with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of the module or of the run; the command exits with status 1.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TaskInfo {
  int32_t taskId = 0;
  double stepSize = 0.0;
  double offset = 0.0;
};

struct PortInfo {
  int32_t index = 0;          // position among the ports of its kind
  int32_t recordIndex = 0;    // the record's own index field
  std::string name;
  int32_t sampleTimeIndex = 0;
  int32_t kind = 0;           // 0 input, 1 output
  int32_t width = 1;
  std::vector<int32_t> dims;
};

struct ParamInfo {
  int32_t index = 0;          // position in the parameter list
  int32_t recordIndex = 0;    // the record's own index field
  std::string name;
  std::optional<int32_t> byteOffset;  // known from the file only
  int32_t dataType = 0;
  int32_t width = 1;
  std::vector<int32_t> dims;
  int32_t isComplex = 0;
  std::vector<double> defaults;  // empty when unknown
  std::string storage;           // storage type of the defaults ("double", "uint32", ...)
};

struct SignalInfo {
  int32_t index = 0;
  int32_t recordIndex = 0;
  std::string blockName;
  int32_t portNumber = 0;     // 0-based
  std::string signalName;
  std::optional<int32_t> byteOffset;
  std::optional<int32_t> baseKind;
  int32_t dataType = 0;
  std::optional<int32_t> width;
  std::vector<int32_t> dims;
  std::optional<int32_t> isComplex;
  std::string reportedId;     // the identifier as the module reports it, when known

  // The module's identifier when known, else "block:port" or
  // "block:port/name" with the port counted from 1.
  std::string identifier() const;
};

// One field of the parameter record's layout table.
struct LayoutField {
  int32_t elementSize = 0;
  int32_t count = 0;
  int32_t storageType = 0;
  int32_t offset = 0;         // derived: fields laid out in order, each aligned to its element size
};

struct ModuleInfo {
  std::string path;
  bool fromFile = false;           // true: read from the descriptor sections
  std::string fileFormat;          // e.g. "ELF32 big-endian relocatable object (PowerPC)"
  bool x86_64SharedObject = false;  // the file is an ELF64 little-endian x86-64 shared object
  std::string kindProblem;         // why this program cannot load the file (another machine's); empty if it can
  std::vector<std::string> notes;  // lines saying how the description was obtained

  std::string modelName;
  std::optional<std::string> version;
  std::optional<std::string> buildDate;
  std::optional<std::string> builder;
  std::optional<std::string> builderVersion;
  std::vector<std::array<int32_t, 4>> apiVersions;  // one per stored copy

  std::vector<TaskInfo> tasks;
  std::vector<PortInfo> inputs;
  std::vector<PortInfo> outputs;
  std::vector<ParamInfo> params;
  std::vector<SignalInfo> signals;

  std::optional<int32_t> defaultImageSize;
  std::vector<LayoutField> layout;  // fields only, without the leading record triple
  std::optional<std::array<int32_t, 3>> layoutHeader;

  double baseStep() const { return tasks.empty() ? 0.0 : tasks.front().stepSize; }
};

// Storage type name of a layout-table / common type code, empty when none.
std::string storage_name(int32_t storageType);
int32_t storage_size(int32_t storageType);

void print_text(std::ostream &os, const ModuleInfo &info);
void print_json(std::ostream &os, const ModuleInfo &info);

// Number formatting shared by the text outputs: shortest text that reads back
// to the same double.
std::string format_double(double v);
std::string json_escape(const std::string &s);

}  // namespace vqhost

#endif
