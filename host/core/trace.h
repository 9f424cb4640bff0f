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
#include <vector>

namespace vqhost {

struct TraceColumn {
  std::string kind;  // "time", "input", "output" or "signal"
  std::string name;
};

struct Trace {
  std::string path;
  std::string model;
  uint64_t baseStep = 0;                 // bit pattern
  std::vector<TraceColumn> columns;      // column 0 is the time
  std::vector<int64_t> steps;            // step number of each row
  std::vector<uint64_t> values;          // row after row, columns.size() per row
  std::vector<int> lines;                // file line of each row

  size_t rows() const { return steps.size(); }
  uint64_t at(size_t row, size_t col) const { return values[row * columns.size() + col]; }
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

// Reads a whole trace. Throws UsageError naming the file and the line on a
// malformed file.
Trace read_trace(const std::string &path);

struct TraceDiffOptions {
  size_t listDifferences = 10;  // how many differing values to list
};

// Compares two traces value by value (bit patterns), matching columns by kind
// and name and rows by step number. Prints a report; returns true when every
// value, column and step agrees.
bool diff_traces(const Trace &a, const Trace &b, const TraceDiffOptions &opt, std::ostream &os);

// `vqhost trace-diff A B [--list N]`: 0 identical, 1 different, 2 bad input
// (UsageError thrown).
int trace_diff_command(const std::vector<std::string> &args, std::ostream &os);

}  // namespace vqhost

#endif
