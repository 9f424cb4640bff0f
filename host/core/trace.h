// Recorded traces: every input, output and probed signal of every step of a
// run, each value stored as the 16 hexadecimal digits of its IEEE 754 bit
// pattern, so a trace reads the same on every target whatever its byte order
// or its decimal formatting. `vqhost trace-diff` compares two of them.
//
// The file is text, one record a line, fields separated by tabs:
//   vqhost-trace 1
//   model<TAB>NAME
//   base-step<TAB>HEX
//   columns<TAB>N
//   column<TAB>0<TAB>time<TAB>time
//   column<TAB>K<TAB>input|output|signal<TAB>NAME      (N lines in all)
//   steps<TAB>M
//   STEP<TAB>HEX<TAB>HEX ...                           (M lines: step number, N values)
//   end
// STEP is the step's number counted from time 0 (a run continued from a
// snapshot goes on with the numbers of the original run).
#ifndef VQHOST_TRACE_H
#define VQHOST_TRACE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vqhost {

struct TraceColumn {
  std::string kind;  // "time", "input", "output" or "signal"
  std::string name;
};

// A trace's header: the file, the model, the base step and the columns.
struct Trace {
  std::string path;
  std::string model;
  uint64_t baseStep = 0;                 // bit pattern
  std::vector<TraceColumn> columns;      // column 0 is the time
};

uint64_t bits_of(double v);
double double_of(uint64_t bits);
// Appends the 16 lowercase hexadecimal digits of a bit pattern, as a trace
// stores each value.
void append_hex(std::string &out, uint64_t bits);

// Writes a trace. `rowValues` holds, row after row, the time and then one value
// per column after the time column. Throws RunError when the file cannot be
// written.
void write_trace(const std::string &path, const Trace &header, const std::vector<int64_t> &steps,
                 const std::vector<double> &rowValues);

// The trace of a run: `header` and `rows` as the runner records them (time,
// outputs, then the probed signals), `inputs` the inputs of every step, row
// after row; the first row is step `firstStep`.
struct ModuleInfo;
void write_run_trace(const std::string &path, const ModuleInfo &info, double baseStep, int64_t firstStep,
                     const std::vector<std::string> &header, const std::vector<std::vector<double>> &rows,
                     const std::vector<double> &inputs);

// A trace read from its file a step line at a time, never whole, so a trace
// of any length reads in the same little memory: the header on construction,
// then the step lines by next_row(). Throws UsageError naming the file and
// the line on a malformed file (also one too large to read).
class TraceReader {
 public:
  explicit TraceReader(const std::string &path);
  ~TraceReader();
  TraceReader(const TraceReader &) = delete;
  TraceReader &operator=(const TraceReader &) = delete;

  const Trace &header() const { return t_; }
  int64_t steps() const { return steps_; }  // the step count the trace gives
  // Reads the next step line; false once all have been read, the closing
  // "end" and the end of the file checked.
  bool next_row();
  // Reads the rest, for its faults only.
  void read_to_end();
  // The step line read last: its step number, value `col`, its line in the file.
  int64_t step() const { return step_; }
  uint64_t at(size_t col) const { return values_[col]; }
  int line() const { return rowLine_; }

 private:
  template <class F>
  void guarded(F &&f);
  [[noreturn]] void bad(const std::string &why) const;
  bool fill();
  void next_line(const char *what, size_t longest);
  std::string keyed(const char *key);
  void split_fields();
  void read_header();
  void read_row();

  Trace t_;
  int fd_ = -1;
  uint64_t size_ = 0;    // the file's size when it was opened
  uint64_t taken_ = 0;   // bytes of the lines read so far
  std::string buf_;      // what has been read of the file and not yet taken
  size_t bufPos_ = 0;
  std::string_view line_;
  std::vector<std::string_view> fields_;
  int lineNo_ = 0;
  bool unterminated_ = false;  // the last line read had no line end
  int64_t steps_ = 0, rowsRead_ = 0;
  bool done_ = false;
  int64_t step_ = 0;
  std::vector<uint64_t> values_;
  int rowLine_ = 0;
};

struct TraceDiffOptions {
  size_t listDifferences = 10;  // how many differing values to list
};

// Compares the traces in the files `a` and `b` value by value (bit
// patterns), matching columns by kind and name and rows by step number, as
// it reads them. Prints a report once both have been read; returns true when
// every value, column and step agrees. Throws UsageError for a file that is
// no trace (A's fault first, when both have one).
bool diff_traces(const std::string &a, const std::string &b, const TraceDiffOptions &opt, std::ostream &os);

// `vqhost trace-diff A B [--list N]`: 0 identical, 1 different, 2 bad input
// (UsageError thrown).
int trace_diff_command(const std::vector<std::string> &args, std::ostream &os);

}  // namespace vqhost

#endif
