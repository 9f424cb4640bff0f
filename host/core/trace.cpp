#include "host/core/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>
#include <sstream>

#include "host/core/csv.h"
#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double double_of(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void append_hex(std::string &out, uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  char buf[16];
  for (int i = 15; i >= 0; --i) {
    buf[i] = digits[v & 0xf];
    v >>= 4;
  }
  out.append(buf, 16);
}

namespace {

const char kMagic[] = "vqhost-trace 1";

const char kTraceDiffUsage[] =
    "usage: vqhost trace-diff A.trace B.trace [--list N]\n"
    "  Compare two traces (vqhost run --trace) value by value, bit for bit: columns\n"
    "  are matched by kind and name, rows by step number. Prints the first step and\n"
    "  value where they differ and the share of identical values.\n"
    "  --list N  list the first N differing values (default 10)\n"
    "  --help    this text\n"
    "  Exit status: 0 identical, 1 different, 2 a file that is not a trace, or bad\n"
    "  arguments.\n";

bool parse_hex(const std::string &s, uint64_t &out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool parse_count(const std::string &s, int64_t &out, bool allowNegative) {
  if (s.empty() || s.size() > 18) return false;
  size_t i = 0;
  bool neg = false;
  if (allowNegative && s[0] == '-') neg = true, i = 1;
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      f.push_back(line.substr(start));
      return f;
    }
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::string describe_value(uint64_t bits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 " (%s)", bits, format_double(double_of(bits)).c_str());
  return buf;
}

std::string column_label(const TraceColumn &c) { return c.kind + " \"" + c.name + "\""; }

}  // namespace

void write_trace(const std::string &path, const Trace &h, const std::vector<int64_t> &steps,
                 const std::vector<double> &rowValues) {
  // Every write and the close are checked: a trace cut short by a full disk
  // is an error with the path and the reason, never a silent success.
  OutputFile o(path);
  const size_t n = h.columns.size();
  std::string text;
  text += kMagic;
  text += "\nmodel\t" + h.model + "\nbase-step\t";
  append_hex(text, h.baseStep);
  text += "\ncolumns\t" + std::to_string(n) + "\n";
  for (size_t c = 0; c < n; ++c)
    text += "column\t" + std::to_string(c) + "\t" + h.columns[c].kind + "\t" + h.columns[c].name + "\n";
  text += "steps\t" + std::to_string(steps.size()) + "\n";
  for (size_t r = 0; r < steps.size(); ++r) {
    text += std::to_string(steps[r]);
    for (size_t c = 0; c < n; ++c) {
      text += '\t';
      append_hex(text, bits_of(rowValues[r * n + c]));
    }
    text += '\n';
    if (text.size() >= 65536) {
      o.write(text);
      text.clear();
    }
  }
  text += "end\n";
  o.write(text);
  o.close();
}

void write_run_trace(const std::string &path, const ModuleInfo &info, double baseStep, int64_t firstStep,
                     const std::vector<std::string> &header, const std::vector<std::vector<double>> &rows,
                     const std::vector<double> &inputs) {
  Trace h;
  h.model = info.modelName;
  h.baseStep = bits_of(baseStep);
  const size_t nin = info.inputs.size(), nout = info.outputs.size();
  h.columns.push_back({"time", "time"});
  for (const auto &p : info.inputs) h.columns.push_back({"input", p.name});
  for (size_t c = 1; c < header.size(); ++c) h.columns.push_back({c <= nout ? "output" : "signal", header[c]});
  const size_t n = h.columns.size();
  if (inputs.size() != rows.size() * nin) throw RunError("trace: the inputs of some steps were not recorded");
  std::vector<int64_t> steps;
  std::vector<double> values;
  values.reserve(rows.size() * n);
  for (size_t r = 0; r < rows.size(); ++r) {
    steps.push_back(firstStep + static_cast<int64_t>(r));
    values.push_back(rows[r][0]);
    values.insert(values.end(), inputs.begin() + static_cast<std::ptrdiff_t>(r * nin),
                  inputs.begin() + static_cast<std::ptrdiff_t>((r + 1) * nin));
    values.insert(values.end(), rows[r].begin() + 1, rows[r].end());
    if (values.size() != (r + 1) * n) throw RunError("trace: a recorded row has the wrong number of values");
  }
  write_trace(path, h, steps, values);
}

