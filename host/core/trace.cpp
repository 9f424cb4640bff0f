/*
 * Stores the rows of a run as tab-separated text, reads such a text back with strict checks, and
 * compares two of them. Values travel as the 16 hex digits of a double's bit pattern, so no
 * decimal rounding comes between writing and comparing. On the way out, rows are flattened into
 * one array and written below a header that ends with the step count. On the way in, the
 * TraceReader constructor checks the header, then each next_row call replaces the current row. The
 * comparison walks two readers side by side by step number, which works because the reader refuses
 * steps that do not increase.
 */
#include "host/core/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "host/core/csv.h"
#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

// Copies the bytes instead of casting the pointer, which the aliasing rules forbid. Comparing the
// results tells 0.0 from -0.0 and finds two NaNs with the same bits equal. 1.0 gives
// 3ff0000000000000.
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

// Fills the buffer from the last digit back, so leading zeros stay and the width is fixed: 0x1f
// becomes 000000000000001f. parse_hex accepts no other width, and the step count check in
// read_header counts on it too.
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

// The reader compares the first line with this text as a whole, so changing it makes traces
// written before unreadable.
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

// Sixteen digits of four bits fill the 64 bits exactly, so the shift loses nothing. Capital digits
// are accepted although append_hex writes small ones. On failure `out` keeps its old value.
bool parse_hex(std::string_view s, uint64_t &out) {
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

// The limit of 18 characters keeps v * 10 within int64_t: the largest value is 999999999999999999,
// below the limit of about 9.2e18. A minus sign counts towards the 18, which leaves 17 digits.
// Plus signs and spaces are refused, leading zeros are not, and `out` is set on success alone.
bool parse_count(std::string_view s, int64_t &out, bool allowNegative) {
  if (s.empty() || s.size() > 18) return false;
  size_t i = 0;
  bool neg = false;
  if (allowNegative && s[0] == '-') neg = true, i = 1;
  // A lone "-" has no digits and must not pass as 0.
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Gives the bits next to the decimal form, since two values that differ in the last bits may look
// alike in decimal.
std::string describe_value(uint64_t bits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 " (%s)", bits, format_double(double_of(bits)).c_str());
  return buf;
}

std::string column_label(const TraceColumn &c) { return c.kind + " \"" + c.name + "\""; }

}  // namespace

// `rowValues` holds the rows one after the other, each with one value per column of `h`: with 3
// columns, row 2, column 1 is at 2 * 3 + 1 = 7. The caller must supply steps.size() times that
// many values; the length is not checked here.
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
    // Hands the text over in pieces of about 64 KiB, so a long run is not held in memory a second
    // time as text. What is left after the last row goes out together with the end line.
    if (text.size() >= 65536) {
      o.write(text);
      text.clear();
    }
  }
  // The reader insists on this line and its line end, which is how it notices a trace that stops
  // early.
  text += "end\n";
  o.write(text);
  o.close();
}

// Puts the recorded inputs between the time and the rest of each row. `header` and `rows` begin
// with the time, then come the outputs, then the signals: with 2 outputs and 5 header entries,
// entries 1 and 2 become outputs, 3 and 4 signals.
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
  // Must come before the loop, which takes a slice of `nin` values per row out of `inputs` and
  // would run past its end if steps were lacking.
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
    // Checked after each row, not once at the end, so that a short row cannot be made up for by a
    // long one, which would shift the values between them into wrong columns.
    if (values.size() != (r + 1) * n) throw RunError("trace: a recorded row has the wrong number of values");
  }
  write_trace(path, h, steps, values);
}

namespace {

// At most 40 characters of a field, unprintable ones as '?'.
std::string printable(std::string_view s) {
  std::string p;
  for (char c : s.substr(0, 40)) p += (c >= 0x20 && c < 0x7f) ? c : '?';
  return p;
}

// The longest line a trace is read with: that of the largest trace read whole
// before (a longer one is no trace). Of the first line, only so much is read
// as shows that it is not the magic line.
constexpr size_t kLongestLine = kTextFileLimit;
constexpr size_t kLongestFirstLine = 4096;

}  // namespace

