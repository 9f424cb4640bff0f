// MAT-file Level 4 header writer and the three phases of a ToFile block.
#include "runtime/rt_tofile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/rt_byteorder.h"

namespace {

// A file stops growing before this many elements (time rows included).
constexpr int64_t kMaxElements = 99999999;

// Beginning of every header-rewrite message (VQ_TOFILE_BLOCK).
constexpr char kRewritePrefix[] = "Error writing header for ";

bool past_limit(int32_t count, int32_t rows) {
  return static_cast<int64_t>(count) * rows + 1 > kMaxElements;
}

bool write_int32(FILE *file, int32_t v) { return std::fwrite(&v, sizeof v, 1, file) == 1; }

// Bytes of a block's header: five 32-bit integers and the name with its zero byte.
int64_t header_length(const ToFileBlock *blk) {
  return 20 + static_cast<int64_t>(std::strlen(blk->variableName)) + 1;
}

// Size of a regular file; false for anything else (a device, a pipe), whose
// size says nothing about what was written to it.
bool regular_size(const struct stat &st, int64_t *size) {
  if (!S_ISREG(st.st_mode)) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

// A message of the terminate phase. What the caller hears of that phase is
// its first failing close or reopen, and an error the run had before it stays
// the run's error; so a message replaces only that of a failed header
// rewrite of an earlier file, or none.
void record(const char **errorText, const char *message) {
  if (*errorText == nullptr ||
      std::strncmp(*errorText, kRewritePrefix, sizeof kRewritePrefix - 1) == 0) {
    *errorText = message;
  }
}

// A regular file shorter than its header holds nothing a reader could use,
// and no reader could open it: it is not left behind.
void remove_if_headerless(const ToFileBlock *blk) {
  struct stat st;
  int64_t size = 0;
  if (::stat(blk->fileName, &st) == 0 && regular_size(st, &size) && size < header_length(blk)) {
    std::remove(blk->fileName);
  }
}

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
    // The handle is not kept, so the file is not left open either, and
    // without its header it is no MAT-file: it goes.
    std::fclose(f);
    remove_if_headerless(blk);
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
  // Counted on in 32 bits as the target does, wrapping instead of overflowing
  // (a restored snapshot may hold any value).
  iwork->Decimation = static_cast<int32_t>(static_cast<uint32_t>(iwork->Decimation) + 1u);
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

// Terminate phase. Every file is closed and rewritten whatever failed before
// it: a model's terminate function goes on with its next file. The header gets the number of complete columns the file holds,
// which is what a reader will find behind it; Count can say otherwise (a
// column written only in part before a write failure, a snapshot restore
// that set Count back or to any other value). A partial column at the end is
// cut off.
void rt_ToFileClose(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                    const char **errorText) {
  FILE *f = static_cast<FILE *>(*pwork);
  if (f == nullptr) return;  // never opened
  *pwork = nullptr;            // the stream is gone whatever fclose reports
  if (std::fclose(f) != 0) record(errorText, blk->errClose);  // the file is still there

  const int64_t headerLength = header_length(blk);
  const int64_t columnBytes = static_cast<int64_t>(blk->rows) * 8;
  f = std::fopen(blk->fileName, "r+b");
  if (f == nullptr) {
    record(errorText, blk->errReopen);
    // The header on the file still says 0 columns: the data behind it is cut
    // off, so that the file stays one a reader opens.
    struct stat st;
    int64_t size = 0;
    if (::stat(blk->fileName, &st) == 0 && regular_size(st, &size) && size > headerLength) {
      (void)::truncate(blk->fileName, static_cast<off_t>(headerLength));
    }
    remove_if_headerless(blk);
    return;
  }

  const int fd = ::fileno(f);
  struct stat st;
  int64_t size = 0;
  const bool regular = ::fstat(fd, &st) == 0 && regular_size(st, &size);
  int32_t columns = iwork->Count;
  if (regular && columnBytes > 0) {
    int64_t complete = size > headerLength ? (size - headerLength) / columnBytes : 0;
    if (complete > INT32_MAX) complete = INT32_MAX;
    columns = static_cast<int32_t>(complete);
    const int64_t end = headerLength + complete * columnBytes;
    if (size > end) (void)::ftruncate(fd, static_cast<off_t>(end));
  }

  // The header goes out before the close, so that a close that fails cannot
  // take it along.
  if (rt_WriteMat4FileHeader(f, blk->rows, columns, blk->variableName) != 0 ||
      std::fflush(f) != 0) {
    record(errorText, blk->errRewrite);
    if (regular) {
      // Part of the new header may have reached the file: the data is cut to
      // the column count the file now says.
      std::fflush(f);
      std::clearerr(f);
      int32_t onFile = 0;
      if (std::fseek(f, 8, SEEK_SET) == 0 && std::fread(&onFile, sizeof onFile, 1, f) == 1 &&
          onFile >= 0 && onFile < columns) {
        (void)::ftruncate(fd, static_cast<off_t>(headerLength + onFile * columnBytes));
      }
    }
  }
  if (std::fclose(f) != 0) record(errorText, blk->errClose);
  remove_if_headerless(blk);
}
