/*
 * Builds the flat table of scalar variables that stands for a module's time, ports, parameters and
 * signals, and derives from it the token and the FMI 2 spelling of the names. make_variables
 * expands each vector or matrix into one entry per element, numbered by kind and in ascending
 * order. That order is a rule of the table: find_variable searches it by bisection. The token
 * hashes it in the same order, so a reordering changes the token as well.
 */
#include "fmi/variables.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace vqfmi {

namespace {

// No dimensions mean a scalar, width 1. A zero dimension gives width 0, and such an entry yields
// no variables: {2,3} has 6 elements, {2,0} none.
int32_t width_of(const std::vector<int32_t> &dims) {
  int32_t w = 1;
  for (int32_t d : dims) w *= d;
  return dims.empty() ? 1 : std::max(w, 0);
}

// Base names made unique: a name that several entries of one list share gets
// "@<position>" appended (the module's tables may repeat a block path).
// A tab or line break cannot stand in a variable name; each becomes a blank.
std::string without_breaks(std::string s) {
  for (char &c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::vector<std::string> unique_names(const std::vector<std::string> &given) {
  std::vector<std::string> names;
  // Breaks are replaced before counting, so names that become equal only through the replacement
  // are told apart too.
  for (const auto &n : given) names.push_back(without_breaks(n));
  std::unordered_map<std::string, int> count;
  for (const auto &n : names) ++count[n];
  std::vector<std::string> out;
  // Every holder of a shared name is marked, the first included, with its 0-based position: Gain
  // at positions 1 and 3 becomes Gain@1 and Gain@3.
  for (size_t k = 0; k < names.size(); ++k)
    out.push_back(count[names[k]] > 1 ? names[k] + "@" + std::to_string(k) : names[k]);
  return out;
}

}  // namespace

const char *kind_name(VarKind k) {
  switch (k) {
    case VarKind::Time: return "time";
    case VarKind::Input: return "input";
    case VarKind::Output: return "output";
    case VarKind::Parameter: return "parameter";
    case VarKind::Signal: return "signal";
  }
  return "?";
}

// Indices are 1-based. With at most one dimension above 1 a single index is enough, so {1,5} and
// {5,1} both count [1] to [5].
std::string element_suffix(const std::vector<int32_t> &dims, int32_t element) {
  int32_t above = 0;
  for (int32_t d : dims) above += d > 1 ? 1 : 0;
  if (width_of(dims) <= 1) return {};
  if (above <= 1) return "[" + std::to_string(element + 1) + "]";
  // Column by column: element = i + rows * j.
  const int32_t rows = dims[0];
  // For {2,3}, element 3 gives 3 % 2 + 1 = 2 and 3 / 2 + 1 = 2, hence [2,2]. Dimensions past the
  // second are folded into the column number.
  return "[" + std::to_string(element % rows + 1) + "," + std::to_string(element / rows + 1) + "]";
}

std::string signal_name(const vqhost::SignalInfo &s) {
  std::string id = s.blockName + ":" + std::to_string(s.portNumber + 1);
  if (!s.signalName.empty()) id += "/" + s.signalName;
  return id;
}

std::vector<Variable> make_variables(const vqhost::ModuleInfo &info) {
  std::vector<Variable> vars;
  Variable time;
  time.name = "time";
  time.kind = VarKind::Time;
  vars.push_back(time);
  auto add_kind = [&](VarKind kind, auto &&each) {
    uint32_t k = 0;
    each([&](const std::string &name, const std::string &suffix, int32_t index, int32_t element, int32_t offset,
             std::optional<double> start) {
      // The check comes before the number is used, so a kind cannot run into the value references
      // of the next one.
      if (k >= kKindStride) throw std::runtime_error(std::string("too many ") + kind_name(kind) + " elements");
      Variable v;
      v.vr = static_cast<uint32_t>(kind) * kKindStride + k++;
      v.kind = kind;
      v.name = name + suffix;
      v.suffixLength = suffix.size();
      v.index = index;
      v.element = element;
      v.offset = offset;
      v.start = start;
      vars.push_back(std::move(v));
    });
  };
  auto ports = [&](const std::vector<vqhost::PortInfo> &list, VarKind kind) {
    add_kind(kind, [&](auto &&emit) {
      int32_t offset = 0;
      std::vector<std::string> names;
      for (const auto &p : list) names.push_back(p.name);
      names = unique_names(names);
      for (size_t k = 0; k < list.size(); ++k) {
        const auto &p = list[k];
        const int32_t w = width_of(p.dims);
        for (int32_t e = 0; e < w; ++e)
          emit(names[k], element_suffix(p.dims, e), p.index, e, offset,
               kind == VarKind::Input ? std::optional<double>(0.0) : std::nullopt);
        // The offset counts the elements of the ports before this one. After a port of width 3,
        // the next one has offset 3, and its elements 0 and 1 are at 3 and 4 of the kind.
        offset += w;
      }
    });
  };
  ports(info.inputs, VarKind::Input);
  ports(info.outputs, VarKind::Output);
  // An element beyond the given defaults gets no start, which model_description_xml later refuses.
  add_kind(VarKind::Parameter, [&](auto &&emit) {
    std::vector<std::string> names;
    for (const auto &p : info.params) names.push_back(p.name);
    names = unique_names(names);
    for (size_t k = 0; k < info.params.size(); ++k) {
      const auto &p = info.params[k];
      const int32_t w = width_of(p.dims);
      for (int32_t e = 0; e < w; ++e)
        emit(names[k], element_suffix(p.dims, e), p.index, e, 0,
             static_cast<size_t>(e) < p.defaults.size() ? std::optional<double>(p.defaults[e]) : std::nullopt);
    }
  });
  add_kind(VarKind::Signal, [&](auto &&emit) {
    int32_t offset = 0;
    std::vector<std::string> names;
    for (const auto &s : info.signals) names.push_back(signal_name(s));
    names = unique_names(names);
    for (size_t k = 0; k < info.signals.size(); ++k) {
      const auto &s = info.signals[k];
      const int32_t w = width_of(s.dims);
      for (int32_t e = 0; e < w; ++e) emit(names[k], element_suffix(s.dims, e), s.index, e, offset, std::nullopt);
      offset += w;
    }
  });
  // unique_names compares within one list only. This catches the rest: an input and an output of
  // one name, a port called time, or a port named x[1] beside a vector x.
  std::unordered_set<std::string> seen;
  for (const auto &v : vars)
    if (!seen.insert(v.name).second)
      throw std::runtime_error("two variables of " + info.modelName + " would be named \"" + v.name + "\"");
  return vars;
}

std::string variables_token(const std::vector<Variable> &vars) {
  // Two 64-bit FNV-1a hashes with different offsets over the table's text.
  uint64_t a = 1469598103934665603ull, b = 0x84222325cbf29ce4ull;
  auto feed = [&](const std::string &s) {
    for (unsigned char c : s) {
      a = (a ^ c) * 1099511628211ull;
      b = (b ^ c) * 1099511628211ull;
      b ^= b >> 29;
    }
  };
  // Names hold no tabs or line breaks, so the separators keep the fields distinct. Start values
  // are not hashed: a changed default leaves the token as it is.
  for (const auto &v : vars) feed(std::to_string(v.vr) + "\t" + kind_name(v.kind) + "\t" + v.name + "\n");
  char out[40];
  std::snprintf(out, sizeof out, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
  return out;
}

// All or nothing: an empty base name or a byte outside the allowed characters, such as any
// non-ASCII one, returns an empty list.
std::vector<std::string> structured_names(const std::vector<Variable> &vars) {
  auto nondigit = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  static const std::string kQuotedPunctuation = "!#$%&()*+,-./:;<>=?@[]^{}|~ ";
  std::vector<std::string> out;
  for (const auto &v : vars) {
    const std::string base = v.name.substr(0, v.name.size() - v.suffixLength);
    if (base.empty()) return {};
    bool identifier = !base.empty() && nondigit(base[0]);
    for (char c : base) identifier = identifier && (nondigit(c) || digit(c));
    if (identifier) {
      out.push_back(v.name);
      continue;
    }
    std::string q = "'";
    for (char c : base) {
      if (nondigit(c) || digit(c) || kQuotedPunctuation.find(c) != std::string::npos) q += c;
      else if (c == '\'' || c == '"' || c == '\\') q += std::string("\\") + c;
      else if (c == '\a') q += "\\a";
      else if (c == '\b') q += "\\b";
      else if (c == '\f') q += "\\f";
      else if (c == '\n') q += "\\n";
      else if (c == '\r') q += "\\r";
      else if (c == '\t') q += "\\t";
      else if (c == '\v') q += "\\v";
      else return {};
    }
    // The suffix stays outside the quotes, where it reads as an array index: Plant/Gain with [2,3]
    // becomes 'Plant/Gain'[2,3].
    out.push_back(q + "'" + v.name.substr(base.size()));
  }
  return out;
}

// A reference in the gap between two kinds lands on the next kind's first entry, so equality is
// tested too. The pointer refers into vars and lasts only while that vector is unchanged.
const Variable *find_variable(const std::vector<Variable> &vars, uint32_t vr) {
  auto it = std::lower_bound(vars.begin(), vars.end(), vr, [](const Variable &v, uint32_t r) { return v.vr < r; });
  return it != vars.end() && it->vr == vr ? &*it : nullptr;
}

}  // namespace vqfmi
