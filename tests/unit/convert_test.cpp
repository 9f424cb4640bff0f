// Conversion of host doubles to and from each storage type: boundary tables
// for truncation, saturation, NaN and the low bits kept by narrow types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "framework/vq_convert.h"
#include "runtime/rt_numeric.h"

namespace {

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN equal an identical NaN, neither of
// which == on doubles can do.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

const double kNaN = std::nan("");
const double kInf = HUGE_VAL;

// The fraction is dropped toward zero, so -2147483647.9 still fits and gives -2147483647. Values
// beyond either end stick to that end, and a NaN of either sign gives INT32_MIN, the same result
// as minus infinity.
TEST(Convert, IntegerConversionTruncatesSaturatesAndMapsNaNToTheMinimum) {
  struct Case {
    double in;
    int32_t out;
  } const cases[] = {
      {-2.9, -2},         {2.9, 2},          {-0.5, 0},
      {1.0e10, INT32_MAX}, {-1.0e10, INT32_MIN}, {2147483647.0, INT32_MAX},
      {2147483647.9, INT32_MAX}, {2147483648.0, INT32_MAX}, {-2147483648.0, INT32_MIN},
      {-2147483648.9, INT32_MIN}, {-2147483647.9, -2147483647}, {kNaN, INT32_MIN},
      {-kNaN, INT32_MIN}, {kInf, INT32_MAX},  {-kInf, INT32_MIN},
  };
  for (const auto &c : cases) EXPECT_EQ(vq_double_to_int32(c.in), c.out) << c.in;
}

// Negative inputs wrap instead of stopping at zero: -1.0 gives 4294967295 and -2.0 gives
// 4294967294, while -0.5 truncates to 0 first. Too large inputs stick to 4294967295. NaN and minus
// infinity give 2147483648, which has the bits of INT32_MIN, their result in the signed
// conversion.
TEST(Convert, UnsignedConversion) {
  struct Case {
    double in;
    uint32_t out;
  } const cases[] = {
      {-1.0, 4294967295u},         {3000000000.0, 3000000000u}, {5000000000.0, 4294967295u},
      {kNaN, 2147483648u},         {2147483648.0, 2147483648u}, {2147483647.5, 2147483647u},
      {4294967295.0, 4294967295u}, {4294967295.9, 4294967295u}, {4294967296.0, 4294967295u},
      {0.9, 0u},                   {-0.5, 0u},                  {-2.0, 4294967294u},
      {kInf, 4294967295u},         {-kInf, 2147483648u},
  };
  for (const auto &c : cases) EXPECT_EQ(vq_double_to_uint32(c.in), c.out) << c.in;
}

// The tests below take these sizes as the number of bytes an element may occupy, so a wrong entry
// here would mislead them too.
TEST(Convert, StorageSizes) {
  struct Case {
    VQ_StorageType t;
    uint32_t size;
  } const cases[] = {{VQ_ST_NONE, 0},   {VQ_ST_DOUBLE, 8}, {VQ_ST_SINGLE, 4}, {VQ_ST_INT8, 1},
                     {VQ_ST_UINT8, 1},  {VQ_ST_INT16, 2},  {VQ_ST_UINT16, 2}, {VQ_ST_INT32, 4},
                     {VQ_ST_UINT32, 4}, {VQ_ST_BOOLEAN, 1}};
  for (const auto &c : cases) EXPECT_EQ(vq_storage_size(c.t), c.size) << int(c.t);
}

// The stored element, read back by its own type, as a double for comparison;
// and the value read through the conversion layer.
double stored(const unsigned char *p, VQ_StorageType t) {
  // Reads the bytes without the conversion layer, so that a write error cannot be hidden by a
  // matching read error. Copying with memcpy puts no alignment demand on p.
  switch (t) {
    case VQ_ST_INT8: { int8_t v; std::memcpy(&v, p, 1); return v; }
    case VQ_ST_UINT8: case VQ_ST_BOOLEAN: { uint8_t v; std::memcpy(&v, p, 1); return v; }
    case VQ_ST_INT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case VQ_ST_UINT16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case VQ_ST_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case VQ_ST_UINT32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case VQ_ST_SINGLE: { float v; std::memcpy(&v, p, 4); return v; }
    case VQ_ST_DOUBLE: { double v; std::memcpy(&v, p, 8); return v; }
    // No expected value in the table below equals this one, so a row with a type the switch lacks
    // would fail.
    default: return -12345.0;
  }
}

TEST(Convert, WriteStoresTheConvertedValueAndReadsItBack) {
  struct Case {
    VQ_StorageType t;
    double in;
    double expected;  // value of the stored element
  } const cases[] = {
      {VQ_ST_INT8, 300.7, 44.0},  // 300 truncated, low 8 bits
      {VQ_ST_INT8, -1.0, -1.0},
      {VQ_ST_INT8, 128.0, -128.0},
      {VQ_ST_INT8, -129.5, 127.0},
      {VQ_ST_INT8, kNaN, 0.0},  // low 8 bits of the smallest integer
      {VQ_ST_UINT8, 256.0, 0.0},
      {VQ_ST_UINT8, -1.0, 255.0},
      {VQ_ST_UINT8, 255.9, 255.0},
      {VQ_ST_INT16, 70000.0, 4464.0},
      {VQ_ST_INT16, 32768.0, -32768.0},
      {VQ_ST_INT16, 1.0e10, -1.0},  // saturated to 2^31 - 1, low 16 bits all set
      {VQ_ST_UINT16, -1.0, 65535.0},
      {VQ_ST_UINT16, 65536.5, 0.0},
      {VQ_ST_INT32, kNaN, -2147483648.0},
      {VQ_ST_INT32, 1.0e10, 2147483647.0},
      {VQ_ST_INT32, -2.9, -2.0},
      {VQ_ST_UINT32, -1.0, 4294967295.0},
      {VQ_ST_UINT32, 3000000000.0, 3000000000.0},
      {VQ_ST_UINT32, 5000000000.0, 4294967295.0},
      {VQ_ST_UINT32, kNaN, 2147483648.0},
      {VQ_ST_BOOLEAN, 2.0, 2.0},
      {VQ_ST_BOOLEAN, 1.0, 1.0},
      {VQ_ST_BOOLEAN, 256.0, 0.0},
      {VQ_ST_BOOLEAN, -1.0, 255.0},
      {VQ_ST_BOOLEAN, 0.7, 0.0},
      {VQ_ST_SINGLE, 0.1, static_cast<double>(0.1f)},
      {VQ_ST_SINGLE, 1.0e300, kInf},
      {VQ_ST_SINGLE, -1.0e300, -kInf},
      {VQ_ST_SINGLE, 16777217.0, 16777216.0},  // nearest single
      {VQ_ST_DOUBLE, 1.0e300, 1.0e300},
      {VQ_ST_DOUBLE, -0.0, -0.0},
  };
  for (const auto &c : cases) {
    unsigned char buf[16];
    // The fill pattern makes a write past the element's size visible in the last loop.
    std::memset(buf, 0xA5, sizeof buf);
    ASSERT_EQ(vq_write_from_double(buf, 0, c.in, c.t), 0);
    const uint32_t size = vq_storage_size(c.t);
    EXPECT_EQ(bits(stored(buf, c.t)), bits(c.expected)) << int(c.t) << " " << c.in;
    EXPECT_EQ(bits(vq_read_as_double(buf, 0, c.t)), bits(c.expected)) << int(c.t) << " " << c.in;
    for (size_t i = size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xA5) << "overwrote byte " << i;
  }
  // NaN stays NaN in single precision.
  unsigned char buf[4];
  // Kept out of the table because only being NaN is required here, not a particular bit pattern.
  vq_write_from_double(buf, 0, kNaN, VQ_ST_SINGLE);
  EXPECT_TRUE(std::isnan(vq_read_as_double(buf, 0, VQ_ST_SINGLE)));
}

// Feeds hand-made bytes to the read side, independent of the write function. The row 01 02 03 04,
// for instance, is 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 = 16909060.
TEST(Convert, ReadWidensEachType) {
  struct Case {
    VQ_StorageType t;
    unsigned char raw[8];  // in big-endian order; reversed below on a little-endian processor
    double expected;
  } const cases[] = {
      {VQ_ST_INT8, {0x80}, -128.0},
      {VQ_ST_UINT8, {0x80}, 128.0},
      {VQ_ST_BOOLEAN, {0x01}, 1.0},
      {VQ_ST_BOOLEAN, {0xFF}, 255.0},
      {VQ_ST_INT16, {0xFF, 0xFE}, -2.0},
      {VQ_ST_UINT16, {0xFF, 0xFF}, 65535.0},
      {VQ_ST_INT32, {0x80, 0x00, 0x00, 0x00}, -2147483648.0},
      {VQ_ST_UINT32, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
      {VQ_ST_UINT32, {0x01, 0x02, 0x03, 0x04}, 16909060.0},
      {VQ_ST_SINGLE, {0x7F, 0x80, 0x00, 0x00}, kInf},
      {VQ_ST_SINGLE, {0x3D, 0xCC, 0xCC, 0xCD}, static_cast<double>(0.1f)},
      {VQ_ST_DOUBLE, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 1.5},
  };
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  for (const auto &c : cases) {
    const uint32_t n = vq_storage_size(c.t);
    unsigned char buf[8];
    // Reverses only the n bytes in use: for int16, FF FE is laid out as FE FF on a little-endian
    // processor.
    for (uint32_t i = 0; i < n; ++i) buf[i] = little ? c.raw[n - 1 - i] : c.raw[i];
    EXPECT_EQ(bits(vq_read_as_double(buf, 0, c.t)), bits(c.expected)) << int(c.t);
  }
}

TEST(Convert, ElementsAreAddressedBySizeInTheProcessorsByteOrder) {
  // Writing element 2 of a uint32 array touches bytes 8..11 only, most
  // significant byte first on a big-endian processor.
  unsigned char buf[16] = {0};
  // The second argument counts elements, not bytes: element 2 of a 4-byte type starts at byte 8.
  ASSERT_EQ(vq_write_from_double(buf, 2, 16909060.0, VQ_ST_UINT32), 0);  // 0x01020304
  const unsigned char be[4] = {1, 2, 3, 4}, le[4] = {4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(buf + 8, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? le : be, 4), 0);
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15}) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(vq_read_as_double(buf, 2, VQ_ST_UINT32), 16909060.0);
  // int16 element 3 and unaligned doubles.
  int16_t shorts[5] = {0};
  vq_write_from_double(shorts, 3, -7.0, VQ_ST_INT16);
  EXPECT_EQ(shorts[3], -7);
  EXPECT_EQ(shorts[2], 0);
  EXPECT_EQ(shorts[4], 0);
  // One byte of offset plus two doubles makes 17, so element 1 fills bytes 9 to 16, the last of
  // the buffer.
  unsigned char odd[17];
  vq_write_from_double(odd + 1, 1, 2.75, VQ_ST_DOUBLE);
  EXPECT_EQ(vq_read_as_double(odd + 1, 1, VQ_ST_DOUBLE), 2.75);
}

TEST(Convert, NoStorageTypeReadsNaNAndRefusesWrites) {
  // Has to run before the comparison below, which takes its expected pattern from rtNaN.
  rt_InitInfAndNaN(8);
  unsigned char buf[8];
  std::memset(buf, 0x5A, sizeof buf);
  const double v = vq_read_as_double(buf, 0, VQ_ST_NONE);
  EXPECT_EQ(bits(v), bits(rtNaN));  // the module's own NaN pattern
  // A refused write returns 1, where the successful ones above return 0, and must leave the buffer
  // as it was.
  EXPECT_EQ(vq_write_from_double(buf, 0, 1.0, VQ_ST_NONE), 1);
  for (unsigned char b : buf) EXPECT_EQ(b, 0x5A);
  // A value outside the enumeration is treated the same way.
  EXPECT_EQ(vq_write_from_double(buf, 0, 1.0, static_cast<VQ_StorageType>(200)), 1);
  // Checks only for some NaN, whereas the read with VQ_ST_NONE above is held to the exact pattern.
  EXPECT_TRUE(std::isnan(vq_read_as_double(buf, 0, static_cast<VQ_StorageType>(200))));
  for (unsigned char b : buf) EXPECT_EQ(b, 0x5A);
}

}  // namespace
