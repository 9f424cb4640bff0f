// The ToFile blocks of one model as a set: the model lists its blocks and the
// places of their work data in its work record once, and opens, logs and closes
// them through these helpers.
#ifndef VQ_RUNTIME_RT_TOFILE_SET_H
#define VQ_RUNTIME_RT_TOFILE_SET_H

#include <cstdint>

#include "runtime/model_object.h"
#include "runtime/rt_tofile.h"

// Where one block's work data lies in the model's work record: the file
// handle (PWORK) and the Count/Decimation pair (IWORK).
struct ToFileWork {
  void **pwork;
  ToFileIWork *iwork;
};

// A model's ToFile blocks in work-item order, which is also the order in which
// they are opened and closed. blocks, work and lanes hold count entries each;
// lanes (the model's static storage) gets each open block's lane.
struct ToFileSet {
  const ToFileBlock *blocks;
  const ToFileWork *work;
  int32_t count;
  ToFileLane **lanes;
};

// Start function: opens the blocks in order and stops at the first that fails
// (M->errorText is set). Returns true on that failure: the caller ends its start
// function at once.
bool rt_ToFileSetOpenFailed(const ToFileSet &set, ModelObject *M);

// Step thread, major steps only: appends one column [t1; values] to block
// number block, t1 being the time of the 0.01 s rate. values holds the block's
// rows - 1 doubles. Returns true when the write failed (M->errorText is set):
// the output function must end at once, so the logs after it are not written.
[[gnu::always_inline]] inline bool rt_ToFileSetLogFailed(const ToFileSet &set, int32_t block,
                                                         ModelObject *M, const double *values);

// rt_ToFileSetLogFailed for every case the lane does not take (out of line,
// so that the short path stays short where it is inlined).
[[gnu::noinline]] bool rt_ToFileSetLogOther(const ToFileSet &set, int32_t block, ModelObject *M,
                                            const double *values);

// Terminate function: closes every block in order, whatever happened to the
// ones before (the first failure's message is kept as the close rules say).
void rt_ToFileSetClose(const ToFileSet &set, ModelObject *M);

// The lane's short path (see ToFileLane), inlined at each block so that its
// row count is known; the full path for everything else.
inline bool rt_ToFileSetLogFailed(const ToFileSet &set, int32_t block, ModelObject *M,
                                  const double *values) {
  ToFileLane *const lane = set.lanes[block];
  const void *const file = *set.work[block].pwork;
  ToFileIWork *const iwork = set.work[block].iwork;
  const int32_t rows = set.blocks[block].rows;
  if (lane != nullptr && file != nullptr && lane->file == file && lane->next != lane->end &&
      !lane->failed && lane->rows == rows && iwork->Count < lane->countBelow) {
    double *const column = lane->next;
    column[0] = M->timeArray[1];
    for (int32_t i = 1; i < rows; ++i) column[i] = values[i - 1];
    lane->next = column + rows;
    constexpr int32_t kAhead = VQ_TOFILE_CLAIM_AHEAD_BYTES / sizeof(double);
    if (lane->end - column > kAhead) rt_ToFileClaimLine(column + kAhead);
    iwork->Decimation = 0;
    ++iwork->Count;
    return false;
  }
  return rt_ToFileSetLogOther(set, block, M, values);
}

#endif
