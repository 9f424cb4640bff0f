// The storage types of parameters and input ports, and the check of a value
// written to one: kept apart from the name look-ups so that the FMU wrapper,
// which has no files or options to read, checks values by the same rules.
#include "host/core/names.h"

#include <cmath>
#include <limits>
#include <map>

#include "host/loader/vq_loader.h"

namespace vqhost {

namespace {

const char *common_storage(int32_t code) {
  static const char *const kCommon[22] = {"double", "single", "int8",   "uint8",  "int16",  "uint16",
                                          "int32",  "uint32", "boolean", "",      "int32",  "",
                                          "",       "uint32", "",       "int32",  "int32",  "double",
                                          "uint8",  "uint8",  "int32",  "double"};
  return code >= 0 && code < 22 ? kCommon[code] : "";
}

// The whole numbers a storage type holds; null for the others.
struct WholeRange {
  const char *name;
  double lo, hi;
};
const WholeRange *whole_range(const std::string &storage) {
  static const WholeRange kInts[] = {{"int8", -128.0, 127.0},           {"uint8", 0.0, 255.0},
                                     {"int16", -32768.0, 32767.0},      {"uint16", 0.0, 65535.0},
                                     {"int32", -2147483648.0, 2147483647.0}, {"uint32", 0.0, 4294967295.0},
                                     {"boolean", 0.0, 1.0}};
  for (const auto &r : kInts)
    if (storage == r.name) return &r;
  return nullptr;
}

std::string holds_text(const WholeRange &r) {
  return std::string(r.name) + ", which holds the whole numbers " + format_double(r.lo) + " to " + format_double(r.hi);
}

}  // namespace

namespace {

// The storage type behind a type code, found out from the module's own
// conversion: which values survive a write and a read back through
// VQRT_SetValueByDataType and VQRT_GetValueByDataType. Empty when unknown.
std::string probe_storage(const vq::Module &mod, int32_t code) {
  if (!mod.VQRT_SetValueByDataType || !mod.VQRT_GetValueByDataType) return {};
  auto keeps = [&](double v) {
    alignas(8) unsigned char buf[16] = {};
    if (mod.VQRT_SetValueByDataType(buf, 0, v, code, 0) != 0) return false;
    return mod.VQRT_GetValueByDataType(buf, 0, code, 0) == v;
  };
  if (!keeps(1.0)) return {};
  if (keeps(0.5)) return keeps(0.1) ? "double" : "single";
  if (!keeps(2.0)) return "boolean";
  if (keeps(-1.0)) return !keeps(200.0) ? "int8" : !keeps(40000.0) ? "int16" : "int32";
  return !keeps(300.0) ? "uint8" : !keeps(70000.0) ? "uint16" : "uint32";
}

}  // namespace

bool module_converts(const vq::Module &mod, int32_t code) { return !probe_storage(mod, code).empty(); }

void probe_param_storage(const vq::Module &mod, ModuleInfo &info) {
  std::map<int32_t, std::string> probed;
  for (auto &p : info.params) {
    if (!p.storage.empty()) continue;
    auto it = probed.find(p.dataType);
    if (it == probed.end()) it = probed.emplace(p.dataType, probe_storage(mod, p.dataType)).first;
    p.storage = it->second;
  }
}

std::string param_storage(const ParamInfo &p) {
  if (!p.storage.empty()) return p.storage;
  return common_storage(p.dataType);
}

std::string check_storable(const std::string &storage, double v, const std::string &what) {
  if (const WholeRange *r = whole_range(storage)) {
    if (!(v >= r->lo && v <= r->hi) || v != std::trunc(v))
      throw UsageError(what + ": " + format_double(v) + " cannot be stored: the parameter is " + holds_text(*r));
    return {};
  }
  if (!std::isfinite(v)) throw UsageError(what + ": " + format_double(v) + " is not a finite number");
  if (storage == "single") {
    const double mx = static_cast<double>(std::numeric_limits<float>::max());
    if (std::fabs(v) > mx)
      throw UsageError(what + ": " + format_double(v) + " cannot be stored: the parameter is single, whose range is " +
                       format_double(-mx) + " to " + format_double(mx));
    double stored = static_cast<double>(static_cast<float>(v));
    if (stored != v)
      return what + ": the parameter is single: " + format_double(v) + " is stored as " + format_double(stored);
  }
  return {};
}

std::string input_storage(const ModuleInfo &info, int32_t port) {
  // An input port writes the output of its Inport block, "<model>/<port name>".
  const std::string block = info.modelName + "/" + info.inputs[static_cast<size_t>(port)].name;
  for (const auto &s : info.signals)
    if (s.blockName == block && s.portNumber == 0) {
      const std::string storage = common_storage(s.dataType);
      return storage.empty() ? "double" : storage;
    }
  return "double";
}

void check_input_value(const std::string &storage, const PortInfo &port, double v, const std::string &what) {
  const WholeRange *r = whole_range(storage);
  if (!r) return;
  const char *problem = !(v >= r->lo && v <= r->hi) ? "is out of range"
                        : v != std::trunc(v)          ? "is not a whole number"
                                                      : nullptr;
  if (problem)
    throw UsageError(what + ": " + format_double(v) + " " + problem + ": input port \"" + port.name + "\" is " +
                     holds_text(*r));
}

}  // namespace vqhost