TraceReader::TraceReader(const std::string &path) {
  t_.path = path;
  size_t size = 0;
  try {
    fd_ = open_regular_file(path, "trace", size);
  } catch (const UsageError &e) {
    // Worded as before for a file that cannot be opened ("cannot open trace PATH: reason").
    std::string m = e.what();
    // The message is reworded only where it begins with this prefix; other messages of
    // open_regular_file pass unchanged.
    const std::string prefix = "cannot read trace ";
    if (m.rfind(prefix, 0) == 0) m = "cannot open trace " + m.substr(prefix.size());
    throw UsageError(m);
  }
  // Needed before read_header runs, which checks the step count against the size.
  size_ = size;
  guarded([this] { read_header(); });
}

TraceReader::~TraceReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Wraps both the header read in the constructor and each row read. The UsageErrors thrown inside
// `f` are not caught here and keep their own text.
template <class F>
void TraceReader::guarded(F &&f) {
  // Whatever the input, a file that cannot be read as a trace is a UsageError:
  // even one so large that reading it runs out of memory.
  try {
    f();
  } catch (const std::bad_alloc &) {
    throw UsageError(t_.path + ": too large to read as a trace (out of memory)");
  } catch (const std::length_error &) {
    throw UsageError(t_.path + ": too large to read as a trace");
  }
}

// `lineNo_` is the line last asked for through next_line, so a check has to come before the next
// line is fetched for the message to name the right one.
void TraceReader::bad(const std::string &why) const {
  throw UsageError(t_.path + ":" + std::to_string(lineNo_) + ": " + why);
}

// Reads more of the file into the buffer, dropping what has been taken;
// false at the end of the file.
bool TraceReader::fill() {
  // Moves the untaken bytes to the front, and the resize may move the whole buffer. Either makes
  // `line_` and `fields_` dangle, so callers must be done with them, or have copied them, before
  // asking for more.
  buf_.erase(0, bufPos_);
  bufPos_ = 0;
  const size_t had = buf_.size();
  buf_.resize(had + (size_t{1} << 20));
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + had, buf_.size() - had);
    // A signal that interrupts the read is no error; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the calls that follow may change errno.
      int err = errno;
      buf_.resize(had);
      throw UsageError("cannot read trace " + t_.path + ": " + system_reason(err));
    }
    // Cuts the buffer back to the bytes really read, so that the unused part of the added 1 MiB is
    // not taken for file content.
    buf_.resize(had + static_cast<size_t>(n));
    return n > 0;
  }
}

// Sets `line_` to the next line without its line end, as a view into the buffer that holds until
// the next fill. A last line without a line end is still delivered, marked by `unterminated_`;
// having nothing left at all is an error that names `what` was expected.
void TraceReader::next_line(const char *what, size_t longest) {
  ++lineNo_;
  size_t nl, scanned = 0;  // bytes of the line searched for its end so far
  for (;;) {
    const char *from = buf_.data() + bufPos_ + scanned;
    const char *at = static_cast<const char *>(std::memchr(from, '\n', buf_.size() - bufPos_ - scanned));
    nl = at ? static_cast<size_t>(at - buf_.data()) : std::string::npos;
    // Counted from `bufPos_`, so it stays right when fill moves the data to the front. The next
    // round then searches just the new bytes, which keeps a long line from being scanned again
    // after each read.
    scanned = buf_.size() - bufPos_;
    if (nl != std::string::npos || scanned > longest || !fill()) break;
  }
  if (bufPos_ >= buf_.size()) bad(std::string("unexpected end of the trace file (expected ") + what + ")");
  unterminated_ = nl == std::string::npos;
  const size_t end = unterminated_ ? buf_.size() : nl;
  if (end - bufPos_ > longest) {
    // An overlong first line is cut and returned instead of refused, so that read_header can quote
    // its beginning in the message. The limit passed in is what tells the two cases apart.
    if (longest != kLongestFirstLine) bad("a line longer than " + std::to_string(longest) + " bytes: not a trace");
    unterminated_ = false;
    line_ = std::string_view(buf_).substr(bufPos_, longest);
    bufPos_ = buf_.size();  // nothing further is read of a file that is no trace
    return;
  }
  line_ = std::string_view(buf_).substr(bufPos_, end - bufPos_);
  // Counts the bytes as they stand in the file, with the line end and before a '\r' is stripped,
  // because read_header subtracts the sum from the file size.
  taken_ += end - bufPos_ + (unterminated_ ? 0 : 1);
  bufPos_ = unterminated_ ? end : nl + 1;
  if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
}

