// vqhost mat: list the matrices of a MAT-file and convert them to CSV.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "host/core/csv.h"
#include "host/core/file_io.h"
#include "host/core/mat4.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

namespace {

const char kMatUsage[] =
    "usage: vqhost mat FILE.mat [--csv OUT]\n"
    "  List the matrices of a MAT-file (Level 4, either byte order): name, size,\n"
    "  precision, byte order and the first and last value of row 1 (of a module's\n"
    "  MAT-file: the time of the first and of the last column).\n"
    "  --csv OUT  write each matrix as CSV, one line per matrix column; a file with\n"
    "             several matrices gives OUT_<k>_<name>.csv for each; OUT '-' writes\n"
    "             them to the standard output, separated by an empty line; a\n"
    "             matrix of no rows has no fields, and its CSV is empty\n"
    "  --help     this text\n"
    "  Exit status: 0 done, 1 an output could not be written, 2 bad arguments or a\n"
    "  file that is not a MAT-file.\n";

// Writes one matrix as CSV through `put`, in pieces of about 64 KiB. A
// matrix of no rows has no fields to write: its CSV is empty (no header and
// no lines of no fields, which CSV readers would take for empty records).
void write_matrix_csv(const std::function<void(const std::string &)> &put, const Mat4Matrix &m) {
  if (m.rows == 0) return;
  std::string o;
  for (int32_t r = 0; r < m.rows; ++r) o += (r ? "," : "") + csv_field(m.name + "(" + std::to_string(r + 1) + ")");
  if (m.complex)
    for (int32_t r = 0; r < m.rows; ++r) o += "," + csv_field(m.name + "(" + std::to_string(r + 1) + ") imag");
  o += "\n";
  char buf[40];
  for (int32_t c = 0; c < m.cols; ++c) {
    for (int32_t r = 0; r < m.rows; ++r) {
      std::snprintf(buf, sizeof buf, "%.17g", m.at(r, c));
      if (r) o += ',';
      o += buf;
    }
    if (m.complex)
      for (int32_t r = 0; r < m.rows; ++r) {
        std::snprintf(buf, sizeof buf, "%.17g", m.im[static_cast<size_t>(c) * m.rows + r]);
        o += ',';
        o += buf;
      }
    o += "\n";
    if (o.size() >= 65536) {
      put(o);
      o.clear();
    }
  }
  put(o);
}

void list_matrices(const std::string &path, const std::vector<Mat4Matrix> &mats) {
  std::cout << path << ": " << mats.size() << " matri" << (mats.size() == 1 ? "x" : "ces") << "\n";
  for (const auto &m : mats) {
    std::cout << "  \"" << m.name << "\"  " << m.rows << " x " << m.cols << "  " << precision_name(m.precision)
              << (m.textFlag ? " text" : "") << (m.complex ? " complex" : " real") << ", "
              << (m.bigEndian ? "big-endian" : "little-endian") << " (type " << m.type << ")";
    // An empty matrix has no element to show. The two values are the first and last of the row,
    // not its minimum and maximum: a row 0, 5, 2 reads from 0 to 2.
    if (m.rows > 0 && m.cols > 0)
      std::cout << ", row 1 from " << format_double(m.at(0, 0)) << " to " << format_double(m.at(0, m.cols - 1));
    std::cout << "\n";
  }
}

// Where matrix k of `count` goes: OUT itself for a single matrix, else OUT's
// name with the matrix's position and name.
fs::path csv_target(const std::string &out, size_t k, size_t count, const std::string &name) {
  if (count == 1) return out;
  std::string safe;
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  // With OUT res/run.csv, the second of three matrices, named "a b", goes to res/run_2_a_b.csv.
  // The position keeps targets apart when two names become the same after replacement.
  return fs::path(out).parent_path() / (fs::path(out).stem().string() + "_" + std::to_string(k + 1) + "_" + safe + ".csv");
}

// Every target is checked before any is written: a file can be made there
// (a new one in a directory that may be written; an existing one, or a
// device, is written in place), it is not the MAT-file being read, and no
// run is writing it (a run's --csv).
void check_targets(const std::string &path, const std::string &out, const std::vector<Mat4Matrix> &mats) {
  for (size_t k = 0; k < mats.size(); ++k) {
    const fs::path target = csv_target(out, k, mats.size(), mats[k].name);
    std::error_code ec;
    if (fs::is_directory(target, ec))
      throw UsageError("--csv " + target.string() + " is a directory; give a file name");
    check_output_place("--csv", target.string(), !fs::exists(target, ec));
    check_not_locked("--csv", target.string());
    if (fs::equivalent(target, path, ec))
      throw UsageError("--csv " + target.string() + " is the MAT-file being read; give another file name");
  }
}

}  // namespace

int cmd_mat(Args &a) {
  std::string path, out;
  bool csv = false;
  while (a.more()) {
    std::string s = a.next("");
    if (is_help(s)) return print_help(kMatUsage);
    if (s == "--csv") {
      // The later one would win unseen.
      if (csv) throw UsageError("--csv is given twice");
      out = a.next(s);
      csv = true;
    } else if (s.rfind("--", 0) == 0) throw UsageError("unknown option for mat: " + s + " (valid: --csv OUT, --help)");
    else if (path.empty()) path = s;
    else throw UsageError("mat takes one MAT-file, got a second: " + s);
  }
  if (path.empty()) throw UsageError("mat needs a MAT-file (vqhost mat --help)");
  if (csv && out.empty()) throw UsageError("--csv needs a file name or '-'");
  // A module's MAT-file whose run goes on (the run holds it locked): the module
  // writes the column count when the run ends, so what is there by now (no
  // bytes yet, or rows without columns) is no matrix to read.
  if (TargetLock(place_of(path)).busy())
    throw UsageError(path + ": a run is writing this MAT-file (the file is locked); its module completes it when "
                            "the run ends: read it then");
  auto mats = read_mat4(path);
  if (csv && out != "-") check_targets(path, out, mats);
  if (!csv || out != "-") list_matrices(path, mats);
  if (!csv) {
    finish_stdout();
    return 0;
  }
  if (out == "-") {
    for (size_t k = 0; k < mats.size(); ++k) {
      if (k) std::cout << "\n";
      write_matrix_csv(
          [](const std::string &piece) {
            // Checked as it goes: the reason is only known at the failing write.
            errno = 0;
            if (!(std::cout << piece)) throw RunError("cannot write the standard output: " + stdout_reason(errno));
          },
          mats[k]);
    }
    finish_stdout();
    return 0;
  }
  for (size_t k = 0; k < mats.size(); ++k) {
    // Complete or not at all: a conversion cut short (a full disk, Ctrl-C)
    // leaves no CSV that reads as whole, and an earlier one stays.
    fs::path target = csv_target(out, k, mats.size(), mats[k].name);
    write_whole_file(target.string(), [&](OutputFile &o) {
      write_matrix_csv([&](const std::string &piece) { o.write(piece); }, mats[k]);
    });
    std::cout << "  wrote " << target.string() << (mats[k].rows == 0 ? " (empty: the matrix has no rows)" : "")
              << "\n";
  }
  finish_stdout();
  return 0;
}

}  // namespace vqhost::cli
