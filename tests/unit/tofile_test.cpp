// The ToFile block piece: file layout, the decimation counter, the element
// limit and every failure path with its message. Each test runs in a fresh
// temporary directory, so the blocks use relative file names as the models do.
// Write failures come from /dev/full behind a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/rt_tofile.h"

namespace {

const bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

std::vector<unsigned char> read_file(const char *name) {
  std::vector<unsigned char> data;
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) return data;
  unsigned char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// Integer at byte offset `at`, in big-endian order (as on the target) or the
// processor's order.
int32_t be32(const std::vector<unsigned char> &d, size_t at) {
  return static_cast<int32_t>((uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) |
                              (uint32_t(d[at + 2]) << 8) | uint32_t(d[at + 3]));
}
int32_t native32(const std::vector<unsigned char> &d, size_t at) {
  int32_t v;
  std::memcpy(&v, &d[at], 4);
  return v;
}
double native64(const std::vector<unsigned char> &d, size_t at) {
  double v;
  std::memcpy(&v, &d[at], 8);
  return v;
}

// A block whose texts are built at run time (for names no literal can have).
struct DynBlock {
  std::string file, var, create, header, write, close, reopen, rewrite, notice;
  ToFileBlock blk;
  DynBlock(const std::string &f, const std::string &v, int32_t rows)
      : file(f), var(v), create("Error creating .mat file " + f),
        header("Error writing mat file header to file " + f), write("Error writing to MAT-file " + f),
        close("Error closing MAT-file " + f), reopen("Error reopening MAT-file " + f),
        rewrite("Error writing header for " + v + " to MAT-file " + f), notice("notice " + f) {
    blk = {file.c_str(),  var.c_str(),    rows,          create.c_str(),  header.c_str(),
           write.c_str(), close.c_str(), reopen.c_str(), rewrite.c_str(), notice.c_str()};
  }
};

const ToFileBlock kThrust = VQ_TOFILE_BLOCK("thrust_g.mat", "thrust_g", 4);
const ToFileBlock kUdt = VQ_TOFILE_BLOCK("u_d_t.mat", "u_d_t", 2);
const ToFileBlock kFull = VQ_TOFILE_BLOCK("full.mat", "full", 4);

class ToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vq_tofile_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldDir_), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  char oldDir_[4096];
  std::string dir_;
};

TEST_F(ToFile, BlockTextsCarryTheirNames) {
  EXPECT_STREQ(kThrust.fileName, "thrust_g.mat");
  EXPECT_STREQ(kThrust.variableName, "thrust_g");
  EXPECT_EQ(kThrust.rows, 4);
  EXPECT_STREQ(kThrust.errCreate, "Error creating .mat file thrust_g.mat");
  EXPECT_STREQ(kThrust.errHeader, "Error writing mat file header to file thrust_g.mat");
  EXPECT_STREQ(kThrust.errWrite, "Error writing to MAT-file thrust_g.mat");
  EXPECT_STREQ(kThrust.errClose, "Error closing MAT-file thrust_g.mat");
  EXPECT_STREQ(kThrust.errReopen, "Error reopening MAT-file thrust_g.mat");
  EXPECT_STREQ(kThrust.errRewrite, "Error writing header for thrust_g to MAT-file thrust_g.mat");
  EXPECT_STREQ(kThrust.limitNotice,
               "*** The ToFile block will stop logging data before\n"
               "    the simulation has ended, because it has reached\n"
               "    the maximum number of elements (100000000)\n"
               "    allowed in MAT-file thrust_g.mat.\n");
}

TEST_F(ToFile, HeaderWriterLayout) {
  FILE *f = std::fopen("h.mat", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rt_WriteMat4FileHeader(f, 4, 7, "thrust_g"), 0);
  std::fclose(f);
  const std::vector<unsigned char> d = read_file("h.mat");
  ASSERT_EQ(d.size(), 20u + 9u);
  // The type follows the processor's byte order: 1000 big-endian, 0 little-endian.
  if (kLittle) {
    EXPECT_EQ(native32(d, 0), 0);
  } else {
    EXPECT_EQ(be32(d, 0), 1000);
    EXPECT_EQ(d[2], 0x03);
    EXPECT_EQ(d[3], 0xE8);
  }
  EXPECT_EQ(native32(d, 4), 4);
  EXPECT_EQ(native32(d, 8), 7);
  EXPECT_EQ(native32(d, 12), 0);
  EXPECT_EQ(native32(d, 16), 9);
  EXPECT_EQ(std::memcmp(&d[20], "thrust_g\0", 9), 0);
}