// Returns a copy, since the next line may overwrite the buffer. The value may be empty, but one
// with a tab in it makes three fields and is refused.
std::string TraceReader::keyed(const char *key) {
  next_line(key, kLongestLine);
  split_fields();
  if (fields_.size() != 2 || fields_[0] != key) bad(std::string("expected \"") + key + "\", a tab and a value");
  return std::string(fields_[1]);
}

// One field more than there are tabs: empty fields are kept, and an empty line gives a single
// empty field. The fields are views into the buffer, like `line_`.
void TraceReader::split_fields() {
  fields_.clear();
  size_t start = 0;
  for (;;) {
    size_t tab = line_.find('\t', start);
    fields_.push_back(line_.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return;
    start = tab + 1;
  }
}

// The magic line, the model, the base step, the columns and the step count,
// checked against what the rest of the file can hold.
void TraceReader::read_header() {
  next_line("the first line", kLongestFirstLine);
  std::string first(line_);
  drop_byte_order_mark(first);  // as the CSV reader does
  if (first != kMagic)
    bad("not a vqhost trace (the first line is \"" + printable(first) + "\", expected \"" + kMagic + "\")");
  t_.model = keyed("model");
  if (!parse_hex(keyed("base-step"), t_.baseStep)) bad("the base step is not 16 hexadecimal digits");
  int64_t ncols = 0;
  if (!parse_count(keyed("columns"), ncols, false) || ncols < 1 || ncols > 1000000) bad("bad column count");
  for (int64_t c = 0; c < ncols; ++c) {
    next_line("a column line", kLongestLine);
    split_fields();
    // The number is compared as text, so "01" does not pass for column 1.
    if (fields_.size() != 4 || fields_[0] != "column" || fields_[1] != std::to_string(c))
      bad("expected column " + std::to_string(c) + ": \"column\", its number, its kind and its name");
    const std::string kind(fields_[2]);
    // Column 0 being the time is a rule compare_row relies on when it prints the time of a step.
    if (c == 0 ? kind != "time" : (kind != "input" && kind != "output" && kind != "signal"))
      bad(c == 0 ? "column 0 must be the time"
                 : "column kind \"" + printable(kind) + "\" is not input, output or signal");
    t_.columns.push_back({kind, std::string(fields_[3])});
  }
  if (!parse_count(keyed("steps"), steps_, false)) bad("bad step count");
  const size_t n = t_.columns.size();
  // A step line holds at least a digit and n tabs with 16 digits each, and its line end.
  const uint64_t fits = (size_ - std::min(size_, taken_)) / (2 + 17 * static_cast<uint64_t>(n));
  if (static_cast<uint64_t>(steps_) > fits)
    bad("the trace says " + std::to_string(steps_) + " steps, but the rest of the file holds at most " +
        std::to_string(fits) + " step lines of " + std::to_string(n) + " values");
  values_.resize(n);
}

// False means that the end line has been read and checked too, not merely that the rows ran out.
// The values of the last row stay in place, so a caller must look at the result before using
// step() or at().
bool TraceReader::next_row() {
  if (done_) return false;
  guarded([this] { read_row(); });
  return !done_;
}

void TraceReader::read_row() {
  const size_t n = t_.columns.size();
  if (rowsRead_ == steps_) {
    next_line("\"end\"", kLongestLine);
    if (line_ != "end") bad("expected \"end\" after " + std::to_string(steps_) + " steps");
    if (unterminated_) bad("the last line has no line end");
    // Looks in the buffer first, then in the file, so even an empty line after the end line is
    // found.
    if (bufPos_ < buf_.size() || fill()) {
      // No next_line call was made for the extra text, so the number is moved on by hand for the
      // message.
      ++lineNo_;
      bad("text after \"end\"");
    }
    done_ = true;
    return;
  }
  next_line("a step line", kLongestLine);
  split_fields();
  if (fields_.size() != n + 1)
    bad("expected the step number and " + std::to_string(n) + " values, found " + std::to_string(fields_.size()) +
        " fields");
  int64_t step;
  if (!parse_count(fields_[0], step, true)) bad("bad step number \"" + printable(fields_[0]) + "\"");
  // Strictly rising step numbers are what lets diff_traces match rows in one pass. The first row
  // has no predecessor and may start at any number, negative ones included.
  if (rowsRead_ > 0 && step <= step_)
    bad("step " + std::to_string(step) + " does not follow step " + std::to_string(step_));
  for (size_t c = 0; c < n; ++c)
    if (!parse_hex(fields_[c + 1], values_[c]))
      bad("value " + std::to_string(c) + " (" + column_label(t_.columns[c]) + ") is not 16 hexadecimal digits: \"" +
          printable(fields_[c + 1]) + "\"");
  step_ = step;
  rowLine_ = lineNo_;
  ++rowsRead_;
}

// Reads for the checks alone: a fault in the remaining lines is thrown, the values are dropped.
void TraceReader::read_to_end() {
  while (next_row()) {
  }
}

namespace {

// The two traces' columns paired by kind and name (a name may repeat: the
// k-th of A pairs with the k-th of B); what only one has is reported.
std::vector<std::pair<size_t, size_t>> pair_columns(const Trace &a, const Trace &b, bool &same, std::ostream &os) {
  // The column numbers of each key are in rising order, and taking from the front pairs repeats in
  // order: if B has the same kind and name at 1 and 4, A's first such column gets 1 and its second
  // gets 4.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> inB;
  for (size_t c = 0; c < b.columns.size(); ++c) inB[{b.columns[c].kind, b.columns[c].name}].push_back(c);
  std::vector<std::pair<size_t, size_t>> pairs;  // (column in A, column in B)
  std::vector<bool> usedB(b.columns.size(), false);
  for (size_t c = 0; c < a.columns.size(); ++c) {
    // Looking up a key that B lacks inserts an empty list, which then reads the same as one whose
    // columns are used up.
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
  // A different order is noted but leaves `same` alone: it does not make the traces differ.
  if (reordered) os << "note: the columns are in a different order; compared by kind and name\n";
  return pairs;
}

// What comparing the rows found.
struct RowCounts {
  size_t onlyA = 0, onlyB = 0, listed = 0;
  // These count single values, not rows: a common step adds one to `compared` for each column
  // pair.
  uint64_t compared = 0, equal = 0;
  // Has the same indices as the column pairs and must be sized to match before the first
  // compare_row call.
  std::vector<uint64_t> diffPerPair;
  // Kept apart from `listed`, so that the first difference is shown even with --list 0.
  bool firstShown = false;
};

// The values of one common step, pair by pair.
void compare_row(const TraceReader &a, const TraceReader &b, const std::vector<std::pair<size_t, size_t>> &pairs,
                 const TraceDiffOptions &opt, RowCounts &k, std::ostream &os) {
  const Trace &ha = a.header();
  for (size_t p = 0; p < pairs.size(); ++p) {
    uint64_t va = a.at(pairs[p].first), vb = b.at(pairs[p].second);
    ++k.compared;
    // Compares bit patterns, not numbers: 0.0 against -0.0 is a difference, two NaNs with equal
    // bits are not.
    if (va == vb) {
      ++k.equal;
      continue;
    }
    ++k.diffPerPair[p];
    if (!k.firstShown) {
      k.firstShown = true;
      os << "first difference: step " << a.step() << " (t = " << format_double(double_of(a.at(0))) << " s), "
         << column_label(ha.columns[pairs[p].first]) << "\n"
         << "  A line " << a.line() << ": " << describe_value(va) << "\n"
         << "  B line " << b.line() << ": " << describe_value(vb) << "\n";
    }
    // Stops the listing alone; the counts above go on for the summary.
    if (k.listed < opt.listDifferences) {
      if (k.listed == 0) os << "differences (step, column, A, B):\n";
      os << "  " << a.step() << "  " << column_label(ha.columns[pairs[p].first]) << "  " << describe_value(va)
         << "  " << describe_value(vb) << "\n";
      ++k.listed;
    }
  }
}

}  // namespace

bool diff_traces(const std::string &pathA, const std::string &pathB, const TraceDiffOptions &opt,
                 std::ostream &os) {
  // Both files are read a step line at a time, side by side. A fault of B is
  // reported only once A has been read to its end without one, and the report
  // is held until both have been read whole: a file that is no trace gives
  // its error alone, as ever.
  TraceReader a(pathA);
  // Optional so that B can be opened inside `onB`, which needs A to exist, and still live on after
  // that call.
  std::optional<TraceReader> rb;
  auto onB = [&](auto &&f) {
    try {
      return f();
    } catch (const UsageError &) {
      // If A has a fault as well, this throws and A's error takes the place of B's; otherwise B's
      // is thrown on.
      a.read_to_end();
      throw;
    }
  };
  onB([&] { rb.emplace(pathB); });
  TraceReader &b = *rb;
  const Trace &ha = a.header(), &hb = b.header();
  std::ostringstream rep;
  bool same = true;
  rep << "A: " << ha.path << " (model " << ha.model << ", " << a.steps() << " steps, " << ha.columns.size()
      << " columns)\n";
  rep << "B: " << hb.path << " (model " << hb.model << ", " << b.steps() << " steps, " << hb.columns.size()
      << " columns)\n";
  if (ha.model != hb.model) {
    rep << "different models: " << ha.model << " and " << hb.model << "\n";
    same = false;
  }
  if (ha.baseStep != hb.baseStep) {
    rep << "different base steps: " << describe_value(ha.baseStep) << " and " << describe_value(hb.baseStep) << "\n";
    same = false;
  }
  const auto pairs = pair_columns(ha, hb, same, rep);

  // Rows by step number.
  RowCounts k;
  // One counter per column pair, which compare_row indexes without a check.
  k.diffPerPair.assign(pairs.size(), 0);
  // A is read before B here, so when both first rows are bad, A's error is the one reported.
  bool inA = a.next_row(), inB = onB([&] { return b.next_row(); });
  while (inA || inB) {
    // A merge by step number: the reader that is behind moves on alone. With steps 1, 2, 4 in A
    // and 2, 3, 4 in B, step 1 is only in A, 3 only in B, and 2 and 4 are compared. The tests of
    // `inA` and `inB` come first because an ended reader still shows its last step.
    if (!inB || (inA && a.step() < b.step())) {
      if (k.onlyA++ == 0) rep << "first step only in A: " << a.step() << " (line " << a.line() << ")\n";
      inA = a.next_row();
    } else if (!inA || b.step() < a.step()) {
      if (k.onlyB++ == 0) rep << "first step only in B: " << b.step() << " (line " << b.line() << ")\n";
      inB = onB([&] { return b.next_row(); });
    } else {
      // Both rows must be compared before either reader moves on, as next_row overwrites the
      // values.
      compare_row(a, b, pairs, opt, k, rep);
      inA = a.next_row();
      inB = onB([&] { return b.next_row(); });
    }
  }
  if (k.onlyA || k.onlyB) {
    rep << "steps only in A: " << k.onlyA << ", only in B: " << k.onlyB << "\n";
    same = false;
  }
  if (k.equal != k.compared) {
    same = false;
    rep << "columns that differ (values differing):\n";
    for (size_t p = 0; p < pairs.size(); ++p)
      if (k.diffPerPair[p]) rep << "  " << column_label(ha.columns[pairs[p].first]) << ": " << k.diffPerPair[p] << "\n";
  }
  char share[64];
  // With nothing compared the share is set to 100, which avoids dividing by zero. Rounding can
  // print 100.000000 for traces that differ, as with one value in 1000000000, so the verdict comes
  // from `same` and not from here.
  std::snprintf(share, sizeof share, "%.6f",
                k.compared ? 100.0 * static_cast<double>(k.equal) / static_cast<double>(k.compared) : 100.0);
  // Each common step adds one comparison per pair, so the division gives back the steps: 600
  // values over 3 pairs are 200 steps. Without pairs the count is shown as 0.
  rep << "identical values: " << k.equal << " of " << k.compared << " (" << share << " %) over "
      << (k.compared && !pairs.empty() ? k.compared / pairs.size() : 0) << " common steps and " << pairs.size()
      << " common columns\n";
  rep << (same ? "the traces are identical bit for bit\n" : "the traces differ\n");
  os << rep.str();
  return same;
}


// Returns 0 or 1 for the comparison; bad arguments and unreadable traces leave as a UsageError.
// The arguments are taken in order, so --help ends the command at once, but a fault in an argument
// before it is reported first.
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
      // The count is consumed here, so the loop does not take it for a file name, and `args[i]` in
      // the message is already the refused word. Negative counts are refused by the `false`.
      if (!parse_count(args[++i], n, false)) throw UsageError(std::string(what) + ", got \"" + args[i] + "\"");
      opt.listDifferences = static_cast<size_t>(n);
    } else if (s.rfind("--", 0) == 0) {
      throw UsageError("unknown option for trace-diff: " + s + " (valid: --list N, --help)");
    } else {
      // A word with a single dash, other than -h, also ends up here as a file name.
      files.push_back(s);
    }
  }
  if (files.size() != 2)
    throw UsageError("trace-diff takes two trace files, got " + std::to_string(files.size()));
  return diff_traces(files[0], files[1], opt, os) ? 0 : 1;
}

}  // namespace vqhost
