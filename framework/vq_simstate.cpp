// Simulation-state snapshot: continuous states, discrete states and work items,
// and the clock counter, as named doubles in the order of the model's item lists.
#include <cstring>

#include "framework/vq_convert.h"
#include "framework/vq_framework.h"
#include "framework/vq_model.h"
#include "runtime/rt_numeric.h"

namespace {

enum { kNameSlot = 100 };  // characters per item name, terminator included

const char kClockName[] = "clockTick0";

// Item k owns the 100 characters from k * 100. Longer names are cut to 99 characters, and what
// follows the terminator in a slot is left as it was.
void put_name(char *names, int32_t item, const char *name) {
  char *slot = names + static_cast<size_t>(item) * kNameSlot;
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n > kNameSlot - 1) n = kNameSlot - 1;
  std::memcpy(slot, name, n);
  slot[n] = '\0';
}

// The row offset counts bytes but i counts doubles, hence the two casts: offset 16 with i = 1
// gives byte 24.
double *cont_element(const VQ_SnapshotRow &row, int32_t i) {
  return reinterpret_cast<double *>(reinterpret_cast<uint8_t *>(S->contStates) + row.byteOffset) +
         i;
}

uint8_t *work_field(const VQ_SnapshotRow &row) {
  return static_cast<uint8_t *>(S->workData) + row.byteOffset;
}

}  // namespace

int32_t VQRT_GetSimState(int32_t *numContStates, char *contNames, double *contValues,
                         int32_t *numDiscStates, char *discNames, double *discValues,
                         int32_t *numClockTicks, char *clockNames, int32_t *clockValues) {
  // One negative count is enough to turn the call into a size query. The filling below does not
  // read the counts, so the arrays must have the sizes reported here.
  if (numContStates != nullptr && numDiscStates != nullptr && numClockTicks != nullptr &&
      (*numContStates < 0 || *numDiscStates < 0 || *numClockTicks < 0)) {
    *numContStates = VQ_Model.numContItems;
    *numDiscStates = VQ_Model.numDiscItems;
    *numClockTicks = 1;
    return 0;
  }

  if (contValues != nullptr && contNames != nullptr) {
    int32_t k = 0;
    for (int32_t r = 0; r < VQ_Model.numContRows; ++r) {
      const VQ_SnapshotRow &row = VQ_Model.contRows[r];
      // k runs on across rows while i restarts: rows of 3 and 2 items fill positions 0 to 2 and 3
      // to 4. Items of one row share its name.
      for (int32_t i = 0; i < row.count; ++i, ++k) {
        contValues[k] = *cont_element(row, i);
        put_name(contNames, k, row.name);
      }
    }
  }

  if (discValues != nullptr && discNames != nullptr) {
    int32_t k = 0;
    for (int32_t r = 0; r < VQ_Model.numDiscRows; ++r) {
      const VQ_SnapshotRow &row = VQ_Model.discRows[r];
      for (int32_t i = 0; i < row.count; ++i, ++k) {
        // A file handle has no value as a double; NaN holds its place so that later items keep
        // their positions.
        discValues[k] = row.typeCode == VQ_TC_FILE_HANDLE
                            ? rtGetNaN()
                            : VQRT_GetValueByDataType(work_field(row), i, row.typeCode, 0);
        put_name(discNames, k, row.name);
      }
    }
  }

  if (clockValues != nullptr && clockNames != nullptr) {
    // Ticks above INT32_MAX come out negative, for example 3000000000 as -1294967296; the cast in
    // VQRT_SetSimState turns them back.
    clockValues[0] = static_cast<int32_t>(S->clockTick0);
    put_name(clockNames, 0, kClockName);
  }
  return 0;
}

// The arrays must follow the item order of VQRT_GetSimState. A null array leaves its part of the
// state unchanged.
int32_t VQRT_SetSimState(const double *contValues, const double *discValues,
                         const int32_t *clockValues) {
  if (contValues != nullptr) {
    int32_t k = 0;
    for (int32_t r = 0; r < VQ_Model.numContRows; ++r) {
      const VQ_SnapshotRow &row = VQ_Model.contRows[r];
      for (int32_t i = 0; i < row.count; ++i, ++k) *cont_element(row, i) = contValues[k];
    }
  }

  if (discValues != nullptr) {
    int32_t k = 0;
    for (int32_t r = 0; r < VQ_Model.numDiscRows; ++r) {
      const VQ_SnapshotRow &row = VQ_Model.discRows[r];
      for (int32_t i = 0; i < row.count; ++i, ++k) {
        // The open file stays as it is. The loop header still advances k, so the NaN placeholder
        // is passed over and the next item reads its own value.
        if (row.typeCode == VQ_TC_FILE_HANDLE) continue;
        VQRT_SetValueByDataType(work_field(row), i, discValues[k], row.typeCode, 0);
      }
    }
  }

  if (clockValues != nullptr) {
    S->clockTick0 = static_cast<uint32_t>(clockValues[0]);
    S->clockTick1 = static_cast<uint32_t>(clockValues[0]);
  }
  return 0;
}
