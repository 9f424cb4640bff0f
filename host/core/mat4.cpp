#include "host/core/mat4.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

// A code outside 0 to 5 gives "?" instead of indexing past the table.
std::string precision_name(int p) {
  static const char *names[] = {"double", "single", "int32", "int16", "uint16", "uint8"};
  return p >= 0 && p <= 5 ? names[p] : "?";
}

namespace {

// Builds the value byte by byte, so neither the alignment of p nor the host's own byte order
// matters. The caller must make sure four bytes are readable. Example: E8 03 00 00 read with big
// false gives 1000.
uint32_t get32(const uint8_t *p, bool big) {
  return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
             : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

double element(const uint8_t *p, int prec, bool big) {
  uint8_t b[8];
  // The width chosen here must agree with esz in read_mat4(), which decides how far apart the
  // elements lie.
  int n = prec == 0 ? 8 : prec == 1 || prec == 2 ? 4 : prec == 5 ? 1 : 2;
  for (int i = 0; i < n; ++i) b[i] = big ? p[n - 1 - i] : p[i];  // to little-endian
  switch (prec) {
    // The integer is built from the most significant byte down, and memcpy then carries its bit
    // pattern over into the double without a conversion of the value.
    case 0: { uint64_t u = 0; for (int i = 7; i >= 0; --i) u = u << 8 | b[i]; double d; std::memcpy(&d, &u, 8); return d; }
    case 1: { uint32_t u = get32(b, false); float f; std::memcpy(&f, &u, 4); return f; }
    case 2: return static_cast<int32_t>(get32(b, false));
    // The cast restores the sign: bytes FE FF make 65534, which becomes -2 here and stays 65534 in
    // the unsigned case below.
    case 3: return static_cast<int16_t>(b[0] | b[1] << 8);
    case 4: return static_cast<uint16_t>(b[0] | b[1] << 8);
    default: return b[0];
  }
}

// A bad header after a matrix of rows and no columns: that is how a MAT-file
// looks while its writer appends columns (it writes their count at the end).
[[noreturn]] void bad_header(const std::string &path, const std::string &why, const std::vector<Mat4Matrix> &before,
                             size_t left) {
  if (!before.empty() && before.back().rows > 0 && before.back().cols == 0)
    throw UsageError(path + ": matrix \"" + before.back().name + "\" has " + std::to_string(before.back().rows) +
                     " rows, no columns and " + std::to_string(left) +
                     " bytes after it: a MAT-file still being written (its run has not ended) or left incomplete "
                     "by a writer that was stopped");
  throw UsageError(why);
}

}  // namespace

std::vector<Mat4Matrix> read_mat4(const std::string &path) {
  // A regular file within the size limit, read whole: no FIFO or device, and
  // every size in a header is checked against the bytes really there before
  // anything is allocated for it.
  const std::string bytes = read_regular_file(path, "MAT-file", kModuleFileLimit);
  const std::basic_string_view<uint8_t> d(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  std::vector<Mat4Matrix> out;
  size_t pos = 0;
  if (d.empty()) throw UsageError(path + ": empty file, not a MAT-file");
  while (pos < d.size()) {
    std::string where = path + ": matrix " + std::to_string(out.size() + 1) + " at byte " + std::to_string(pos);
    const size_t left = d.size() - pos;
    if (left < 20) bad_header(path, where + ": truncated header (" + std::to_string(left) + " bytes)", out, left);
    // The byte order is the one in which the type field reads as a valid MOPT
    // number with M = 0 (little-endian) or M = 1 (big-endian).
    uint32_t le = get32(&d[pos], false), be = get32(&d[pos], true);
    bool big;
    uint32_t type;
    if (le < 1000) { big = false; type = le; }
    else if (be >= 1000 && be < 2000) { big = true; type = be; }
    else bad_header(path, where + ": not a MAT-file Level 4 matrix (type field " + std::to_string(le) + ")", out, left);
    Mat4Matrix m;
    m.type = static_cast<int32_t>(type);
    m.bigEndian = big;
    int o = type / 100 % 10;
    m.precision = type / 10 % 10;
    m.textFlag = type % 10;
    if (o != 0 || m.precision > 5 || m.textFlag > 1)
      bad_header(path, where + ": unsupported type " + std::to_string(type) +
                           (m.textFlag == 2 ? " (sparse matrices are not supported)" : ""), out, left);
    int32_t rows = static_cast<int32_t>(get32(&d[pos + 4], big));
    int32_t cols = static_cast<int32_t>(get32(&d[pos + 8], big));
    int32_t imagf = static_cast<int32_t>(get32(&d[pos + 12], big));
    int32_t namlen = static_cast<int32_t>(get32(&d[pos + 16], big));
    if (rows < 0 || cols < 0 || namlen <= 0 || (imagf != 0 && imagf != 1))
      bad_header(path,
                 where + ": bad header (rows " + std::to_string(rows) + ", columns " + std::to_string(cols) +
                     ", imaginary flag " + std::to_string(imagf) + ", name length " + std::to_string(namlen) + ")",
                 out, left);
    pos += 20;
    if (d.size() - pos < static_cast<size_t>(namlen)) bad_header(path, where + ": truncated name", out, left);
    const char *np = reinterpret_cast<const char *>(&d[pos]);
    m.name.assign(np, strnlen(np, static_cast<size_t>(namlen)));
    pos += static_cast<size_t>(namlen);
    m.rows = rows;
    m.cols = cols;
    m.complex = imagf == 1;
    size_t esz = m.precision == 0 ? 8 : m.precision <= 2 ? 4 : m.precision == 5 ? 1 : 2;
    // rows and cols are below 2^31 each, so the element count fits in 62 bits
    // and the byte count (at most 16 bytes an element) in 66: compare in
    // elements to stay clear of an overflow.
    const uint64_t n64 = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const uint64_t perElement = esz * (m.complex ? 2 : 1);
    const uint64_t data = d.size() - pos;
    if (n64 > data / perElement) {
      const std::string needText =
          n64 > UINT64_MAX / perElement ? "more than 2^64" : std::to_string(n64 * perElement);
      throw UsageError(path + ": matrix \"" + m.name + "\": data truncated: " + std::to_string(rows) + " x " +
                       std::to_string(cols) + " needs " + needText + " bytes, " + std::to_string(data) + " left");
    }
    const size_t n = static_cast<size_t>(n64);
    m.re.resize(n);
    for (size_t i = 0; i < n; ++i) m.re[i] = element(&d[pos + i * esz], m.precision, big);
    pos += n * esz;
    if (m.complex) {
      m.im.resize(n);
      for (size_t i = 0; i < n; ++i) m.im[i] = element(&d[pos + i * esz], m.precision, big);
      pos += n * esz;
    }
    out.push_back(std::move(m));
  }
  return out;
}

int32_t complete_mat4_header(const std::string &path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t h[20];
  // A file that could not be opened fails this read too, so both cases return 0.
  if (!f.read(reinterpret_cast<char *>(h), 20)) return 0;
  bool big;
  if (get32(h, false) == 0) big = false;
  else if (get32(h, true) == 1000) big = true;
  else return 0;  // only full double matrices
  uint32_t rows = get32(h + 4, big), cols = get32(h + 8, big), imagf = get32(h + 12, big),
           namlen = get32(h + 16, big);
  // A nonzero column count means that there is nothing to complete. Zero rows must be refused
  // because rows is a divisor below.
  if (cols != 0 || rows == 0 || imagf != 0 || namlen == 0 || namlen > 4096) return 0;
  f.seekg(0, std::ios::end);
  auto size = static_cast<uint64_t>(f.tellg());
  // Keeps the unsigned subtraction in the next step from wrapping.
  if (size <= 20ull + namlen) return 0;
  // Everything after the name counts as data of the one matrix. Example: 100 bytes, a 5-byte name
  // and 3 rows leave 75 bytes, so n = 75 / 24 = 3 columns, and the file is later cut to 20 + 5 +
  // 72 = 97 bytes.
  uint64_t n = (size - 20 - namlen) / (8ull * rows);
  if (n == 0 || n > 0x7fffffff) return 0;
  uint8_t c[4];
  for (int i = 0; i < 4; ++i) c[i] = big ? static_cast<uint8_t>(n >> (24 - 8 * i)) : static_cast<uint8_t>(n >> (8 * i));
  // The column count is the third 4-byte field, so it starts at byte 8.
  f.seekp(8);
  f.write(reinterpret_cast<char *>(c), 4);
  // Closing first pushes buffered bytes out, so the test after it also sees a write that failed
  // late, and the stream is done with the file before it is resized.
  f.close();
  if (!f) return 0;
  // A column cut short at the end is dropped, so that every reader accepts the file.
  std::error_code ec;
  std::filesystem::resize_file(path, 20ull + namlen + n * 8ull * rows, ec);
  return static_cast<int32_t>(n);
}

}  // namespace vqhost
