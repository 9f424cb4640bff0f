// The two exported conversion calls: a value addressed by type code, read as or
// written from a host double, through the model's type-code table.
#include "framework/vq_convert.h"
#include "framework/vq_framework.h"
#include "framework/vq_model.h"
#include "runtime/rt_numeric.h"

namespace {

// Codes are compared as unsigned numbers: a negative code lies above the table.
VQ_StorageType storage_of(int32_t typeCode) {
  const uint32_t code = static_cast<uint32_t>(typeCode);
  return code < static_cast<uint32_t>(VQ_TYPE_CODE_COUNT) ? VQ_Model.typeTable[code]
                                                            : VQ_ST_NONE;
}

}  // namespace

double VQRT_GetValueByDataType(const void *address, int32_t element, int32_t dataType,
                               int32_t /*isComplex*/) {
  const VQ_StorageType t = storage_of(dataType);
  if (t == VQ_ST_NONE) return rtGetNaN();
  return vq_read_as_double(address, element, t);
}

int32_t VQRT_SetValueByDataType(void *address, int32_t element, double value, int32_t dataType,
                                int32_t /*isComplex*/) {
  const VQ_StorageType t = storage_of(dataType);
  if (t == VQ_ST_NONE) return 1;
  return vq_write_from_double(address, element, value, t);
}
