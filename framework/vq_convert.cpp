// Storage-type layer of the value conversion: a host double to and from each
// storage type, element by element, in the processor's own byte order. Elements
// are copied byte-wise, so an address need not be aligned for its type.
#include "framework/vq_convert.h"

#include <cstddef>
#include <cstring>

#include "runtime/rt_numeric.h"

int32_t vq_double_to_int32(double v) {
  if (v != v) return INT32_MIN;                    // NaN: the smallest integer
  if (v >= 2147483648.0) return INT32_MAX;         // saturate
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);                  // truncation toward zero
}

uint32_t vq_double_to_uint32(double v) {
  if (v >= 2147483648.0) {
    // Upper half: convert the rest and set the top bit (saturates at 2^32 - 1).
    return static_cast<uint32_t>(vq_double_to_int32(v - 2147483648.0)) | 0x80000000u;
  }
  // Lower half, negatives and NaN: the two's complement pattern of the integer conversion.
  return static_cast<uint32_t>(vq_double_to_int32(v));
}

uint32_t vq_storage_size(VQ_StorageType t) {
  switch (t) {
    case VQ_ST_DOUBLE: return 8;
    case VQ_ST_SINGLE: return 4;
    case VQ_ST_INT8: return 1;
    case VQ_ST_UINT8: return 1;
    case VQ_ST_INT16: return 2;
    case VQ_ST_UINT16: return 2;
    case VQ_ST_INT32: return 4;
    case VQ_ST_UINT32: return 4;
    case VQ_ST_BOOLEAN: return 1;
    case VQ_ST_NONE:
    default: return 0;
  }
}

namespace {

template <typename T>
T load(const void *address, int32_t element) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char *>(address) + static_cast<ptrdiff_t>(element) *
                      static_cast<ptrdiff_t>(sizeof(T)),
              sizeof(T));
  return v;
}

template <typename T>
void store(void *address, int32_t element, T v) {
  std::memcpy(static_cast<unsigned char *>(address) +
                  static_cast<ptrdiff_t>(element) * static_cast<ptrdiff_t>(sizeof(T)),
              &v, sizeof(T));
}

}  // namespace

double vq_read_as_double(const void *address, int32_t element, VQ_StorageType t) {
  switch (t) {
    case VQ_ST_DOUBLE: return load<double>(address, element);
    case VQ_ST_SINGLE: return static_cast<double>(load<float>(address, element));
    case VQ_ST_INT8: return static_cast<double>(load<int8_t>(address, element));
    case VQ_ST_UINT8: return static_cast<double>(load<uint8_t>(address, element));
    case VQ_ST_INT16: return static_cast<double>(load<int16_t>(address, element));
    case VQ_ST_UINT16: return static_cast<double>(load<uint16_t>(address, element));
    case VQ_ST_INT32: return static_cast<double>(load<int32_t>(address, element));
    case VQ_ST_UINT32: return static_cast<double>(load<uint32_t>(address, element));
    case VQ_ST_BOOLEAN: return static_cast<double>(load<uint8_t>(address, element));
    case VQ_ST_NONE:
    default: return rtGetNaN();  // the pattern of rtNaN, set up or not
  }
}

int32_t vq_write_from_double(void *address, int32_t element, double value, VQ_StorageType t) {
  switch (t) {
    case VQ_ST_DOUBLE: store<double>(address, element, value); return 0;
    case VQ_ST_SINGLE: store<float>(address, element, static_cast<float>(value)); return 0;
    case VQ_ST_INT8:
      store<int8_t>(address, element, static_cast<int8_t>(static_cast<uint8_t>(
                                          static_cast<uint32_t>(vq_double_to_int32(value)))));
      return 0;
    case VQ_ST_UINT8:
    case VQ_ST_BOOLEAN:
      store<uint8_t>(address, element,
                     static_cast<uint8_t>(static_cast<uint32_t>(vq_double_to_int32(value))));
      return 0;
    case VQ_ST_INT16:
      store<int16_t>(address, element, static_cast<int16_t>(static_cast<uint16_t>(
                                           static_cast<uint32_t>(vq_double_to_int32(value)))));
      return 0;
    case VQ_ST_UINT16:
      store<uint16_t>(address, element,
                      static_cast<uint16_t>(static_cast<uint32_t>(vq_double_to_int32(value))));
      return 0;
    case VQ_ST_INT32: store<int32_t>(address, element, vq_double_to_int32(value)); return 0;
    case VQ_ST_UINT32: store<uint32_t>(address, element, vq_double_to_uint32(value)); return 0;
    case VQ_ST_NONE:
    default: return 1;
  }
}
