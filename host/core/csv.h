// Comma-separated values as vqhost reads and writes them: a header row of
// names, then rows of numbers. Fields may be quoted ("a, b" or "say ""x""");
// names keep their inner and outer blanks.
#ifndef VQHOST_CSV_H
#define VQHOST_CSV_H

#include <cstdio>
#include <string>
#include <vector>

namespace vqhost {

struct CsvTable {
  std::string path;
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  std::vector<int> lines;  // the file's line number of each row
};

// Reads a whole file. Throws UsageError naming the file, line and column on a
// malformed file (unterminated quote, wrong number of fields, a value that is
// not a number, no header).
CsvTable read_csv(const std::string &path);

// Splits one record into fields; `ok` is false on an unterminated quote.
std::vector<std::string> split_csv_line(const std::string &line, bool &ok);

// A field quoted when it needs to be.
std::string csv_field(const std::string &s);

// Parses a whole text as a double ("1.5", "-2e3", "nan", "inf"); false otherwise,
// also for a number a double cannot hold: beyond about 1.8e308 in magnitude,
// or not 0 but so small (below about 4.9e-324) that it would be 0.
bool parse_double(const std::string &text, double &out);
// Why parse_double refuses `text`: "out of range (...)" or "not a number";
// empty when it takes it.
std::string number_problem(const std::string &text);

// Drops a UTF-8 byte order mark (as an editor may write one) from the start of
// a file's first line.
void drop_byte_order_mark(std::string &firstLine);

}  // namespace vqhost

#endif
