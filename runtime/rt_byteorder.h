// Byte order found at run time, and IEEE values assembled from their bit
// patterns in the processor's own order. Internal to the run time.
#ifndef VQ_RUNTIME_RT_BYTEORDER_H
#define VQ_RUNTIME_RT_BYTEORDER_H

#include <cstdint>
#include <cstring>

namespace vq_rt {

// True when the processor stores the low byte first: the 16-bit value 1 is
// stored and its first byte looked at.
inline bool little_endian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// A double from its high and low 32-bit words, placed in memory in the
// processor's word order.
inline double from_words(uint32_t hi, uint32_t lo) {
  uint32_t words[2];
  if (little_endian()) {
    words[0] = lo;
    words[1] = hi;
  } else {
    words[0] = hi;
    words[1] = lo;
  }
  double d;
  std::memcpy(&d, words, sizeof d);
  return d;
}

inline float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace vq_rt

#endif
