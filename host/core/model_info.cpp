/*
 * Renders the description of a module either as aligned text for people or as one JSON object for
 * programs. Both printers take a filled ModuleInfo, leave it unchanged and write to the stream
 * section by section in a fixed order. They share the number formatting and the signal identifier,
 * but differ on missing values: the text says so or leaves the item out, while the JSON keeps the
 * key with null, an empty string or an empty array. The helpers hold no state between calls.
 */
#include "host/core/model_info.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vqhost {

// A reported identifier wins over the built one. Otherwise block "Gain" with portNumber 0 and
// signal name "out" gives "Gain:1/out", or "Gain:1" when the signal name is empty.
std::string SignalInfo::identifier() const {
  if (!reportedId.empty()) return reportedId;
  std::string id = blockName + ":" + std::to_string(portNumber + 1);
  if (!signalName.empty()) id += "/" + signalName;
  return id;
}

// The codes here and in storage_size() must stay in step: a code added to one needs its case in
// the other.
std::string storage_name(int32_t t) {
  switch (t) {
    case 0: return "double";
    case 1: return "single";
    case 2: return "int8";
    case 3: return "uint8";
    case 4: return "int16";
    case 5: return "uint16";
    case 6: return "int32";
    case 7: return "uint32";
    case 8: return "boolean";
    default: return "";
  }
}

// Bytes per element. An unknown code gives 0, so a caller that divides by the size or aligns to it
// has to test for that first.
int32_t storage_size(int32_t t) {
  switch (t) {
    case 0: return 8;
    case 1: return 4;
    case 2: case 3: case 8: return 1;
    case 4: case 5: return 2;
    case 6: case 7: return 4;
    default: return 0;
  }
}

std::string format_double(double v) {
  // Handled apart so that the sign of a NaN is dropped and the spelling is the same everywhere,
  // which json_number() relies on too.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument to_chars picks the shortest digits that read back exactly, so 0.1
  // prints as "0.1", and it ignores the locale. It writes no terminating NUL, hence the string is
  // built up to res.ptr. The shortest form of a double fits well within 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_length(const std::string &s, size_t i) {
  // The bytes are compared as unsigned, because a plain char may be negative from 0x80 up. The
  // caller must pass i below s.size().
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte sets the length. Continuation bytes and C0 or C1 give 0, while F5 and above fall
  // into the 3-byte branch and are therefore refused by the separate test that follows.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  // From here n is at least 2 and the whole sequence lies inside s, so b(i + 1) can also be read
  // in the checks after the loop.
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
      (c == 0xF4 && b(i + 1) > 0x8F))
    return 0;
  return n;
}

}  // namespace

// A JSON string body; bytes that are not UTF-8 (a damaged file's texts) become U+FFFD.
std::string json_escape(const std::string &s) {
  std::string out;
  // Only a starting size; escapes can make the result longer and the string then grows.
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (size_t n = utf8_length(s, i)) {
          out.append(s, i, n);
          // The loop adds one more, so a 2-byte character moves i by 2 in all.
          i += n - 1;
        } else {
          out += "\\ufffd";
        }
    }
  }
  return out;
}

namespace {

// Dimensions 2 and 3 give "2x3"; an empty list gives "-", so the column is never blank.
std::string dims_text(const std::vector<int32_t> &dims) {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += "x";
    s += std::to_string(dims[i]);
  }
  return s.empty() ? "-" : s;
}

// One value prints bare and several print in brackets, such as "[1, 2.5]". An empty list means
// that the defaults are not known, not that there are none.
std::string values_text(const std::vector<double> &v) {
  if (v.empty()) return "(unknown)";
  std::string s;
  if (v.size() > 1) s += "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += format_double(v[i]);
  }
  if (v.size() > 1) s += "]";
  return s;
}

std::string opt_text(const std::optional<std::string> &s) { return s ? *s : "unknown"; }

// A program reading the JSON must accept a number or one of the strings "nan", "inf" and "-inf"
// wherever this is used.
std::string json_number(double v) {
  // JSON has no non-finite numbers; they are written as strings.
  if (!std::isfinite(v)) return "\"" + format_double(v) + "\"";
  return format_double(v);
}

// Keeps absent and empty apart: no value gives null without quotes, an empty string gives a quoted
// empty string.
std::string json_str(const std::optional<std::string> &s) {
  return s ? "\"" + json_escape(*s) + "\"" : "null";
}

