// Storage types behind the descriptor type codes, and the conversion of host
// doubles to and from each of them. Each model carries its own type-code table
// (VQ_TYPE_CODE_COUNT entries, codes compared as unsigned numbers; anything at
// or above the count has no storage type).
#ifndef VQ_FRAMEWORK_CONVERT_H
#define VQ_FRAMEWORK_CONVERT_H

#include <cstdint>

enum VQ_StorageType : uint8_t {
  VQ_ST_NONE = 0,
  VQ_ST_DOUBLE,
  VQ_ST_SINGLE,
  VQ_ST_INT8,
  VQ_ST_UINT8,
  VQ_ST_INT16,
  VQ_ST_UINT16,
  VQ_ST_INT32,
  VQ_ST_UINT32,
  VQ_ST_BOOLEAN,
};

enum { VQ_TYPE_CODE_COUNT = 37 };

// Storage types of the type codes 0 to 21, the same in every model; a model's
// table lists these first and then its own codes 22 to 36.
#define VQ_COMMON_TYPE_CODES                                                               \
  VQ_ST_DOUBLE, VQ_ST_SINGLE, VQ_ST_INT8, VQ_ST_UINT8, VQ_ST_INT16, VQ_ST_UINT16,          \
      VQ_ST_INT32, VQ_ST_UINT32, VQ_ST_BOOLEAN, VQ_ST_NONE, VQ_ST_INT32, VQ_ST_NONE,       \
      VQ_ST_NONE, VQ_ST_UINT32, VQ_ST_NONE, VQ_ST_INT32, VQ_ST_INT32, VQ_ST_DOUBLE,        \
      VQ_ST_UINT8, VQ_ST_UINT8, VQ_ST_INT32, VQ_ST_DOUBLE

// The common code of a ToFile block's file handle (pointer work, no storage
// type): a snapshot reads it as not-a-number and never writes it.
enum : int32_t { VQ_TC_FILE_HANDLE = 11 };

// Integer conversion: truncation toward zero, saturating to int32, NaN -> INT32_MIN.
int32_t vq_double_to_int32(double v);
// Unsigned conversion as the type-code rules give it (values >= 2^31 keep the top bit).
uint32_t vq_double_to_uint32(double v);

// Size in bytes of one element of a storage type (0 for none).
uint32_t vq_storage_size(VQ_StorageType t);

// Read element `element` at address as a double (NaN for VQ_ST_NONE).
double vq_read_as_double(const void *address, int32_t element, VQ_StorageType t);
// Write value converted to the storage type; 0 on success, 1 for VQ_ST_NONE.
int32_t vq_write_from_double(void *address, int32_t element, double value, VQ_StorageType t);

#endif