TEST_F(ToFile, OpenLogCloseWritesColumnsAndTheFinalHeader) {
  void *pwork = nullptr;
  ToFileIWork iw{77, 77};
  const char *err = nullptr;
  ASSERT_EQ(rt_ToFileOpen(&kThrust, &pwork, &iw, &err), 0);
  ASSERT_NE(pwork, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(iw.Count, 0);
  EXPECT_EQ(iw.Decimation, -1);

  for (int k = 0; k < 3; ++k) {
    const double values[3] = {k + 0.5, -1.0 * k, 1.0e300};
    ASSERT_EQ(rt_ToFileLog(&kThrust, pwork, &iw, k * 0.01, values, &err), 0);
    EXPECT_EQ(iw.Decimation, 0);
    EXPECT_EQ(iw.Count, k + 1);
  }
  // Before termination the header still says 0 columns, with the data after it
  // once what was logged is flushed.
  ASSERT_EQ(rt_ToFileFlush(pwork), 0);
  std::vector<unsigned char> d = read_file("thrust_g.mat");
  ASSERT_EQ(d.size(), 29u + 3u * 4u * 8u);
  EXPECT_EQ(native32(d, 8), 0);

  rt_ToFileClose(&kThrust, &pwork, &iw, &err);
  EXPECT_EQ(pwork, nullptr);
  EXPECT_EQ(err, nullptr);
  d = read_file("thrust_g.mat");
  ASSERT_EQ(d.size(), 29u + 3u * 4u * 8u);
  EXPECT_EQ(native32(d, 0), kLittle ? 0 : 1000);
  EXPECT_EQ(native32(d, 4), 4);
  EXPECT_EQ(native32(d, 8), 3);
  EXPECT_EQ(native32(d, 12), 0);
  EXPECT_EQ(native32(d, 16), 9);
  for (int k = 0; k < 3; ++k) {
    const size_t at = 29 + k * 32;
    EXPECT_EQ(native64(d, at), k * 0.01);
    EXPECT_EQ(native64(d, at + 8), k + 0.5);
    EXPECT_EQ(native64(d, at + 16), -1.0 * k);
    EXPECT_EQ(native64(d, at + 24), 1.0e300);
  }
  // Closing again is a no-op for a closed block.
  rt_ToFileClose(&kThrust, &pwork, &iw, &err);
  EXPECT_EQ(err, nullptr);
}

TEST_F(ToFile, ASecondStartTruncates) {
  void *pwork = nullptr;
  ToFileIWork iw{};
  const char *err = nullptr;
  const double v = 1.0;
  ASSERT_EQ(rt_ToFileOpen(&kUdt, &pwork, &iw, &err), 0);
  for (int k = 0; k < 5; ++k) rt_ToFileLog(&kUdt, pwork, &iw, k * 0.01, &v, &err);
  rt_ToFileClose(&kUdt, &pwork, &iw, &err);
  ASSERT_EQ(rt_ToFileOpen(&kUdt, &pwork, &iw, &err), 0);
  rt_ToFileLog(&kUdt, pwork, &iw, 0.0, &v, &err);
  rt_ToFileClose(&kUdt, &pwork, &iw, &err);
  const std::vector<unsigned char> d = read_file("u_d_t.mat");
  EXPECT_EQ(d.size(), 26u + 16u);
  EXPECT_EQ(native32(d, 8), 1);
}

TEST_F(ToFile, NullHandleWritesNothingButCountsTheStep) {
  ToFileIWork iw{0, -1};
  const char *err = nullptr;
  const double v[3] = {1, 2, 3};
  EXPECT_EQ(rt_ToFileLog(&kThrust, nullptr, &iw, 0.0, v, &err), 0);
  EXPECT_EQ(rt_ToFileLog(&kThrust, nullptr, &iw, 0.01, v, &err), 0);
  EXPECT_EQ(iw.Decimation, 1);
  EXPECT_EQ(iw.Count, 0);
  EXPECT_EQ(err, nullptr);
  void *pwork = nullptr;
  rt_ToFileClose(&kThrust, &pwork, &iw, &err);  // never opened: skipped
  EXPECT_EQ(err, nullptr);
}

TEST_F(ToFile, ElementLimitStopsLoggingAndNoticesOnce) {
  struct Case {
    int32_t rows, presetCount, writes;  // writes possible from the preset on
  } const cases[] = {
      {4, 24999999, 1}, {4, 24999998, 2}, {3, 33333332, 1}, {2, 49999999, 1}, {2, 49999998, 2},
  };
  for (const Case &c : cases) {
    DynBlock b("limit.mat", "limit", c.rows);
    b.notice = std::string(
                   "*** The ToFile block will stop logging data before\n"
                   "    the simulation has ended, because it has reached\n"
                   "    the maximum number of elements (100000000)\n"
                   "    allowed in MAT-file ") +
               b.file + ".\n";
    b.blk.limitNotice = b.notice.c_str();
    void *pwork = nullptr;
    ToFileIWork iw{};
    const char *err = nullptr;
    ASSERT_EQ(rt_ToFileOpen(&b.blk, &pwork, &iw, &err), 0);
    iw.Count = c.presetCount;
    const double values[3] = {1.0, 2.0, 3.0};
    testing::internal::CaptureStdout();
    for (int k = 0; k < c.writes + 3; ++k) {
      ASSERT_EQ(rt_ToFileLog(&b.blk, pwork, &iw, k * 0.01, values, &err), 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, b.notice) << c.rows << " rows";  // once
    EXPECT_EQ(iw.Count, c.presetCount + c.writes);
    EXPECT_GT(int64_t(iw.Count) * c.rows + 1, 99999999);
    EXPECT_LE(int64_t(iw.Count) * c.rows, 100000000);
    EXPECT_EQ(iw.Decimation, 3);  // counted on at every step after the last write
    ASSERT_EQ(rt_ToFileFlush(pwork), 0);
    const std::vector<unsigned char> d = read_file("limit.mat");
    EXPECT_EQ(d.size(), 26u + size_t(c.writes) * size_t(c.rows) * 8u);
    rt_ToFileClose(&b.blk, &pwork, &iw, &err);
    // The header counts the columns the file holds, not Count.
    EXPECT_EQ(native32(read_file("limit.mat"), 8), c.writes);
    EXPECT_EQ(err, nullptr);
  }
}

TEST_F(ToFile, CreationFailure) {
  ASSERT_EQ(mkdir("thrust_g.mat", 0755), 0);  // a directory in the file's place
  void *pwork = nullptr;
  ToFileIWork iw{5, 5};
  const char *err = nullptr;
  EXPECT_EQ(rt_ToFileOpen(&kThrust, &pwork, &iw, &err), 1);
  EXPECT_EQ(err, kThrust.errCreate);
  EXPECT_STREQ(err, "Error creating .mat file thrust_g.mat");
  EXPECT_EQ(pwork, nullptr);
}

TEST_F(ToFile, HeaderWriteFailureAtStart) {
  // A name longer than the stream's buffer goes straight to the device.
  ASSERT_EQ(symlink("/dev/full", "full.mat"), 0);
  DynBlock b("full.mat", std::string(40000, 'v'), 4);
  void *pwork = nullptr;
  ToFileIWork iw{5, 5};
  const char *err = nullptr;
  EXPECT_EQ(rt_ToFileOpen(&b.blk, &pwork, &iw, &err), 1);
  EXPECT_EQ(err, b.blk.errHeader);
  EXPECT_STREQ(err, "Error writing mat file header to file full.mat");
  EXPECT_EQ(pwork, nullptr);  // the handle is not stored
}

TEST_F(ToFile, WriteFailureStopsTheStep) {
  ASSERT_EQ(symlink("/dev/full", "full.mat"), 0);
  void *pwork = nullptr;
  ToFileIWork iw{};
  const char *err = nullptr;
  ASSERT_EQ(rt_ToFileOpen(&kFull, &pwork, &iw, &err), 0);
  const double v[3] = {1, 2, 3};
  int32_t rc = 0;
  int k = 0;
  for (; k < 100000 && rc == 0; ++k) rc = rt_ToFileLog(&kFull, pwork, &iw, k * 0.01, v, &err);
  ASSERT_EQ(rc, 1) << "no write failed on /dev/full";
  EXPECT_EQ(err, kFull.errWrite);
  EXPECT_STREQ(err, "Error writing to MAT-file full.mat");
  EXPECT_EQ(iw.Count, k - 1);  // the failed column is not counted
  // The first buffer fails; the step that hands over the second one reports it,
  // whenever the writer got to it.
  EXPECT_EQ(iw.Count, 2 * VQ_TOFILE_BUFFER_COLUMNS);
  // Once failed, the block reports the failure again rather than write on.
  EXPECT_EQ(rt_ToFileLog(&kFull, pwork, &iw, 99.0, v, &err), 1);
  EXPECT_EQ(iw.Count, 2 * VQ_TOFILE_BUFFER_COLUMNS);
  std::fclose(static_cast<FILE *>(pwork));
}

TEST_F(ToFile, CloseFailure) {
  ASSERT_EQ(symlink("/dev/full", "full.mat"), 0);
  void *pwork = nullptr;
  ToFileIWork iw{};
  const char *err = nullptr;
  ASSERT_EQ(rt_ToFileOpen(&kFull, &pwork, &iw, &err), 0);
  const double v[3] = {1, 2, 3};
  ASSERT_EQ(rt_ToFileLog(&kFull, pwork, &iw, 0.0, v, &err), 0);  // buffered
  rt_ToFileClose(&kFull, &pwork, &iw, &err);        // the flush fails; go on
  EXPECT_EQ(err, kFull.errClose);
  EXPECT_STREQ(err, "Error closing MAT-file full.mat");
  EXPECT_EQ(pwork, nullptr);  // the stream is gone: no dangling handle
}

TEST_F(ToFile, ReopenFailure) {
  void *pwork = nullptr;
  ToFileIWork iw{};
  const char *err = nullptr;
  ASSERT_EQ(rt_ToFileOpen(&kThrust, &pwork, &iw, &err), 0);
  ASSERT_EQ(unlink("thrust_g.mat"), 0);
  ASSERT_EQ(mkdir("thrust_g.mat", 0755), 0);
  rt_ToFileClose(&kThrust, &pwork, &iw, &err);  // go on with the next block
  EXPECT_EQ(err, kThrust.errReopen);
  EXPECT_STREQ(err, "Error reopening MAT-file thrust_g.mat");
  EXPECT_EQ(pwork, nullptr);
}

TEST_F(ToFile, HeaderRewriteFailureStillClosesAndLetsTheNextBlockClose) {
  DynBlock b("rw.mat", std::string(40000, 'w'), 2);
  void *pA = nullptr, *pB = nullptr;
  ToFileIWork iwA{}, iwB{};
  const char *err = nullptr;
  ASSERT_EQ(rt_ToFileOpen(&b.blk, &pA, &iwA, &err), 0);
  ASSERT_EQ(rt_ToFileOpen(&kUdt, &pB, &iwB, &err), 0);
  const double v = 4.0;
  ASSERT_EQ(rt_ToFileLog(&b.blk, pA, &iwA, 0.0, &v, &err), 0);
  ASSERT_EQ(rt_ToFileLog(&kUdt, pB, &iwB, 0.0, &v, &err), 0);
  // The file is replaced by the full device before termination.
  ASSERT_EQ(unlink("rw.mat"), 0);
  ASSERT_EQ(symlink("/dev/full", "rw.mat"), 0);
  rt_ToFileClose(&b.blk, &pA, &iwA, &err);  // go on with the next block
  EXPECT_EQ(err, b.blk.errRewrite);
  EXPECT_EQ(std::string(err), "Error writing header for " + b.var + " to MAT-file rw.mat");
  EXPECT_EQ(pA, nullptr);
  rt_ToFileClose(&kUdt, &pB, &iwB, &err);
  EXPECT_EQ(pB, nullptr);
  EXPECT_EQ(native32(read_file("u_d_t.mat"), 8), 1);  // rewritten
  EXPECT_EQ(err, b.blk.errRewrite);                  // the last message set stays
}

}  // namespace

namespace {

// Columns across several buffer handovers, for two files of different rows
// logged in turn: every column arrives, in order, also when read mid-run.
TEST_F(ToFile, ColumnsCrossManyBuffersInOrder) {
  void *pA = nullptr, *pB = nullptr;
  ToFileIWork iwA{}, iwB{};
  const char *err = nullptr;
  ASSERT_EQ(rt_ToFileOpen(&kThrust, &pA, &iwA, &err), 0);
  ASSERT_EQ(rt_ToFileOpen(&kUdt, &pB, &iwB, &err), 0);
  const int n = 3 * VQ_TOFILE_BUFFER_COLUMNS + VQ_TOFILE_BUFFER_COLUMNS / 2 + 1;
  for (int k = 0; k < n; ++k) {
    const double a[3] = {1.0 * k, -2.0 * k, k + 0.25};
    const double b = 1000.0 + k;
    ASSERT_EQ(rt_ToFileLog(&kThrust, pA, &iwA, k * 0.01, a, &err), 0);
    ASSERT_EQ(rt_ToFileLog(&kUdt, pB, &iwB, k * 0.01, &b, &err), 0);
    if (k == 2 * VQ_TOFILE_BUFFER_COLUMNS + 3) {
      ASSERT_EQ(rt_ToFileFlush(pB), 0);
      EXPECT_EQ(read_file("u_d_t.mat").size(), 26u + size_t(k + 1) * 16u);
    }
  }
  rt_ToFileClose(&kThrust, &pA, &iwA, &err);
  rt_ToFileClose(&kUdt, &pB, &iwB, &err);
  EXPECT_EQ(err, nullptr);
  const std::vector<unsigned char> da = read_file("thrust_g.mat");
  const std::vector<unsigned char> db = read_file("u_d_t.mat");
  ASSERT_EQ(da.size(), 29u + size_t(n) * 32u);
  ASSERT_EQ(db.size(), 26u + size_t(n) * 16u);
  EXPECT_EQ(native32(da, 8), n);
  EXPECT_EQ(native32(db, 8), n);
  for (int k = 0; k < n; ++k) {
    const size_t at = 29 + size_t(k) * 32;
    ASSERT_EQ(native64(da, at), k * 0.01) << k;
    ASSERT_EQ(native64(da, at + 8), 1.0 * k) << k;
    ASSERT_EQ(native64(da, at + 16), -2.0 * k) << k;
    ASSERT_EQ(native64(da, at + 24), k + 0.25) << k;
    ASSERT_EQ(native64(db, 26 + size_t(k) * 16), k * 0.01) << k;
    ASSERT_EQ(native64(db, 26 + size_t(k) * 16 + 8), 1000.0 + k) << k;
  }
}

// More files than the column buffers' pool holds, of row counts whose
// buffers fill it unevenly: the files that get buffers and those written a
// column at a time all hold every column, in order, across several handovers.
TEST_F(ToFile, FilesBeyondTheBufferPoolStillHoldEveryColumn) {
  const int32_t rowsOf[] = {16, 3, 16, 16, 2, 16, 16, 3, 16, 5};
  constexpr int kFiles = sizeof rowsOf / sizeof rowsOf[0];
  std::vector<std::unique_ptr<DynBlock>> blocks;
  std::vector<void *> pwork(kFiles, nullptr);
  std::vector<ToFileIWork> iwork(kFiles);
  const char *err = nullptr;
  for (int f = 0; f < kFiles; ++f) {
    blocks.push_back(std::make_unique<DynBlock>("pool" + std::to_string(f) + ".mat",
                                                "v" + std::to_string(f), rowsOf[f]));
    ASSERT_EQ(rt_ToFileOpen(&blocks[f]->blk, &pwork[f], &iwork[f], &err), 0) << f;
  }
  const int n = 2 * VQ_TOFILE_BUFFER_COLUMNS + 7;
  auto value = [](int f, int k, int i) { return f * 1e6 + k * 100.0 + i; };
  for (int k = 0; k < n; ++k) {
    for (int f = 0; f < kFiles; ++f) {
      double v[VQ_TOFILE_MAX_ROWS];
      for (int i = 0; i + 1 < rowsOf[f]; ++i) v[i] = value(f, k, i);
      ASSERT_EQ(rt_ToFileLog(&blocks[f]->blk, pwork[f], &iwork[f], k * 0.01, v, &err), 0);
    }
  }
  for (int f = 0; f < kFiles; ++f) rt_ToFileClose(&blocks[f]->blk, &pwork[f], &iwork[f], &err);
  EXPECT_EQ(err, nullptr);
  for (int f = 0; f < kFiles; ++f) {
    const std::vector<unsigned char> d = read_file(blocks[f]->file.c_str());
    const size_t head = 20 + blocks[f]->var.size() + 1;
    const size_t column = size_t(rowsOf[f]) * 8;
    ASSERT_EQ(d.size(), head + size_t(n) * column) << f;
    EXPECT_EQ(native32(d, 4), rowsOf[f]) << f;
    EXPECT_EQ(native32(d, 8), n) << f;
    for (int k = 0; k < n; ++k) {
      const size_t at = head + size_t(k) * column;
      ASSERT_EQ(native64(d, at), k * 0.01) << f << " " << k;
      for (int i = 0; i + 1 < rowsOf[f]; ++i) {
        ASSERT_EQ(native64(d, at + 8 * size_t(i + 1)), value(f, k, i)) << f << " " << k;
      }
    }
  }
}

}  // namespace