// The result is placed in the JSON without quotes, so a missing value reads as null and not as 0.
template <typename T>
std::string json_opt_int(const std::optional<T> &v) {
  return v ? std::to_string(*v) : "null";
}

std::string json_ints(const std::vector<int32_t> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

void print_text(std::ostream &os, const ModuleInfo &m) {
  os << "Module       " << m.path << "\n";
  // An empty file format drops its line here, whereas print_json() writes the key with an empty
  // string.
  if (!m.fileFormat.empty()) os << "File         " << m.fileFormat << "\n";
  for (const auto &n : m.notes) os << "Note         " << n << "\n";
  os << "Model        " << m.modelName << "\n";
  os << "Version      " << opt_text(m.version) << "\n";
  os << "Built        " << opt_text(m.buildDate) << "\n";
  os << "Builder      " << opt_text(m.builder);
  if (m.builderVersion) os << " (builder version " << *m.builderVersion << ")";
  os << "\n";
  os << "API version  ";
  // With no versions the loop below does not run and "unknown" stands alone; several stored copies
  // are joined with "; ".
  if (m.apiVersions.empty()) os << "unknown";
  for (size_t i = 0; i < m.apiVersions.size(); ++i) {
    const auto &v = m.apiVersions[i];
    os << (i ? "; " : "") << v[0] << "." << v[1] << "." << v[2] << "." << v[3];
  }
  os << "\n";
  if (m.defaultImageSize) os << "Parameter record  " << *m.defaultImageSize << " bytes, "
                             << m.layout.size() << " fields\n";

  os << "\nTasks (" << m.tasks.size() << ")\n";
  for (const auto &t : m.tasks)
    os << "  task " << t.taskId << "  step " << format_double(t.stepSize) << " s  offset "
       << format_double(t.offset) << " s\n";

  // Inputs and outputs share one layout, so a change here alters both sections.
  auto ports = [&](const char *title, const std::vector<PortInfo> &v) {
    os << "\n" << title << " (" << v.size() << ")\n";
    for (const auto &p : v) {
      // The padding is done in a local buffer, so no width or fill setting is left behind on the
      // caller's stream. Two spaces, at most 11 characters of a 32-bit number and two more spaces
      // fit in 32 bytes.
      char buf[32];
      std::snprintf(buf, sizeof buf, "  %3d  ", p.index);
      os << buf << '"' << p.name << "\"  rate " << p.sampleTimeIndex << "  " << dims_text(p.dims)
         << "\n";
    }
  };
  ports("Inputs", m.inputs);
  ports("Outputs", m.outputs);

  os << "\nParameters (" << m.params.size() << ")\n";
  for (const auto &p : m.params) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %3d  ", p.index);
    os << buf << '"' << p.name << "\"  type " << p.dataType << "  " << dims_text(p.dims);
    // The offset is tested for presence, not for zero, so a parameter at the start of the record
    // still shows "@0".
    if (p.byteOffset) os << "  @" << *p.byteOffset;
    if (!p.storage.empty()) os << "  " << p.storage;
    os << "  = " << values_text(p.defaults) << "\n";
  }

  os << "\nSignals (" << m.signals.size() << ")\n";
  for (const auto &s : m.signals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %3d  ", s.index);
    // Prints the identifier, whose built form counts ports from 1, and not the stored 0-based port
    // number.
    os << buf << '"' << s.identifier() << "\"  type " << s.dataType << "  " << dims_text(s.dims);
    if (s.byteOffset) os << "  @" << *s.byteOffset;
    os << "\n";
  }
}

