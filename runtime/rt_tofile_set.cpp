// Open, log and close over a model's ToFile blocks.
#include "runtime/rt_tofile_set.h"

bool rt_ToFileSetOpenFailed(const ToFileSet &set, ModelObject *M) {
  for (int32_t k = 0; k < set.count; k++) set.lanes[k] = nullptr;
  for (int32_t k = 0; k < set.count; k++) {
    if (rt_ToFileOpen(&set.blocks[k], set.work[k].pwork, set.work[k].iwork, &M->errorText) != 0) {
      return true;
    }
    set.lanes[k] = rt_ToFileLaneOf(*set.work[k].pwork);
  }
  return false;
}

// Step thread: no allocation, no lock; the only output is the block's
// element-limit notice.
bool rt_ToFileSetLogOther(const ToFileSet &set, int32_t block, ModelObject *M,
                          const double *values) {
  return rt_ToFileLog(&set.blocks[block], *set.work[block].pwork, set.work[block].iwork,
                      M->timeArray[1], values, &M->errorText) != 0;
}

void rt_ToFileSetClose(const ToFileSet &set, ModelObject *M) {
  for (int32_t k = 0; k < set.count; k++) {
    rt_ToFileClose(&set.blocks[k], set.work[k].pwork, set.work[k].iwork, &M->errorText);
    set.lanes[k] = nullptr;
  }
}
