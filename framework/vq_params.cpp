// Parameter service: the double-buffered parameter record (the model's
// rtParameter, two copies selected by READSIDE), background transactions with a
// commit under the step semaphore, inline writes into the read side, reads and
// the parameter list queries.
#include "framework/vq_params.h"

#include <cstring>

#include "framework/vq_errors.h"
#include "framework/vq_framework.h"
#include "framework/vq_model.h"
#include "framework/vq_sync.h"

// Starts at copy 0, the one VQ_LoadDefaultParams fills. In this unit only a successful background
// commit changes it, as 1 - READSIDE, so it stays 0 or 1.
VQ_EXPORTED int32_t READSIDE = 0;
// Set by an inline write and cleared once the read side has been copied over the write side, by
// the next background write or by a commit.
VQ_EXPORTED uint8_t ReadSideDirtyFlag = 0;
VQ_EXPORTED uint8_t WriteSideDirtyFlag = 0;

// This unit's copy of the API version record.
__attribute__((section(".VQCO.APIVersion"), used)) static const VQ_APIVersionRecord
    kAPIVersionParams = VQ_API_VERSION_INIT;

namespace {

const char kMsgIndex[] = "Parameter index is out of bounds.";
const char kMsgSubindex[] = "Parameter subindex is out of bounds.";
const char kMsgLength[] = "Parameter length is incorrect.";
const char kMsgConflict[] =
    "Parameters have been set inline and from the background loop at the same time. "
    "Parameters written from the background loop since the last commit have been lost.";

// Set by every refused write: the next commit does not switch the copies but
// copies the write side into the read side (under the step semaphore, when
// there were background writes) and reports failure.
int32_t g_backgroundWriteFailed = 0;

// The copies lie back to back: with a record of 400 bytes, copy 0 starts at byte 0 and copy 1 at
// byte 400.
uint8_t *param_copy(int32_t which) {
  return VQ_Model.paramCopies + static_cast<size_t>(which) * VQ_Model.paramRecordSize;
}

void copy_params(uint8_t *to, const uint8_t *from) {
  std::memcpy(to, from, VQ_Model.paramRecordSize);
}

uint8_t *write_side_params(void) { return param_copy(1 - READSIDE); }

// The result is always 1, so a setter can return it directly. The inline setter refuses through
// here too, so a bad inline index also marks the background transaction as failed.
int32_t refuse_write(const char *message) {
  SetPELErrorMessage(message, 1);
  g_backgroundWriteFailed = 1;
  return 1;
}

// Brings inline changes of the read side into the write side before the
// background loop writes there.
void absorb_inline_changes(void) {
  // Without this copy, the switch at the next commit would bring back the old values of parameters
  // that were set inline.
  if (ReadSideDirtyFlag != 0) {
    copy_params(write_side_params(), VQ_ReadSideParams());
    ReadSideDirtyFlag = 0;
  }
}

// The background commit (a parameter write with a negative index).
int32_t commit_background_writes(void) {
  // Inline changes win over background writes: the whole read side replaces the write side. That
  // is a failure only when background writes were pending, because only then is something lost.
  if (ReadSideDirtyFlag != 0) {
    copy_params(write_side_params(), VQ_ReadSideParams());
    ReadSideDirtyFlag = 0;
    if (WriteSideDirtyFlag == 0) return 0;
    SetPELErrorMessage(kMsgConflict, 1);
    WriteSideDirtyFlag = 0;
    return 1;
  }

  if (g_backgroundWriteFailed == 1) {
    if (WriteSideDirtyFlag != 0) {
      // The record the model reads is overwritten in place, so the semaphore must be held for the
      // whole copy. The normal commit below needs it only for the switch.
      VQ_TakeStepSemaphore();
      copy_params(VQ_ReadSideParams(), write_side_params());
      VQ_GiveStepSemaphore();
    }
    g_backgroundWriteFailed = 0;
    WriteSideDirtyFlag = 0;
    return 1;
  }

  // Nothing was written since the last commit, so the copies are not switched and paramCommitFlag
  // keeps its value.
  if (WriteSideDirtyFlag == 0) return 0;

  // Must come before READSIDE changes: here write_side_params() still names the copy that is about
  // to become the read side.
  S->parameters = write_side_params();
  VQ_TakeStepSemaphore();
  READSIDE = 1 - READSIDE;
  PELexportglobals.paramCommitFlag = -1;
  VQ_GiveStepSemaphore();
  // The new write side is the former read side and lacks the committed values. If copy 1 got a
  // gain of 3 while copy 0 held 2, copy 0 keeps 2 until this copy; without it, the next commit
  // would switch back to 2. No semaphore is needed, as the model now reads the other copy.
  copy_params(write_side_params(), VQ_ReadSideParams());
  WriteSideDirtyFlag = 0;
  return 0;
}

}  // namespace

uint8_t *VQ_ReadSideParams(void) { return param_copy(READSIDE); }

void VQ_LoadDefaultParams(void) { copy_params(param_copy(0), VQ_Model.defaultParams); }

// Takes copy 0 rather than the default image, so anything that changed in copy 0 since loading is
// carried over.
void VQ_CopyDefaultsToSecondCopy(void) { copy_params(param_copy(1), param_copy(0)); }

