// Writes the MAT-files that check_tofile_mat.py reads back with scipy, through
// the ToFile piece exactly as a model's start, output and terminate functions
// use it. Runs in the folder the reader looks at. The values are fixed so the
// reader can compare them bit for bit (column k has time k * 0.01).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/rt_tofile.h"

namespace {

const ToFileBlock kThrust = VQ_TOFILE_BLOCK("thrust_g.mat", "thrust_g", 4);
const ToFileBlock kUdt = VQ_TOFILE_BLOCK("u_d_t.mat", "u_d_t", 2);
const ToFileBlock kErrorXY = VQ_TOFILE_BLOCK("error_XY.mat", "error", 3);
const ToFileBlock kEmpty = VQ_TOFILE_BLOCK("empty.mat", "empty", 4);
const ToFileBlock kUnclosed = VQ_TOFILE_BLOCK("unclosed.mat", "unclosed", 2);

struct BlockRun {
  const ToFileBlock *blk;
  void *pwork = nullptr;
  ToFileIWork iwork{};
  const char *err = nullptr;
};

double dbl(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

TEST(ToFileWrite, FilesForTheOutsideReader) {
  BlockRun thrust{&kThrust}, udt{&kUdt}, exy{&kErrorXY}, empty{&kEmpty}, unclosed{&kUnclosed};
  for (BlockRun *r : {&thrust, &udt, &exy, &empty, &unclosed}) {
    ASSERT_EQ(rt_ToFileOpen(r->blk, &r->pwork, &r->iwork, &r->err), 0) << r->blk->fileName;
  }
  // thrust_g: 3 columns [t; 0.5 + k; -1.25 k; special]
  const double special[3] = {-0.0, HUGE_VAL, dbl(0x0000000000000001ull)};
  for (int k = 0; k < 3; ++k) {
    const double v[3] = {0.5 + k, -1.25 * k, special[k]};
    ASSERT_EQ(rt_ToFileLog(&kThrust, thrust.pwork, &thrust.iwork, k * 0.01, v, &thrust.err), 0);
  }
  // u_d_t: 5 columns [t; value]
  const double values[5] = {1.0, std::nan(""), -HUGE_VAL, 1.7976931348623157e308, -2.5e-300};
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(rt_ToFileLog(&kUdt, udt.pwork, &udt.iwork, k * 0.01, &values[k], &udt.err), 0);
  }
  // error_XY (variable "error"): 2 columns [t; 10 k; -10 k]
  for (int k = 0; k < 2; ++k) {
    const double v[2] = {10.0 * k, -10.0 * k};
    ASSERT_EQ(rt_ToFileLog(&kErrorXY, exy.pwork, &exy.iwork, k * 0.01, v, &exy.err), 0);
  }
  // unclosed: 2 columns, then the run ends without the terminate function.
  for (int k = 0; k < 2; ++k) {
    const double v = 7.0 + k;
    ASSERT_EQ(rt_ToFileLog(&kUnclosed, unclosed.pwork, &unclosed.iwork, k * 0.01, &v,
                           &unclosed.err), 0);
  }
  // What was logged is on the file; the stream is then closed behind the
  // block's back.
  ASSERT_EQ(rt_ToFileFlush(unclosed.pwork), 0);
  ASSERT_EQ(std::fclose(static_cast<FILE *>(unclosed.pwork)), 0);

  for (BlockRun *r : {&thrust, &udt, &exy, &empty}) {
    rt_ToFileClose(r->blk, &r->pwork, &r->iwork, &r->err);
    EXPECT_EQ(r->err, nullptr);
  }
}

}  // namespace
