// MAT-file Level 4 reading: one or more matrices per file, each with its own
// header; either byte order (type field 0 little-endian, 1000 big-endian).
#ifndef VQHOST_MAT4_H
#define VQHOST_MAT4_H

#include <cstdint>
#include <string>
#include <vector>

namespace vqhost {

struct Mat4Matrix {
  std::string name;
  int32_t type = 0;       // the type field as stored (MOPT)
  bool bigEndian = false;
  int precision = 0;      // P: 0 double, 1 single, 2 int32, 3 int16, 4 uint16, 5 uint8
  int textFlag = 0;       // T: 0 numeric, 1 text
  int32_t rows = 0, cols = 0;
  bool complex = false;
  std::vector<double> re, im;  // column after column
  double at(int32_t r, int32_t c) const { return re[static_cast<size_t>(c) * rows + r]; }
};

// Throws UsageError naming the file and the matrix on a malformed file.
std::vector<Mat4Matrix> read_mat4(const std::string &path);

std::string precision_name(int p);

// A single-matrix double MAT-file whose header still says 0 columns (the
// writer did not finish it) gets the column count its data holds. Returns
// that count, 0 when the file was left as it was.
int32_t complete_mat4_header(const std::string &path);

}  // namespace vqhost

#endif