namespace {

// A trace file's text, read line by line; failures name the file and the line.
struct TraceText {
  const std::string &text;
  const std::string &path;
  std::string line;
  size_t pos = 0;
  int lineNo = 0;
  bool unterminated = false;  // the last line read had no line end

  [[noreturn]] void bad(const std::string &why) const {
    throw UsageError(path + ":" + std::to_string(lineNo) + ": " + why);
  }
  void next(const char *what) {
    ++lineNo;
    if (pos >= text.size()) bad(std::string("unexpected end of the trace file (expected ") + what + ")");
    size_t nl = text.find('\n', pos);
    unterminated = nl == std::string::npos;
    if (unterminated) nl = text.size();
    line.assign(text, pos, nl - pos);
    pos = unterminated ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  std::string keyed(const char *key) {
    next(key);
    auto f = split_tabs(line);
    if (f.size() != 2 || f[0] != key) bad(std::string("expected \"") + key + "\", a tab and a value");
    return f[1];
  }
};

// At most 40 characters of a field, unprintable ones as '?'.
std::string printable(const std::string &s) {
  std::string p;
  for (char c : s.substr(0, 40)) p += (c >= 0x20 && c < 0x7f) ? c : '?';
  return p;
}

// The magic line, the model, the base step and the columns.
void read_trace_header(TraceText &in, Trace &t) {
  in.next("the first line");
  drop_byte_order_mark(in.line);  // as the CSV reader does
  if (in.line != kMagic)
    in.bad("not a vqhost trace (the first line is \"" + printable(in.line) + "\", expected \"" + kMagic + "\")");
  t.model = in.keyed("model");
  if (!parse_hex(in.keyed("base-step"), t.baseStep)) in.bad("the base step is not 16 hexadecimal digits");
  int64_t ncols = 0;
  if (!parse_count(in.keyed("columns"), ncols, false) || ncols < 1 || ncols > 1000000) in.bad("bad column count");
  for (int64_t c = 0; c < ncols; ++c) {
    in.next("a column line");
    auto f = split_tabs(in.line);
    if (f.size() != 4 || f[0] != "column" || f[1] != std::to_string(c))
      in.bad("expected column " + std::to_string(c) + ": \"column\", its number, its kind and its name");
    const std::string &kind = f[2];
    if (c == 0 ? kind != "time" : (kind != "input" && kind != "output" && kind != "signal"))
      in.bad(c == 0 ? "column 0 must be the time"
                    : "column kind \"" + printable(kind) + "\" is not input, output or signal");
    t.columns.push_back({kind, f[3]});
  }
}

// The step count, checked against what the rest of the file can hold before
// anything is reserved for it, the step lines and the closing "end".
void read_trace_steps(TraceText &in, Trace &t) {
  int64_t nrows = 0;
  if (!parse_count(in.keyed("steps"), nrows, false)) in.bad("bad step count");
  const size_t n = t.columns.size();
  // A step line holds at least a digit and n tabs with 16 digits each, and its line end.
  const uint64_t fits = (in.text.size() - in.pos) / (2 + 17 * static_cast<uint64_t>(n));
  if (static_cast<uint64_t>(nrows) > fits)
    in.bad("the trace says " + std::to_string(nrows) + " steps, but the rest of the file holds at most " +
           std::to_string(fits) + " step lines of " + std::to_string(n) + " values");
  t.steps.reserve(static_cast<size_t>(nrows));
  t.lines.reserve(static_cast<size_t>(nrows));
  t.values.reserve(static_cast<size_t>(nrows) * n);
  for (int64_t r = 0; r < nrows; ++r) {
    in.next("a step line");
    auto f = split_tabs(in.line);
    if (f.size() != n + 1)
      in.bad("expected the step number and " + std::to_string(n) + " values, found " + std::to_string(f.size()) +
             " fields");
    int64_t step;
    if (!parse_count(f[0], step, true)) in.bad("bad step number \"" + printable(f[0]) + "\"");
    if (!t.steps.empty() && step <= t.steps.back())
      in.bad("step " + std::to_string(step) + " does not follow step " + std::to_string(t.steps.back()));
    for (size_t c = 0; c < n; ++c) {
      uint64_t v;
      if (!parse_hex(f[c + 1], v))
        in.bad("value " + std::to_string(c) + " (" + column_label(t.columns[c]) +
               ") is not 16 hexadecimal digits: \"" + printable(f[c + 1]) + "\"");
      t.values.push_back(v);
    }
    t.steps.push_back(step);
    t.lines.push_back(in.lineNo);
  }
  in.next("\"end\"");
  if (in.line != "end") in.bad("expected \"end\" after " + std::to_string(nrows) + " steps");
  if (in.unterminated) in.bad("the last line has no line end");
  if (in.pos < in.text.size()) {
    ++in.lineNo;
    in.bad("text after \"end\"");
  }
}

}  // namespace

Trace read_trace(const std::string &path) {
  // A regular file within the size limit, read whole.
  std::string text;
  try {
    text = read_regular_file(path, "trace", kTextFileLimit);
  } catch (const UsageError &e) {
    // Worded as before for a file that cannot be opened ("cannot open trace PATH: reason").
    std::string m = e.what();
    const std::string prefix = "cannot read trace ";
    if (m.rfind(prefix, 0) == 0) m = "cannot open trace " + m.substr(prefix.size());
    throw UsageError(m);
  }
  Trace t;
  t.path = path;
  TraceText in{text, path, {}, 0, 0, false};
  read_trace_header(in, t);
  read_trace_steps(in, t);
  return t;
}

bool diff_traces(const Trace &a, const Trace &b, const TraceDiffOptions &opt, std::ostream &os) {
  bool same = true;
  os << "A: " << a.path << " (model " << a.model << ", " << a.rows() << " steps, " << a.columns.size()
     << " columns)\n";
  os << "B: " << b.path << " (model " << b.model << ", " << b.rows() << " steps, " << b.columns.size()
     << " columns)\n";
  if (a.model != b.model) {
    os << "different models: " << a.model << " and " << b.model << "\n";
    same = false;
  }
  if (a.baseStep != b.baseStep) {
    os << "different base steps: " << describe_value(a.baseStep) << " and " << describe_value(b.baseStep) << "\n";
    same = false;
  }

  // Columns by kind and name (a name may repeat: the k-th of A pairs with the k-th of B).
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> inB;
  for (size_t c = 0; c < b.columns.size(); ++c) inB[{b.columns[c].kind, b.columns[c].name}].push_back(c);
  std::vector<std::pair<size_t, size_t>> pairs;  // (column in A, column in B)
  std::vector<bool> usedB(b.columns.size(), false);
  for (size_t c = 0; c < a.columns.size(); ++c) {
    auto &v = inB[{a.columns[c].kind, a.columns[c].name}];
    if (v.empty()) {
      os << "only in A: column " << c << ", " << column_label(a.columns[c]) << "\n";
      same = false;
      continue;
    }
    pairs.push_back({c, v.front()});
    usedB[v.front()] = true;
    v.erase(v.begin());
  }
  for (size_t c = 0; c < b.columns.size(); ++c)
    if (!usedB[c]) {
      os << "only in B: column " << c << ", " << column_label(b.columns[c]) << "\n";
      same = false;
    }
  bool reordered = false;
  for (const auto &[ca, cb] : pairs) reordered |= ca != cb;
  if (reordered) os << "note: the columns are in a different order; compared by kind and name\n";

  // Rows by step number.
  size_t ia = 0, ib = 0, onlyA = 0, onlyB = 0;
  uint64_t compared = 0, equal = 0;
  std::vector<uint64_t> diffPerPair(pairs.size(), 0);
  size_t listed = 0;
  bool firstShown = false;
  while (ia < a.rows() || ib < b.rows()) {
    if (ib >= b.rows() || (ia < a.rows() && a.steps[ia] < b.steps[ib])) {
      if (onlyA++ == 0) os << "first step only in A: " << a.steps[ia] << " (line " << a.lines[ia] << ")\n";
      ++ia;
      continue;
    }
    if (ia >= a.rows() || b.steps[ib] < a.steps[ia]) {
      if (onlyB++ == 0) os << "first step only in B: " << b.steps[ib] << " (line " << b.lines[ib] << ")\n";
      ++ib;
      continue;
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
      uint64_t va = a.at(ia, pairs[p].first), vb = b.at(ib, pairs[p].second);
      ++compared;
      if (va == vb) {
        ++equal;
        continue;
      }
      ++diffPerPair[p];
      if (!firstShown) {
        firstShown = true;
        os << "first difference: step " << a.steps[ia] << " (t = " << format_double(double_of(a.at(ia, 0)))
           << " s), " << column_label(a.columns[pairs[p].first]) << "\n"
           << "  A line " << a.lines[ia] << ": " << describe_value(va) << "\n"
           << "  B line " << b.lines[ib] << ": " << describe_value(vb) << "\n";
      }
      if (listed < opt.listDifferences) {
        if (listed == 0) os << "differences (step, column, A, B):\n";
        os << "  " << a.steps[ia] << "  " << column_label(a.columns[pairs[p].first]) << "  "
           << describe_value(va) << "  " << describe_value(vb) << "\n";
        ++listed;
      }
    }
    ++ia;
    ++ib;
  }
  if (onlyA || onlyB) {
    os << "steps only in A: " << onlyA << ", only in B: " << onlyB << "\n";
    same = false;
  }
  if (equal != compared) {
    same = false;
    os << "columns that differ (values differing):\n";
    for (size_t p = 0; p < pairs.size(); ++p)
      if (diffPerPair[p]) os << "  " << column_label(a.columns[pairs[p].first]) << ": " << diffPerPair[p] << "\n";
  }
  char share[64];
  std::snprintf(share, sizeof share, "%.6f", compared ? 100.0 * static_cast<double>(equal) / static_cast<double>(compared) : 100.0);
  os << "identical values: " << equal << " of " << compared << " (" << share << " %) over "
     << (compared && !pairs.empty() ? compared / pairs.size() : 0) << " common steps and " << pairs.size()
     << " common columns\n";
  os << (same ? "the traces are identical bit for bit\n" : "the traces differ\n");
  return same;
}

int trace_diff_command(const std::vector<std::string> &args, std::ostream &os) {
  std::vector<std::string> files;
  TraceDiffOptions opt;
  bool listGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &s = args[i];
    if (s == "--help" || s == "-h") {
      os << kTraceDiffUsage;
      return 0;
    }
    if (s == "--list") {
      const char *what = "--list needs the count of differences to list, 0 or more in digits";
      if (listGiven) throw UsageError("--list is given twice");
      listGiven = true;
      if (i + 1 >= args.size()) throw UsageError(what);
      int64_t n;
      if (!parse_count(args[++i], n, false)) throw UsageError(std::string(what) + ", got \"" + args[i] + "\"");
      opt.listDifferences = static_cast<size_t>(n);
    } else if (s.rfind("--", 0) == 0) {
      throw UsageError("unknown option for trace-diff: " + s + " (valid: --list N, --help)");
    } else {
      files.push_back(s);
    }
  }
  if (files.size() != 2)
    throw UsageError("trace-diff takes two trace files, got " + std::to_string(files.size()));
  // Whatever the input, a file that cannot be read as a trace is exit 2:
  // even one so large that reading it runs out of memory.
  auto read = [](const std::string &path) {
    try {
      return read_trace(path);
    } catch (const std::bad_alloc &) {
      throw UsageError(path + ": too large to read as a trace (out of memory)");
    } catch (const std::length_error &) {
      throw UsageError(path + ": too large to read as a trace");
    }
  };
  Trace a = read(files[0]);
  Trace b = read(files[1]);
  return diff_traces(a, b, opt, os) ? 0 : 1;
}

}  // namespace vqhost
