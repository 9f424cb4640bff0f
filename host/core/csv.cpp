#include "host/core/csv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/core/file_io.h"

#include "host/core/model_info.h"

namespace vqhost {

namespace {

enum class Parsed { Number, NotANumber, Overflow, Underflow };

// `out` is written only when the result is Number. Blanks around the text are ignored, and a text
// of blanks alone is NotANumber.
Parsed parse_number_text(const std::string &text, double &out) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (b == e) return Parsed::NotANumber;
  std::string t = text.substr(b, e - b);
  // Hexadecimal and other exotic forms strtod accepts are not numbers here.
  if (t.find_first_of("xXpP") != std::string::npos) return Parsed::NotANumber;
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5abc" ends early and is refused as a
  // whole.
  if (end != t.c_str() + t.size()) return Parsed::NotANumber;
  // A subnormal result (ERANGE too) is a number a double holds, rounded.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return Parsed::Overflow;
  if (errno == ERANGE && v == 0) return Parsed::Underflow;
  out = v;
  return Parsed::Number;
}

}  // namespace

bool parse_double(const std::string &text, double &out) { return parse_number_text(text, out) == Parsed::Number; }

void drop_byte_order_mark(std::string &firstLine) {
  if (firstLine.compare(0, 3, "\xEF\xBB\xBF") == 0) firstLine.erase(0, 3);
}

std::string number_problem(const std::string &text) {
  double v;
  switch (parse_number_text(text, v)) {
    case Parsed::Number: return {};
    case Parsed::Overflow: return "out of range (its magnitude is beyond the largest number, about 1.8e308)";
    case Parsed::Underflow: return "out of range (not 0, but its magnitude is below the smallest number, about 4.9e-324)";
    case Parsed::NotANumber: break;
  }
  return "not a number";
}

// A comma ends a field only outside quotes. A quoted field may have text after its closing quote,
// which is appended to it.
std::vector<std::string> split_csv_line(const std::string &line, bool &ok) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, wasQuoted = false;
  ok = true;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field stands for one quote, and the second is skipped:
        // "say ""x""" is read as say "x".
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && !wasQuoted && cur.find_first_not_of(" \t") == std::string::npos) {
      // Blanks before the opening quote are dropped. `wasQuoted` keeps a later quote in the same
      // field from opening it again.
      cur.clear();
      quoted = true;
      wasQuoted = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
      wasQuoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted) ok = false;
  // The last field has no comma after it, so "1," gives two fields, the second one empty.
  out.push_back(cur);
  return out;
}

// Wraps the text in quotes and doubles those inside, the form that split_csv_line undoes.
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

CsvTable read_csv(const std::string &path) {
  std::istringstream in(read_regular_file(path, "inputs file", kTextFileLimit));
  CsvTable t;
  t.path = path;
  std::string line;
  int lineNo = 0;
  bool haveHeader = false;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineNo == 1) drop_byte_order_mark(line);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (line.find('\0') != std::string::npos) {
      const bool utf16 = lineNo == 1 && (line.compare(0, 2, "\xFF\xFE") == 0 || line.compare(0, 2, "\xFE\xFF") == 0);
      throw UsageError(path + ":" + std::to_string(lineNo) + ": not a text file (NUL byte)" +
                       (utf16 ? std::string(": UTF-16 text; save it as UTF-8") : std::string()));
    }
    bool ok = true;
    auto fields = split_csv_line(line, ok);
    if (!ok) throw UsageError(path + ":" + std::to_string(lineNo) + ": unterminated quoted field");
    if (!haveHeader) {
      // A spreadsheet's export with another separator reads as one column.
      const size_t other = fields.size() == 1 ? fields[0].find_first_of(";\t") : std::string::npos;
      if (other != std::string::npos)
        throw UsageError(path + ":" + std::to_string(lineNo) + ": the header is one column, \"" + fields[0] +
                         "\": its fields seem separated by " + (fields[0][other] == ';' ? "';'" : "tabs") +
                         "; give comma-separated values, with '.' as the decimal point");
      // An empty name (most often a comma at the end of every line) would be
      // reported on the first row as a value that is not a number.
      for (size_t c = 0; c < fields.size(); ++c)
        if (fields[c].find_first_not_of(" \t") == std::string::npos)
          throw UsageError(path + ":" + std::to_string(lineNo) + ": column " + std::to_string(c + 1) +
                           " of the header has no name" +
                           (c + 1 == fields.size() ? " (a comma at the end of the line?)" : "") +
                           "; each column needs one: the time first, then input ports");
      t.header = fields;
      haveHeader = true;
      continue;
    }
    if (fields.size() != t.header.size())
      throw UsageError(path + ":" + std::to_string(lineNo) + ": " + std::to_string(fields.size()) +
                       " fields, but the header has " + std::to_string(t.header.size()));
    std::vector<double> row(fields.size());
    for (size_t c = 0; c < fields.size(); ++c) {
      if (!parse_double(fields[c], row[c]))
        throw UsageError(path + ":" + std::to_string(lineNo) + ": column " + std::to_string(c + 1) + " (\"" +
                         t.header[c] + "\"): " + number_problem(fields[c]) + ": \"" + fields[c] + "\"");
    }
    t.rows.push_back(std::move(row));
    t.lines.push_back(lineNo);
  }
  if (!haveHeader) throw UsageError(path + ": empty file: a header row of column names is needed");
  return t;
}

}  // namespace vqhost