// A negative index is the commit request; element and value are then ignored.
int32_t VQRT_SetParameter(int32_t index, int32_t element, double value) {
  if (index < 0) return commit_background_writes();
  if (index >= VQ_ParamListSize) return refuse_write(kMsgIndex);
  const VQ_ParamRecord &p = VQ_ParamList[index];
  if (element < 0 || element >= p.width) return refuse_write(kMsgSubindex);
  // Runs after the bounds checks, so a refused write changes neither copy, and before the store,
  // which the copy would otherwise overwrite.
  absorb_inline_changes();
  WriteSideDirtyFlag = 1;
  return VQRT_SetValueByDataType(write_side_params() + p.byteOffset, element, value, p.dataType,
                                 p.isComplex);
}

// The index is unsigned, so a negative number arrives as a huge one and is refused; this call
// cannot commit. The count must equal the parameter's full width.
int32_t VQRT_SetVectorParameter(uint32_t index, const double *values, uint32_t count) {
  if (index >= static_cast<uint32_t>(VQ_ParamListSize)) return refuse_write(kMsgIndex);
  const VQ_ParamRecord &p = VQ_ParamList[index];
  if (count != static_cast<uint32_t>(p.width)) return refuse_write(kMsgLength);
  absorb_inline_changes();
  int32_t result = 0;
  uint8_t *base = write_side_params() + p.byteOffset;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = VQRT_SetValueByDataType(base, static_cast<int32_t>(i), values[i], p.dataType,
                                              p.isComplex);
    // A failed element does not stop the loop; the last nonzero code is returned.
    if (r != 0) result = r;
  }
  WriteSideDirtyFlag = 1;
  return result;
}

int32_t VQRT_SetScalarParameterInline(uint32_t index, uint32_t element, double value) {
  if (index >= static_cast<uint32_t>(VQ_ParamListSize)) return refuse_write(kMsgIndex);
  const VQ_ParamRecord &p = VQ_ParamList[index];
  if (element >= static_cast<uint32_t>(p.width)) return refuse_write(kMsgSubindex);
  // The model sees the value at its next read, without a commit. The flag makes the next
  // background write or commit carry it into the write side.
  ReadSideDirtyFlag = 1;
  return VQRT_SetValueByDataType(VQ_ReadSideParams() + p.byteOffset, static_cast<int32_t>(element),
                                 value, p.dataType, p.isComplex);
}

// Reads the read side, so background writes show only after their commit. A bad index returns 1,
// leaves *value alone and, unlike a refused write, does not disturb the next commit.
int32_t VQRT_GetParameter(int32_t index, int32_t element, double *value) {
  if (index < 0 || index >= VQ_ParamListSize) return 1;
  const VQ_ParamRecord &p = VQ_ParamList[index];
  if (element < 0 || element >= p.width) return 1;
  *value = VQRT_GetValueByDataType(VQ_ReadSideParams() + p.byteOffset, element, p.dataType,
                                   p.isComplex);
  return 0;
}

int32_t VQRT_GetVectorParameter(uint32_t index, double *values, uint32_t count) {
  if (index >= static_cast<uint32_t>(VQ_ParamListSize)) return 1;
  const VQ_ParamRecord &p = VQ_ParamList[index];
  if (count != static_cast<uint32_t>(p.width)) return 1;
  const uint8_t *base = VQ_ReadSideParams() + p.byteOffset;
  for (uint32_t i = 0; i < count; ++i) {
    values[i] = VQRT_GetValueByDataType(base, static_cast<int32_t>(i), p.dataType, p.isComplex);
  }
  return 0;
}

int32_t VQRT_GetParameterIndices(int32_t *indices, int32_t *count) {
  int32_t i = 0;
  // On entry *count is the space in indices, on return the number stored: with 30 parameters and
  // space for 10, the first 10 are given.
  while (i < VQ_ParamListSize && i < *count) {
    indices[i] = VQ_ParamList[i].index;
    ++i;
  }
  *count = i;
  return 0;
}

int32_t VQRT_GetParameterSpec(int32_t *index, char *identifier, int32_t *identifierLength,
                              char *name, int32_t *nameLength, int32_t *dataType, int32_t *dims,
                              int32_t *numDims) {
  // A negative index means a search by identifier, or a query for the list size when no identifier
  // is given. The list size is also the answer when nothing matches.
  if (*index < 0) {
    if (identifier == nullptr || identifierLength == nullptr || *identifierLength <= 0) {
      return VQ_ParamListSize;
    }
    int32_t found = -1;
    for (int32_t i = 0; i < VQ_ParamListSize; ++i) {
      if (std::strcmp(identifier, VQ_ParamList[i].name) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) return VQ_ParamListSize;
    *index = found;
  }
  if (*index < 0 || *index >= VQ_ParamListSize) return VQ_ParamListSize;

  const VQ_ParamRecord &p = VQ_ParamList[*index];
  VQ_CopyText(identifier, identifierLength, p.name);
  VQ_CopyText(name, nameLength, p.name);
  if (dataType != nullptr) *dataType = p.dataType;
  if (numDims != nullptr && dims != nullptr) {
    // With too little space no dimension is written and *numDims becomes 0: a 2-dimensional
    // parameter needs *numDims of at least 2 on entry.
    if (*numDims >= p.numDims) {
      *numDims = p.numDims;
      for (int32_t d = 0; d < p.numDims; ++d) dims[d] = VQ_ParamDimList[p.dimListOffset + d];
    } else {
      *numDims = 0;
    }
  }
  return 0;
}

int32_t VQRT_GetParameterExpression(void *, void *, void *) { return 0; }
int32_t VQRT_GetVariableName(void *, void *, void *) { return 0; }
