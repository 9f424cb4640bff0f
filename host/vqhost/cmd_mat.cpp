// vqhost mat: list the matrices of a MAT-file and convert them to CSV.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "host/core/csv.h"
#include "host/core/mat4.h"
#include "host/vqhost/cli.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

namespace {

void write_matrix_csv(std::ostream &o, const Mat4Matrix &m) {
  for (int32_t r = 0; r < m.rows; ++r) o << (r ? "," : "") << csv_field(m.name + "(" + std::to_string(r + 1) + ")");
  if (m.complex)
    for (int32_t r = 0; r < m.rows; ++r) o << "," << csv_field(m.name + "(" + std::to_string(r + 1) + ") imag");
  o << "\n";
  char buf[40];
  for (int32_t c = 0; c < m.cols; ++c) {
    for (int32_t r = 0; r < m.rows; ++r) {
      std::snprintf(buf, sizeof buf, "%.17g", m.at(r, c));
      o << (r ? "," : "") << buf;
    }
    if (m.complex)
      for (int32_t r = 0; r < m.rows; ++r) {
        std::snprintf(buf, sizeof buf, "%.17g", m.im[static_cast<size_t>(c) * m.rows + r]);
        o << "," << buf;
      }
    o << "\n";
  }
}

}  // namespace

int cmd_mat(Args &a) {
  std::string path, out;
  bool csv = false;
  while (a.more()) {
    std::string s = a.next("");
    if (s == "--csv") {
      out = a.next(s);
      csv = true;
    } else if (s.rfind("--", 0) == 0) throw UsageError("unknown option for mat: " + s + " (valid: --csv OUT)");
    else if (path.empty()) path = s;
    else throw UsageError("mat takes one MAT-file, got a second: " + s);
  }
  if (path.empty()) throw UsageError("mat needs a MAT-file");
  auto mats = read_mat4(path);
  if (!csv || out != "-") {
    std::cout << path << ": " << mats.size() << " matri" << (mats.size() == 1 ? "x" : "ces") << "\n";
    for (const auto &m : mats) {
      std::cout << "  \"" << m.name << "\"  " << m.rows << " x " << m.cols << "  " << precision_name(m.precision)
                << (m.textFlag ? " text" : "") << (m.complex ? " complex" : " real") << ", "
                << (m.bigEndian ? "big-endian" : "little-endian") << " (type " << m.type << ")";
      if (m.rows > 0 && m.cols > 0)
        std::cout << ", row 1 from " << format_double(m.at(0, 0)) << " to " << format_double(m.at(0, m.cols - 1));
      std::cout << "\n";
    }
  }
  if (!csv) return 0;
  if (out == "-") {
    for (size_t k = 0; k < mats.size(); ++k) {
      if (k) std::cout << "\n";
      write_matrix_csv(std::cout, mats[k]);
    }
    return 0;
  }
  for (size_t k = 0; k < mats.size(); ++k) {
    fs::path target = out;
    if (mats.size() > 1) {
      // One file per matrix: OUT's name with the matrix's position and name.
      std::string safe;
      for (char c : mats[k].name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
      target = fs::path(out).parent_path() /
               (fs::path(out).stem().string() + "_" + std::to_string(k + 1) + "_" + safe + ".csv");
    }
    std::ofstream o(target, std::ios::binary | std::ios::trunc);
    if (!o) throw UsageError("cannot write " + target.string() + ": " + std::strerror(errno));
    write_matrix_csv(o, mats[k]);
    if (!o) throw UsageError("cannot write " + target.string());
    std::cout << "  wrote " << target.string() << "\n";
  }
  return 0;
}

}  // namespace vqhost::cli
