// MAT-file Level 4 header writer and the three phases of a ToFile block.
#include "runtime/rt_tofile.h"

#include <cstring>

#include "runtime/rt_byteorder.h"

namespace {

// A file stops growing before this many elements (time rows included).
constexpr int64_t kMaxElements = 99999999;

bool past_limit(int32_t count, int32_t rows) {
  return static_cast<int64_t>(count) * rows + 1 > kMaxElements;
}

bool write_int32(FILE *file, int32_t v) { return std::fwrite(&v, sizeof v, 1, file) == 1; }

}  // namespace

int32_t rt_WriteMat4FileHeader(FILE *file, int32_t rows, int32_t columns, const char *name) {
  // Type: IEEE big-endian double full matrix (1000) or little-endian (0), by
  // the processor's byte order found at run time.
  const int32_t type = vq_rt::little_endian() ? 0 : 1000;
  const int32_t nameLength = static_cast<int32_t>(std::strlen(name)) + 1;

  if (!write_int32(file, type)) return 1;
  if (!write_int32(file, rows)) return 1;
  if (!write_int32(file, columns)) return 1;
  if (!write_int32(file, 0)) return 1;  // imaginary flag
  if (!write_int32(file, nameLength)) return 1;
  if (std::fwrite(name, 1, static_cast<size_t>(nameLength), file) !=
      static_cast<size_t>(nameLength)) {
    return 1;
  }
  return 0;
}

int32_t rt_ToFileOpen(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                      const char **errorText) {
  FILE *f = std::fopen(blk->fileName, "wb");
  if (f == nullptr) {
    *errorText = blk->errCreate;
    return 1;
  }
  if (rt_WriteMat4FileHeader(f, blk->rows, 0, blk->variableName) != 0) {
    *errorText = blk->errHeader;
    std::fclose(f);  // the handle is not kept, so it is not left open either
    return 1;
  }
  iwork->Count = 0;
  iwork->Decimation = -1;
  *pwork = f;
  return 0;
}

// Step thread, major steps only: allocates nothing; prints only the one
// element-limit notice.
int32_t rt_ToFileLog(const ToFileBlock *blk, void *pwork, ToFileIWork *iwork, double time,
                     const double *values, const char **errorText) {
  ++iwork->Decimation;
  if (past_limit(iwork->Count, blk->rows)) return 0;  // element limit reached: write nothing
  FILE *f = static_cast<FILE *>(pwork);
  if (f == nullptr) return 0;
  iwork->Decimation = 0;

  const int32_t rows = blk->rows;
  if (rows < 1 || rows > VQ_TOFILE_MAX_ROWS) {
    *errorText = blk->errWrite;
    return 1;
  }
  double column[VQ_TOFILE_MAX_ROWS];
  column[0] = time;
  for (int32_t i = 1; i < rows; ++i) column[i] = values[i - 1];
  if (std::fwrite(column, sizeof(double), static_cast<size_t>(rows), f) !=
      static_cast<size_t>(rows)) {
    *errorText = blk->errWrite;
    return 1;
  }
  ++iwork->Count;
  if (past_limit(iwork->Count, rows)) std::fputs(blk->limitNotice, stdout);
  return 0;
}

int32_t rt_ToFileClose(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                       const char **errorText) {
  FILE *f = static_cast<FILE *>(*pwork);
  if (f == nullptr) return 0;  // never opened
  const int closed = std::fclose(f);
  *pwork = nullptr;  // the stream is gone whatever fclose reported
  if (closed != 0) {
    *errorText = blk->errClose;
    return 1;
  }
  f = std::fopen(blk->fileName, "r+b");
  if (f == nullptr) {
    *errorText = blk->errReopen;
    return 1;
  }
  if (rt_WriteMat4FileHeader(f, blk->rows, iwork->Count, blk->variableName) != 0) {
    *errorText = blk->errRewrite;  // the file is still closed below
  }
  if (std::fclose(f) != 0) {
    *errorText = blk->errClose;
    return 1;
  }
  return 0;
}