// The punctuation is written by hand, so each section must end with the comma its successor needs.
// Free text goes through json_escape(), directly or by way of json_str(), since a quote or a
// control character in a name would break the document.
void print_json(std::ostream &os, const ModuleInfo &m) {
  os << "{\n";
  os << "  \"path\": \"" << json_escape(m.path) << "\",\n";
  os << "  \"source\": \"" << (m.fromFile ? "file" : "api") << "\",\n";
  os << "  \"fileFormat\": \"" << json_escape(m.fileFormat) << "\",\n";
  os << "  \"notes\": [";
  for (size_t i = 0; i < m.notes.size(); ++i) os << (i ? ", " : "") << "\"" << json_escape(m.notes[i]) << "\"";
  os << "],\n";
  os << "  \"modelName\": \"" << json_escape(m.modelName) << "\",\n";
  os << "  \"version\": " << json_str(m.version) << ",\n";
  os << "  \"buildDate\": " << json_str(m.buildDate) << ",\n";
  os << "  \"builder\": " << json_str(m.builder) << ",\n";
  os << "  \"builderVersion\": " << json_str(m.builderVersion) << ",\n";
  os << "  \"apiVersions\": [";
  for (size_t i = 0; i < m.apiVersions.size(); ++i) {
    const auto &v = m.apiVersions[i];
    os << (i ? ", " : "") << "[" << v[0] << ", " << v[1] << ", " << v[2] << ", " << v[3] << "]";
  }
  os << "],\n";
  os << "  \"defaultImageSize\": " << json_opt_int(m.defaultImageSize) << ",\n";
  os << "  \"layout\": [";
  // Each field is a bare array whose meaning lies in its position: element size, count, storage
  // type, offset. Changing the order would silently change what a reader gets.
  for (size_t i = 0; i < m.layout.size(); ++i) {
    const auto &f = m.layout[i];
    os << (i ? ", " : "") << "[" << f.elementSize << ", " << f.count << ", " << f.storageType << ", "
       << f.offset << "]";
  }
  os << "],\n";
  os << "  \"tasks\": [";
  for (size_t i = 0; i < m.tasks.size(); ++i) {
    const auto &t = m.tasks[i];
    // Step and offset go through json_number(), because a non-finite value written bare would make
    // the document invalid.
    os << (i ? ", " : "") << "{\"taskId\": " << t.taskId << ", \"stepSize\": " << json_number(t.stepSize)
       << ", \"offset\": " << json_number(t.offset) << "}";
  }
  os << "],\n";
  // Ends with a comma, so another key has to follow each call. An empty list gives "[]" on one
  // line, since the line breaks belong to the elements.
  auto ports = [&](const char *key, const std::vector<PortInfo> &v) {
    os << "  \"" << key << "\": [";
    for (size_t i = 0; i < v.size(); ++i) {
      const auto &p = v[i];
      os << (i ? ",\n    " : "\n    ") << "{\"index\": " << p.index << ", \"recordIndex\": " << p.recordIndex << ", \"name\": \"" << json_escape(p.name)
         << "\", \"sampleTimeIndex\": " << p.sampleTimeIndex << ", \"kind\": " << p.kind
         << ", \"width\": " << p.width << ", \"dims\": " << json_ints(p.dims) << "}";
    }
    os << "],\n";
  };
  ports("inputs", m.inputs);
  ports("outputs", m.outputs);
  os << "  \"params\": [";
  for (size_t i = 0; i < m.params.size(); ++i) {
    const auto &p = m.params[i];
    os << (i ? ",\n    " : "\n    ") << "{\"index\": " << p.index << ", \"recordIndex\": " << p.recordIndex
       << ", \"name\": \"" << json_escape(p.name) << "\", \"byteOffset\": " << json_opt_int(p.byteOffset)
       << ", \"dataType\": " << p.dataType << ", \"width\": " << p.width << ", \"dims\": " << json_ints(p.dims)
       << ", \"isComplex\": " << p.isComplex << ", \"storage\": \"" << json_escape(p.storage)
       << "\", \"defaults\": [";
    // Unknown defaults give an empty array, where the text output says "(unknown)".
    for (size_t k = 0; k < p.defaults.size(); ++k) os << (k ? ", " : "") << json_number(p.defaults[k]);
    os << "]}";
  }
  os << "],\n";
  os << "  \"signals\": [";
  for (size_t i = 0; i < m.signals.size(); ++i) {
    const auto &s = m.signals[i];
    // The identifier is written next to the parts it may be built from. Here portNumber stays
    // 0-based, so portNumber 0 can stand beside an identifier ending in ":1".
    os << (i ? ",\n    " : "\n    ") << "{\"index\": " << s.index << ", \"recordIndex\": " << s.recordIndex
       << ", \"identifier\": \"" << json_escape(s.identifier()) << "\", \"blockName\": \""
       << json_escape(s.blockName) << "\", \"portNumber\": " << s.portNumber << ", \"signalName\": \""
       << json_escape(s.signalName) << "\", \"byteOffset\": " << json_opt_int(s.byteOffset)
       << ", \"baseKind\": " << json_opt_int(s.baseKind) << ", \"dataType\": " << s.dataType
       << ", \"width\": " << json_opt_int(s.width) << ", \"dims\": " << json_ints(s.dims)
       << ", \"isComplex\": " << json_opt_int(s.isComplex) << "}";
  }
  // Signals are the last key, so the array closes without a comma. A section added after it has to
  // bring one.
  os << "]\n}\n";
}

}  // namespace vqhost
