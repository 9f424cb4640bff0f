// Completing the header of a MAT-file that its writer could not finish (the
// column count still 0), in either byte order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/core/mat4.h"

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

// Shifting the value, not copying its memory, makes the bytes independent of the host's own order:
// 3 becomes 00 00 00 03 when big is set and 03 00 00 00 otherwise.
void put32(std::ofstream &o, uint32_t v, bool big) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = big ? static_cast<uint8_t>(v >> (24 - 8 * i)) : static_cast<uint8_t>(v >> (8 * i));
  o.write(reinterpret_cast<char *>(b), 4);
}

void put64(std::ofstream &o, double d, bool big) {
  // The bits go through an integer so that they can be shifted out like those in put32.
  uint64_t v;
  std::memcpy(&v, &d, 8);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = big ? static_cast<uint8_t>(v >> (56 - 8 * i)) : static_cast<uint8_t>(v >> (8 * i));
  o.write(reinterpret_cast<char *>(b), 8);
}

class CompleteHeader : public ::testing::TestWithParam<bool> {};

TEST_P(CompleteHeader, ColumnsFromTheDataHeld) {
  const bool big = GetParam();
  fs::path p = fs::temp_directory_path() / ("vqhost_mat_" + std::to_string(::getpid()) + (big ? "_be" : "_le") + ".mat");
  {
    // The inner block closes the stream, so all bytes are on disk before the header is completed.
    std::ofstream o(p, std::ios::binary);
    // The thousands digit of a level 4 type word gives the byte order, 1 for big-endian.
    put32(o, big ? 1000 : 0, big);
    put32(o, 3, big);
    put32(o, 0, big);  // never rewritten
    put32(o, 0, big);
    // The name length counts the terminating null, which the write of "eta" includes.
    put32(o, 4, big);
    o.write("eta", 4);
    for (int c = 0; c < 5; ++c)
      for (int r = 0; r < 3; ++r) put64(o, c * 0.01 + r, big);
    // The data is now 123 bytes; a column takes 24, so five are whole and 3 bytes are left over.
    o.write("\x01\x02\x03", 3);  // part of a sixth column
  }
  EXPECT_EQ(complete_mat4_header(p.string()), 5);
  auto mats = read_mat4(p.string().c_str()) ;
  ASSERT_EQ(mats.size(), 1u) ;
  EXPECT_EQ(mats[0].bigEndian, big);
  EXPECT_EQ(mats[0].rows, 3);
  EXPECT_EQ(mats[0].cols, 5);
  // Values are stored column by column, so row 2 of column 4, both from zero, is the last whole
  // value written.
  EXPECT_EQ(mats[0].at(2, 4), 0.04 + 2);
  // A finished file is left alone.
  EXPECT_EQ(complete_mat4_header(p.string()), 0);
  fs::remove(p);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, CompleteHeader, ::testing::Bool());

}  // namespace
